#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>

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

// A notification server that answers every call only after `delay`: a busy
// desktop or a daemon that hangs, on the test session bus. It runs on a
// thread and a bus connection of its own, as another process would, and
// counts the notifications it was given.
class SlowNotificationServer {
public:
    explicit SlowNotificationServer(std::chrono::milliseconds delay);
    ~SlowNotificationServer();
    SlowNotificationServer(const SlowNotificationServer&) = delete;
    SlowNotificationServer& operator=(const SlowNotificationServer&) = delete;

    bool running() const { return owned_.load(); }
    int notified() const { return notified_.load(); }

    struct Call;

private:
    void serve();

    std::chrono::milliseconds delay_;
    std::atomic<bool> owned_{false};
    std::atomic<int> notified_{0};
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
};

// Whether a name has an owner on the session bus.
bool busNameHasOwner(const char* name);

}  // namespace qirelo::rig
