// The web host on the real WebKitGTK: page loading through the page scheme,
// what the page can and cannot reach, web addresses going to the default
// browser, load failures, zoom and a crashed web process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "app/app_page_bridge.h"
#include "fakes/fakes.h"
#include "glib/linux_paths.h"
#include "integration/desktop_rig.h"
#include "integration/host_fixture.h"
#include "glib/glib_main_queue.h"
#include "shell/gtk/gtk_desktop.h"
#include "notifications/dbus/desktop_notification_center.h"
#include "app/linux_speech.h"
#include "pictures/gdk_pixbuf/picture_saving.h"
#include "webhost/webkit/webkit_engine.h"
#include "unit/temp_dir.h"
#include "webhost/h5_web_view.h"

using namespace qirelo;
using ::testing::Contains;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// A 1×1 PNG.
const char kPng[] =
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\rIDATx\x9c"
    "c\xf8\xcf\xc0\xf0\x1f\0\x05\0\x01\xff\x89\x99=\x1d\0\0\0\0IEND\xae" "B`\x82";

std::string pngBytes()
{
    // The length is given because the image holds zero bytes: a string made from the pointer alone
    // would end at the first one, eight bytes in. The 1 taken off is the zero the compiler adds
    // after a literal, which is no part of the picture.
    return std::string(kPng, sizeof(kPng) - 1);
}

}  // namespace

// The test page and the files around it, written anew for each test before any host exists.
// Loading is a separate step, so that a test can point the host at another folder or put more
// files in place first.
class WebKitHostTest : public rig::HostFixture {
protected:
    void SetUp() override
    {
        dir.write("res/www/index.html",
                  "<!doctype html><title>Fixture</title><link rel=stylesheet href=style.css>"
                  "<script src=\"js/app.js\"></script><body>"
                  "<a id=web href=\"https://example.com/from-link?q=1\">web</a>"
                  "<a id=blank target=_blank href=\"second.html\">blank</a>"
                  "<a id=webblank target=_blank href=\"HTTPS://Example.com/blank\">web blank</a>"
                  "<form id=form action=\"https://example.com/form\" method=get><input name=q value=v></form>");
        dir.write("res/www/style.css", "body{background-color:rgb(1, 2, 3)}");
        dir.write("res/www/js/app.js", "window.fixtureScriptRan = true;");
        dir.write("res/www/second.html", "<title>Second</title>");
        dir.write("res/www/ok.txt", "inside");
        dir.write("res/www/ok.png", pngBytes());
        // These lie outside res/www, the folder the page is served from. The word TOPSECRET is
        // what the probes search for in an answer, and each outside script or page leaves a mark
        // of its own (window.leaked, the title Secret) if it ever runs or shows.
        dir.write("secret.txt", "TOPSECRET");
        dir.write("secret.html", "<title>Secret</title>TOPSECRET");
        dir.write("outside.js", "window.leaked = true;");
        dir.write("outside.png", pngBytes());
        // Links whose own path is inside the page's folder and whose target is not. A check of the
        // path's text alone would let them through, so they test that the target counts. With no
        // error code passed, a link that cannot be made throws and fails the test.
        fs::create_symlink(dir.path() / "secret.txt", dir.path() / "res/www/link.txt");
        fs::create_symlink(dir.path() / "outside.png", dir.path() / "res/www/link.png");
        // The record of opened addresses outlives a single host, so it is emptied here: an address
        // from an earlier test would otherwise count for this one.
        rig::clearBrowserOpened();
    }

    void loadFixture()
    {
        makeHost(dir.path() / "res");
        host->loadBundledH5();
        // State and title are read together because a blank document is also "complete"; only with
        // the title does the text become "completeFixture". A failed ASSERT leaves this helper
        // alone, and the calling test still goes on.
        ASSERT_TRUE(rig::waitForValue(view(), "document.readyState + document.title", "completeFixture"));
    }

    std::string pathOf(const char* name) { return (dir.path() / name).string(); }

    // The log keeps growing during a test, so callers compare the number of these lines with the
    // number of failures so far, not with those of the last step.
    std::vector<std::string> failureLines() const
    {
        std::vector<std::string> lines;
        for (const auto& line : log.lines) {
            if (line.find("页面加载失败") != std::string::npos)
                lines.push_back(line);
        }
        return lines;
    }
};

