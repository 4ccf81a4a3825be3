#include "webhost/webkit/web_process/json_post.h"

#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "base/json_text.h"
#include "glib/gobject_ptr.h"
#include "webhost/page_json.h"
#include "webhost/webkit/page_messages.h"

namespace qirelo {

namespace {

struct PostTarget {
    WebKitWebExtension* extension;  // lives as long as the process
    guint64 pageId;
};

void send(WebKitWebPage* page, const char* name, GCharPtr text, std::size_t size)
{
    GBytes* bytes = g_bytes_new_take(text.release(), size);
    GVariant* parameters = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE);
    g_bytes_unref(bytes);
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(name, parameters), nullptr, nullptr, nullptr);
}

// A message over the limit is not sent: the app is told its id, and answers
// it as it answers any message too large. One that is no object has no id
// to answer and is dropped, as the app would drop it.
void sendOversized(JSCContext* context, WebKitWebPage* page, std::string_view json)
{
    std::string id;
    try {
        const auto givenUp = givenUpPageJson(json);
        if (givenUp.malformed)
            return;
        id = jsonText(givenUp.id);
        if (id.size() > page_messages::kMaxOversizedIdBytes)
            id = "0";
    } catch (const std::exception&) {
        // Out of memory even for the id: the caller hears of it at once.
        if (context)
            jsc_context_throw_with_name(context, "RangeError", "The message is too large.");
        return;
    }
    send(page, page_messages::kOversizedJson, GCharPtr(g_strndup(id.data(), id.size())), id.size());
}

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
    if (size > kMaxJsonBytes) {
        sendOversized(context, page, {json.get(), size});
        return;
    }
    send(page, page_messages::kJson, GCharPtr(json.release()), size);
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
