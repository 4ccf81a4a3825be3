/*
 * Asks the desktop's notification server for permission and shows notifications, as two chains of
 * asynchronous D-Bus calls. A permission check gets the bus, calls GetServerInformation and then
 * reads the desktop's switch; showing gets the bus, calls GetCapabilities and then sends a Notify
 * call for each waiting notification. Requests queue in the shared State, and only one that finds
 * its queue empty starts a chain. Each callback takes ownership of the data passed to it, and
 * handlers are dropped if the center has gone by the time the reply is handled.
 */
#include "notifications/dbus/desktop_notification_center.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>
#include <vector>

#include <gio/gio.h>
#include <unistd.h>

#include "base/guarded.h"
#include "base/names.h"
#include "glib/gobject_ptr.h"

namespace qirelo {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// Each call's limit is the one the claim lease of a stored notification is
// made from (also what the bus would allow a call anyway).
constexpr int kTimeoutMs = static_cast<int>(kNotificationServerCallLimitMs);

// A notification that waits for the server's capabilities before it goes.
struct WaitingNotification {
    NotificationRequest request;
    std::function<void(std::optional<std::string> error)> handler;
};

}  // namespace

// Shared by the center and its pending calls, so a reply that comes after the center has gone
// still finds valid memory. The log is borrowed, and is used only after the token has been
// checked.
struct DesktopNotificationCenter::State {
    std::string appId;
    Log* log = nullptr;
    Liveness::Token center;  // expired once the center has gone: nothing more is answered
    std::vector<AuthorizationHandler> checks;       // waiting for the one server check under way
    std::vector<WaitingNotification> notifications;  // waiting for the one capabilities call under way
};

namespace {

using StatePtr = std::shared_ptr<DesktopNotificationCenter::State>;

// What an async call carries to its callback: the center's state and, for a
// Notify call, the handler of that one notification.
struct CallData {
    StatePtr state;
    std::function<void(std::optional<std::string> error)> handler;
};

// Read from dconf's memory-mapped database: no round trip.
bool desktopSwitchAllows(const std::string& appId)
{
    static constexpr const char* schemaId = "org.gnome.desktop.notifications.application";
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source)
        return true;
    // GSettings aborts the program when a schema or key does not exist, so both are looked up
    // first. Where either is missing there is no switch to obey, and the answer is yes.
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, schemaId, TRUE);
    if (!schema)
        return true;
    const bool hasKey = g_settings_schema_has_key(schema, "enable");
    g_settings_schema_unref(schema);
    if (!hasKey)
        return true;
    const std::string path = "/org/gnome/desktop/notifications/application/" + dashedLowercase(appId) + "/";
    GObjectPtr<GSettings> settings(g_settings_new_with_path(schemaId, path.c_str()));
    return g_settings_get_boolean(settings.get(), "enable");
}

// No notification server: nobody owns the name, or the bus could not start one.
bool serverIsAbsent(const GError* error)
{
    // These errors count as a plain no, without an error text. Others, such as a timeout, are
    // reported to the handlers as failures.
    return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN)
        || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)
        || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND)
        || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_EXEC_FAILED)
        || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT)
        || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
}

void answerChecks(const StatePtr& state, bool granted, std::optional<std::string> error)
{
    // Those that ask again from their handler start the next check.
    auto handlers = std::exchange(state->checks, {});
    if (!state->center.alive())
        return;
    for (auto& handler : handlers)
        runGuarded(*state->log, "notification permission", [&] { handler(granted, error); });
}

void failNotifications(const StatePtr& state, const std::string& error)
{
    // Emptied before any handler runs: an entry left behind would make later calls to add wait for
    // a chain that has already ended, and a handler may itself call add.
    auto waiting = std::exchange(state->notifications, {});
    if (!state->center.alive())
        return;
    for (auto& notification : waiting)
        runGuarded(*state->log, "notification shown", [&] { notification.handler(error); });
}

void onServerInformation(GObject* source, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<CallData> call(static_cast<CallData*>(data));
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
    GErrorPtr error(raw);
    if (reply) {
        g_variant_unref(reply);
        // The server has answered, so the desktop's switch decides; it is not read once the center
        // has gone.
        answerChecks(call->state, call->state->center.alive() && desktopSwitchAllows(call->state->appId), std::nullopt);
    } else if (!error || serverIsAbsent(error.get())) {
        answerChecks(call->state, false, std::nullopt);
    } else {
        answerChecks(call->state, false, errorText(error.get()));
    }
}

