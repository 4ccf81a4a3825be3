#include "webhost/webkit/web_process/json_post.h"

#include <cstring>

#include "glib/gobject_ptr.h"
#include "webhost/webkit/page_messages.h"

namespace qirelo {

namespace {

struct PostTarget {
    WebKitWebExtension* extension;  // lives as long as the process
    guint64 pageId;
};

void postJson(JSCValue* message, gpointer data)
{
    const auto* target = static_cast<const PostTarget*>(data);
    JSCContext* context = jsc_context_get_current();
    // JSON.stringify's own rules, with the engine's own function: nothing
    // the page did to its globals changes them.
    GCharPtr json(message ? jsc_value_to_json(message, 0) : nullptr);
    if (!json) {
        // A cycle or a BigInt has already thrown and the exception goes back
        // to the caller; undefined, a function or a symbol write nothing.
        if (context && !jsc_context_get_exception(context))
            jsc_context_throw_with_name(context, "TypeError", "The message has no JSON form.");
        return;
    }
    WebKitWebPage* page = webkit_web_extension_get_page(target->extension, target->pageId);
    if (!page)
        return;
    const auto size = std::strlen(json.get());
    GBytes* bytes = g_bytes_new_take(json.release(), size);
    GVariant* parameters = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE);
    g_bytes_unref(bytes);
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(page_messages::kJson, parameters), nullptr,
                                         nullptr, nullptr);
}

void freeTarget(gpointer data)
{
    delete static_cast<PostTarget*>(data);
}

}  // namespace

void installJsonPost(JSCContext* context, JSCValue* global, const std::string& name,
                     WebKitWebExtension* extension, guint64 pageId)
{
    GObjectPtr<JSCValue> function(jsc_value_new_function(context, name.c_str(), G_CALLBACK(postJson),
                                                         new PostTarget{extension, pageId}, freeTarget, G_TYPE_NONE,
                                                         1, JSC_TYPE_VALUE));
    jsc_value_object_define_property_data(global, name.c_str(), static_cast<JSCValuePropertyFlags>(0), function.get());
}

}  // namespace qirelo
