#pragma once

#include <string>
#include <vector>

namespace qirelo::rig {

// A real notification server (dunst) on the test display and session bus,
// set to read markup in bodies. Started by the constructor, stopped by the
// destructor or stop().
class NotificationServer {
public:
    struct Shown {
        std::string summary;
        std::string body;
    };

    NotificationServer();
    ~NotificationServer();
    NotificationServer(const NotificationServer&) = delete;
    NotificationServer& operator=(const NotificationServer&) = delete;

    bool running() const;
    void stop();

    int displayed() const;
    // Closes what is on screen and returns everything the server was given,
    // oldest first.
    std::vector<Shown> closeAllAndList() const;

private:
    int pid_ = -1;
    std::string config_;
};

// Whether a name has an owner on the session bus.
bool busNameHasOwner(const char* name);

}  // namespace qirelo::rig
