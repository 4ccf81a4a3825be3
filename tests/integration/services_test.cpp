// notify, share and openURL from the page, against the real desktop parts:
// a notification server, the recording default browser, the share panel and
// the clipboard.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <gtk/gtk.h>

#include "integration/host_fixture.h"
#include "integration/notification_server.h"

using namespace qirelo;
using nlohmann::json;

namespace {

// Depth-first search that tests the widget itself before its children, so the outermost match on a
// path wins. Returns null when nothing below carries the name, which the share test relies on to
// see that the panel has gone. gtk_container_forall also visits internal children, so parts a
// container adds for itself are searched too.
GtkWidget* findNamed(GtkWidget* widget, const char* name)
{
    if (g_strcmp0(gtk_widget_get_name(widget), name) == 0)
        return widget;
    if (!GTK_IS_CONTAINER(widget))
        return nullptr;
    GtkWidget* found = nullptr;
    // The callback must be a plain C function pointer, so the lambda captures nothing and its
    // state travels through the gpointer. The struct can live on the stack because forall returns
    // only after the last child is visited.
    struct Search {
        const char* name;
        GtkWidget** found;
    } search{name, &found};
    gtk_container_forall(GTK_CONTAINER(widget), [](GtkWidget* child, gpointer data) {
        auto* s = static_cast<Search*>(data);
        // forall cannot be stopped early; once a match is stored, this test skips the remaining
        // siblings and keeps the first one.
        if (!*s->found)
            *s->found = findNamed(child, s->name);
    }, &search);
    return found;
}

// Collects buttons in the order forall visits them, parents before children. The share test
// compares labels in exactly this order.
std::vector<GtkWidget*> buttonsIn(GtkWidget* widget)
{
    std::vector<GtkWidget*> buttons;
    if (GTK_IS_BUTTON(widget))
        buttons.push_back(widget);
    // Not an else: a GtkButton is itself a container, so its own children are searched as well.
    if (GTK_IS_CONTAINER(widget)) {
        gtk_container_forall(GTK_CONTAINER(widget), [](GtkWidget* child, gpointer data) {
            auto* list = static_cast<std::vector<GtkWidget*>*>(data);
            for (auto* b : buttonsIn(child))
                list->push_back(b);
        }, &buttons);
    }
    return buttons;
}

}  // namespace

class ServicesTest : public rig::HostFixture {
protected:
    void SetUp() override
    {
        dir.write("res/www/index.html", "<!doctype html><title>Services</title><body>services</body>");
        // The record of opened links is shared between tests; without clearing it, the size and
        // emptiness checks below would count links from an earlier test.
        rig::clearBrowserOpened();
        loadPage("Services");
    }
};

TEST_F(ServicesTest, NotificationsReachTheServerAsPlainText)
{
    rig::NotificationServer server;
    ASSERT_TRUE(server.running());
    // Replies are compared as whole strings, so the order of the keys and the empty text field are
    // part of what is checked.
    const std::string ok = R"({"ok":true,"message":"通知已创建","text":""})";
    EXPECT_EQ(settle("VXN_NATIVE.notify({title: '提醒 <b>一</b>', body: '<img src=\"file:///x.png\"> & <a href=\"https://e.com\">链接</a>'})"), ok);
    EXPECT_EQ(settle("VXN_NATIVE.notify({title: '同样', body: '同样'})"), ok);
    EXPECT_EQ(settle("VXN_NATIVE.notify({title: '同样', body: '同样'})"), ok);
    // Called with no argument at all, notify still succeeds; the fourth entry below shows the
    // default title and an empty body.
    EXPECT_EQ(settle("VXN_NATIVE.notify()"), ok);

    const auto shown = server.closeAllAndList();
    // An assertion that ends the test, because the lines after it index up to shown[3].
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[0].summary, "提醒 <b>一</b>");  // summaries are plain text by the protocol
    // Unlike the summary, the body arrives escaped: < becomes &lt;, & becomes &amp; and quotes
    // become &quot;, so the img and a tags are shown as text rather than acted on.
    EXPECT_EQ(shown[0].body, "&lt;img src=&quot;file:///x.png&quot;&gt; &amp; &lt;a href=&quot;https://e.com&quot;&gt;链接&lt;/a&gt;");
    EXPECT_EQ(shown[1].summary, "同样");
    EXPECT_EQ(shown[2].summary, "同样");  // two identical requests, two notifications
    EXPECT_EQ(shown[3].summary, "QireloAI提醒");
    EXPECT_EQ(shown[3].body, "");
}

