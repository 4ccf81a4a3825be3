#include "platform/linux/libnotify_center.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>
#include <vector>

#include <gio/gio.h>
#include <libnotify/notify.h>

#include "platform/linux/gobject_ptr.h"

namespace qirelo {

// The requests waiting for the answer of the one server check under way.
struct AuthorizationWaiters {
    std::string appId;
    std::vector<NotificationCenter::AuthorizationHandler> handlers;
};

namespace {

// GNOME keeps the switch under the desktop file id, lower-cased, with every
// character other than a letter or digit made a "-".
std::string gnomeSettingsId(const std::string& appId)
{
    std::string id;
    for (unsigned char c : appId)
        id += std::isalnum(c) ? static_cast<char>(std::tolower(c)) : '-';
    return id;
}

bool desktopSwitchAllows(const std::string& appId)
{
    static constexpr const char* schemaId = "org.gnome.desktop.notifications.application";
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source)
        return true;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, schemaId, TRUE);
    if (!schema)
        return true;
    const bool hasKey = g_settings_schema_has_key(schema, "enable");
    g_settings_schema_unref(schema);
    if (!hasKey)
        return true;
    const std::string path = "/org/gnome/desktop/notifications/application/" + gnomeSettingsId(appId) + "/";
    GObjectPtr<GSettings> settings(g_settings_new_with_path(schemaId, path.c_str()));
    return g_settings_get_boolean(settings.get(), "enable");
}

using Waiters = std::shared_ptr<AuthorizationWaiters>;

void answerAll(const Waiters& waiters, bool granted, const std::optional<std::string>& error = std::nullopt)
{
    // Those that ask again from their handler start the next check.
    auto handlers = std::exchange(waiters->handlers, {});
    for (auto& handler : handlers)
        handler(granted, error);
}

// No notification server: nobody owns the name, or the bus could not start one.
bool serverIsAbsent(const GError* error)
{
    return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN)
        || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)
        || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND)
        || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_EXEC_FAILED)
        || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT)
        || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
}

void onServerInformation(GObject* source, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<Waiters> waiters(static_cast<Waiters*>(data));
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
    GErrorPtr error(raw);
    if (reply) {
        g_variant_unref(reply);
        answerAll(*waiters, desktopSwitchAllows((*waiters)->appId));
        return;
    }
    if (serverIsAbsent(error.get()) || !error)
        answerAll(*waiters, false);
    else
        answerAll(*waiters, false, std::string(error->message ? error->message : "未知错误"));
}

void onSessionBus(GObject*, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<Waiters> waiters(static_cast<Waiters*>(data));
    GError* raw = nullptr;
    GObjectPtr<GDBusConnection> bus(g_bus_get_finish(result, &raw));
    GErrorPtr error(raw);
    if (!bus) {
        answerAll(*waiters, false);  // no session bus: no notification server either
        return;
    }
    g_dbus_connection_call(bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "GetServerInformation", nullptr,
                           G_VARIANT_TYPE("(ssss)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, onServerInformation,
                           waiters.release());
}

// Bodies are markup where the server says it reads markup: escape them there
// so that the page's text shows as it is and loads nothing.
bool serverReadsBodyMarkup()
{
    GList* caps = notify_get_server_caps();
    bool markup = false;
    for (GList* cap = caps; cap; cap = cap->next) {
        if (g_strcmp0(static_cast<const char*>(cap->data), "body-markup") == 0)
            markup = true;
    }
    g_list_free_full(caps, g_free);
    return markup;
}

std::optional<std::string> show(NotifyNotification* notification)
{
    GError* raw = nullptr;
    const gboolean shown = notify_notification_show(notification, &raw);
    GErrorPtr error(raw);
    if (shown)
        return std::nullopt;
    return std::string(error && error->message ? error->message : "未知错误");
}

}  // namespace

LibnotifyCenter::LibnotifyCenter(std::string appId)
    : appId_(appId), waiters_(std::make_shared<AuthorizationWaiters>(AuthorizationWaiters{std::move(appId), {}}))
{
}

LibnotifyCenter::~LibnotifyCenter() = default;

void LibnotifyCenter::requestAuthorization(AuthorizationHandler handler)
{
    // One server check answers every request that arrives while it is under
    // way: a burst of notifications costs one round trip, not one each.
    waiters_->handlers.push_back(std::move(handler));
    if (waiters_->handlers.size() > 1)
        return;
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, onSessionBus, new Waiters(waiters_));
}

void LibnotifyCenter::add(const NotificationRequest& request,
                          std::function<void(std::optional<std::string> error)> handler)
{
    if (!notify_is_initted() && !notify_init("QireloAI")) {
        handler(std::string("无法连接通知服务"));
        return;
    }
    std::string body = request.body;
    if (!body.empty() && serverReadsBodyMarkup()) {
        GCharPtr escaped(g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size())));
        body = escaped.get();
    }
    GObjectPtr<NotifyNotification> notification(
        notify_notification_new(request.title.c_str(), body.empty() ? nullptr : body.c_str(), appId_.c_str()));
    notify_notification_set_app_name(notification.get(), "QireloAI");
    notify_notification_set_hint_string(notification.get(), "desktop-entry", appId_.c_str());
    notify_notification_set_hint_string(notification.get(), "sound-name", "message-new-instant");

    handler(show(notification.get()));
}

std::string LibnotifyCenter::newIdentifier()
{
    GCharPtr uuid(g_uuid_string_random());
    std::string id(uuid.get());
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return id;
}

}  // namespace qirelo
