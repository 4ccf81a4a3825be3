#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qirelo {

// The editing commands of the Edit menu.
enum class EditingCommand { Undo, Redo, Cut, Copy, Paste, SelectAll };

// What fills the window: one widget of the toolkit the shell runs on, and
// the target of the Edit menu. Main thread only.
class WindowContent {
public:
    virtual ~WindowContent() = default;
    // The toolkit's widget (a GtkWidget* for the GTK shell), owned by the
    // content for as long as it lives.
    virtual void* nativeWidget() = 0;
    virtual void executeEditingCommand(EditingCommand command) = 0;
};

// Every command the menu bar can send.
enum class MenuCommand {
    About, InstallSpeechModel, Hide, Quit,
    CloseWindow,
    Undo, Redo, Cut, Copy, Paste, SelectAll,
    Reload, ZoomIn, ZoomOut, ZoomReset, ShowInspector, OpenDataDirectory,
    Minimize, Zoom,
};

struct MenuItem {
    bool separator = false;
    std::string title;
    MenuCommand command = MenuCommand::About;
    std::string accelerator;  // GTK accelerator syntax, empty for none
};

struct Menu {
    std::string title;  // empty for the application menu
    std::vector<MenuItem> items;
    bool windowsMenu = false;
};

// Position and size of the window: its outer origin and its content size,
// in logical pixels.
struct WindowFrame {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool maximized = false;

    bool operator==(const WindowFrame&) const = default;
};

// A monitor's work area (without panels and docks), in logical pixels.
struct ScreenArea {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

struct WindowOptions {
    std::string title;
    int contentWidth = 0;
    int contentHeight = 0;
    int minWidth = 0;
    int minHeight = 0;
    std::optional<WindowFrame> savedFrame;  // replaces the centred placement
};

// Callbacks from the desktop shell, all on the main thread.
class ShellEvents {
public:
    virtual ~ShellEvents() = default;
    // Launching finished; called once, inside the event loop. The window
    // may be shown then or later: the application runs until it has been
    // shown and closed, or until it is told to quit.
    virtual void didFinishLaunching() = 0;
    // Called when the application is launched again while it runs.
    virtual void didReopen() = 0;
    // A menu item aimed at the application (the View menu) was chosen.
    virtual void menuAction(MenuCommand command) = 0;
    // The user moved, resized, maximized or restored the window.
    virtual void windowFrameChanged(const WindowFrame& frame) = 0;
    // The window is about to close; the application quits after it.
    virtual void windowWillClose() = 0;
};

// The application object, its menu bar and its one window.
class Shell {
public:
    virtual ~Shell() = default;
    // Runs the event loop until the application quits; returns the exit status.
    virtual int run(ShellEvents& events) = 0;
    virtual void installMenu(const std::vector<Menu>& menus) = 0;
    // Creates the window around its content (the web view), centres it (or
    // applies the saved frame) and brings it to the front.
    virtual void showWindow(const WindowOptions& options, WindowContent& content) = 0;
    virtual void presentWindow() = 0;
    // The work areas of the monitors now connected, the primary one first.
    virtual std::vector<ScreenArea> workAreas() = 0;
};

}  // namespace qirelo