TEST_F(ServicesTest, DelayedNotificationIsAnsweredFirstAndShownLater)
{
    rig::NotificationServer server;
    EXPECT_EQ(settle("VXN_NATIVE.notify({title: '稍后', afterSeconds: 1.5})"),
              R"({"ok":true,"message":"通知已创建","text":""})");
    // The promise settles when the notification is accepted, not when it is displayed. The 1.5
    // second delay leaves time to see a count of 0 here before the wait below sees 1.
    EXPECT_EQ(server.displayed(), 0);
    EXPECT_TRUE(rig::waitUntil([&] { return server.displayed() == 1; }, std::chrono::seconds(5)));
    const auto shown = server.closeAllAndList();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].summary, "稍后");
}

TEST_F(ServicesTest, TenThousandDelayedNotificationsAreAllAnsweredAndStored)
{
    rig::NotificationServer server;
    const int count = 10000;
    // Delays run from 3600 to 13599 seconds, so none falls due within the 120 seconds allowed. The
    // page counts the good replies itself and returns only the number, here "10000".
    const std::string answers = settle(
        "Promise.all(Array.from({length: " + std::to_string(count) + "}, (_, i) => "
        "VXN_NATIVE.notify({title: '提醒 ' + i, body: '正文', afterSeconds: 3600 + i}))).then(rs => "
        "rs.filter(r => r.ok && r.message === '通知已创建').length)",
        std::chrono::seconds(120));
    EXPECT_EQ(answers, std::to_string(count));
    // Read straight after the replies, with no waiting: by the time all promises have settled, the
    // file must already hold every notification.
    std::ifstream in(dir.path() / "state" / "pending-notifications.json");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto stored = decodePendingNotifications(text);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), static_cast<size_t>(count));
    // One wake-up for each stored notification; identical counts show that none was merged or
    // dropped.
    EXPECT_EQ(wakeups.scheduled.size(), static_cast<size_t>(count));
    EXPECT_EQ(server.displayed(), 0);
}

// The page's strings reach the rules whole, NUL and all; a few bytes that
// claim a huge array are refused at once instead of freezing the window.
TEST_F(ServicesTest, StringsArriveWholeAndHugeClaimsAreRefused)
{
    EXPECT_EQ(settle("VXN_NATIVE.openURL('https://a.example/ok\\u0000/../../evil')"),
              R"({"ok":false,"message":"链接不合法","text":""})");
    const std::string saved = settle("VXN_NATIVE.saveImage(document.createElement('canvas').toDataURL(), 'x\\u0000y.png')");
    EXPECT_NE(saved.find("/QireloAI-"), std::string::npos) << saved;  // a name with a NUL takes the default
    // A sparse title of a million holes is a million values; a title of a
    // thousand is no string: the default title, answered as any notify.
    const json tooLarge{{"ok", false}, {"message", CommandDispatcher::kOversizedMessage}, {"text", ""}};
    // Object.assign sets only the length, so the array holds no elements and costs the page almost
    // nothing, yet claims 1,000,000 values.
    EXPECT_EQ(json::parse(settle("VXN_NATIVE.notify({title: Object.assign([], {length: 1e6})})")), tooLarge);
    // No notification server runs in this test, so the permission message means the call passed
    // the size check and was handled as an ordinary notify.
    EXPECT_EQ(settle("VXN_NATIVE.notify({title: Object.assign([], {length: 1e3})})"),
              R"({"ok":false,"message":"通知权限未开启，请在「系统设置 → 通知 → QireloAI」中允许","text":""})");
    // 70 * 1024 * 1024 is 73,400,320 characters, really present this time rather than merely
    // claimed.
    EXPECT_EQ(json::parse(settle("VXN_NATIVE.share({text: 'x'.repeat(70 * 1024 * 1024)})")), tooLarge);
    EXPECT_TRUE(rig::browserOpened().empty());
}

