/*
 * Turns the portal's colour preference into GTK's dark theme setting. The constructor asks for the
 * session bus, onBus subscribes to changes and starts a read, and both onRead and onChanged pass
 * the value they get to apply. The callbacks share one State, and each pending call or
 * subscription owns a heap-allocated shared_ptr to it, so the State can outlive the
 * PortalColorScheme that made it. The callbacks therefore check the owner's token before they act.
 */
#include "shell/gtk/portal_color_scheme.h"

#include <gtk/gtk.h>

#include "glib/gobject_ptr.h"

namespace qirelo {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";
constexpr guint32 kPreferDark = 1;  // 0: no preference, 2: prefer light

struct VariantUnref {
    void operator()(GVariant* value) const
    {
        if (value)
            g_variant_unref(value);
    }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// The theme's dark variant for a "color-scheme" of 1; any other value, or
// one of another type, means the light look.
void apply(GVariant* value)
{
    // Read, the older method, wraps the value in one more variant.
    VariantPtr inner;
    // A ReadOne reply arrives here as a plain uint32 and skips the loop; a Read reply is still a
    // variant around, say, uint32 1, and one pass unwraps it.
    while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        // The child comes with its own reference, taken before reset releases the wrapper around
        // it, so `value` stays valid. The caller's reference is left alone.
        inner.reset(g_variant_get_variant(value));
        value = inner.get();
    }
    const bool dark = value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)
                      && g_variant_get_uint32(value) == kPreferDark;
    // There are no default settings without a display, hence the check.
    if (GtkSettings* settings = gtk_settings_get_default())
        g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
}

}  // namespace

struct PortalColorScheme::State {
    Liveness::Token owner;
    GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
    GObjectPtr<GDBusConnection> bus;
    guint subscription = 0;

    static void read(const std::shared_ptr<State>& state, bool readOne);
    static void onBus(GObject*, GAsyncResult* result, gpointer data);
    static void onRead(GObject* source, GAsyncResult* result, gpointer data);
    static void onChanged(GDBusConnection*, const char*, const char*, const char*, const char*,
                          GVariant* parameters, gpointer data);
    static void dropHolder(gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); }
};

namespace {

// User data of one read, freed by onRead. `readOne` records which method was called, so that
// onRead knows whether the older one is still to be tried.
struct ReadCall {
    std::shared_ptr<PortalColorScheme::State> state;
    bool readOne;
};

}  // namespace

void PortalColorScheme::State::read(const std::shared_ptr<State>& state, bool readOne)
{
    // GDBus turns a reply of any type other than "(v)" into an error, so onRead can unpack a reply
    // without checking its type.
    g_dbus_connection_call(state->bus.get(), kPortal, kPath, kSettings, readOne ? "ReadOne" : "Read",
                           g_variant_new("(ss)", kNamespace, kKey), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, state->cancellable.get(), onRead,
                           new ReadCall{state, readOne});
}

void PortalColorScheme::State::onBus(GObject*, GAsyncResult* result, gpointer data)
{
    // Takes the holder back from the C callback, so every return below frees it.
    std::unique_ptr<std::shared_ptr<State>> holder(static_cast<std::shared_ptr<State>*>(data));
    const auto& state = *holder;
    GError* raw = nullptr;
    GObjectPtr<GDBusConnection> bus(g_bus_get_finish(result, &raw));
    GErrorPtr error(raw);
    if (!bus || !state->owner.alive())
        return;  // no session bus: no portal, the light look
    state->bus = std::move(bus);
    // Subscribed before the first read, so that a change in between is not
    // missed; only this namespace's changes are sent here.
    state->subscription = g_dbus_connection_signal_subscribe(
        state->bus.get(), kPortal, kSettings, "SettingChanged", kPath, kNamespace, G_DBUS_SIGNAL_FLAGS_NONE,
        onChanged, new std::shared_ptr<State>(state), dropHolder);
    read(state, true);
}

void PortalColorScheme::State::onRead(GObject* source, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<ReadCall> call(static_cast<ReadCall*>(data));
    GError* raw = nullptr;
    // Finished before the owner is checked, so that the reply or the error is released even when
    // the owner is gone.
    VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
    GErrorPtr error(raw);
    if (!call->state->owner.alive())
        return;
    // The retry passes false for `readOne`, so a failing Read is not tried again.
    if (!reply) {
        // A portal older than ReadOne has only Read; any other failure (no
        // portal, no such setting) leaves the light look.
        if (call->readOne && g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD))
            read(call->state, false);
        return;
    }
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    VariantPtr owned(value);
    apply(value);
}

void PortalColorScheme::State::onChanged(GDBusConnection*, const char*, const char*, const char*, const char*,
                                         GVariant* parameters, gpointer data)
{
    // Borrowed, not taken: the holder serves every later signal too, and dropHolder frees it when
    // the subscription ends.
    const auto& state = *static_cast<std::shared_ptr<State>*>(data);
    if (!state->owner.alive() || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)")))
        return;
    const char* ns = nullptr;
    const char* key = nullptr;
    GVariant* value = nullptr;
    // The "&s" strings point into `parameters` and must not be freed; the "v" is a new reference,
    // which `owned` releases.
    g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
    VariantPtr owned(value);
    // The subscription filters by namespace only, so changes to its other keys arrive here as
    // well.
    if (g_strcmp0(ns, kNamespace) == 0 && g_strcmp0(key, kKey) == 0)
        apply(value);
}

PortalColorScheme::PortalColorScheme()
    : state_(std::make_shared<State>())
{
    state_->owner = liveness_.token();
    g_bus_get(G_BUS_TYPE_SESSION, state_->cancellable.get(), State::onBus, new std::shared_ptr<State>(state_));
}

PortalColorScheme::~PortalColorScheme()
{
    // Pending calls end with a cancelled error, but their callbacks still run and free their
    // holders.
    g_cancellable_cancel(state_->cancellable.get());
    // Zero while no bus has arrived, when `bus` is null too. Unsubscribing also lets go of the
    // holder that keeps the State alive.
    if (state_->subscription)
        g_dbus_connection_signal_unsubscribe(state_->bus.get(), state_->subscription);
}

}  // namespace qirelo
