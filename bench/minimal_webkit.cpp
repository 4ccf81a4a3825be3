// The floor for start-up: the least a WebKitGTK program does to show the
// page with the app's own features: a GtkApplication with a menu bar, the
// page served through a custom scheme from a folder, website data kept in a
// data folder and a cache folder. Quits on SIGTERM.
//
//   minimal_webkit WWW-DIR DATA-DIR CACHE-DIR
#include <csignal>
#include <cstdio>
#include <string>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

struct Options {
    std::string www, data, cache;
};

void onScheme(WebKitURISchemeRequest* request, gpointer data)
{
    const auto* options = static_cast<const Options*>(data);
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/")
        path = "/index.html";
    GFile* file = g_file_new_for_path((options->www + path).c_str());
    GError* error = nullptr;
    GFileInputStream* stream = g_file_read(file, nullptr, &error);
    g_object_unref(file);
    if (!stream) {
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // Guessed from the name alone, as no data is passed.
    gchar* type = g_content_type_guess(path.c_str(), nullptr, 0, nullptr);
    gchar* mime = g_content_type_get_mime_type(type);
    // A length of -1 means unknown, so WebKit reads to the end of the stream. It takes its own
    // reference, which is why ours is dropped below.
    webkit_uri_scheme_request_finish(request, G_INPUT_STREAM(stream), -1, mime);
    g_free(mime);
    g_free(type);
    g_object_unref(stream);
}

void onActivate(GtkApplication* app, gpointer data)
{
    auto* options = static_cast<Options*>(data);
    GMenu* bar = g_menu_new();
    GMenu* file = g_menu_new();
    g_menu_append(file, "退出", "app.quit");
    g_menu_append_submenu(bar, "文件", G_MENU_MODEL(file));
    gtk_application_set_menubar(app, G_MENU_MODEL(bar));
    g_object_unref(file);
    g_object_unref(bar);

    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 820);
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", options->data.c_str(), "base-cache-directory", options->cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    // Registered before the load below, which needs the scheme. No destroy callback is given,
    // because options belongs to main and outlives the run.
    webkit_web_context_register_uri_scheme(context, "qireloai", onScheme, options, nullptr);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "qireloai://app/index.html");
    // The view holds the context and the context its data manager, so both outlive these
    // references.
    g_object_unref(context);
    g_object_unref(manager);
}

// GLib calls this from the main loop, not inside the signal handler, so it may quit the
// application directly.
gboolean onTerm(gpointer app)
{
    g_application_quit(G_APPLICATION(app));
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: minimal_webkit WWW-DIR DATA-DIR CACHE-DIR\n");
        return 2;
    }
    Options options{argv[1], argv[2], argv[3]};
    // Non-unique, so each start runs its own instance instead of activating one already running.
    GtkApplication* app = gtk_application_new("org.example.MinimalWebKit", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(onActivate), &options);
    g_unix_signal_add(SIGTERM, onTerm, app);
    // An argc of 1 hides the three folders from GApplication, which would otherwise take them as
    // files to open.
    const int status = g_application_run(G_APPLICATION(app), 1, argv);
    g_object_unref(app);
    return status;
}
