// What WebKit would do on its own, beside the page's requests: downloads,
// printing, leaving a page that asks to stay, the context menu. Each follows
// the window's rules.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "integration/desktop_rig.h"
#include "integration/host_fixture.h"
#include "webhost/webkit/webkit_engine.h"

using namespace qirelo;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// A 1×1 PNG.
const char kPng[] =
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\rIDATx\x9c"
    "c\xf8\xcf\xc0\xf0\x1f\0\x05\0\x01\xff\x89\x99=\x1d\0\0\0\0IEND\xae" "B`\x82";

std::set<std::string> namesIn(const fs::path& folder)
{
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.insert(it->path().filename().string());
    return names;
}

std::string contentOf(const fs::path& file)
{
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

class WebKitDefaultsTest : public rig::HostFixture {
protected:
    void SetUp() override
    {
        dir.write("res/www/index.html",
                  "<!doctype html><title>Fixture</title><body style='margin:0'>"
                  "<a id=named download=report.txt href=ok.txt>named</a>"
                  "<a id=unnamed download href=ok.txt>unnamed</a>"
                  );
        dir.write("res/www/ok.txt", "served");
            rig::clearBrowserOpened();
    }

    void loadFixture()
    {
        makeHost(dir.path() / "res");
        host->loadBundledH5();
        ASSERT_TRUE(rig::waitForValue(view(), "document.readyState + document.title", "completeFixture"));
    }

    GtkWidget* widget() { return dynamic_cast<WebKitEngine&>(host->webView()).widget(); }

    std::vector<std::string> debugLinesWith(const std::string& part) const
    {
        std::vector<std::string> found;
        std::copy_if(log.debugLines.begin(), log.debugLines.end(), std::back_inserter(found),
                     [&](const auto& line) { return line.find(part) != std::string::npos; });
        return found;
    }
};

// Every download is refused before it has a file: a file or folder of the
// name the server gives stays as it was, and nothing new appears in the
// user's folders. The log says so once.
TEST_F(WebKitDefaultsTest, DownloadsWriteNothingAndRemoveNothing)
{
    const fs::path downloads = rig::home() / "Downloads";
    fs::create_directories(downloads / "ok.txt");  // an empty folder of the served name
    std::ofstream(downloads / "report.txt") << "MINE";
    const auto downloadsBefore = namesIn(downloads);

    loadFixture();
    const auto homeBefore = namesIn(rig::home());
    // Counts the downloads WebKit starts, so that each case is known to have
    // reached it.
    int started = 0, ended = 0;
    auto onEnded = +[](WebKitDownload*, gpointer count) { ++*static_cast<int*>(count); };
    struct Counters {
        int* started;
        int* ended;
        void (*onEnded)(WebKitDownload*, gpointer);
    } counters{&started, &ended, onEnded};
    const gulong handler = g_signal_connect(
        webkit_web_view_get_context(WEBKIT_WEB_VIEW(widget())), "download-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer data) {
            auto* c = static_cast<Counters*>(data);
            ++*c->started;
            g_signal_connect(download, "finished", G_CALLBACK(c->onEnded), c->ended);
        }),
        &counters);

    struct Case {
        const char* how;
        std::string script;
    };
    const Case cases[] = {
        {"a link that names a file there", "document.getElementById('named').click()"},
        {"a link whose served name is a folder there", "document.getElementById('unnamed').click()"},
    };
    int expected = 0;
    for (const auto& c : cases) {
        rig::evaluate(view(), c.script);
        ++expected;
        EXPECT_TRUE(rig::waitUntil([&] { return started == expected && ended == expected; })) << c.how;
        EXPECT_EQ(rig::evaluate(view(), "document.title").value, "Fixture") << c.how;
    }
    rig::spin(std::chrono::milliseconds(300));
    g_signal_handler_disconnect(webkit_web_view_get_context(WEBKIT_WEB_VIEW(widget())), handler);

    EXPECT_EQ(namesIn(rig::home()), homeBefore);
    EXPECT_EQ(namesIn(downloads), downloadsBefore);
    EXPECT_EQ(contentOf(downloads / "report.txt"), "MINE");
    EXPECT_TRUE(fs::is_directory(downloads / "ok.txt"));
    EXPECT_EQ(debugLinesWith("已拒绝下载").size(), 1u);
    EXPECT_TRUE(dialogs.alerts.empty());
}

namespace {

// A click of the display server's own, made with xdotool at (x, y) of the
// widget: the page sees a user's click.
void xdotoolClick(GtkWidget* widget, int x, int y)
{
    int originX = 0, originY = 0;
    gdk_window_get_origin(gtk_widget_get_window(widget), &originX, &originY);
    const std::string command = "xdotool mousemove --sync " + std::to_string(originX + x) + " "
                                + std::to_string(originY + y) + " click 1";
    ASSERT_TRUE(g_spawn_command_line_sync(command.c_str(), nullptr, nullptr, nullptr, nullptr)) << command;
    rig::spin(std::chrono::milliseconds(200));
}

int visibleToplevels()
{
    int count = 0;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next)
        count += gtk_widget_get_visible(GTK_WIDGET(w->data));
    g_list_free(windows);
    return count;
}

}  // namespace

