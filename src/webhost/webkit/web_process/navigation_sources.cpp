/*
 * Sends the view at most one notice per main document that a foreign document exists, remembering
 * by page id whether it went out.
 */
#include "webhost/webkit/web_process/navigation_sources.h"

#include "glib/gobject_ptr.h"
#include "webhost/webkit/page_messages.h"

namespace qirelo {

void NavigationSources::documentCreated(WebKitWebPage* page, WebKitFrame* frame, bool foreign)
{
    const guint64 pageId = webkit_web_page_get_id(page);
    bool& reported = foreignReported_[pageId];
    // Must precede the test below: a main document that is itself foreign is then reported even if
    // its predecessor was.
    if (webkit_frame_is_main_frame(frame))
        reported = false;
    if (foreign && !reported) {
        reported = true;
        send(pageId, webkit_user_message_new(page_messages::kForeignDocument, nullptr));
    }
}

void NavigationSources::send(guint64 pageId, WebKitUserMessage* message)
{
    // The message is floating: sending sinks it, dropping it frees it.
    GObjectPtr<WebKitUserMessage> owned(static_cast<WebKitUserMessage*>(g_object_ref_sink(message)));
    // Null when the id matches no page: the message is then dropped unsent.
    if (WebKitWebPage* page = webkit_web_extension_get_page(extension_, pageId))
        webkit_web_page_send_message_to_view(page, owned.get(), nullptr, nullptr, nullptr);
}

}  // namespace qirelo
