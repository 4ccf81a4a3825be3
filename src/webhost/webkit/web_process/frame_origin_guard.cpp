#include "webhost/webkit/web_process/frame_origin_guard.h"

#include "glib/gobject_ptr.h"

namespace qirelo {

std::string documentOrigin(JSCValue* global)
{
    // No script of the document has run yet, so the getter is still the
    // engine's own.
    GObjectPtr<JSCValue> origin(jsc_value_object_get_property(global, "origin"));
    if (!origin || !jsc_value_is_string(origin.get()))
        return {};
    GCharPtr text(jsc_value_to_string(origin.get()));
    return text ? std::string(text.get()) : std::string();
}

bool removeMessageHandlers(JSCContext* context)
{
    // `window.webkit` itself is permanent, but the handlers are reached
    // through a getter on its prototype, one per document, which can go.
    GObjectPtr<JSCValue> removed(jsc_context_evaluate(context,
        "(() => { const ns = window.webkit; if (ns === undefined) return true;"
        " delete Object.getPrototypeOf(ns).messageHandlers; return ns.messageHandlers === undefined; })()", -1));
    if (jsc_context_get_exception(context))  // the context's own reference
        jsc_context_clear_exception(context);
    return removed && jsc_value_to_boolean(removed.get());
}

}  // namespace qirelo
