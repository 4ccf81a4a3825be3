#pragma once

#include <memory>
#include <string>

#include "base/log.h"
#include "shell/shell.h"

namespace qirelo {

// GtkApplication with one GtkApplicationWindow: the menu bar from a GMenu
// model above the web view, accelerators through the application, the
// standard menu items handled here and the View items handed to the events.
// The window keeps its minimum size while it is free; placed by the desktop
// (maximized, tiled, full screen) it takes the size it is given. Its frame is
// reported while it is free, and handed over once more when it closes or its
// display server goes away.
// Main thread only; an exception from an event handler goes to `log`.
class GtkShell : public Shell {
public:
    GtkShell(const std::string& appId, Log& log);
    ~GtkShell() override;

    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    int run(ShellEvents& events) override;
    void installMenu(const std::vector<Menu>& menus) override;
    void showWindow(const WindowOptions& options, WindowContent& content) override;
    void presentWindow() override;
    std::vector<ScreenArea> workAreas() override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace qirelo
