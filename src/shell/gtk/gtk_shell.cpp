#include "shell/gtk/gtk_shell.h"

#include <csignal>
#include <map>
#include <utility>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include "base/guarded.h"
#include "glib/gobject_ptr.h"
#include "shell/gtk/display_loss_watch.h"
#include "shell/gtk/portal_color_scheme.h"

namespace qirelo {
namespace {

struct CommandInfo {
    MenuCommand command;
    const char* action;
};

constexpr CommandInfo kCommands[] = {
    {MenuCommand::About, "about"},
    {MenuCommand::Hide, "hide"},
    {MenuCommand::Quit, "quit"},
    {MenuCommand::CloseWindow, "close"},
    {MenuCommand::Undo, "undo"},
    {MenuCommand::Redo, "redo"},
    {MenuCommand::Cut, "cut"},
    {MenuCommand::Copy, "copy"},
    {MenuCommand::Paste, "paste"},
    {MenuCommand::SelectAll, "select-all"},
    {MenuCommand::Reload, "reload"},
    {MenuCommand::ZoomIn, "zoom-in"},
    {MenuCommand::ZoomOut, "zoom-out"},
    {MenuCommand::ZoomReset, "zoom-reset"},
    {MenuCommand::ShowInspector, "show-inspector"},
    {MenuCommand::OpenDataDirectory, "open-data-directory"},
    {MenuCommand::InstallSpeechModel, "install-speech-model"},
    {MenuCommand::Minimize, "minimize"},
    {MenuCommand::Zoom, "zoom"},
};

const char* actionName(MenuCommand command)
{
    for (const auto& info : kCommands) {
        if (info.command == command)
            return info.action;
    }
    return "about";
}

}  // namespace

struct GtkShell::Impl {
    std::string appId;
    GObjectPtr<GtkApplication> app;
    GObjectPtr<GMenuModel> menuBar;
    GtkWindow* window = nullptr;  // owned by the application
    Log* log = nullptr;
    WindowContent* content = nullptr;
    ShellEvents* events = nullptr;
    WindowFrame normalFrame;       // last frame while neither maximized, tiled nor minimized
    bool maximized = false;
    bool placed = false;           // maximized, tiled or full screen: the desktop decides the size
    int minWidth = 0;              // the window's own minimum, kept while the window is free
    int minHeight = 0;
    bool launched = false;
    bool heldForWindow = false;  // the application is held from its start until its window is shown
    guint signalSources[3] = {0, 0, 0};
    std::unique_ptr<PortalColorScheme> colorScheme;  // from startup on
    std::unique_ptr<DisplayLossWatch> displayLoss;   // from the window on

    void runCommand(MenuCommand command);
    void reportFrame();
    void applyMinimum();

    static void onStartup(GApplication*, gpointer data);
    static void onActivate(GApplication*, gpointer data);
    static void onAction(GSimpleAction* action, GVariant*, gpointer data);
    static void onPresentAction(GSimpleAction*, GVariant*, gpointer data);
    static gboolean onConfigure(GtkWidget*, GdkEventConfigure*, gpointer data);
    static gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data);
    static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data);
    static void onDestroy(GtkWidget*, gpointer data);
    static gboolean onQuitSignal(gpointer data);
};

void GtkShell::Impl::onStartup(GApplication*, gpointer data)
{
    auto* self = static_cast<Impl*>(data);
    self->launched = true;
    // The class of the windows made from here on, which the desktop entry's
    // StartupWMClass names.
    gdk_set_program_class(self->appId.c_str());
    self->colorScheme = std::make_unique<PortalColorScheme>();
    // Without a window GApplication ends its run as soon as it has started;
    // the window may come later than this (when the web engine is ready).
    g_application_hold(G_APPLICATION(self->app.get()));
    self->heldForWindow = true;
    runGuarded(*self->log, "startup", [&] { self->events->didFinishLaunching(); });
}

void GtkShell::Impl::onActivate(GApplication*, gpointer data)
{
    auto* self = static_cast<Impl*>(data);
    runGuarded(*self->log, "activate", [&] { self->events->didReopen(); });
}

void GtkShell::Impl::onAction(GSimpleAction* action, GVariant*, gpointer data)
{
    auto* self = static_cast<Impl*>(data);
    const char* name = g_action_get_name(G_ACTION(action));
    for (const auto& info : kCommands) {
        if (g_strcmp0(info.action, name) == 0) {
            runGuarded(*self->log, name, [&] { self->runCommand(info.command); });
            return;
        }
    }
}