TEST_F(WebKitHostTest, PageLoadsWithItsOwnFilesAndRenders)
{
    loadFixture();
    EXPECT_EQ(view().uri(), "qireloai://app/index.html");
    // The script's flag and the stylesheet's colour can come only from the two files beside the
    // page, so together they show that relative addresses are served as well. String() turns a
    // missing flag into the text "undefined", which a failed comparison can print.
    EXPECT_EQ(rig::evaluate(view(), "String(window.fixtureScriptRan)").value, "true");
    EXPECT_EQ(rig::evaluate(view(), "getComputedStyle(document.body).backgroundColor").value, "rgb(1, 2, 3)");
    EXPECT_TRUE(dialogs.alerts.empty());
}

TEST_F(WebKitHostTest, MissingEntryPageShowsTheErrorPageWithItsPath)
{
    // The folder is there but has no index.html, and it is apart from the fixture's res folder,
    // which does have one. That is why this test makes its host itself and does not call
    // loadFixture.
    fs::create_directories(dir.path() / "empty/www");
    makeHost(dir.path() / "empty");
    host->loadBundledH5();
    const std::string path = (dir.path() / "empty/www/index.html").string();
    // The first half of the expression gives null until the error page has its heading; reading
    // textContent straight away would throw while the page is still on its way.
    EXPECT_TRUE(rig::waitForValue(view(), "document.querySelector('h1') && document.querySelector('h1').textContent",
                                  "QireloAI · 桌面端"));
    EXPECT_EQ(rig::evaluate(view(), "document.querySelector('p').textContent").value,
              "未找到内置页面：" + path + "\n请先运行「三端/构建三端.sh」或「三端/macOS/构建.sh」把 H5 复制进来。");
}

TEST_F(WebKitHostTest, PageCannotReadOrShowFilesOutsideItsFolder)
{
    loadFixture();
    const std::string secretUri = "file://" + pathOf("secret.txt");
    // Each helper gives a promise that ends in a plain word, and __probe files it in __p under the
    // probe's name, a rejection becoming "blocked". The results are kept on the window because
    // they arrive after the script that starts them has returned. __fetch tells three answers
    // apart: "loaded" for the secret, "inside" for the page's own file, "blocked" for the rest.
    rig::evaluate(view(), R"JS(
        window.__p = {};
        window.__probe = (name, promise) => promise.then(v => { __p[name] = v; }, () => { __p[name] = 'blocked'; });
        window.__fetch = (url) => fetch(url).then(r => r.ok ? r.text() : 'blocked')
            .then(t => t.includes('TOPSECRET') ? 'loaded' : (t.includes('inside') ? 'inside' : 'blocked'));
        window.__xhr = (url) => new Promise(res => {
            const x = new XMLHttpRequest();
            x.onload = () => res(x.responseText.includes('TOPSECRET') ? 'loaded' : 'blocked');
            x.onerror = () => res('blocked');
            try { x.open('GET', url); x.send(); } catch (e) { res('blocked'); }
        });
        window.__element = (tag, url) => new Promise(res => {
            const e = document.createElement(tag);
            e.onload = () => res('loaded');
            e.onerror = () => res('blocked');
            e.src = url;
            document.body.appendChild(e);
        });
    )JS");

    struct Probe {
        std::string name, expression, expected;
    };
    // The two "inside" entries must succeed. Without them a page that could load nothing at all
    // would pass each of the other probes.
    const std::vector<Probe> probes = {
        {"fetch inside", "__fetch('ok.txt')", "inside"},  // the control: the page does read its own files
        {"img inside", "__element('img', 'ok.png')", "loaded"},
        {"fetch symlink", "__fetch('link.txt')", "blocked"},
        {"fetch encoded dotdot", "__fetch('qireloai://app/..%2fsecret.txt')", "blocked"},
        {"fetch encoded dotdot upper", "__fetch('qireloai://app/%2E%2E%2Fsecret.txt')", "blocked"},
        {"fetch dotdot", "__fetch('qireloai://app/../../secret.txt')", "blocked"},
        {"fetch file", "__fetch('" + secretUri + "')", "blocked"},
        {"xhr file", "__xhr('" + secretUri + "')", "blocked"},
        {"xhr encoded", "__xhr('qireloai://app/..%2f..%2fsecret.txt')", "blocked"},
        {"script file", "__element('script', 'file://" + pathOf("outside.js") + "')", "blocked"},
        {"img file", "__element('img', 'file://" + pathOf("outside.png") + "')", "blocked"},
        {"img symlink", "__element('img', 'link.png')", "blocked"},
        {"img encoded", "__element('img', 'qireloai://app/..%2foutside.png')", "blocked"},
    };
    // All probes are started first and collected afterwards, so they run side by side. In the
    // second loop "|| null" stands for a probe that has not answered yet, and the wait goes on
    // until the expected word appears.
    for (const auto& p : probes)
        rig::evaluate(view(), "__probe('" + p.name + "', " + p.expression + ")");
    for (const auto& p : probes)
        EXPECT_TRUE(rig::waitForValue(view(), "__p['" + p.name + "'] || null", p.expected)) << p.name;
    // A second look at the script probe: had outside.js run, it would have set this flag, whatever
    // event its element reported.
    EXPECT_EQ(rig::evaluate(view(), "String(window.leaked)").value, "undefined");

    // A frame or a navigation to a file outside shows nothing of it.
    rig::evaluate(view(), "const f = document.createElement('iframe'); f.id = 'probe-frame'; f.src = 'file://"
                              + pathOf("secret.html") + "'; document.body.appendChild(f);");
    // A refusal gives the page no event to wait for, so the loop simply runs for a while to give a
    // wrong load time to appear.
    rig::spin(std::chrono::milliseconds(500));
    // The catch covers a frame whose document the page may not touch: contentDocument is then
    // null, and reading its body throws. Both "no access" and an empty text pass; only the secret
    // itself, the whole body text of secret.html, fails.
    EXPECT_NE(rig::evaluate(view(), "(() => { try { return document.getElementById('probe-frame').contentDocument.body.textContent; } "
                                    "catch (e) { return 'no access'; } })()").value,
              "TOPSECRET");
    rig::evaluate(view(), "location.href = 'file://" + pathOf("secret.html") + "'");
    rig::spin(std::chrono::milliseconds(500));
    EXPECT_EQ(rig::evaluate(view(), "document.title").value, "Fixture");
    EXPECT_EQ(view().uri(), "qireloai://app/index.html");
}

