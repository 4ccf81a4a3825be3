// Loaded by WebKit into every web process of the app's view; runs on the web
// process's main thread.
//
// The message handler the page posts to is visible in every frame, and the
// script-message signal in the app does not say which frame sent a message.
// So the handler is taken away here, in the web process, before any script
// of a document runs: a document whose origin is not the one the app named
// (a sandboxed, data:, or any other frame of a foreign or opaque origin)
// finds no `window.webkit.messageHandlers` and cannot post at all.

#include <string>

#include <webkit2/webkit-web-extension.h>

#include "glib/gobject_ptr.h"

namespace {

using qirelo::GCharPtr;
using qirelo::GObjectPtr;

std::string documentOrigin(JSCValue* global)
{
    // window.origin is "null" for a sandboxed or otherwise opaque document,
    // whatever its address says. No script of the document has run yet, so
    // the getter is still the engine's own.
    GObjectPtr<JSCValue> origin(jsc_value_object_get_property(global, "origin"));
    if (!origin || !jsc_value_is_string(origin.get()))
        return {};
    GCharPtr text(jsc_value_to_string(origin.get()));
    return text ? std::string(text.get()) : std::string();
}

void onWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer data)
{
    const auto* trusted = static_cast<const std::string*>(data);
    GObjectPtr<JSCContext> context(webkit_frame_get_js_context_for_script_world(frame, world));
    if (!context)
        return;
    GObjectPtr<JSCValue> global(jsc_context_get_global_object(context.get()));
    if (!global || documentOrigin(global.get()) == *trusted)
        return;
    // `window.webkit` itself is permanent, but the handlers are reached
    // through a getter on its prototype, one per document, which can go.
    // Nothing of the document has run yet, so what the script calls is
    // still the engine's own.
    GObjectPtr<JSCValue> removed(jsc_context_evaluate(context.get(),
        "(() => { const ns = window.webkit; if (ns === undefined) return true;"
        " delete Object.getPrototypeOf(ns).messageHandlers; return ns.messageHandlers === undefined; })()", -1));
    GObjectPtr<JSCException> exception(jsc_context_get_exception(context.get()));
    if (exception)
        jsc_context_clear_exception(context.get());
    if (!removed || !jsc_value_to_boolean(removed.get()))
        g_warning("the message handlers stayed in a document of origin %s", documentOrigin(global.get()).c_str());
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension*,
                                                                              const GVariant* data)
{
    // The app hands over the one origin whose documents may post; without it
    // no document may.
    const char* origin = data && g_variant_is_of_type(const_cast<GVariant*>(data), G_VARIANT_TYPE_STRING)
        ? g_variant_get_string(const_cast<GVariant*>(data), nullptr)
        : "";
    auto* trusted = new std::string(*origin ? origin : "\n");  // "\n" matches no origin
    // Lives as long as the web process.
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(onWindowObjectCleared),
                     trusted);
}