void GtkShell::Impl::onPresentAction(GSimpleAction*, GVariant*, gpointer data)
{
    auto* self = static_cast<Impl*>(data);
    if (self->window)
        gtk_window_present(self->window);
}

void GtkShell::Impl::runCommand(MenuCommand command)
{
    switch (command) {
    case MenuCommand::About: {
        const char* authors[] = {"QireloAI", nullptr};
        gtk_show_about_dialog(window, "program-name", "QireloAI", "version", QIRELO_VERSION,
                              "comments", "QireloAI AI 智能体桌面端", "logo-icon-name", appId.c_str(),
                              "authors", authors, "license-type", GTK_LICENSE_CUSTOM,
                              "license", "© QireloAI", nullptr);
        return;
    }
    case MenuCommand::Hide:
    case MenuCommand::Minimize:
        if (window)
            gtk_window_iconify(window);
        return;
    case MenuCommand::Quit:
    case MenuCommand::CloseWindow:
        if (window)
            gtk_window_close(window);
        else
            g_application_quit(G_APPLICATION(app.get()));
        return;
    case MenuCommand::Zoom:
        if (window) {
            if (gtk_window_is_maximized(window))
                gtk_window_unmaximize(window);
            else
                gtk_window_maximize(window);
        }
        return;
    case MenuCommand::Undo: if (content) content->executeEditingCommand(EditingCommand::Undo); return;
    case MenuCommand::Redo: if (content) content->executeEditingCommand(EditingCommand::Redo); return;
    case MenuCommand::Cut: if (content) content->executeEditingCommand(EditingCommand::Cut); return;
    case MenuCommand::Copy: if (content) content->executeEditingCommand(EditingCommand::Copy); return;
    case MenuCommand::Paste: if (content) content->executeEditingCommand(EditingCommand::Paste); return;
    case MenuCommand::SelectAll: if (content) content->executeEditingCommand(EditingCommand::SelectAll); return;
    default:
        events->menuAction(command);
    }
}

// A window the desktop places (a tile, a half of the screen, maximized) gets
// the size the desktop offers, however small: on Wayland the work area is
// the whole monitor, so the minimum fitted to it can still be larger than a
// tile, and a window kept at its minimum would reach past the tile's edge.
// A free window keeps its minimum.
void GtkShell::Impl::applyMinimum()
{
    if (!window)
        return;
    if (placed) {
        gtk_window_set_geometry_hints(window, nullptr, nullptr, static_cast<GdkWindowHints>(0));
        // On Wayland GDK has fitted the size the desktop offered with the
        // placement to the minimum already: with the minimum gone from GDK at
        // once (GTK would pass it on at its next layout), asking for the
        // placement again makes the desktop offer it once more (it is no
        // change otherwise).
        if (GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window))) {
            GdkGeometry none{};
            gdk_window_set_geometry_hints(gdkWindow, &none, static_cast<GdkWindowHints>(0));
        }
        if (maximized)
            gtk_window_maximize(window);
        return;
    }
    GdkGeometry hints{};
    hints.min_width = minWidth;
    hints.min_height = minHeight;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
}

void GtkShell::Impl::reportFrame()
{
    WindowFrame frame = normalFrame;
    frame.maximized = maximized;
    runGuarded(*log, "window frame", [&] { events->windowFrameChanged(frame); });
}

gboolean GtkShell::Impl::onConfigure(GtkWidget* widget, GdkEventConfigure*, gpointer data)
{
    auto* self = static_cast<Impl*>(data);
    GtkWindow* window = GTK_WINDOW(widget);
    if (!self->maximized && !self->placed && !gtk_window_is_maximized(window)) {
        gtk_window_get_position(window, &self->normalFrame.x, &self->normalFrame.y);
        gtk_window_get_size(window, &self->normalFrame.width, &self->normalFrame.height);
        self->reportFrame();
    }
    return FALSE;
}

