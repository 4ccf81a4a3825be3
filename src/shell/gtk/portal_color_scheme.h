#pragma once

#include <memory>

#include "base/liveness.h"

namespace qirelo {

// Follows the desktop's light or dark preference as the settings portal
// gives it ("color-scheme" of "org.freedesktop.appearance" in
// org.freedesktop.portal.Settings, which GNOME and KDE set): read once at
// start, then again with every SettingChanged while the app runs. A dark
// preference asks GTK for its theme's dark variant, which the windows and the
// page's prefers-color-scheme follow; no preference, a light one, or no portal
// that answers, keeps the light look. Every call to the session bus is
// asynchronous. Main thread only.
class PortalColorScheme {
public:
    PortalColorScheme();
    ~PortalColorScheme();

    PortalColorScheme(const PortalColorScheme&) = delete;
    PortalColorScheme& operator=(const PortalColorScheme&) = delete;

    struct State;

private:
    std::shared_ptr<State> state_;
    Liveness liveness_;
};

}  // namespace qirelo
