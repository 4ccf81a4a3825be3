// The floor for start-up: the least a WebKitGTK program does to show a page
// in a window. Prints "loaded" on standard error when the page has finished
// loading; quits on SIGTERM.
#include <csignal>
#include <cstdio>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer)
{
    if (event == WEBKIT_LOAD_FINISHED) {
        fprintf(stderr, "loaded\n");
        fflush(stderr);
    }
}

static gboolean onTerm(gpointer)
{
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: minimal_webkit FILE-URI\n");
        return 2;
    }
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 820);
    GtkWidget* view = webkit_web_view_new();
    g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_unix_signal_add(SIGTERM, onTerm, nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_main();
    return 0;
}
