/*
 * Drives an H5WebView against fakes for the engine, main queue, dialogs, workspace, log and clock,
 * with real files in a temporary folder. A test builds a host, calls it directly or through the
 * engine's event interface, and then reads what the fakes recorded. Work the host posts to the
 * main queue runs only when the test runs the queue, and time moves only when the test changes it.
 * The cases cover loading and reloading, where navigations may go, failure alerts, zoom, the
 * inspector, the data folder and recovery from crashes of the web process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_page_bridge.h"
#include "fakes/fakes.h"
#include "unit/temp_dir.h"
#include "webhost/error_page.h"
#include "webhost/h5_web_view.h"

using namespace qirelo;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Owns the fakes that each host is built from, so a host must not be used after its fixture is
// gone. The fake engine belongs to the host's side and is only borrowed here.
class H5WebViewTest : public ::testing::Test {
protected:
    // Passing nullopt stands for a resource folder that could not be located. The data and cache
    // folders are only named here, not created, which the data folder tests rely on.
    std::shared_ptr<H5WebView> makeHost(std::optional<fs::path> resources)
    {
        // The clock is a lambda that reads the fixture's current time on each call, so a test can
        // add seconds to it after the host is built and needs no sleeping.
        WebHostServices services{engines, queue, log, dialogs, workspace,
                                 appPageBridges({queue, log, fake.bridge, notifications, workspace, pictures.parts()}),
                                 [this] { return now; }};
        WebHostPaths paths{std::move(resources), dir.path() / "data", dir.path() / "cache", "ai.qirelo.Test"};
        auto host = H5WebView::create(services, paths);
        // Read right after create, which has made the engine by then. A second makeHost in the
        // same test points this at the new engine.
        engine = engines.last;
        return host;
    }
    fs::path resourcesWithPage()
    {
        // The page lies in www, but the folder returned is its parent, because the host adds
        // "www/index.html" itself.
        dir.write("res/www/index.html", "<title>t</title>");
        return dir.path() / "res";
    }

    test::TempDir dir;
    fakes::FakeWebEngineFactory engines;
    fakes::ManualMainQueue queue;
    fakes::RecordingLog log;
    fakes::RecordingDialogs dialogs;
    fakes::RecordingWorkspace workspace;
    // Starts at the clock's epoch. Only differences between times matter to the tests.
    RestartLimiter::Clock::time_point now{};
    // Null until makeHost has run.
    fakes::FakeWebEngine* engine = nullptr;
    // Built from the queue, so it has to be declared after it.
    fakes::FakeSpeech fake{queue};
    fakes::FakeNotificationCenter notifications;
    fakes::FakePictures pictures;
};

TEST_F(H5WebViewTest, ConfiguresTheViewAndLoadsNothing)
{
    auto host = makeHost(resourcesWithPage());
    EXPECT_EQ(engine->config.messageHandlerName, "vxn");
    EXPECT_TRUE(engine->config.developerExtras);
    EXPECT_TRUE(engine->config.backForwardGestures);
    // The path is the data root, then the app identifier, then "webkit". The data folder test
    // below builds the same path by hand.
    EXPECT_EQ(engine->config.websiteDataDirectory, dir.path() / "data/ai.qirelo.Test/webkit");
    EXPECT_EQ(engine->config.pageScheme.scheme, "qireloai");
    // The host itself receives the engine's events, so tests may call either the host or
    // engine->events.
    EXPECT_EQ(engine->events, host.get());
    // Creating a host and loading its page are separate steps. Nothing is loaded until
    // loadBundledH5 is called.
    EXPECT_TRUE(engine->calls.empty());
    // The scheme serves this host's page directory.
    EXPECT_EQ(engine->config.pageScheme.resolve("qireloai://app/index.html").status, SchemeResponse::Status::Ok);
}

TEST_F(H5WebViewTest, LoadsTheEntryPageThroughThePageScheme)
{
    auto host = makeHost(resourcesWithPage());
    host->loadBundledH5();
    EXPECT_THAT(engine->calls, ElementsAre("loadUri qireloai://app/index.html"));
}

TEST_F(H5WebViewTest, MissingResourcesShowTheErrorPage)
{
    auto host = makeHost(std::nullopt);
    host->loadBundledH5();
    // The expected page is built with errorPageHtml, so only the message is tested here and the
    // template is left to its own test.
    EXPECT_EQ(engine->lastHtml, errorPageHtml("无法定位 App 资源目录，请重新运行 构建.sh"));
}

TEST_F(H5WebViewTest, MissingEntryPageNamesItsPath)
{
    // The www folder exists but is empty, which separates this case from a resource folder that
    // could not be located: the message names the full path that was looked for.
    fs::create_directories(dir.path() / "res/www");
    auto host = makeHost(dir.path() / "res");
    host->loadBundledH5();
    const std::string path = (dir.path() / "res/www/index.html").string();
    EXPECT_EQ(engine->lastHtml,
              errorPageHtml("未找到内置页面：" + path + "\n请先运行「三端/构建三端.sh」或「三端/macOS/构建.sh」把 H5 复制进来。"));
}

TEST_F(H5WebViewTest, AnEntryThatIsAFolderStillCountsAsPresent)
{
    // This makes index.html itself a directory. Presence is judged by existence alone, so the load
    // goes ahead and no error page is chosen.
    fs::create_directories(dir.path() / "res/www/index.html");
    auto host = makeHost(dir.path() / "res");
    host->loadBundledH5();
    EXPECT_THAT(engine->calls, ElementsAre("loadUri qireloai://app/index.html"));
}

// With no address in the view there is nothing to reload, so the entry page is loaded whatever the
// loading flag says. With an address, a running load is only stopped, and an idle view is
// reloaded.
TEST_F(H5WebViewTest, ReloadDependsOnWhatTheViewIsDoing)
{
    struct Case {
        std::optional<std::string> uri;
        bool loading;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {std::nullopt, false, {"loadUri qireloai://app/index.html"}},
        {std::nullopt, true, {"loadUri qireloai://app/index.html"}},
        {"qireloai://app/index.html", true, {"stopLoading"}},
        {"qireloai://app/index.html", false, {"reload"}},
    };
    for (const auto& c : cases) {
        // A new host for each row gives a new engine with an empty call list, so the rows can't
        // affect each other.
        auto host = makeHost(resourcesWithPage());
        engine->currentUri = c.uri;
        engine->loading = c.loading;
        host->reload();
        EXPECT_EQ(engine->calls, c.calls);
    }
}

// Replies still waiting for their batch reach the page before a load
// replaces it.
TEST_F(H5WebViewTest, WaitingRepliesGoBeforeALoad)
{
    auto host = makeHost(resourcesWithPage());
    // An address in an idle view makes the later reload take the plain "reload" path.
    engine->currentUri = "qireloai://app/index.html";
    for (int id : {1, 2})
        engine->events->didReceiveScriptMessage("vxn", {{"cmd", "speechAvailable"}, {"id", id}});
    // Each step runs one queued task. The first reply goes to the page at once and the second is
    // held back, which the next check confirms before the reload is tried.
    ASSERT_TRUE(queue.runNext());
    ASSERT_TRUE(queue.runNext());
    ASSERT_EQ(engine->scripts.size(), 1u) << "the second reply waits for the batch";
    host->reload();
    // The reload itself sent the held reply, since the queue was not run again in between.
    EXPECT_EQ(engine->scripts.size(), 2u);
    EXPECT_EQ(engine->calls, std::vector<std::string>{"reload"});
}

// Addresses fall into three groups: web, mail and phone addresses are cancelled here and handed to
// the system, the app's own pages and the two blank documents load in the view, and the rest are
// cancelled and opened nowhere. Schemes are matched without regard to case.
TEST_F(H5WebViewTest, WebAddressesGoToTheBrowser)
{
    auto host = makeHost(resourcesWithPage());
    struct Case {
        std::optional<std::string> uri;
        PolicyDecision decision;
    };
    const Case cases[] = {
        {"https://example.com/a", PolicyDecision::Cancel},
        {"HTTP://EXAMPLE.COM", PolicyDecision::Cancel},
        {"qireloai://app/next.html", PolicyDecision::Allow},
        {"QIRELOAI://app/next.html", PolicyDecision::Allow},
        {"about:blank", PolicyDecision::Allow},
        {"about:srcdoc", PolicyDecision::Allow},
        {"about:blank#top", PolicyDecision::Allow},
        {"mailto:someone@example.com", PolicyDecision::Cancel},
        {"tel:+8610123", PolicyDecision::Cancel},
        {"file:///tmp/x.html", PolicyDecision::Cancel},
        {"data:text/html,x", PolicyDecision::Cancel},
        {"blob:qireloai://app/1234", PolicyDecision::Cancel},
        {"resource:///org/gtk/libgtk/theme/Adwaita/gtk-contained.css", PolicyDecision::Cancel},
        {"webkit://gpu", PolicyDecision::Cancel},
        {"about:config", PolicyDecision::Cancel},
        {"javascript:alert(1)", PolicyDecision::Cancel},
        {"view-source:qireloai://app/", PolicyDecision::Cancel},
        {"no-scheme-here", PolicyDecision::Cancel},
        {std::nullopt, PolicyDecision::Allow},
    };
    // Only the address is given, and the fields left out make the request count as one from the
    // app's own documents.
    for (const auto& c : cases)
        EXPECT_EQ(host->decidePolicyForNavigation({c.uri}), c.decision) << c.uri.value_or("(none)");
    // Cancel alone doesn't tell a dropped address from one handed over, so the opened list settles
    // it. Addresses are passed on with their spelling unchanged.
    EXPECT_THAT(workspace.opened, ElementsAre("https://example.com/a", "HTTP://EXAMPLE.COM", "mailto:someone@example.com",
                                              "tel:+8610123"));
}

TEST_F(H5WebViewTest, NewWindowRequestsNeverMakeAWindow)
{
    auto host = makeHost(resourcesWithPage());
    // Canonical resolves symbolic links, which a temporary folder may sit behind, and throws if
    // the folder is missing, so the page has to be written first.
    const std::string www = fs::canonical(dir.path() / "res/www").string();
    // The file really exists, so it is its place outside the page directory that keeps it from
    // loading, not its absence.
    dir.write("outside.html", "x");

    host->didRequestNewWindow({std::nullopt});
    host->didRequestNewWindow({"https://example.com/new"});
    host->didRequestNewWindow({"about:blank"});
    host->didRequestNewWindow({"qireloai://app/index.html#two"});
    host->didRequestNewWindow({"file://" + www + "/index.html"});
    host->didRequestNewWindow({"file://" + (dir.path() / "outside.html").string()});
    host->didRequestNewWindow({"data:text/html,<script>alert(1)</script>"});
    host->didRequestNewWindow({"webkit://gpu"});
    host->didRequestNewWindow({"mailto:someone@example.com"});

    EXPECT_THAT(workspace.opened, ElementsAre("https://example.com/new", "mailto:someone@example.com"));
    EXPECT_THAT(engine->calls, ElementsAre("loadUri qireloai://app/index.html#two", "loadUri qireloai://app/index.html"));
}

// When a frame of another origin may have asked, only a click to a web
// address goes out; nothing starts another program or replaces the page,
// and the first request dropped is logged.
TEST_F(H5WebViewTest, RequestsThatMayComeFromAFrameOfAnotherOriginGoOutOnlyOnAClickToTheWeb)
{
    auto host = makeHost(resourcesWithPage());
    struct Case {
        std::string uri;
        bool gesture;
        PolicyDecision decision;
    };
    const Case cases[] = {
        {"https://example.com/clicked", true, PolicyDecision::Cancel},
        {"https://example.com/unclicked", false, PolicyDecision::Cancel},
        {"mailto:someone@example.com", true, PolicyDecision::Cancel},
        {"smb://host/share", false, PolicyDecision::Cancel},
        {"made-up:thing", true, PolicyDecision::Cancel},
        {"qireloai://app/next.html", false, PolicyDecision::Allow},
        {"about:srcdoc", false, PolicyDecision::Allow},
    };
    // Each row is tried both as a navigation and as a new window, which is why the clicked address
    // is expected twice below.
    for (const auto& c : cases) {
        EXPECT_EQ(host->decidePolicyForNavigation({c.uri, c.gesture, false}), c.decision) << c.uri;
        host->didRequestNewWindow({c.uri, c.gesture, false});
    }
    EXPECT_THAT(workspace.opened, ElementsAre("https://example.com/clicked", "https://example.com/clicked"));
    EXPECT_TRUE(engine->calls.empty()) << "the page is not replaced";
    // Several requests are dropped in the loop, but only the first, the unclicked web address,
    // leaves a debug line.
    EXPECT_THAT(log.debugLines, ElementsAre(HasSubstr("https://example.com/unclicked")));

    // The same requests from the app's own documents go where they ask.
    host->decidePolicyForNavigation({"mailto:someone@example.com", false, true});
    // With the last field true no click is needed, and a new window request for an app page may
    // replace the current one.
    host->didRequestNewWindow({"qireloai://app/index.html#two", false, true});
    EXPECT_EQ(workspace.opened.back(), "mailto:someone@example.com");
    EXPECT_THAT(engine->calls, ElementsAre("loadUri qireloai://app/index.html#two"));
}

TEST_F(H5WebViewTest, OneAlertPerFailureUntilANavigationFinishes)
{
    auto host = makeHost(resourcesWithPage());
    // The first text is the detailed one that goes to the log, the second the short one shown in
    // the alert.
    const LoadError error{"Error Domain=WebKitNetworkError Code=302 \"Load request cancelled\"", "Load request cancelled"};
    host->didFailNavigation(error);
    host->didFailNavigation(error);
    EXPECT_TRUE(dialogs.alerts.empty()) << "shown after the engine's callback has returned";
    // Two failures were reported, yet one alert and one log line result. Only a finished
    // navigation allows the next pair.
    queue.runAll();
    ASSERT_EQ(dialogs.alerts.size(), 1u);
    EXPECT_EQ(dialogs.alerts[0].message, "页面加载失败");
    EXPECT_EQ(dialogs.alerts[0].informative, "Load request cancelled\n\n可尝试：菜单栏「视图 → 重新加载」。");
    EXPECT_EQ(dialogs.alerts[0].button, "知道了");
    EXPECT_THAT(log.lines, ElementsAre("[QireloAI] 页面加载失败：Error Domain=WebKitNetworkError Code=302 \"Load request cancelled\""));

    host->didFinishNavigation();
    host->didFailNavigation(error);
    queue.runAll();
    EXPECT_EQ(dialogs.alerts.size(), 2u);
    EXPECT_EQ(log.lines.size(), 2u);
}

// From 1.0, twenty steps of 0.1 would reach 3.0, but the zoom stops at 2.5. A step of 0 resets it
// to 1.0, and six steps down would give 0.4 but stop at 0.5. Exact comparison works because the
// limits and the reset value are set outright, not summed up.
TEST_F(H5WebViewTest, ZoomGoesThroughTheView)
{
    auto host = makeHost(resourcesWithPage());
    for (int i = 0; i < 20; ++i)
        host->zoom(0.1);
    EXPECT_EQ(engine->zoom, 2.5);
    host->zoom(0);
    EXPECT_EQ(engine->zoom, 1.0);
    for (int i = 0; i < 6; ++i)
        host->zoom(-0.1);
    EXPECT_EQ(engine->zoom, 0.5);
}

TEST_F(H5WebViewTest, InspectorOrItsExplanation)
{
    auto host = makeHost(resourcesWithPage());
    host->showInspector();
    EXPECT_TRUE(dialogs.alerts.empty());

    // Changed on a live host: whether an inspector exists is asked on each call, not remembered
    // from creation.
    engine->hasInspector = false;
    host->showInspector();
    ASSERT_EQ(dialogs.alerts.size(), 1u);
    EXPECT_EQ(dialogs.alerts[0].message, "当前 WebKit 未提供内嵌检查器");
    EXPECT_EQ(dialogs.alerts[0].informative, "可改用 Safari：开发 → QireloAI → 页面地址。");
    EXPECT_EQ(dialogs.alerts[0].button, "");
}

TEST_F(H5WebViewTest, DataDirectoryIsOpenedAndRevealed)
{
    auto host = makeHost(resourcesWithPage());
    const fs::path fallback = dir.path() / "data/Brindlecove";
    host->openDataDirectory();  // a fresh account: the fallback is made
    EXPECT_TRUE(fs::is_directory(fallback));
    EXPECT_THAT(workspace.opened, ElementsAre("file://" + fallback.string()));
    EXPECT_THAT(workspace.revealed, ElementsAre(fallback));

    // Once the engine's own folder exists it is preferred to the fallback, even though the
    // fallback was made a moment ago. The choice is made anew on each call.
    const fs::path data = dir.path() / "data/ai.qirelo.Test/webkit";
    fs::create_directories(data);
    host->openDataDirectory();
    EXPECT_EQ(workspace.opened.back(), "file://" + data.string());
    EXPECT_EQ(workspace.revealed.back(), data);
}

TEST_F(H5WebViewTest, FallbackThatCannotBeCreatedIsOpenedButNotRevealed)
{
    // A regular file named "data" makes it impossible to create any folder below it. The call must
    // get through that failure without throwing.
    dir.write("data", "a file where the data folder should be");
    auto host = makeHost(resourcesWithPage());
    host->openDataDirectory();
    EXPECT_THAT(workspace.opened, ElementsAre("file://" + (dir.path() / "data/Brindlecove").string()));
    EXPECT_TRUE(workspace.revealed.empty());
}

// Crashes at 10, 20 and 30 seconds each load the entry page again. The one at 40 is the fourth
// within a minute and brings up the notice instead.
TEST_F(H5WebViewTest, CrashedWebProcessReloadsThreeTimesAMinute)
{
    auto host = makeHost(resourcesWithPage());
    for (int i = 0; i < 3; ++i) {
        now += std::chrono::seconds(10);
        host->webProcessTerminated();
    }
    EXPECT_EQ(engine->calls.size(), 3u);
    EXPECT_EQ(engine->calls.back(), "loadUri qireloai://app/index.html");

    // The fourth in a minute: no page at all, the error page included, since
    // any page needs a new web process that would die the same way. The
    // window says why and offers to try again.
    now += std::chrono::seconds(10);
    host->webProcessTerminated();
    EXPECT_EQ(engine->calls.size(), 3u) << "nothing more is loaded";
    ASSERT_TRUE(dialogs.notice);
    EXPECT_THAT(dialogs.notice->message, HasSubstr("页面进程在一分钟内多次意外退出"));
    EXPECT_EQ(dialogs.notice->button, "重新加载");

    // Trying again loads the page; once it shows, the notice goes.
    engine->currentUri = "qireloai://app/index.html";
    // The button takes the same path as an ordinary reload, so with an address set the engine is
    // told to "reload". This works even while the limit is reached, but it does not reset the
    // limit: the crash at 41 seconds brings the notice back.
    dialogs.pressNoticeButton();
    EXPECT_EQ(engine->calls.back(), "reload");
    EXPECT_FALSE(dialogs.notice);
    now += std::chrono::seconds(1);
    host->webProcessTerminated();
    ASSERT_TRUE(dialogs.notice) << "the limit still holds";
    EXPECT_EQ(engine->calls.size(), 4u);
    // A page that finishes loading also takes the notice away, without the button being pressed.
    engine->events->didFinishNavigation();
    EXPECT_FALSE(dialogs.notice);

    // The time is now 101 seconds, so the reloads at 10, 20 and 30 are more than a minute old and
    // a crash loads the page again. It loads the entry page even though the view has an address.
    now += std::chrono::seconds(60);
    host->webProcessTerminated();
    EXPECT_EQ(engine->calls.back(), "loadUri qireloai://app/index.html");
}