TEST_F(ServicesTest, NoNotificationServerMeansNoPermission)
{
    // With another server on the bus the call could succeed, so the test stops here instead of
    // reporting a misleading failure.
    ASSERT_FALSE(rig::busNameHasOwner("org.freedesktop.Notifications"));
    EXPECT_EQ(settle("VXN_NATIVE.notify({title: '没人听'})"),
              R"({"ok":false,"message":"通知权限未开启，请在「系统设置 → 通知 → QireloAI」中允许","text":""})");
}

TEST_F(ServicesTest, ServerGoingAwayBetweenTwoNotifications)
{
    // Held by pointer so that the server can be destroyed halfway through. The second notify must
    // notice the loss; a success remembered from the first would fail the test.
    auto server = std::make_unique<rig::NotificationServer>();
    EXPECT_EQ(settle("VXN_NATIVE.notify({title: '第一条'})"), R"({"ok":true,"message":"通知已创建","text":""})");
    server.reset();
    EXPECT_EQ(settle("VXN_NATIVE.notify({title: '第二条'})"),
              R"({"ok":false,"message":"通知权限未开启，请在「系统设置 → 通知 → QireloAI」中允许","text":""})");
}

TEST_F(ServicesTest, OpenUrlHandsWebLinksToTheDefaultBrowser)
{
    EXPECT_EQ(settle("VXN_NATIVE.openURL('https://example.com/path?q=一#frag')"),
              R"({"ok":false,"message":"链接不合法","text":""})");  // not ASCII: not a URI
    EXPECT_EQ(settle("VXN_NATIVE.openURL('https://example.com/path?q=%E4%B8%80#frag')"),
              R"({"ok":true,"message":"已在浏览器打开","text":""})");
    // The reply can come before the browser has recorded the link, hence the wait. The exact list
    // that follows also shows that the refused link never got there.
    EXPECT_TRUE(rig::waitUntil([] { return rig::browserOpened().size() == 1; }));
    EXPECT_THAT(rig::browserOpened(), ::testing::ElementsAre("https://example.com/path?q=%E4%B8%80#frag"));

    // Well formed, but with a scheme nobody handles: the message differs from the one for an
    // invalid link, so the two refusals can be told apart.
    EXPECT_EQ(settle("VXN_NATIVE.openURL('qirelo-nobody-handles:this')"),
              R"({"ok":false,"message":"系统没有可用的打开方式","text":""})");
    EXPECT_EQ(settle("VXN_NATIVE.openURL('')"), R"({"ok":false,"message":"链接不合法","text":""})");
}

TEST_F(ServicesTest, SharePanelOffersItsEntriesAndCopies)
{
    EXPECT_EQ(settle("VXN_NATIVE.share({text: '复制我', url: 'https://example.com/s'})"),
              R"({"ok":true,"message":"已打开分享面板","text":""})");
    GtkWidget* panel = nullptr;
    // The lambda assigns panel by reference, so the widget found by the last poll is still at hand
    // after the wait.
    ASSERT_TRUE(rig::waitUntil([&] { return (panel = findNamed(window, "qirelo-share-panel")) != nullptr; }));
    EXPECT_TRUE(gtk_widget_get_visible(panel));

    std::vector<std::string> labels;
    GtkWidget* copyText = nullptr;
    for (GtkWidget* button : buttonsIn(panel)) {
        labels.emplace_back(gtk_button_get_label(GTK_BUTTON(button)));
        if (labels.back() == "复制文字")
            copyText = button;
    }
    EXPECT_THAT(labels, ::testing::ElementsAre("复制文字", "复制链接", "通过邮件发送", "在浏览器中打开"));
    ASSERT_NE(copyText, nullptr);
    // The click runs the handlers before returning and may lead to the panel's destruction, so
    // panel and copyText are not used after it; the closing check searches the window by name
    // again.
    gtk_button_clicked(GTK_BUTTON(copyText));
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // Runs the main loop until the text arrives and returns a new string, which the caller must
    // free.
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    EXPECT_STREQ(text, "复制我");
    g_free(text);
    EXPECT_TRUE(rig::waitUntil([&] { return findNamed(window, "qirelo-share-panel") == nullptr; }))
        << "the panel closes after an entry is chosen";

    // A title alone is not enough to share: with text and url both empty the call is refused.
    EXPECT_EQ(settle("VXN_NATIVE.share({text: '', url: '', title: '只有标题'})"),
              R"({"ok":false,"message":"没有可分享的内容","text":""})");
}
