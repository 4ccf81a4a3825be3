/*
 * Shows alerts and an in-window notice with GTK 3 widgets, and hands links and files to other
 * applications through GIO. GtkDialogs keeps plain pointers to widgets GTK owns, and "destroy"
 * handlers reset them to null, so a non-null pointer means the widget still exists. Revealing a
 * file is a chain of asynchronous steps: reach the session bus, ask the file manager, and open the
 * parent folder if either fails. One heap-allocated Reveal passes along that chain, and each
 * callback takes ownership of it first.
 */
#include "shell/gtk/gtk_desktop.h"

#include <algorithm>

#include <gtk/gtk.h>

#include "glib/gobject_ptr.h"

namespace qirelo {
GtkWindow* activeWindow()
{
    auto* app = g_application_get_default();
    if (!app || !GTK_IS_APPLICATION(app))
        return nullptr;
    return gtk_application_get_active_window(GTK_APPLICATION(app));
}

GtkBox* activeWindowPageBox()
{
    GtkWindow* window = activeWindow();
    GtkWidget* box = window ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
    return box && GTK_IS_BOX(box) ? GTK_BOX(box) : nullptr;
}

void packAbovePage(GtkBox* box, GtkWidget* bar)
{
    GList* children = gtk_container_get_children(GTK_CONTAINER(box));
    // Counted before the bar is packed. With a menu bar and the page there are 2 children, so the
    // bar moves to index 1 and the page to 2; a further bar gets index 2, below the first. The
    // cast to a signed type lets an empty box give -1, which is raised to 0.
    const gint beforePage = std::max(0, static_cast<gint>(g_list_length(children)) - 1);
    g_list_free(children);
    gtk_box_pack_start(box, bar, FALSE, FALSE, 0);
    gtk_box_reorder_child(box, bar, beforePage);
}

namespace {

// GLib makes URIs from absolute paths only; a relative path yields an empty string, which callers
// take as "no URI".
std::string fileUri(const std::filesystem::path& path)
{
    GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
    return uri ? std::string(uri.get()) : std::string();
}

// The item to show, and its folder to open where the file manager cannot.
struct Reveal {
    std::string itemUri;
    std::string parentUri;

    void openParent() const
    {
        if (!parentUri.empty())
            g_app_info_launch_default_for_uri(parentUri.c_str(), nullptr, nullptr);
    }
};

// Ends the chain: the Reveal is freed on both paths. An error here covers a missing file manager
// as well as one that gives no answer within the call's 5000 ms.
void openParentOnFailure(GObject* source, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
    GErrorPtr error(raw);
    if (reply) {
        g_variant_unref(reply);
        return;
    }
    reveal->openParent();
}

void showItemOnBus(GObject*, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
    GError* raw = nullptr;
    GObjectPtr<GDBusConnection> bus(g_bus_get_finish(result, &raw));
    GErrorPtr error(raw);
    if (!bus) {
        reveal->openParent();
        return;
    }
    const char* uris[] = {reveal->itemUri.c_str(), nullptr};
    // The strings are copied into the message, so the local array need not outlive this call. The
    // Reveal must, which is why its ownership is released to the callback.
    g_dbus_connection_call(bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, openParentOnFailure, reveal.release());
}

}  // namespace

GtkDialogs::~GtkDialogs()
{
    if (shown_) {
        // Disconnected before the destroy, so that onDestroyed is not called on an object being
        // torn down.
        g_signal_handlers_disconnect_by_data(shown_, this);
        gtk_widget_destroy(shown_);
    }
    if (notice_)
        g_signal_handlers_disconnect_by_data(notice_, this);  // the window takes it with it
}

void GtkDialogs::onNoticeDestroyed(GtkWidget*, gpointer data)
{
    auto* self = static_cast<GtkDialogs*>(data);
    self->notice_ = nullptr;
    self->noticeLabel_ = nullptr;
}

void GtkDialogs::onNoticeResponse(GtkInfoBar*, gint, gpointer data)
{
    auto* self = static_cast<GtkDialogs*>(data);
    // The action is moved out first and run last: by then the old bar is gone, so an action that
    // calls showPageNotice again builds a new bar and can store a new callback without destroying
    // the one running.
    auto action = std::move(self->onNoticeButton_);
    self->hidePageNotice();
    if (action)
        action();
}

void GtkDialogs::showPageNotice(const std::string& message, const std::string& buttonLabel,
                                std::function<void()> onButton)
{
    // Stored before the check for an existing bar, so a bar already showing runs the newest
    // callback.
    onNoticeButton_ = std::move(onButton);
    if (notice_) {
        gtk_label_set_text(GTK_LABEL(noticeLabel_), message.c_str());
        return;
    }
    GtkBox* box = activeWindowPageBox();
    if (!box)
        return;
    notice_ = gtk_info_bar_new();
    gtk_info_bar_set_message_type(GTK_INFO_BAR(notice_), GTK_MESSAGE_ERROR);
    noticeLabel_ = gtk_label_new(message.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(noticeLabel_), TRUE);
    gtk_label_set_xalign(GTK_LABEL(noticeLabel_), 0);
    gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(notice_))), noticeLabel_);
    gtk_info_bar_add_button(GTK_INFO_BAR(notice_), buttonLabel.c_str(), GTK_RESPONSE_OK);
    g_signal_connect(notice_, "response", G_CALLBACK(onNoticeResponse), this);
    g_signal_connect(notice_, "destroy", G_CALLBACK(onNoticeDestroyed), this);
    packAbovePage(box, notice_);
    gtk_widget_show_all(notice_);
}

