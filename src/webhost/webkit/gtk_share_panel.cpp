/*
 * Builds a popover of share actions and carries out the one clicked. Each button owns an Entry
 * with its action and a copy of the items, freed together with its signal connection. A click runs
 * the action and pops the popover down; its "closed" signal then schedules the destruction from
 * the main loop, so the returned pointer must not be used after that.
 */
#include "webhost/webkit/gtk_share_panel.h"

#include <string>

#include <gtk/gtk.h>

#include "glib/gobject_ptr.h"

namespace qirelo {
namespace {

struct Entry {
    enum class Kind { CopyText, CopyLink, Mail, Open };
    Kind kind;
    ShareItems items;
};

std::string mailtoUri(const ShareItems& items)
{
    std::string body = items.text.value_or("");
    if (items.url)
        body += (body.empty() ? "" : "\n") + *items.url;
    // Everything but unreserved characters is escaped, non-ASCII bytes included, so the text
    // cannot start another mailto field: "A & B" becomes "A%20%26%20B".
    GCharPtr escaped(g_uri_escape_string(body.c_str(), nullptr, FALSE));
    return std::string("mailto:?body=") + escaped.get();
}

void onEntryClicked(GtkButton* button, gpointer data)
{
    const auto* entry = static_cast<const Entry*>(data);
    switch (entry->kind) {
    case Entry::Kind::CopyText:
        // The text, and the url in the cases below, is dereferenced unchecked: showSharePanel adds
        // these entries only when the value is present.
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), entry->items.text->c_str(), -1);
        break;
    case Entry::Kind::CopyLink:
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), entry->items.url->c_str(), -1);
        break;
    case Entry::Kind::Mail:
        g_app_info_launch_default_for_uri(mailtoUri(entry->items).c_str(), nullptr, nullptr);
        break;
    case Entry::Kind::Open:
        g_app_info_launch_default_for_uri(entry->items.url->c_str(), nullptr, nullptr);
        break;
    }
    if (GtkWidget* popover = gtk_widget_get_ancestor(GTK_WIDGET(button), GTK_TYPE_POPOVER))
        gtk_popover_popdown(GTK_POPOVER(popover));
}

void addEntry(GtkWidget* box, const char* label, Entry::Kind kind, const ShareItems& items)
{
    GtkWidget* button = gtk_button_new_with_label(label);
    gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
    gtk_widget_set_halign(gtk_bin_get_child(GTK_BIN(button)), GTK_ALIGN_START);
    // The items are copied because the click comes after showSharePanel has returned, when the
    // caller's reference may no longer be valid.
    auto* entry = new Entry{kind, items};
    g_signal_connect_data(button, "clicked", G_CALLBACK(onEntryClicked), entry,
                          [](gpointer data, GClosure*) { delete static_cast<Entry*>(data); }, GConnectFlags(0));
    gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
}

gboolean destroyLater(gpointer data)
{
    gtk_widget_destroy(GTK_WIDGET(data));
    // Runs once; a repeat would destroy a widget that is already gone.
    return G_SOURCE_REMOVE;
}

void onClosed(GtkPopover* popover, gpointer)
{
    // Not inside the popover's own signal: destroy it from the main loop.
    g_idle_add(destroyLater, popover);
}

}  // namespace

GtkWidget* showSharePanel(GtkWidget* anchor, const ShareItems& items)
{
    GtkWidget* popover = gtk_popover_new(anchor);
    gtk_widget_set_name(popover, "qirelo-share-panel");
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    gtk_container_set_border_width(GTK_CONTAINER(box), 6);

    GtkWidget* title = gtk_label_new("分享");
    gtk_widget_set_halign(title, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(box), title, FALSE, FALSE, 4);
    if (items.text)
        addEntry(box, "复制文字", Entry::Kind::CopyText, items);
    if (items.url)
        addEntry(box, "复制链接", Entry::Kind::CopyLink, items);
    addEntry(box, "通过邮件发送", Entry::Kind::Mail, items);
    if (items.url)
        addEntry(box, "在浏览器中打开", Entry::Kind::Open, items);
    gtk_container_add(GTK_CONTAINER(popover), box);

    // The whole bottom edge of the view, the panel opening upwards into it.
    GtkAllocation allocation;
    gtk_widget_get_allocation(anchor, &allocation);
    // In the anchor's own coordinates: an 800 by 600 view gives x 0, y 599, width 800, height 1.
    // The std::max calls keep the rectangle valid for a view with no size yet.
    const GdkRectangle edge{0, std::max(allocation.height - 1, 0), std::max(allocation.width, 1), 1};
    gtk_popover_set_pointing_to(GTK_POPOVER(popover), &edge);
    gtk_popover_set_position(GTK_POPOVER(popover), GTK_POS_TOP);
    g_signal_connect(popover, "closed", G_CALLBACK(onClosed), nullptr);
    gtk_widget_show_all(box);
    gtk_popover_popup(GTK_POPOVER(popover));
    return popover;
}

}  // namespace qirelo