void onBusForCheck(GObject*, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<CallData> call(static_cast<CallData*>(data));
    GError* raw = nullptr;
    GObjectPtr<GDBusConnection> bus(g_bus_get_finish(result, &raw));
    GErrorPtr error(raw);
    if (!bus) {
        answerChecks(call->state, false, std::nullopt);  // no session bus: no notification server either
        return;
    }
    // The callback frees the call data, hence the release. GIO keeps its own reference to the
    // connection while the call is pending, so this one may go.
    g_dbus_connection_call(bus.get(), kName, kPath, kName, "GetServerInformation", nullptr,
                           G_VARIANT_TYPE("(ssss)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, onServerInformation,
                           call.release());
}

void onNotified(GObject* source, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<CallData> call(static_cast<CallData*>(data));
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
    GErrorPtr error(raw);
    if (reply)
        g_variant_unref(reply);
    if (!call->state->center.alive())
        return;
    std::optional<std::string> failure;
    if (!reply)
        failure = errorText(error.get());
    runGuarded(*call->state->log, "notification shown", [&] { call->handler(std::move(failure)); });
}

// In the arguments, the 0 replaces no earlier notification and the -1 leaves the time on screen to
// the server.
GVariant* notifyArguments(const std::string& appId, const NotificationRequest& request, bool markup)
{
    std::string body = request.body;
    // Bodies are markup where the server says it reads markup: escape them
    // there so that the page's text shows as it is and loads nothing.
    if (markup && !body.empty()) {
        // Turns "R&D" into "R&amp;D", for example.
        GCharPtr escaped(g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size())));
        body = escaped.get();
    }
    // g_variant_new finishes and clears the builder given by address. The result is a floating
    // reference, which the D-Bus call takes over.
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(appId.c_str()));
    g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string("message-new-instant"));
    g_variant_builder_add(&hints, "{sv}", "sender-pid", g_variant_new_int64(getpid()));
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout
    return g_variant_new("(susss@asa{sv}i)", "QireloAI", 0u, appId.c_str(), request.title.c_str(), body.c_str(),
                         g_variant_new_strv(nullptr, 0), &hints, -1);
}

// Carries the connection along with the state, so that the Notify calls go out on the one that was
// asked for its capabilities.
struct CapabilitiesCall {
    StatePtr state;
    GObjectPtr<GDBusConnection> bus;
};

void onCapabilities(GObject* source, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<CapabilitiesCall> call(static_cast<CapabilitiesCall*>(data));
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
    GErrorPtr error(raw);
    if (!reply) {
        failNotifications(call->state, errorText(error.get()));
        return;
    }
    bool markup = false;
    GVariantIter* caps = nullptr;
    g_variant_get(reply, "(as)", &caps);
    const gchar* cap = nullptr;
    // The strings are borrowed from the reply, so the reply is released only after the loop.
    while (g_variant_iter_loop(caps, "&s", &cap))
        markup = markup || g_strcmp0(cap, "body-markup") == 0;
    g_variant_iter_free(caps);
    g_variant_unref(reply);

    // Takes all that has queued up by now, including notifications added while the capabilities
    // call was running. From here a new add starts a chain of its own.
    auto waiting = std::exchange(call->state->notifications, {});
    if (!call->state->center.alive())
        return;
    for (auto& notification : waiting) {
        // Each call carries its own handler, so notifications succeed or fail independently.
        g_dbus_connection_call(call->bus.get(), kName, kPath, kName, "Notify",
                               notifyArguments(call->state->appId, notification.request, markup),
                               G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, onNotified,
                               new CallData{call->state, std::move(notification.handler)});
    }
}

void onBusForNotifications(GObject*, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<CallData> call(static_cast<CallData*>(data));
    GError* raw = nullptr;
    GObjectPtr<GDBusConnection> bus(g_bus_get_finish(result, &raw));
    GErrorPtr error(raw);
    if (!bus) {
        failNotifications(call->state, "无法连接通知服务");
        return;
    }
    // Read before the move below: arguments are evaluated in no fixed order, so bus could already
    // be empty.
    GDBusConnection* connection = bus.get();
    g_dbus_connection_call(connection, kName, kPath, kName, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                           G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, onCapabilities,
                           new CapabilitiesCall{call->state, std::move(bus)});
}

}  // namespace

DesktopNotificationCenter::DesktopNotificationCenter(std::string appId, Log& log)
    : state_(std::make_shared<State>())
{
    state_->appId = std::move(appId);
    state_->log = &log;
    state_->center = liveness_.token();
}

void DesktopNotificationCenter::requestAuthorization(AuthorizationHandler handler)
{
    state_->checks.push_back(std::move(handler));
    // The first entry starts the check and later ones wait for its answer. The list stays
    // non-empty until answerChecks takes it, which is how a running check is recognised.
    if (state_->checks.size() > 1)
        return;
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, onBusForCheck, new CallData{state_, nullptr});
}

void DesktopNotificationCenter::add(const NotificationRequest& request,
                                    std::function<void(std::optional<std::string> error)> handler)
{
    state_->notifications.push_back({request, std::move(handler)});
    // Three calls in a row see sizes 1, 2 and 3, so only the first starts a chain, and its
    // capabilities call serves all three.
    if (state_->notifications.size() > 1)
        return;
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, onBusForNotifications, new CallData{state_, nullptr});
}

std::string DesktopNotificationCenter::newIdentifier()
{
    GCharPtr uuid(g_uuid_string_random());
    std::string id(uuid.get());
    // toupper needs a value in the range of unsigned char, so the parameter type matters.
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return id;
}

}  // namespace qirelo
