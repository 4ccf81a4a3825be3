#pragma once

#include <memory>
#include <string>

#include "base/log.h"
#include "shell/shell.h"

namespace qirelo {

// GtkApplication with one GtkApplicationWindow: the menu bar from a GMenu
// model above the web view, accelerators through the application, the
// standard menu items handled here and the View items handed to the events.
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
