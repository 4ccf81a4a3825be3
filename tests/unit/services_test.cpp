#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fakes/fakes.h"
#include "links/link_services.h"
#include "notifications/notification_service.h"
#include "links/uri_reference.h"

using namespace qirelo;
using nlohmann::json;

namespace {

using fakes::repliesOf;

json reply(json id, bool ok, const char* message)
{
    return {{"id", std::move(id)}, {"ok", ok}, {"message", message}, {"text", ""}};
}

}  // namespace

TEST(NotificationDelay, TriggerTable)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double afterSeconds;
        std::optional<double> delay;
    };
    const Case cases[] = {
        {0, std::nullopt}, {-5, std::nullopt}, {nan, std::nullopt}, {-inf, std::nullopt},
        {0.2, 1.0}, {1, 1.0}, {1e-9, 1.0}, {2.5, 2.5}, {3600, 3600.0}, {inf, inf},
    };
    for (const auto& c : cases)
        EXPECT_EQ(notificationDelay(c.afterSeconds), c.delay) << c.afterSeconds;
}

class NotificationServiceTest : public ::testing::Test {
protected:
    void notify(const json& payload, const json& id = "n1")
    {
        service.scheduleNotification(payload, id);
        queue.runAll();
    }

    fakes::ManualMainQueue queue;
    std::shared_ptr<fakes::FakeWebEngine> page = std::make_shared<fakes::FakeWebEngine>(WebEngineConfig{});
    fakes::FakeNotificationCenter center;
    NotificationService service{center, ReplyChannel(queue, page)};
};

TEST_F(NotificationServiceTest, PayloadFieldsWithTheirDefaults)
{
    struct Case {
        json payload;
        std::string title, body;
        std::optional<double> delay;
    };
    const Case cases[] = {
        {json::object(), "QireloAI提醒", "", std::nullopt},
        {{{"title", ""}}, "", "", std::nullopt},  // an empty title stays empty
        {{{"title", "标题"}, {"body", "正文"}, {"afterSeconds", 2.5}}, "标题", "正文", 2.5},
        {{{"title", 5}, {"body", nullptr}, {"afterSeconds", "5"}}, "QireloAI提醒", "", std::nullopt},
        {{{"title", json::array()}, {"body", true}, {"afterSeconds", 0.2}}, "QireloAI提醒", "", 1.0},
        {{{"afterSeconds", -5}}, "QireloAI提醒", "", std::nullopt},
        {{{"afterSeconds", 1}}, "QireloAI提醒", "", 1.0},
        {{{"afterSeconds", true}}, "QireloAI提醒", "", std::nullopt},
    };
    for (const auto& c : cases) {
        center.added.clear();
        notify(c.payload);
        ASSERT_EQ(center.added.size(), 1u) << c.payload.dump();
        EXPECT_EQ(center.added[0].title, c.title) << c.payload.dump();
        EXPECT_EQ(center.added[0].body, c.body) << c.payload.dump();
        EXPECT_EQ(center.added[0].delaySeconds, c.delay) << c.payload.dump();
    }
    EXPECT_EQ(repliesOf(*page).back(), reply("n1", true, "通知已创建"));
}

TEST_F(NotificationServiceTest, EachRequestHasItsOwnIdentifier)
{
    notify({{"title", "同一个"}, {"body", "内容"}}, 1);
    notify({{"title", "同一个"}, {"body", "内容"}}, 2);
    ASSERT_EQ(center.added.size(), 2u);
    EXPECT_NE(center.added[0].identifier, center.added[1].identifier);
    EXPECT_THAT(repliesOf(*page), ::testing::ElementsAre(reply(1, true, "通知已创建"), reply(2, true, "通知已创建")));
}

TEST_F(NotificationServiceTest, PermissionRefusedAddsNothing)
{
    center.granted = false;
    notify({{"afterSeconds", 10}}, "p");
    EXPECT_TRUE(center.added.empty());
    EXPECT_THAT(repliesOf(*page),
                ::testing::ElementsAre(reply("p", false, "通知权限未开启，请在「系统设置 → 通知 → QireloAI」中允许")));
}

TEST_F(NotificationServiceTest, AFailedCheckIsAFailureNotARefusal)
{
    center.authorizationError = "Timeout was reached";
    notify({{"afterSeconds", 10}}, "e");
    EXPECT_TRUE(center.added.empty());
    EXPECT_THAT(repliesOf(*page), ::testing::ElementsAre(reply("e", false, "通知创建失败：Timeout was reached")));
}

TEST_F(NotificationServiceTest, CenterRefusingTheRequest)
{
    center.refusal = "服务器拒绝";
    notify(json::object(), "r");
    EXPECT_THAT(repliesOf(*page), ::testing::ElementsAre(reply("r", false, "通知创建失败：服务器拒绝")));
}

