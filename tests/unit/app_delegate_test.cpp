/*
 * Runs an AppDelegate against a recording shell, fake engines and an in-memory state file, and
 * checks what the user would see: the order of menu, window and page, the frame the window gets
 * and leaves behind, and where menu commands end up. shell.run(delegate) starts the app; after
 * that the tests call the delegate directly, as a desktop would, and read the results from the
 * fakes. Saved frames pass through FrameAutosave into the state file, so a test can plant one
 * before the start or parse it after a close.
 */
#include <gtest/gtest.h>

#include "app/app_page_bridge.h"
#include "app/app_delegate.h"
#include "app/window_state.h"
#include "fakes/fakes.h"
#include "unit/temp_dir.h"

using namespace qirelo;

// The fakes every test shares; googletest builds a new fixture for each test, so no saved frame or
// recorded call carries over. Each test makes its own FrameAutosave and delegate, because some set
// up the state file, the screen or the engines first.
class AppDelegateTest : public ::testing::Test {
protected:
    AppDelegateTest()
    {
        dir.write("res/www/index.html", "x");
    }
    WebHostServices services()
    {
        // Built anew at each call, but around the same fakes, so the tests can watch them from
        // outside.
        return {engines, queue, log, dialogs, workspace,
                appPageBridges({queue, log, fake.bridge, notifications, workspace, pictures.parts()})};
    }
    WebHostPaths paths() { return {dir.path() / "res", dir.path() / "data", dir.path() / "cache", "ai.qirelo.Test"}; }

    test::TempDir dir;
    fakes::FakeWebEngineFactory engines;
    // Declared before the speech fake, which is constructed with this queue; members are
    // initialised in the order of their declaration.
    fakes::ManualMainQueue queue;
    fakes::RecordingLog log;
    fakes::RecordingDialogs dialogs;
    fakes::RecordingWorkspace workspace;
    fakes::MemoryStateFile stateFile;
    fakes::RecordingShell shell;
    fakes::FakeSpeech fake{queue};
    fakes::FakeNotificationCenter notifications;
    fakes::FakePictures pictures;
};

TEST_F(AppDelegateTest, MenuThenWindowThenPage)
{
    // The delegate is given this autosave, so it is declared first and outlives it.
    FrameAutosave autosave(stateFile, queue);
    AppDelegate delegate(shell, services(), paths(), autosave);
    shell.run(delegate);

    ASSERT_EQ(shell.calls, (std::vector<std::string>{"installMenu", "showWindow"}));
    EXPECT_EQ(shell.menus.size(), 5u);
    EXPECT_EQ(shell.uriWhenShown, std::nullopt);  // nothing loaded before the window is up
    EXPECT_EQ(shell.shownContent, engines.last);
    EXPECT_EQ(engines.last->currentUri, "qireloai://app/index.html");

    EXPECT_EQ(shell.options.title, "QireloAI · AI 智能体");
    EXPECT_EQ(shell.options.contentWidth, 1200);
    EXPECT_EQ(shell.options.contentHeight, 820);
    EXPECT_EQ(shell.options.minWidth, 900);
    EXPECT_EQ(shell.options.minHeight, 640);
    EXPECT_EQ(shell.options.savedFrame, std::nullopt);
}

// The window and its page wait for the engines to be ready; the page's menu
// commands do nothing until then, and a second launch finds no window to
// bring up.
TEST_F(AppDelegateTest, TheWindowWaitsForTheEngines)
{
    // Keeps the engines from being ready until release() below, so the state in between can be
    // examined.
    engines.holdReady = true;
    FrameAutosave autosave(stateFile, queue);
    AppDelegate delegate(shell, services(), paths(), autosave);
    shell.run(delegate);
    EXPECT_EQ(shell.calls, (std::vector<std::string>{"installMenu"}));
    delegate.menuAction(MenuCommand::Reload);
    delegate.menuAction(MenuCommand::ZoomIn);
    delegate.didReopen();
    EXPECT_EQ(engines.last, nullptr);
    EXPECT_EQ(shell.calls, (std::vector<std::string>{"installMenu"}));

    engines.release();
    ASSERT_EQ(shell.calls, (std::vector<std::string>{"installMenu", "showWindow"}));
    ASSERT_NE(engines.last, nullptr);
    EXPECT_EQ(shell.shownContent, engines.last);
    EXPECT_EQ(engines.last->currentUri, "qireloai://app/index.html");
    // The ZoomIn sent before the engines were ready was dropped, not saved up: the page starts at
    // 1.0, not 1.1.
    EXPECT_EQ(engines.last->pageZoom(), 1.0);
}

TEST_F(AppDelegateTest, SavedFrameComesBack)
{
    // Planted before the delegate starts, in the same format the autosave writes.
    stateFile.contents = formatWindowState({40, 30, 1000, 700, false});
    FrameAutosave autosave(stateFile, queue);
    AppDelegate delegate(shell, services(), paths(), autosave);
    shell.run(delegate);
    EXPECT_EQ(shell.options.savedFrame, (WindowFrame{40, 30, 1000, 700, false}));
}

