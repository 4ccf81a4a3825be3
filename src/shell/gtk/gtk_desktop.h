#pragma once

#include <gtk/gtk.h>

#include "shell/desktop.h"

namespace qirelo {

// The application's active window, to put dialogs over; none before the
// window exists.
GtkWindow* activeWindow();

// Bars above the page (a GtkInfoBar each) go into the active window's box,
// just above its last child, the web view (GtkShell's layout). The box is
// null when there is no such window. Main thread only.
GtkBox* activeWindowPageBox();
void packAbovePage(GtkBox* box, GtkWidget* bar);

// A GtkMessageDialog over the application's active window, not modal and
// without a loop of its own: the main loop, the page and a quit request go
// on while it is up. The page notice is a bar above the page
// (packAbovePage). Main thread only.
class GtkDialogs : public Dialogs {
public:
    GtkDialogs() = default;
    ~GtkDialogs() override;
    GtkDialogs(const GtkDialogs&) = delete;
    GtkDialogs& operator=(const GtkDialogs&) = delete;

    void alert(const std::string& message, const std::string& informative,
               const std::string& buttonLabel) override;
    void showPageNotice(const std::string& message, const std::string& buttonLabel,
                        std::function<void()> onButton) override;
    void hidePageNotice() override;

private:
    static void onDestroyed(GtkWidget*, gpointer data);
    static void onNoticeDestroyed(GtkWidget*, gpointer data);
    static void onNoticeResponse(GtkInfoBar*, gint response, gpointer data);
    GtkWidget* shown_ = nullptr;  // the alert on screen, owned by GTK
    GtkWidget* notice_ = nullptr;  // the page notice in the window, owned by GTK
    GtkWidget* noticeLabel_ = nullptr;
    std::function<void()> onNoticeButton_;
};

// The default handler through GIO; the file manager through the
// org.freedesktop.FileManager1 D-Bus interface, falling back to opening the
// parent folder when no file manager answers.
class GioWorkspace : public Workspace {
public:
    bool openUri(const std::string& uri) override;
    void revealInFileManager(const std::filesystem::path& item) override;
};

}  // namespace qirelo