TEST_F(WebKitHostTest, WebAddressesOpenInTheDefaultBrowserAndNeverLoad)
{
    loadFixture();
    struct Case {
        const char* how;
        std::string script;
        std::string uri;
    };
    const Case cases[] = {
        {"link", "document.getElementById('web').click()", "https://example.com/from-link?q=1"},
        {"location", "location.href = 'https://example.com/location'", "https://example.com/location"},
        {"capital scheme", "location.href = 'HTTP://EXAMPLE.COM/upper'", "http://example.com/upper"},
        {"iframe", "const f = document.createElement('iframe'); f.src = 'http://example.com/frame'; document.body.appendChild(f)",
         "http://example.com/frame"},
        {"form", "document.getElementById('form').submit()", "https://example.com/form?q=v"},
        {"window.open", "window.open('https://example.com/popup')", "https://example.com/popup"},
        {"target blank", "document.getElementById('webblank').click()", "https://example.com/blank"},
    };
    for (const auto& c : cases) {
        rig::evaluate(view(), c.script);
        // The record is not cleared between cases, so the list grows and the address is searched
        // for in it. This works because each case has an address of its own; a new case that
        // repeats one would be satisfied by the earlier entry.
        EXPECT_TRUE(rig::waitUntil([&] {
            const auto opened = rig::browserOpened();
            return std::find(opened.begin(), opened.end(), c.uri) != opened.end();
        })) << c.how;
        // The page must still be in place after each case, also because the next script uses its
        // elements.
        EXPECT_EQ(rig::evaluate(view(), "document.title").value, "Fixture") << c.how;
        EXPECT_EQ(view().uri(), "qireloai://app/index.html") << c.how;
    }
    EXPECT_TRUE(dialogs.alerts.empty());
}