gboolean GtkShell::Impl::onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data)
{
    auto* self = static_cast<Impl*>(data);
    static constexpr auto kPlaced = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED
        | GDK_WINDOW_STATE_TOP_TILED | GDK_WINDOW_STATE_BOTTOM_TILED | GDK_WINDOW_STATE_LEFT_TILED
        | GDK_WINDOW_STATE_RIGHT_TILED;
    const bool maximizedChanged = (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    self->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    if (event->changed_mask & kPlaced) {
        const bool placed = (event->new_window_state & kPlaced) != 0;
        if (placed != self->placed) {
            self->placed = placed;
            self->applyMinimum();
        }
    }
    if (maximizedChanged)
        self->reportFrame();
    return FALSE;
}

gboolean GtkShell::Impl::onDelete(GtkWidget*, GdkEvent*, gpointer data)
{
    auto* self = static_cast<Impl*>(data);
    runGuarded(*self->log, "delete-event", [&] { self->events->windowWillClose(); });
    return FALSE;
}

void GtkShell::Impl::onDestroy(GtkWidget*, gpointer data)
{
    // The one window is gone: so is the application, whatever other
    // toplevels (a detached inspector) are still open.
    auto* self = static_cast<Impl*>(data);
    self->window = nullptr;
    self->content = nullptr;
    g_application_quit(G_APPLICATION(self->app.get()));
}

gboolean GtkShell::Impl::onQuitSignal(gpointer data)
{
    auto* self = static_cast<Impl*>(data);
    self->runCommand(MenuCommand::Quit);
    return G_SOURCE_CONTINUE;
}

GtkShell::GtkShell(const std::string& appId, Log& log)
    : impl_(std::make_unique<Impl>())
{
    impl_->appId = appId;
    impl_->log = &log;
    // People know the app by its name: the program name is what the
    // accessibility bus shows for the application. The desktop knows it by
    // its id: the GApplication id (Wayland's app id) and the window class
    // (set at startup, as GTK's start sets it from the program name).
    g_set_prgname("QireloAI");
    g_set_application_name("QireloAI");
    impl_->app.reset(gtk_application_new(appId.c_str(), G_APPLICATION_DEFAULT_FLAGS));
    g_signal_connect(impl_->app.get(), "startup", G_CALLBACK(Impl::onStartup), impl_.get());
    g_signal_connect(impl_->app.get(), "activate", G_CALLBACK(Impl::onActivate), impl_.get());
}

GtkShell::~GtkShell()
{
    for (guint& source : impl_->signalSources) {
        if (source)
            g_source_remove(source);
    }
    g_signal_handlers_disconnect_by_data(impl_->app.get(), impl_.get());
}

int GtkShell::run(ShellEvents& events)
{
    impl_->events = &events;
    // Ctrl+C, a logout or `kill`, and a terminal that closes end the app as
    // its Quit item does: the window closes and its last frame is saved.
    impl_->signalSources[0] = g_unix_signal_add(SIGINT, Impl::onQuitSignal, impl_.get());
    impl_->signalSources[1] = g_unix_signal_add(SIGTERM, Impl::onQuitSignal, impl_.get());
    impl_->signalSources[2] = g_unix_signal_add(SIGHUP, Impl::onQuitSignal, impl_.get());
    const int status = g_application_run(G_APPLICATION(impl_->app.get()), 0, nullptr);
    return status;
}

void GtkShell::installMenu(const std::vector<Menu>& menus)
{
    GtkApplication* app = impl_->app.get();
    GObjectPtr<GMenu> bar(g_menu_new());
    for (const auto& menu : menus) {
        GObjectPtr<GMenu> submenu(g_menu_new());
        GObjectPtr<GMenu> section(g_menu_new());
        for (const auto& item : menu.items) {
            if (item.separator) {
                g_menu_append_section(submenu.get(), nullptr, G_MENU_MODEL(section.get()));
                section.reset(g_menu_new());
                continue;
            }
            const char* name = actionName(item.command);
            if (!g_action_map_lookup_action(G_ACTION_MAP(app), name)) {
                GObjectPtr<GSimpleAction> action(g_simple_action_new(name, nullptr));
                g_signal_connect(action.get(), "activate", G_CALLBACK(Impl::onAction), impl_.get());
                g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action.get()));
            }
            const std::string detailed = std::string("app.") + name;
            g_menu_append(section.get(), item.title.c_str(), detailed.c_str());
            if (!item.accelerator.empty()) {
                const char* accels[] = {item.accelerator.c_str(), nullptr};
                gtk_application_set_accels_for_action(app, detailed.c_str(), accels);
            }
        }
        g_menu_append_section(submenu.get(), nullptr, G_MENU_MODEL(section.get()));
        if (menu.windowsMenu) {
            // The windows list: the one main window, brought to the front.
            GObjectPtr<GSimpleAction> present(g_simple_action_new("present-window", nullptr));
            g_signal_connect(present.get(), "activate", G_CALLBACK(Impl::onPresentAction), impl_.get());
            g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(present.get()));
            GObjectPtr<GMenu> windows(g_menu_new());
            g_menu_append(windows.get(), "QireloAI · AI 智能体", "app.present-window");
            g_menu_append_section(submenu.get(), nullptr, G_MENU_MODEL(windows.get()));
        }
        // The application menu has the application's name, its first letter
        // the access key.
        std::string title = menu.title;
        if (title.empty())
            title.append("_").append(g_get_application_name());
        g_menu_append_submenu(bar.get(), title.c_str(), G_MENU_MODEL(submenu.get()));
    }
    impl_->menuBar.reset(G_MENU_MODEL(bar.release()));
}

