// The desktop's dark preference through a stand-in settings portal on the
// test's session bus: read at start and followed while the app runs, by GTK
// and by the page's prefers-color-scheme.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <memory>
#include <string>

#include "glib/gobject_ptr.h"
#include "integration/desktop_rig.h"
#include "integration/host_fixture.h"
#include "shell/gtk/portal_color_scheme.h"

using namespace qirelo;

namespace {

// GDBus checks an incoming call against this description before handing it on, so onMethod runs
// just for ReadOne with two strings and need not test the method's name or argument types.
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.portal.Settings'>"
    "<method name='ReadOne'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='out'/></method>"
    "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
    "</interface></node>";

// org.freedesktop.portal.Desktop with only the appearance setting, on a
// connection of its own to the session bus, as the portal is another
// process on a desktop.
class StandInPortal {
public:
    // The object is registered before the name is requested, so whoever sees the name on the bus
    // can already read the setting. Calls are delivered through the main context of this thread,
    // which means a test has to spin the loop for the portal to answer.
    explicit StandInPortal(guint32 scheme) : scheme_(scheme)
    {
        GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
        connection_.reset(g_dbus_connection_new_for_address_sync(
            address.get(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                 | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr));
        // The registration keeps its own reference to the interface, which is why the node can be
        // released right after it.
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        static const GDBusInterfaceVTable vtable = {onMethod, nullptr, nullptr, {}};
        registration_ = g_dbus_connection_register_object(connection_.get(), "/org/freedesktop/portal/desktop",
                                                          node->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        GVariant* reply = g_dbus_connection_call_sync(
            connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        // Stays 0 when the bus gives no reply, so owned_ is then false, as it is for a reply other
        // than 1.
        guint32 result = 0;
        if (reply) {
            g_variant_get(reply, "(u)", &result);
            g_variant_unref(reply);
        }
        owned_ = result == 1;  // the primary owner
    }

    // Unregisters first because the registration holds a bare pointer to this object. Closing the
    // connection makes the bus drop the name, so a later test can run without a portal.
    ~StandInPortal()
    {
        g_dbus_connection_unregister_object(connection_.get(), registration_);
        g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
    }

    bool owned() const { return owned_; }

    // Stores the value before the signal goes out, so a ReadOne made in answer to the signal gets
    // the new value too.
    void change(guint32 scheme)
    {
        scheme_ = scheme;
        g_dbus_connection_emit_signal(connection_.get(), nullptr, "/org/freedesktop/portal/desktop",
                                      "org.freedesktop.portal.Settings", "SettingChanged",
                                      g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                                                    g_variant_new_uint32(scheme)),
                                      nullptr);
    }

private:
    static void onMethod(GDBusConnection*, const char*, const char*, const char*, const char*,
                         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data)
    {
        auto* self = static_cast<StandInPortal*>(data);
        const char* ns = nullptr;
        const char* key = nullptr;
        // The & in the format borrows both strings from the parameters: they need no freeing and
        // must not outlive this call.
        g_variant_get(parameters, "(&s&s)", &ns, &key);
        if (g_strcmp0(ns, "org.freedesktop.appearance") != 0 || g_strcmp0(key, "color-scheme") != 0) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                                       "Requested setting not found");
            // An invocation is answered exactly once, and the error above has already used it up.
            return;
        }
        // The number travels inside a variant to match the declared out type v: scheme 1 goes out
        // as a tuple holding a variant with uint32 1.
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(v)", g_variant_new_uint32(self->scheme_)));
    }

    GObjectPtr<GDBusConnection> connection_;
    guint registration_ = 0;
    guint32 scheme_;
    bool owned_ = false;
};

// Turned into a string in the page, so that tests compare with "true" or "false".
const std::string kPrefersDark = "String(matchMedia('(prefers-color-scheme: dark)').matches)";

bool gtkPrefersDark()
{
    // g_object_get writes a whole gboolean, which is an int; a C++ bool here would be overrun.
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark;
}

}  // namespace

class ColorSchemeTest : public rig::HostFixture {
protected:
    void SetUp() override
    {
        dir.write("res/www/index.html", "<!doctype html><title>Scheme</title><p>深浅</p>");
        makeHost(dir.path() / "res");
        host->loadBundledH5();
        // The title is part of the check because a blank document is also "complete": it would
        // give "complete" without "Scheme", and the test would start on the wrong page.
        ASSERT_TRUE(rig::waitForValue(view(), "document.readyState + document.title", "completeScheme"));
    }

    void TearDown() override
    {
        // GTK's settings are the process's: the next test starts light.
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
        HostFixture::TearDown();
    }
};

TEST_F(ColorSchemeTest, TheDarkPreferenceIsReadAtStartAndFollowedLive)
{
    // Has to own its name before PortalColorScheme is built, as this test is about the value read
    // at start.
    StandInPortal portal(1);
    ASSERT_TRUE(portal.owned());
    PortalColorScheme scheme;
    EXPECT_TRUE(rig::waitForValue(view(), kPrefersDark, "true"));
    // Needs no wait of its own: the page has just turned dark, and the loop was spun until it did.
    EXPECT_TRUE(gtkPrefersDark());

    portal.change(2);  // prefer light
    EXPECT_TRUE(rig::waitForValue(view(), kPrefersDark, "false"));
    // Back to dark first, since going from 2 straight to 0 would leave the page light both times
    // and prove nothing about 0.
    portal.change(1);
    EXPECT_TRUE(rig::waitForValue(view(), kPrefersDark, "true"));
    portal.change(0);  // no preference: light
    EXPECT_TRUE(rig::waitForValue(view(), kPrefersDark, "false"));
    EXPECT_FALSE(gtkPrefersDark());
}

TEST_F(ColorSchemeTest, WithoutAPortalThePageStaysLight)
{
    PortalColorScheme scheme;
    // The page is light from the beginning, so there is no change to wait for; a fixed time gives
    // a wrong switch to dark the chance to show.
    rig::spin(std::chrono::milliseconds(500));
    EXPECT_EQ(rig::evaluate(view(), kPrefersDark).value, "false");
    EXPECT_FALSE(gtkPrefersDark());
}