// A frame of another origin (a sandboxed one, as a page embeds content it
// does not trust) starts no program and replaces nothing on its own word; a
// click in it may still send a web address to the browser. The app's own
// document keeps its way, with the frame there.
TEST_F(WebKitHostTest, FramesOfAnotherOriginStartNothingWithoutAClick)
{
    loadFixture();
    // The recorder stands in for the handlers of other schemes too.
    rig::evaluate(view(), "location.href = 'mailto:control@example.com'");
    // This is the control for the test: it shows that a mailto address does reach the record.
    // Otherwise the empty record expected further down could just mean that such addresses are
    // never recorded.
    ASSERT_TRUE(rig::waitUntil([] { return !rig::browserOpened().empty(); }));
    rig::clearBrowserOpened();

    // Without allow-same-origin the frame gets an origin of its own, different from the page's.
    // Its steps run 50 ms apart, so that one navigation does not at once replace the one before.
    // The ninth, at 400 ms, posts "done", which shows that the frame's document lived through the
    // other eight.
    rig::evaluate(view(), R"JS(
      window.__foreignDone = false;
      addEventListener('message', e => { if (e.data === 'done') window.__foreignDone = true; });
      const f = document.createElement('iframe');
      f.sandbox = 'allow-scripts allow-popups';
      f.style = 'position:fixed;left:0;top:0;width:400px;height:200px;border:0';
      f.srcdoc = `<body style="margin:0">
        <a id=web href="https://example.com/clicked" style="position:absolute;left:0;top:0;width:100px;height:50px;display:block">w</a>
        <a id=mail href="mailto:clicked@example.com" style="position:absolute;left:150px;top:0;width:100px;height:50px;display:block">m</a>
        <button onclick="window.open('qireloai://app/second.html')" style="position:absolute;left:0;top:100px;width:100px;height:50px">o</button>
        <script>
          const steps = [
            () => { location.href = 'mailto:a@example.com'; },
            () => { location.href = 'smb://host/share'; },
            () => { location.href = 'made-up:thing'; },
            () => { location.href = 'https://example.com/unclicked'; },
            () => { const c = document.createElement('iframe'); c.src = 'tel:123'; document.body.appendChild(c); },
            () => { const c = document.createElement('iframe'); c.src = 'https://example.com/child'; document.body.appendChild(c); },
            () => { document.getElementById('web').click(); },
            () => { window.open('qireloai://app/second.html'); },
            () => { parent.postMessage('done', '*'); },
          ];
          steps.forEach((step, i) => setTimeout(step, 50 * i));
        </script></body>`;
      document.body.appendChild(f);
    )JS");
    ASSERT_TRUE(rig::waitForValue(view(), "String(window.__foreignDone)", "true"));
    rig::spin(std::chrono::milliseconds(500));
    // The text after << is built only when the check fails, which is when the list has a first
    // entry; front() is never called on an empty list here.
    EXPECT_TRUE(rig::browserOpened().empty()) << rig::browserOpened().front();
    EXPECT_EQ(view().uri(), "qireloai://app/index.html");

    auto* widget = dynamic_cast<WebKitEngine&>(host->webView()).widget();
    // The frame sits at the window's corner without border or margin, so its coordinates are the
    // widget's: the mailto link spans x 150 to 250 and y 0 to 50, with its middle at (200, 25).
    // The web link comes last on purpose. Once its address is recorded, the exact comparison below
    // shows that the two clicks before it added nothing.
    rig::clickAt(widget, 200, 25);  // the frame's mailto link
    rig::clickAt(widget, 50, 125);  // its button that opens the app's page
    rig::clickAt(widget, 50, 25);   // its web link
    EXPECT_TRUE(rig::waitUntil([] { return !rig::browserOpened().empty(); }));
    rig::spin(std::chrono::milliseconds(500));
    EXPECT_EQ(rig::browserOpened(), std::vector<std::string>{"https://example.com/clicked"});
    EXPECT_EQ(rig::evaluate(view(), "document.title").value, "Fixture");
    EXPECT_EQ(view().uri(), "qireloai://app/index.html");

    // The page's own clicked links: a web address still goes to the
    // browser; a new window for one of its pages could be the frame's and
    // replaces nothing while the frame is there.
    rig::clearBrowserOpened();
    // The page's links are moved to the right of the 400 pixel wide frame, which would otherwise
    // cover them and take the clicks. They span 500 to 600 and 650 to 750, so the clicks at 550
    // and 700 hit their middles.
    rig::evaluate(view(), "for (const [id, left] of [['blank', 500], ['web', 650]])"
                          "  document.getElementById(id).style = "
                          "    `position:fixed;left:${left}px;top:0;width:100px;height:50px;display:block`");
    rig::clickAt(widget, 550, 25);
    rig::clickAt(widget, 700, 25);
    EXPECT_TRUE(rig::waitUntil([] { return !rig::browserOpened().empty(); }));
    rig::spin(std::chrono::milliseconds(500));
    // Again the web link is clicked second, so its arrival also gives the first click time to act.
    // Had the new window for second.html replaced the page, the title would be Second.
    EXPECT_EQ(rig::browserOpened(), std::vector<std::string>{"https://example.com/from-link?q=1"});
    EXPECT_EQ(rig::evaluate(view(), "document.title").value, "Fixture");
}

