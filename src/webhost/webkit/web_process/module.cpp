// Loaded by WebKit into every web process of the app's view; runs on the web
// process's main thread.
//
// The message handler the page posts to is visible in every frame, and
// neither the script-message signal nor a navigation request in the app
// says which frame it came from. So each document is judged here, in the
// web process, before any of its scripts runs:
// - a document whose origin is not the one the app named (a sandboxed,
//   data:, or any other frame of a foreign or opaque origin) finds no
//   `window.webkit.messageHandlers` and cannot post at all, and the view is
//   told that such a document is in the page;
// - a document of the app's origin gets the JSON post (json_post.h);
// - every document tells the view whether the user's input went to it.

#include <string>

#include <webkit2/webkit-web-extension.h>

#include "glib/gobject_ptr.h"
#include "webhost/webkit/web_process/frame_origin_guard.h"
#include "webhost/webkit/web_process/json_post.h"
#include "webhost/webkit/web_process/navigation_sources.h"

namespace {

using namespace qirelo;

struct Module {
    WebKitWebExtension* extension;
    std::string trustedOrigin;  // "\n" when the app named none: matches no origin
    std::string jsonPostName;   // empty: no JSON post
    NavigationSources sources;
};

void onWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer data)
{
    auto* module = static_cast<Module*>(data);
    GObjectPtr<JSCContext> context(webkit_frame_get_js_context_for_script_world(frame, world));
    if (!context)
        return;
    GObjectPtr<JSCValue> global(jsc_context_get_global_object(context.get()));
    if (!global)
        return;
    const bool foreign = documentOrigin(global.get()) != module->trustedOrigin;
    if (foreign) {
        if (!removeMessageHandlers(context.get()))
            g_warning("the message handlers stayed in a document of origin %s", documentOrigin(global.get()).c_str());
    } else if (!module->jsonPostName.empty()) {
        installJsonPost(context.get(), global.get(), module->jsonPostName, module->extension,
                        webkit_web_page_get_id(page));
    }
    module->sources.documentCreated(page, frame, foreign);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                              const GVariant* data)
{
    // The app hands over the one origin whose documents may post, and the
    // name of their JSON post; without them no document may post.
    auto* variant = const_cast<GVariant*>(data);
    const char* origin = "";
    const char* jsonPost = "";
    if (variant && g_variant_is_of_type(variant, G_VARIANT_TYPE("(ss)")))
        g_variant_get(variant, "(&s&s)", &origin, &jsonPost);
    // Lives as long as the web process.
    auto* module = new Module{extension, *origin ? origin : "\n", jsonPost, NavigationSources(extension)};
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(onWindowObjectCleared),
                     module);
}