void GtkShell::showWindow(const WindowOptions& options, WindowContent& content)
{
    GtkWidget* contentWidget = GTK_WIDGET(content.nativeWidget());
    impl_->content = &content;

    GtkWidget* window = gtk_application_window_new(impl_->app.get());
    impl_->window = GTK_WINDOW(window);
    if (std::exchange(impl_->heldForWindow, false))
        g_application_release(G_APPLICATION(impl_->app.get()));  // the window keeps it now
    // A display server that goes away takes the app with it at once: the
    // window's last frame is saved first, as when it closes.
    impl_->displayLoss = std::make_unique<DisplayLossWatch>(gtk_widget_get_display(window), [impl = impl_.get()] {
        runGuarded(*impl->log, "display lost", [&] { impl->events->windowWillClose(); });
    });
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), FALSE);
    gtk_window_set_title(impl_->window, options.title.c_str());
    gtk_window_set_icon_name(impl_->window, impl_->appId.c_str());

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    int menuHeight = 0;
    if (impl_->menuBar) {
        GtkWidget* menubar = gtk_menu_bar_new_from_model(impl_->menuBar.get());
        gtk_box_pack_start(GTK_BOX(box), menubar, FALSE, FALSE, 0);
        gtk_widget_show_all(menubar);
        gtk_widget_get_preferred_height(menubar, nullptr, &menuHeight);
    }
    gtk_box_pack_start(GTK_BOX(box), contentWidget, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);

    impl_->minWidth = options.minWidth;
    impl_->minHeight = options.minHeight;
    impl_->placed = false;
    impl_->applyMinimum();

    // The web view gets the whole content size; the menu bar comes on top.
    gtk_window_set_default_size(impl_->window, options.contentWidth, options.contentHeight + menuHeight);
    gtk_window_set_position(impl_->window, GTK_WIN_POS_CENTER);
    if (options.savedFrame) {
        const auto& frame = *options.savedFrame;
        gtk_window_set_position(impl_->window, GTK_WIN_POS_NONE);
        gtk_window_set_default_size(impl_->window, std::max(frame.width, options.minWidth),
                                    std::max(frame.height, options.minHeight));
        gtk_window_move(impl_->window, frame.x, frame.y);
        if (frame.maximized)
            gtk_window_maximize(impl_->window);
    }

    g_signal_connect(window, "configure-event", G_CALLBACK(Impl::onConfigure), impl_.get());
    g_signal_connect(window, "window-state-event", G_CALLBACK(Impl::onWindowState), impl_.get());
    g_signal_connect(window, "delete-event", G_CALLBACK(Impl::onDelete), impl_.get());
    g_signal_connect(window, "destroy", G_CALLBACK(Impl::onDestroy), impl_.get());

    gtk_widget_show_all(window);
    gtk_widget_grab_focus(contentWidget);
    gtk_window_present(impl_->window);
}

std::vector<ScreenArea> GtkShell::workAreas()
{
    std::vector<ScreenArea> areas;
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return areas;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle area{};
        gdk_monitor_get_workarea(monitor, &area);
        const ScreenArea screen{area.x, area.y, area.width, area.height};
        if (monitor == primary)
            areas.insert(areas.begin(), screen);
        else
            areas.push_back(screen);
    }
    return areas;
}

void GtkShell::presentWindow()
{
    if (impl_->window)
        gtk_window_present(impl_->window);
}

}  // namespace qirelo