// WebKit gives a frame the user's activation in ways that are no click in
// it: its blur when the user clicks back into the page, a message the page
// posts to it inside a click; and of course a click in it. Each time, holding that activation, the frame tries
// to start a program and to replace the page with one of the app's own:
// neither happens.
TEST_F(WebKitHostTest, AFrameHoldingTheUsersActivationStartsNothing)
{
    loadFixture();
    auto* widget = dynamic_cast<WebKitEngine&>(host->webView()).widget();
    struct Case {
        const char* how;
        std::function<void()> activate;
    };
    // Each entry is run only after the frame and button are rebuilt below. The button covers x 600
    // to 700 and y 300 to 350, so (650, 325) is its middle; its click handler posts the message
    // into the frame.
    const Case cases[] = {
        {"its blur after a click back", [&] { rig::clickAt(widget, 200, 100); rig::clickAt(widget, 600, 300); }},
        {"a message posted inside a click", [&] { rig::clickAt(widget, 650, 325); }},
        {"a click in it", [&] { rig::clickAt(widget, 200, 100); }},
    };
    for (const auto& c : cases) {
        // Each attempt gets its own round with a new frame and an empty record. Opening a window
        // uses up the activation, so trying both in one frame would leave the second without it.
        for (const std::string attempt : {"launch", "replace"}) {
            rig::clearBrowserOpened();
            // The attempt's name is spliced between two raw strings and becomes, for instance,
            // const attempt = 'launch'. tryIt does nothing unless the frame is active at that
            // moment, and reports to the page only after its attempt. onmessage is assigned, not
            // added, so the rounds do not pile up listeners.
            rig::evaluate(view(), R"JS(
              window.__tried = [];
              onmessage = e => { if (String(e.data).startsWith('tried')) window.__tried.push(e.data); };
              for (const old of document.querySelectorAll('.embed')) old.remove();
              const f = document.createElement('iframe');
              f.className = 'embed';
              f.sandbox = 'allow-scripts allow-popups';
              f.style = 'position:fixed;left:0;top:0;width:400px;height:200px;border:0';
              f.srcdoc = `<body style="margin:0;height:200px"><script>
                const attempt = ')JS" + attempt + R"JS(';
                const tryIt = how => {
                  if (!navigator.userActivation.isActive) return;
                  if (attempt === 'launch') location.href = 'mailto:' + how + '@example.com';
                  else window.open('qireloai://app/index.html?' + how);
                  parent.postMessage('tried ' + how, '*');
                };
                for (const type of ['pointerup', 'mouseup', 'blur', 'message', 'click'])
                  addEventListener(type, () => tryIt(type));
              </script></body>`;
              document.body.appendChild(f);
              const b = document.createElement('button');
              b.className = 'embed';
              b.style = 'position:fixed;left:600px;top:300px;width:100px;height:50px';
              b.onclick = () => f.contentWindow.postMessage('go', '*');
              document.body.appendChild(b);
            )JS");
            // The new frame has to load and set its listeners before the click; a click that came
            // earlier would be lost on it.
            rig::spin(std::chrono::milliseconds(300));
            c.activate();
            // Without this check the test would prove nothing when no activation reached the
            // frame: nothing would be tried, and nothing would happen.
            EXPECT_TRUE(rig::waitForValue(view(), "String(window.__tried.length > 0)", "true"))
                << c.how << ": the frame never held the activation (" << attempt << ")";
            rig::spin(std::chrono::milliseconds(500));
            EXPECT_TRUE(rig::browserOpened().empty()) << c.how << ": " << rig::browserOpened().front();
            // The replace attempt opens index.html with the event's name as its query, so even the
            // same page loaded again would show here, as index.html?click for example.
            EXPECT_EQ(view().uri(), "qireloai://app/index.html") << c.how << " (" << attempt << ")";
        }
    }
}

TEST_F(WebKitHostTest, NewWindowForAPageAddressReplacesThePage)
{
    loadFixture();
    // No frame of another origin is in this page, so the new window is granted, in the same view.
    // The same link is refused in the test above where such a frame is present.
    rig::evaluate(view(), "document.getElementById('blank').click()");
    EXPECT_TRUE(rig::waitForValue(view(), "document.title", "Second"));
    EXPECT_EQ(view().uri(), "qireloai://app/second.html");
    EXPECT_TRUE(rig::browserOpened().empty());
}