TEST_F(AppDelegateTest, AFrameOffTheScreensComesBackOnThemAndOnlySaneFramesAreSaved)
{
    stateFile.contents = formatWindowState({-100000, -100000, 100000, 100000, false});
    FrameAutosave autosave(stateFile, queue);
    AppDelegate delegate(shell, services(), paths(), autosave);
    shell.run(delegate);
    // Position and size are both corrected: a 100000 x 100000 window far to the upper left becomes
    // one that fills the 1920 x 1080 screen from its origin.
    EXPECT_EQ(shell.options.savedFrame, (WindowFrame{0, 0, 1920, 1080, false}));

    // The same limits hold on the way out, so an absurd frame reported by the desktop does not
    // reach the file.
    delegate.windowFrameChanged({50000, 50000, 40000, 30000, false});
    delegate.windowWillClose();
    EXPECT_EQ(parseWindowState(stateFile.contents.value_or("")), (WindowFrame{0, 0, 1920, 1080, false}));
    delegate.windowFrameChanged({1000, 900, 1000, 700, false});  // partly off the bottom: the user's choice
    delegate.windowWillClose();
    // Only the position hangs over here, 900 + 700 = 1600 against a height of 1080; the size fits
    // the screen, so the frame is kept as it is.
    EXPECT_EQ(parseWindowState(stateFile.contents.value_or("")), (WindowFrame{1000, 900, 1000, 700, false}));
}

TEST_F(AppDelegateTest, OnASmallScreenTheWindowAndItsMinimumFitIt)
{
    // Set before the start, since the window's options are worked out from the screen when it is
    // shown.
    shell.areas = {{0, 0, 1024, 600}};
    FrameAutosave autosave(stateFile, queue);
    AppDelegate delegate(shell, services(), paths(), autosave);
    shell.run(delegate);
    // The window stays 40 below the screen's width (1024 - 40 = 984) and 100 below its height (600
    // - 100 = 500), as the usual 1200 x 820 would not fit.
    EXPECT_EQ(shell.options.contentWidth, 984);
    EXPECT_EQ(shell.options.contentHeight, 500);
    EXPECT_EQ(shell.options.minWidth, 900);
    // The minimum gives way only where it must: 640 drops to the 500 that is available, while 900
    // still fits within 984 and stays.
    EXPECT_EQ(shell.options.minHeight, 500);

    // A frame the user made below the usual 640 is a frame this screen allows.
    delegate.windowFrameChanged({10, 20, 950, 520, false});
    delegate.windowWillClose();
    EXPECT_EQ(parseWindowState(stateFile.contents.value_or("")), (WindowFrame{10, 20, 950, 520, false}));
}

TEST_F(AppDelegateTest, ViewMenuForwardsToTheWebHost)
{
    FrameAutosave autosave(stateFile, queue);
    AppDelegate delegate(shell, services(), paths(), autosave);
    shell.run(delegate);
    auto* engine = engines.last;

    delegate.menuAction(MenuCommand::ZoomIn);
    // Zoom moves in steps of 0.1, from 1.0 to 1.1 and, two steps down, to 0.9; the comparison
    // allows for the rounding that such steps pick up.
    EXPECT_DOUBLE_EQ(engine->zoom, 1.1);
    delegate.menuAction(MenuCommand::ZoomOut);
    delegate.menuAction(MenuCommand::ZoomOut);
    EXPECT_DOUBLE_EQ(engine->zoom, 0.9);
    delegate.menuAction(MenuCommand::ZoomReset);
    EXPECT_EQ(engine->zoom, 1.0);

    // Forgets what loading and zooming recorded, so that the list below holds the two commands
    // alone.
    engine->calls.clear();
    delegate.menuAction(MenuCommand::Reload);
    delegate.menuAction(MenuCommand::ShowInspector);
    EXPECT_EQ(engine->calls, (std::vector<std::string>{"reload", "showInspector"}));

    delegate.menuAction(MenuCommand::OpenDataDirectory);
    EXPECT_EQ(workspace.opened.size(), 1u);
}

TEST_F(AppDelegateTest, TheSpeechModelItemOpensTheInstaller)
{
    // Counts how often it is asked. It is declared ahead of the delegate, which gets only a
    // pointer to it.
    struct CountingSetup : SpeechModelSetup {
        void chooseAndInstall() override { ++asked; }
        int asked = 0;
    } setup;
    FrameAutosave autosave(stateFile, queue);
    AppDelegate delegate(shell, services(), paths(), autosave, &setup);
    shell.run(delegate);
    delegate.menuAction(MenuCommand::InstallSpeechModel);
    EXPECT_EQ(setup.asked, 1);

    // Made without a setup, and never run, so the command arrives with neither an installer nor a
    // window.
    AppDelegate without(shell, services(), paths(), autosave);
    without.menuAction(MenuCommand::InstallSpeechModel);  // nothing to open, nothing breaks
}

TEST_F(AppDelegateTest, ClosingTheWindowWritesItsFrame)
{
    FrameAutosave autosave(stateFile, queue);
    AppDelegate delegate(shell, services(), paths(), autosave);
    shell.run(delegate);
    delegate.windowFrameChanged({7, 8, 1300, 900, false});
    // The test does not run the queue after this: the frame has to be in the file by the time the
    // call returns, as the app may end next.
    delegate.windowWillClose();
    ASSERT_TRUE(stateFile.contents);
    EXPECT_EQ(parseWindowState(*stateFile.contents), (WindowFrame{7, 8, 1300, 900, false}));
}

TEST_F(AppDelegateTest, ReopeningPresentsTheOneWindow)
{
    FrameAutosave autosave(stateFile, queue);
    AppDelegate delegate(shell, services(), paths(), autosave);
    shell.run(delegate);
    delegate.didReopen();
    EXPECT_EQ(shell.calls.back(), "presentWindow");
    // Bringing the window up again must not build a second one.
    EXPECT_EQ(std::count(shell.calls.begin(), shell.calls.end(), "showWindow"), 1);
}