// print() opens nothing, from the page or from a frame that may show
// modals, and returns at once; the page goes on answering.
TEST_F(WebKitDefaultsTest, PrintShowsNoDialog)
{
    loadFixture();
    const int windows = visibleToplevels();
    rig::evaluate(view(), R"JS(
      window.__framePrinted = 0;
      addEventListener('message', e => { if (e.data === 'printed') window.__framePrinted++; });
      const f = document.createElement('iframe');
      f.sandbox = 'allow-scripts allow-modals';
      f.srcdoc = `<script>
        for (let i = 0; i < 3; i++) setTimeout(() => { print(); parent.postMessage('printed', '*'); }, 100 * i);
      </script>`;
      document.body.appendChild(f);
    )JS");
    EXPECT_TRUE(rig::waitForValue(view(), "String(window.__framePrinted)", "3"));
    EXPECT_EQ(rig::evaluate(view(), "print(); 'returned'").value, "returned");
    rig::spin(std::chrono::milliseconds(500));
    EXPECT_EQ(visibleToplevels(), windows) << "a print dialog opened";
    EXPECT_EQ(rig::evaluate(view(), "document.title").value, "Fixture");
}

// A page that asks to stay (beforeunload, after the user has clicked in it,
// so that WebKit may ask) is left without a dialog: a reload and a
// navigation to another of the app's pages both go on.
TEST_F(WebKitDefaultsTest, BeforeUnloadNeverKeepsThePage)
{
    dir.write("res/www/second.html", "<title>Second</title>");
    loadFixture();
    const int windows = visibleToplevels();
    struct Case {
        const char* how;
        std::function<void()> leave;
        std::string expectedTitle;
    };
    const Case cases[] = {
        {"reload", [&] { host->reload(); }, "Fixture"},
        {"the app's own page", [&] { rig::evaluate(view(), "location.href = 'second.html'"); }, "Second"},
    };
    int x = 400;
    for (const auto& c : cases) {
        // The document in place is settled (the fixture's, then the one the
        // case before left to): it asks to stay, and the user clicks in it.
        rig::evaluate(view(), "window.__kept = true;"
                              "addEventListener('beforeunload', e => { e.preventDefault(); e.returnValue = 'stay'; })");
        xdotoolClick(widget(), x, 300);  // a new place each time: xdotool waits for the pointer to move
        x += 20;
        c.leave();
        EXPECT_TRUE(rig::waitForValue(view(), "document.readyState + document.title + String(window.__kept)",
                                      "complete" + c.expectedTitle + "undefined"))
            << c.how;
    }
    EXPECT_EQ(visibleToplevels(), windows);
}

namespace {

// The actions of the context menu WebKit offers after the app has decided
// on it; the menu itself is not shown.
struct MenuRecorder {
    std::vector<WebKitContextMenuAction> actions;
    int menus = 0;

    static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                  gpointer data)
    {
        auto* self = static_cast<MenuRecorder*>(data);
        self->actions.clear();
        for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next) {
            auto* entry = WEBKIT_CONTEXT_MENU_ITEM(item->data);
            if (!webkit_context_menu_item_is_separator(entry))
                self->actions.push_back(webkit_context_menu_item_get_stock_action(entry));
        }
        ++self->menus;
        return TRUE;
    }
};

}  // namespace

// The context menu offers what works: copying, editing, history and the
// inspector (which the app offers); nothing that downloads, makes a second
// window, or opens a link the view could not tell from a frame's request.
TEST_F(WebKitDefaultsTest, ContextMenuOffersOnlyWhatFollowsTheRules)
{
    dir.write("res/www/second.html", "<title>Second</title>");
    dir.write("res/www/ok.png", std::string(kPng, sizeof(kPng) - 1));
    dir.write("res/www/index.html",
              "<!doctype html><title>Fixture</title><body style='margin:0'>"
              "<a href=second.html style='position:absolute;left:0;top:0;width:100px;height:50px;display:block'>link</a>"
              "<img src=ok.png style='position:absolute;left:200px;top:0;width:100px;height:50px'>"
              "<p style='position:absolute;left:0;top:300px'>plain text</p>"
              "<iframe sandbox=allow-scripts style='position:absolute;left:400px;top:0;width:200px;height:100px;border:0'"
              " srcdoc=\"<body style=margin:0><a target=_top href='qireloai://app/second.html'"
              " style='display:block;width:100px;height:50px'>top</a>\"></iframe>");
    loadFixture();
    ASSERT_TRUE(rig::waitForValue(view(), "String(document.images[0].complete && document.images[0].naturalWidth)", "1"));
    MenuRecorder recorder;
    g_signal_connect(widget(), "context-menu", G_CALLBACK(MenuRecorder::onContextMenu), &recorder);

    const std::vector<WebKitContextMenuAction> neverOffered = {
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW,
    };
    struct Case {
        const char* where;
        double x, y;
        std::vector<WebKitContextMenuAction> offered;
    };
    const Case cases[] = {
        {"the page's link", 50, 25, {WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT}},
        {"the page's image", 250, 25,
         {WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD, WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD,
          WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT}},
        {"a sandboxed frame's link to the top", 450, 25,
         {WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT}},
        {"plain text", 20, 310, {WEBKIT_CONTEXT_MENU_ACTION_RELOAD, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT}},
    };
    for (const auto& c : cases) {
        const int before = recorder.menus;
        rig::clickAt(widget(), c.x, c.y, 3);
        ASSERT_TRUE(rig::waitUntil([&] { return recorder.menus > before; })) << c.where;
        for (const auto action : c.offered)
            EXPECT_THAT(recorder.actions, ::testing::Contains(action)) << c.where;
        for (const auto action : neverOffered)
            EXPECT_THAT(recorder.actions, ::testing::Not(::testing::Contains(action))) << c.where;
    }
    g_signal_handlers_disconnect_by_data(widget(), &recorder);
    EXPECT_EQ(view().uri(), "qireloai://app/index.html");
}