void GtkDialogs::hidePageNotice()
{
    // Destroying the bar triggers onNoticeDestroyed, which clears both pointers; a second call
    // then does nothing.
    if (notice_)
        gtk_widget_destroy(notice_);
}

void GtkDialogs::onDestroyed(GtkWidget*, gpointer data)
{
    static_cast<GtkDialogs*>(data)->shown_ = nullptr;
}

void GtkDialogs::alert(const std::string& message, const std::string& informative,
                       const std::string& buttonLabel)
{
    if (shown_) {
        // A null secondary text removes the previous alert's informative line.
        g_object_set(shown_, "text", message.c_str(), "secondary-text",
                     informative.empty() ? nullptr : informative.c_str(), nullptr);
        gtk_window_present(GTK_WINDOW(shown_));
        return;
    }
    // The text goes through "%s" so that a percent sign in it is not read as a format. A given
    // label starts from no buttons and adds its own below, so either way there is exactly one.
    GtkWidget* dialog = gtk_message_dialog_new(activeWindow(), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                               buttonLabel.empty() ? GTK_BUTTONS_OK : GTK_BUTTONS_NONE,
                                               "%s", message.c_str());
    if (!informative.empty())
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", informative.c_str());
    if (!buttonLabel.empty())
        gtk_dialog_add_button(GTK_DIALOG(dialog), buttonLabel.c_str(), GTK_RESPONSE_OK);
    // Any response, closing the dialog included, destroys it. The "destroy" handler then clears
    // shown_, also when the dialog goes down with its parent window, and the next alert makes a
    // new dialog.
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    g_signal_connect(dialog, "destroy", G_CALLBACK(onDestroyed), this);
    shown_ = dialog;
    gtk_widget_show(dialog);
}

bool GioWorkspace::openUri(const std::string& uri)
{
    GError* raw = nullptr;
    const gboolean launched = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw);
    GErrorPtr error(raw);
    return launched;
}

void GioWorkspace::revealInFileManager(const std::filesystem::path& item)
{
    auto reveal = std::make_unique<Reveal>(Reveal{fileUri(item), fileUri(item.parent_path())});
    // For a relative item such as "a.png" both URIs are empty, and openParent does nothing.
    if (reveal->itemUri.empty()) {
        reveal->openParent();
        return;
    }
    // The bus is reached without waiting: the first time, that is a
    // connection and a round trip.
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, showItemOnBus, reveal.release());
}

}  // namespace qirelo
