#include "integration/notification_server.h"

#include <csignal>
#include <fstream>

#include <gio/gio.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include "integration/desktop_rig.h"

namespace qirelo::rig {
namespace {

std::string run(const std::string& command)
{
    gchar* out = nullptr;
    g_spawn_command_line_sync(command.c_str(), &out, nullptr, nullptr, nullptr);
    std::string text = out ? out : "";
    g_free(out);
    return text;
}

}  // namespace

bool busNameHasOwner(const char* name)
{
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus)
        return false;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return owned;
}

NotificationServer::NotificationServer()
{
    config_ = (home() / "dunstrc").string();
    // Markup on, so bodies must arrive escaped; identical notifications kept
    // apart, so that two requests show as two.
    std::ofstream(config_) << "[global]\n    markup = full\n    format = \"%s %b\"\n    stack_duplicates = false\n";
    const gchar* argv[] = {"dunst", "-config", config_.c_str(), nullptr};
    GPid pid = 0;
    if (g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                      GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL
                                  | G_SPAWN_STDERR_TO_DEV_NULL),
                      nullptr, nullptr, &pid, nullptr))
        pid_ = pid;
    waitUntil([] { return busNameHasOwner("org.freedesktop.Notifications"); }, std::chrono::seconds(10));
}

NotificationServer::~NotificationServer()
{
    stop();
}

bool NotificationServer::running() const
{
    return pid_ > 0 && busNameHasOwner("org.freedesktop.Notifications");
}

void NotificationServer::stop()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    waitUntil([] { return !busNameHasOwner("org.freedesktop.Notifications"); }, std::chrono::seconds(10));
}

int NotificationServer::displayed() const
{
    return std::atoi(run("dunstctl count displayed").c_str());
}

std::vector<NotificationServer::Shown> NotificationServer::closeAllAndList() const
{
    run("dunstctl close-all");
    spin(std::chrono::milliseconds(200));
    std::vector<Shown> shown;
    const auto history = nlohmann::json::parse(run("dunstctl history"), nullptr, false);
    if (history.is_discarded() || !history.contains("data") || history["data"].empty())
        return shown;
    for (const auto& entry : history["data"][0])
        shown.push_back({entry["summary"]["data"].get<std::string>(), entry["body"]["data"].get<std::string>()});
    std::reverse(shown.begin(), shown.end());  // the history lists the newest first
    return shown;
}

}  // namespace qirelo::rig