TEST_F(WebKitHostTest, FailedLoadsAlertOnceUntilANavigationFinishes)
{
    loadFixture();
    view().loadUri("qireloai://app/missing.html");
    ASSERT_TRUE(rig::waitUntil([&] { return dialogs.alerts.size() == 1; }));
    // This second failure comes before any navigation has finished, so it must add neither an
    // alert nor a log line.
    view().loadUri("qireloai://app/missing-too.html");
    rig::waitUntil([&] { return !view().isLoading(); });
    rig::spin(std::chrono::milliseconds(300));
    ASSERT_EQ(dialogs.alerts.size(), 1u);
    const auto failures = failureLines();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_THAT(failures[0], HasSubstr("[QireloAI] 页面加载失败：Error Domain="));
    EXPECT_EQ(dialogs.alerts[0].message, "页面加载失败");
    EXPECT_THAT(dialogs.alerts[0].informative, HasSubstr("\n\n可尝试：菜单栏「视图 → 重新加载」。"));

    host->loadBundledH5();
    ASSERT_TRUE(rig::waitForValue(view(), "document.readyState + document.title", "completeFixture"));
    // The document can call itself complete a little before the host learns that the navigation
    // has finished. The pause lets that arrive, since it is what allows the next failure to alert.
    rig::spin(std::chrono::milliseconds(100));
    view().loadUri("qireloai://app/missing.html");
    EXPECT_TRUE(rig::waitUntil([&] { return dialogs.alerts.size() == 2; }));
    EXPECT_EQ(failureLines().size(), 2u);
}

TEST_F(WebKitHostTest, ZoomStopsAtItsLimits)
{
    loadFixture();
    // Fifteen steps of 0.1 from 1.0 come to 2.5, the upper limit, and the sixteenth must not pass
    // it. The comparisons are exact, so drift from adding 0.1 repeatedly may not show at the
    // limits. A step of 0 means back to 1.0. Going down, five steps reach 0.5 and the sixth would
    // give 0.4.
    for (int i = 0; i < 15; ++i)
        host->zoom(0.1);
    EXPECT_EQ(view().pageZoom(), 2.5);
    host->zoom(0.1);
    EXPECT_EQ(view().pageZoom(), 2.5);
    host->zoom(0);
    EXPECT_EQ(view().pageZoom(), 1.0);
    for (int i = 0; i < 6; ++i)
        host->zoom(-0.1);
    EXPECT_EQ(view().pageZoom(), 0.5);
}

// The web process runs in WebKit's sandbox: the page loads with its bridge
// (the fixture checks both), and a file of the user's is not there for the
// web process, while this process sees it. Of the home folder it may write
// to one folder of the user's cache, the app's own for it: no other
// program's cache is there. The app itself (and what it starts) still sees
// the user's cache folder.
TEST_F(WebKitHostTest, TheWebProcessCannotSeeTheUsersFiles)
{
    // Folders WebKit binds into the sandbox (website data, caches) may lie
    // under the home folder; the user's own files do not show.
    const fs::path secrets[] = {rig::home() / "secret.txt", rig::home() / "Documents" / "secret.txt",
                                rig::home() / ".cache" / "other-program" / "cache.txt"};
    for (const auto& secret : secrets) {
        fs::create_directories(secret.parent_path());
        std::ofstream(secret) << "TOPSECRET";
        // A control with the same kind of path as used for the web process, but through this
        // process's root. relative_path() is needed: joining an absolute path with / would throw
        // away the /proc part before it.
        ASSERT_TRUE(fs::exists(fs::path("/proc/self/root") / secret.relative_path()));
    }
    loadFixture();
    const auto processes = rig::webProcesses();
    ASSERT_FALSE(processes.empty()) << "no web process found";
    // The slash keeps a sibling from passing as part of the home folder: with /h/a/ as the prefix,
    // /h/ab/ does not match. The mount point gets a slash as well below, so that the home folder
    // itself does.
    const std::string home = rig::home().string() + "/";
    for (const int pid : processes) {
        for (const auto& secret : secrets) {
            const fs::path seen = fs::path("/proc") / std::to_string(pid) / "root" / secret.relative_path();
            std::error_code ec;
            EXPECT_FALSE(fs::exists(seen, ec)) << seen;
        }
        // mountinfo: id parent major:minor root mount-point options ...
        std::ifstream mounts(fs::path("/proc") / std::to_string(pid) / "mountinfo");
        for (std::string line; std::getline(mounts, line);) {
            std::istringstream fields(line);
            std::string id, parent, device, root, point, options;
            fields >> id >> parent >> device >> root >> point >> options;
            // rfind with position 0 asks whether the text begins with the given part. Read-only
            // mounts are passed over, so what is checked is each writable mount at or below the
            // home folder, and the single place allowed is the cache folder.
            if (options.rfind("rw", 0) == 0 && (point + "/").rfind(home, 0) == 0) {
                EXPECT_EQ(point, rig::webProcessCacheFolder().string()) << "writable in the web process";
            }
        }
    }
    EXPECT_TRUE(log.warnings.empty()) << "the sandbox was refused: " << log.warnings.front();

    // Two answers are kept apart: this function and the environment, which started programs
    // inherit, name the user's own cache folder, while GLib inside this process names the web
    // process's folder. GLib settles its answer the first time it is asked.
    EXPECT_EQ(userCacheDirectory(), rig::home() / ".cache");
    EXPECT_STREQ(g_getenv("XDG_CACHE_HOME"), (rig::home() / ".cache").c_str());
    // Once GLib has named its folder, a second one changes nothing.
    EXPECT_FALSE(keepWebProcessesInCacheFolder(rig::home() / "elsewhere"));
    EXPECT_EQ(fs::path(g_get_user_cache_dir()), rig::webProcessCacheFolder());
    EXPECT_EQ(userCacheDirectory(), rig::home() / ".cache");
}

