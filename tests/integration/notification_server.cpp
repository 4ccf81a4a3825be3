/*
 * Gives the integration tests two owners for org.freedesktop.Notifications on the session bus: a
 * dunst process driven through dunstctl, and an in-process service that answers late. Both
 * constructors wait for the name to be owned but may return without it, so a test asks running()
 * before relying on either; teardown waits for the name to be free, so that the next server can
 * claim it. In the slow one, serve() runs a main loop on its own thread, where Call::method
 * prepares each answer and a timer passes it to sendReply.
 */
#include "integration/notification_server.h"

#include <csignal>
#include <memory>
#include <fstream>

#include <gio/gio.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include "integration/desktop_rig.h"

namespace qirelo::rig {
namespace {

// No shell is involved: GLib splits the command itself. If the program cannot be started, out
// stays null and the caller gets an empty string.
std::string run(const std::string& command)
{
    gchar* out = nullptr;
    g_spawn_command_line_sync(command.c_str(), &out, nullptr, nullptr, nullptr);
    std::string text = out ? out : "";
    g_free(out);
    return text;
}

}  // namespace

// A missing bus, a failed call and a reply later than two seconds all read as no owner.
bool busNameHasOwner(const char* name)
{
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus)
        return false;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    // GVariant writes an int-sized gboolean for "b"; a C++ bool would be overrun.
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
    // DO_NOT_REAP_CHILD leaves the child for stop() to collect with waitpid. On failure pid_ keeps
    // its -1, which running() and stop() take as no server.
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
    // The pid stays set if dunst exits by itself, and the name could belong to another process, so
    // both are checked.
    return pid_ > 0 && busNameHasOwner("org.freedesktop.Notifications");
}

// A second call does nothing, since pid_ is back at -1; the destructor may therefore follow an
// explicit stop().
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
    // Empty output, or any that does not begin with a number, counts as 0.
    return std::atoi(run("dunstctl count displayed").c_str());
}

std::vector<NotificationServer::Shown> NotificationServer::closeAllAndList() const
{
    // Closing comes first because dunst's history holds only notifications that have left the
    // screen.
    run("dunstctl close-all");
    spin(std::chrono::milliseconds(200));
    std::vector<Shown> shown;
    // With exceptions off, unreadable output gives a discarded value and so an empty list.
    const auto history = nlohmann::json::parse(run("dunstctl history"), nullptr, false);
    if (history.is_discarded() || !history.contains("data") || history["data"].empty())
        return shown;
    for (const auto& entry : history["data"][0])
        shown.push_back({entry["summary"]["data"].get<std::string>(), entry["body"]["data"].get<std::string>()});
    std::reverse(shown.begin(), shown.end());  // the history lists the newest first
    return shown;
}

namespace {

// GDBus checks incoming calls against this XML and refuses other methods itself, so the last
// branch of Call::method can only be Notify.
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
    "</interface></node>";

struct DelayedReply {
    GDBusMethodInvocation* invocation;
    GVariant* value;
};

gboolean sendReply(gpointer data)
{
    auto* reply = static_cast<DelayedReply*>(data);
    // Takes over both the invocation and the floating value, so neither is released here.
    g_dbus_method_invocation_return_value(reply->invocation, reply->value);
    delete reply;
    return G_SOURCE_REMOVE;
}

}  // namespace

// Nothing sleeps here: each call gets its own timer, so with a delay of 500 ms, calls arriving at
// 0 and 100 ms are answered at about 500 and 600 ms.
struct SlowNotificationServer::Call {
    static void method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant*,
                       GDBusMethodInvocation* invocation, gpointer data)
    {
        auto* self = static_cast<SlowNotificationServer*>(data);
        GVariant* value = nullptr;
        if (g_strcmp0(name, "GetServerInformation") == 0) {
            value = g_variant_new("(ssss)", "slow", "qirelo-tests", "1", "1.2");
        } else if (g_strcmp0(name, "GetCapabilities") == 0) {
            const gchar* caps[] = {"body", "body-markup", nullptr};
            value = g_variant_new("(^as)", caps);
        } else {
            // Counted on arrival, so notified() includes requests still waiting for their answer.
            // The count doubles as the notification id, from 1 up.
            value = g_variant_new("(u)", static_cast<guint32>(++self->notified_));
        }
        // g_timeout_add would use the global default context; this source must fire on context_,
        // which serve() runs.
        GSource* timer = g_timeout_source_new(static_cast<guint>(self->delay_.count()));
        g_source_set_callback(timer, sendReply, new DelayedReply{invocation, value}, nullptr);
        g_source_attach(timer, self->context_);
        g_source_unref(timer);
    }
};

SlowNotificationServer::SlowNotificationServer(std::chrono::milliseconds delay)
    : delay_(delay)
    , context_(g_main_context_new())
    , loop_(g_main_loop_new(context_, FALSE))
{
    thread_ = std::thread([this] { serve(); });
    waitUntil([this] { return owned_.load(); }, std::chrono::seconds(10));
}

SlowNotificationServer::~SlowNotificationServer()
{
    // serve() uses the loop and the context to its end, so the thread is joined before either is
    // released.
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    waitUntil([] { return !busNameHasOwner("org.freedesktop.Notifications"); }, std::chrono::seconds(10));
}

void SlowNotificationServer::serve()
{
    // GDBus delivers an object's calls in the context that was the thread's default at
    // registration, so this comes first.
    g_main_context_push_thread_default(context_);
    // A connection of its own, not the process's shared one: the server's
    // calls and the app's go through the bus as between two processes.
    std::unique_ptr<gchar, decltype(&g_free)> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr), g_free);
    GDBusConnection* bus = address.get()
        ? g_dbus_connection_new_for_address_sync(address.get(),
              GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                   | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
              nullptr, nullptr, nullptr)
        : nullptr;
    if (bus) {
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        const GDBusInterfaceVTable vtable{Call::method, nullptr, nullptr, {}};
        // Registered before the name is requested, so whoever sees the name owned also finds the
        // object.
        const guint object = g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                                               node->interfaces[0], &vtable, this, nullptr, nullptr);
        // Flag 4 asks not to be queued: if the name is taken, the request fails at once and owned_
        // stays false.
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                      nullptr);
        guint32 result = 0;
        if (reply) {
            g_variant_get(reply, "(u)", &result);
            g_variant_unref(reply);
        }
        owned_ = result == 1;  // the primary owner
        g_main_loop_run(loop_);
        g_dbus_connection_unregister_object(bus, object);
        g_dbus_node_info_unref(node);
        // Closing the connection makes the bus release the name, which the destructor waits for.
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
    owned_ = false;
    g_main_context_pop_thread_default(context_);
}

}  // namespace qirelo::rig