TEST(UriReference, AcceptsWhatRfc3986Accepts)
{
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"https://example.com/a?b=c#d", true},
        {"http://user:pw@[::1]:8080/p", true},
        {"mailto:someone@example.com", true},
        {"urn:isbn:0451450523", true},
        {"qireloai://app/index.html", true},
        {"file:///tmp/a%20b.txt", true},
        {"relative/path?x=1", true},
        {"/absolute/path", true},
        {"//example.com", true},
        {"?query", true},
        {"#frag", true},
        {"a:b", true},
        {"", false},
        {" https://example.com", false},   // leading blank: nothing is trimmed
        {"https://example.com ", false},
        {"https://exa mple.com", false},
        {"https://example.com/%zz", false},
        {"https://example.com/%4", false},
        {"https://例子.com", false},
        {"https://example.com/\"q\"", false},
        {"https://example.com/<x>", false},
        {"https://example.com/a#b#c", false},
        {"http://host:port/", false},
        {"1abc:def", false},               // not a scheme, and ":" in the first segment
        {"C:\\Windows", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isUriReference(c.text), c.valid) << '"' << c.text << '"';
}

class LinkServicesTest : public ::testing::Test {
protected:
    fakes::ManualMainQueue queue;
    std::shared_ptr<fakes::FakeWebEngine> page = std::make_shared<fakes::FakeWebEngine>(WebEngineConfig{});
    fakes::RecordingWorkspace workspace;
    LinkServices links{queue, ReplyChannel(queue, page), workspace, page};
};

TEST_F(LinkServicesTest, ShareTable)
{
    struct Case {
        json payload;
        std::optional<std::string> text, url;
        bool opens;
    };
    const Case cases[] = {
        {{{"text", ""}, {"url", ""}, {"title", "标题"}}, std::nullopt, std::nullopt, false},
        {{{"text", " "}}, " ", std::nullopt, true},
        {{{"text", "看看"}, {"url", "https://example.com/x"}}, "看看", "https://example.com/x", true},
        {{{"url", "not a link"}}, std::nullopt, std::nullopt, false},
        {{{"text", "看看"}, {"url", "not a link"}}, "看看", std::nullopt, true},
        {{{"text", 42}}, std::nullopt, std::nullopt, false},
        {{{"text", 42}, {"url", "relative/ok"}}, std::nullopt, "relative/ok", true},
        {json::object(), std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        page->shared.clear();
        queue.tasks.clear();
        page->scripts.clear();
        links.share(c.payload, "s");
        const size_t sync = queue.tasks.size();
        queue.runAll();
        const auto replies = repliesOf(*page);
        ASSERT_EQ(replies.size(), 1u) << c.payload.dump();
        if (!c.opens) {
            EXPECT_EQ(replies[0], reply("s", false, "没有可分享的内容")) << c.payload.dump();
            EXPECT_EQ(sync, 1u) << "the refusal is requested before share returns";
            EXPECT_TRUE(page->shared.empty());
            continue;
        }
        EXPECT_EQ(replies[0], reply("s", true, "已打开分享面板")) << c.payload.dump();
        ASSERT_EQ(page->shared.size(), 1u);
        EXPECT_EQ(page->shared[0].text, c.text) << c.payload.dump();
        EXPECT_EQ(page->shared[0].url, c.url) << c.payload.dump();
    }
}

TEST_F(LinkServicesTest, OpenUrlTable)
{
    struct Case {
        json payload;
        bool accepted;  // by the workspace
        json reply;
        std::vector<std::string> opened;
    };
    const Case cases[] = {
        {{{"url", ""}}, true, reply("o", false, "链接不合法"), {}},
        {json::object(), true, reply("o", false, "链接不合法"), {}},
        {{{"url", 42}}, true, reply("o", false, "链接不合法"), {}},
        {{{"url", "  https://example.com"}}, true, reply("o", false, "链接不合法"), {}},
        {{{"url", "https://example.com/a"}}, true, reply("o", true, "已在浏览器打开"), {"https://example.com/a"}},
        {{{"url", "relative/page.html"}}, false, reply("o", false, "系统没有可用的打开方式"), {"relative/page.html"}},
        {{{"url", "nobody-handles-this:x"}}, false, reply("o", false, "系统没有可用的打开方式"), {"nobody-handles-this:x"}},
    };
    for (const auto& c : cases) {
        workspace.opened.clear();
        workspace.accept = c.accepted;
        page->scripts.clear();
        links.openURL(c.payload, "o");
        EXPECT_TRUE(workspace.opened.empty()) << "the workspace is asked from a main-queue task";
        queue.runAll();
        queue.runAll();
        EXPECT_EQ(workspace.opened, c.opened) << c.payload.dump();
        ASSERT_EQ(repliesOf(*page).size(), 1u) << c.payload.dump();
        EXPECT_EQ(repliesOf(*page)[0], c.reply) << c.payload.dump();
    }
}