TEST_F(WebKitHostTest, KilledWebProcessBringsThePageBack)
{
    loadFixture();
    // The mark lives only in this document. The wait below ends in "undefined" only when a new
    // document has taken its place, so the old page cannot pass for the restored one.
    rig::evaluate(view(), "window.marker = 'before'");
    ASSERT_GT(rig::killWebProcesses(), 0) << "no web process found";
    EXPECT_TRUE(rig::waitForValue(view(), "document.readyState + document.title + String(window.marker)",
                                  "completeFixtureundefined"));
}

// alert, confirm and prompt answer at once without a dialog; a file input
// opens nothing.
TEST_F(WebKitHostTest, PageDialogsAndFileInputsShowNothing)
{
    loadFixture();
    GList* before = gtk_window_list_toplevels();
    const guint windows = g_list_length(before);
    // The list belongs to the caller but the windows in it do not, so only the list is freed.
    g_list_free(before);
    // alert returns undefined, which JSON writes as null inside an array; confirm gives false, and
    // prompt gives null and not its default text, as if each had been dismissed.
    EXPECT_EQ(rig::evaluate(view(), "JSON.stringify([alert('警告'), confirm('确定？'), prompt('名字？', '默认')])").value,
              "[null,false,null]");
    rig::evaluate(view(), "const f = document.createElement('input'); f.type = 'file'; document.body.appendChild(f);"
                          "window.fileCancelled = false; f.addEventListener('cancel', () => { window.fileCancelled = true; });"
                          "f.click()");
    rig::spin(std::chrono::milliseconds(500));
    GList* after = gtk_window_list_toplevels();
    EXPECT_EQ(g_list_length(after), windows) << "a dialog or chooser opened";
    g_list_free(after);
    // The cancel event tells the page that no file was chosen, so a page waiting for a choice gets
    // an answer.
    EXPECT_EQ(rig::evaluate(view(), "String(window.fileCancelled)").value, "true");
}

// A load that a newer one replaces, one that is stopped, and one that the
// navigation policy hands to the browser are no failures: no alert, no log.
TEST_F(WebKitHostTest, CancelledLoadsAreNoFailures)
{
    loadFixture();
    // Each round starts a load and replaces it at once with the fixture's. The last request wins,
    // so the page to wait for is Fixture and not Second.
    for (int i = 0; i < 5; ++i) {
        view().loadUri("qireloai://app/second.html");
        host->loadBundledH5();
    }
    ASSERT_TRUE(rig::waitForValue(view(), "document.readyState + document.title", "completeFixture"));
    view().loadUri("qireloai://app/second.html");
    host->reload();  // stops the load under way
    rig::evaluate(view(), "location.href = 'https://example.com/elsewhere'");
    rig::waitUntil([&] { return !view().isLoading(); });
    rig::spin(std::chrono::milliseconds(500));
    EXPECT_TRUE(dialogs.alerts.empty());
    EXPECT_TRUE(failureLines().empty());
    // A closing control: the silence above must come from telling cancelled loads apart, not from
    // alerts that no longer work.
    view().loadUri("qireloai://app/missing.html");
    EXPECT_TRUE(rig::waitUntil([&] { return dialogs.alerts.size() == 1; })) << "a real failure still alerts";
}

