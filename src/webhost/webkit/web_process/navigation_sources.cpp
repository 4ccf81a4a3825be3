#include "webhost/webkit/web_process/navigation_sources.h"

#include "glib/gobject_ptr.h"
#include "webhost/webkit/page_messages.h"

namespace qirelo {

void NavigationSources::documentCreated(WebKitWebPage* page, WebKitFrame* frame, JSCContext* context, bool foreign)
{
    const guint64 pageId = webkit_web_page_get_id(page);
    auto& state = pages_[pageId];
    if (webkit_frame_is_main_frame(frame))
        state.foreignReported = false;
    if (foreign && !state.foreignReported) {
        state.foreignReported = true;
        send(pageId, webkit_user_message_new(page_messages::kForeignDocument, nullptr));
    }

    // Listens before any listener of the document, in the capture phase of
    // its window, to trusted events only: the document can neither remove
    // nor fake them.
    GObjectPtr<JSCValue> watch(jsc_context_evaluate(context,
        "(report => { const listen = EventTarget.prototype.addEventListener;"
        " for (const type of ['pointerdown', 'mousedown', 'keydown', 'touchstart'])"
        "   listen.call(window, type, e => { if (e.isTrusted) report(); }, true); })", -1));
    GObjectPtr<JSCValue> report(jsc_value_new_function(context, nullptr, G_CALLBACK(onInput),
                                                       new InputSource{this, pageId, foreign},
                                                       [](gpointer data) { delete static_cast<InputSource*>(data); },
                                                       G_TYPE_NONE, 0));
    if (watch && jsc_value_is_function(watch.get()))
        GObjectPtr<JSCValue> done(jsc_value_function_call(watch.get(), JSC_TYPE_VALUE, report.get(), G_TYPE_NONE));
    if (JSCException* exception = jsc_context_get_exception(context)) {  // the context's own reference
        g_warning("input of a document is not watched: %s", jsc_exception_get_message(exception));
        jsc_context_clear_exception(context);
    }
}

void NavigationSources::onInput(gpointer data)
{
    const auto* source = static_cast<const InputSource*>(data);
    auto& state = source->sources->pages_[source->pageId];
    if (state.lastInput == static_cast<int>(source->foreign))
        return;
    state.lastInput = source->foreign;
    source->sources->send(source->pageId,
                          webkit_user_message_new(page_messages::kInput, g_variant_new_boolean(source->foreign)));
}

void NavigationSources::send(guint64 pageId, WebKitUserMessage* message)
{
    // The message is floating: sending sinks it, dropping it frees it.
    GObjectPtr<WebKitUserMessage> owned(static_cast<WebKitUserMessage*>(g_object_ref_sink(message)));
    if (WebKitWebPage* page = webkit_web_extension_get_page(extension_, pageId))
        webkit_web_page_send_message_to_view(page, owned.get(), nullptr, nullptr, nullptr);
}

}  // namespace qirelo