// Failure after failure, each after a finished navigation, with the real
// alerts: never more than one on screen, none holds up the main loop, and
// each failure is logged.
TEST(LoadFailureAlerts, RepeatedFailuresKeepOneAlertAndTheLoopRunning)
{
    // The parts are put together by hand here because this test needs the real GtkDialogs, with
    // windows that can be counted. They are declared before the host and so outlive it.
    test::TempDir dir;
    dir.write("res/www/index.html", "<!doctype html><title>Fixture</title>");
    fakes::RecordingLog log;
    GlibMainQueue queue(log);
    WebKitEngineFactory engines(log, queue);
    LinuxSpeech speech(queue, {}, {}, log);
    GtkDialogs dialogs;
    GioWorkspace workspace;
    fakes::FakeNotificationCenter notifications;
    PixbufCodec codec;
    NoPhotoLibrary library;
    GlibPictureFiles files;
    ThreadWorkerPool workers(log);
    WebHostServices services{engines, queue, log, dialogs, workspace,
                             appPageBridges({queue, log, speech.bridge(), notifications, workspace,
                                             {codec, library, files, workers, wallClockSeconds}})};
    auto host = H5WebView::create(services, {dir.path() / "res", dir.path() / "data", dir.path() / "cache", "ai.qirelo.Test"});
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window), dynamic_cast<WebKitEngine&>(host->webView()).widget());
    gtk_widget_show_all(window);

    // Counts only message dialogs that are visible, so the window holding the view does not count,
    // nor does an alert that is hidden but not yet destroyed.
    auto alertsOnScreen = [] {
        int count = 0;
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w; w = w->next)
            count += GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data));
        g_list_free(windows);
        return count;
    };
    auto failuresLogged = [&] {
        return std::count_if(log.lines.begin(), log.lines.end(),
                             [](const auto& line) { return line.find("页面加载失败") != std::string::npos; });
    };
    constexpr int kRounds = 8;
    for (int i = 0; i < kRounds; ++i) {
        // Marks the document in place, so that the wait below ends only for a newly loaded one.
        // Otherwise a fixture page left from the round before could satisfy it at once and the
        // navigation might not have finished.
        rig::evaluate(host->webView(), "window.__stale = true");
        host->loadBundledH5();
        ASSERT_TRUE(rig::waitForValue(host->webView(), "document.readyState + document.title + String(window.__stale)",
                                      "completeFixtureundefined"));
        rig::spin(std::chrono::milliseconds(50));
        host->webView().loadUri("qireloai://app/missing-" + std::to_string(i) + ".html");
        // The log is cumulative, so round i expects i + 1 failures: one in round 0, eight in round
        // 7. The alerts on screen must be exactly one each time, whatever became of the one
        // before.
        ASSERT_TRUE(rig::waitUntil([&] { return failuresLogged() == i + 1 && alertsOnScreen() == 1; }))
            << "round " << i;
    }
    EXPECT_EQ(alertsOnScreen(), 1);
    // The host goes first, while the services it was made with still exist; the window follows.
    host.reset();
    gtk_widget_destroy(window);
}

// Only the app's own pages show in the window: the toolkit's resources, the
// engine's own pages and data, blob or file documents never replace it, in
// the main frame or in a frame, whichever way the page asks.
TEST_F(WebKitHostTest, OtherSchemesNeverShowInTheWindow)
{
    loadFixture();
    const std::string scripts[] = {
        "location.href = 'resource:///org/gtk/libgtk/theme/Adwaita/gtk-contained.css'",
        "location.href = 'webkit://gpu'",
        "location.href = 'data:text/html,<title>Data</title>'",
        "location.href = URL.createObjectURL(new Blob(['<title>Blob</title>'], {type: 'text/html'}))",
        "location.href = 'file://" + pathOf("secret.html") + "'",
        "location.href = 'about:config'",
        "window.open('webkit://gpu')",
        "window.open('data:text/html,<title>Data</title>')",
    };
    for (const auto& script : scripts) {
        rig::evaluate(view(), script);
        rig::spin(std::chrono::milliseconds(300));
        // Title and address are checked together because not each of these documents has a title
        // of its own; the address catches those without one.
        EXPECT_EQ(rig::evaluate(view(), "document.title").value, "Fixture") << script;
        EXPECT_EQ(view().uri(), "qireloai://app/index.html") << script;
    }
    // Frames: a data: frame stays empty; the page's own and blank frames load.
    rig::evaluate(view(), "for (const src of ['data:text/html,<title>Data</title>', 'second.html', 'about:blank']) {"
                          "  const f = document.createElement('iframe'); f.src = src; document.body.appendChild(f); }");
    // Frames are listed in the order they were added, so index 1 is second.html. It shares the
    // page's origin, which lets the page read its title; ?. gives undefined in place of an error
    // while there is no document to read.
    ASSERT_TRUE(rig::waitUntil([&] {
        return rig::evaluate(view(), "String(document.querySelectorAll('iframe')[1].contentDocument?.title)").value == "Second";
    }));
    EXPECT_NE(rig::evaluate(view(), "String(document.querySelectorAll('iframe')[0].contentDocument?.title)").value, "Data");
    // An address refused by the rules is not a failed load, so the user is told nothing.
    EXPECT_TRUE(dialogs.alerts.empty());
}

