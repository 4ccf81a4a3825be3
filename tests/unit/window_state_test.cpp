/*
 * Checks how a window's frame is kept between sessions: as text with one key per line, written by
 * an autosave that waits for changes to settle, and fitted to the present screens. The autosave
 * tests use an in-memory file and a hand-driven queue, so a timer fires only when runDelayed is
 * called. The fitting tests are tables of plain rectangles given as x, y, width and height.
 */
#include <gtest/gtest.h>

#include "app/window_state.h"
#include "fakes/fakes.h"

using namespace qirelo;

TEST(WindowState, ReadsWhatItWrites)
{
    // The second frame covers a negative position and the maximized flag, which the first leaves
    // at false.
    const WindowFrame frames[] = {
        {100, 50, 1200, 845, false},
        {-20, 0, 900, 640, true},
    };
    for (const auto& frame : frames)
        EXPECT_EQ(parseWindowState(formatWindowState(frame)), frame);
}

TEST(WindowState, ToleratesKeyFileDecorations)
{
    // The x of the other group must not leak in, spaces around "=" and a carriage return are
    // dropped, and a missing maximized reads as false.
    const char* text =
        "# written by QireloAI\n"
        "[Other]\nx=1\n"
        "[BrindlecoveMainWindow]\n"
        "x = 10\r\n"
        "y=20\n"
        "\n"
        "width=1000\n"
        "height=700\n";
    EXPECT_EQ(parseWindowState(text), (WindowFrame{10, 20, 1000, 700, false}));
}

TEST(WindowState, CorruptFilesGiveNothing)
{
    // One bad field rejects the whole file, so no half-read frame comes out. Numbers must be plain
    // whole numbers in range: 1e3, 800px and 99999999999 all fail. A missing maximized is
    // accepted, but an unknown word for it is not.
    const char* corrupt[] = {
        "",
        "garbage",
        "[BrindlecoveMainWindow]\nx=1\ny=2\nwidth=800\n",                      // height missing
        "[Other]\nx=1\ny=2\nwidth=800\nheight=600\n",                            // wrong group
        "[BrindlecoveMainWindow]\nx=1\ny=2\nwidth=0\nheight=600\n",              // no window is 0 wide
        "[BrindlecoveMainWindow]\nx=1\ny=2\nwidth=-5\nheight=600\n",
        "[BrindlecoveMainWindow]\nx=1e3\ny=2\nwidth=800\nheight=600\n",
        "[BrindlecoveMainWindow]\nx=99999999999\ny=2\nwidth=800\nheight=600\n",
        "[BrindlecoveMainWindow]\nx=1\ny=2\nwidth=800px\nheight=600\n",
        "[BrindlecoveMainWindow]\nx=1\ny=2\nwidth=800\nheight=600\nmaximized=yes\n",
        "[BrindlecoveMainWindow\nx=1\ny=2\nwidth=800\nheight=600\n",
    };
    for (const char* text : corrupt)
        EXPECT_EQ(parseWindowState(text), std::nullopt) << text;
}

TEST(FrameAutosave, WritesOnceAfterTheFrameSettles)
{
    fakes::MemoryStateFile file;
    fakes::ManualMainQueue queue;
    FrameAutosave autosave(file, queue);
    EXPECT_EQ(autosave.restore(), std::nullopt);

    autosave.frameChanged({1, 1, 1000, 700, false});
    autosave.frameChanged({2, 2, 1000, 700, false});
    autosave.frameChanged({3, 3, 1010, 700, false});
    // Each change queues its own timer and none is taken back; the older two find themselves
    // outdated when they run.
    ASSERT_EQ(queue.delayed.size(), 3u);
    queue.runDelayed();  // only the newest timer writes
    EXPECT_EQ(file.writes, 1);
    EXPECT_EQ(parseWindowState(*file.contents), (WindowFrame{3, 3, 1010, 700, false}));

    // Compared with the frame last written, so an unchanged one does not even queue a timer.
    autosave.frameChanged({3, 3, 1010, 700, false});  // unchanged: nothing to do
    EXPECT_TRUE(queue.delayed.empty());
}

TEST(FrameAutosave, CloseWritesAtOnceAndRestoreReadsIt)
{
    fakes::MemoryStateFile file;
    fakes::ManualMainQueue queue;
    {
        FrameAutosave autosave(file, queue);
        autosave.frameChanged({5, 6, 1100, 800, true});
        autosave.flush();
        EXPECT_EQ(file.writes, 1);
    }
    // The autosave is already destroyed while its timer is still queued, so the timer must not
    // reach into it.
    queue.runDelayed();  // the timer of a closed window does nothing
    EXPECT_EQ(file.writes, 1);

    FrameAutosave next(file, queue);
    EXPECT_EQ(next.restore(), (WindowFrame{5, 6, 1100, 800, true}));
}

TEST(FrameAutosave, AFailedWriteIsTriedAgainWithTheNextChange)
{
    fakes::MemoryStateFile file;
    fakes::ManualMainQueue queue;
    FrameAutosave autosave(file, queue);
    file.failWrites = true;
    autosave.frameChanged({1, 2, 1000, 700, false});
    autosave.flush();
    file.failWrites = false;
    // The same frame as before. The failed write must not count as saved, or this change would be
    // taken for unchanged and never reach the file.
    autosave.frameChanged({1, 2, 1000, 700, false});
    autosave.flush();
    ASSERT_TRUE(file.contents);
    EXPECT_EQ(parseWindowState(*file.contents), (WindowFrame{1, 2, 1000, 700, false}));
}

TEST(WindowState, FramesAreFittedToTheScreens)
{
    // The area starts 27 down, so centring a 1200 by 820 window gives x = (1920 - 1200) / 2 = 360
    // and y = 27 + (1053 - 820) / 2 = 143, rounded down.
    const std::vector<ScreenArea> one = {{0, 27, 1920, 1053}};
    const std::vector<ScreenArea> two = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    struct Case {
        const char* what;
        WindowFrame frame;
        std::vector<ScreenArea> areas;
        WindowFrame fitted;
    };
    // A window may hang over a side as long as enough stays in view: x = 1900 shows 20 pixels and
    // moves to 1800, which shows 120, while x = -1000 shows 200 and stays. A window on no screen
    // is centred on the first. The screen's size wins over the minimum, and without a usable
    // screen even a 3 by 3 frame is left alone.
    const Case cases[] = {
        {"on screen: unchanged", {100, 80, 1000, 700, false}, one, {100, 80, 1000, 700, false}},
        {"far up and left: centred", {-100000, -100000, 1200, 820, false}, one, {360, 143, 1200, 820, false}},
        {"far down and right: centred", {100000, 100000, 1200, 820, false}, one, {360, 143, 1200, 820, false}},
        {"partly off the left edge", {-1000, 100, 1200, 820, false}, one, {-1000, 100, 1200, 820, false}},
        {"all but a sliver off the right edge", {1900, 100, 1200, 820, false}, one, {1800, 100, 1200, 820, false}},
        {"title bar above the top", {100, 0, 1200, 820, false}, one, {100, 27, 1200, 820, false}},
        {"larger than the screen", {0, 0, 100000, 100000, true}, one, {0, 27, 1920, 1053, true}},
        {"below the minimum", {10, 40, 1, 1, false}, one, {10, 40, 900, 640, false}},
        {"mostly on the second monitor", {2000, 100, 1000, 700, false}, two, {2000, 100, 1000, 700, false}},
        {"too large for the second monitor", {2000, 0, 1600, 1080, false}, two, {2000, 0, 1280, 1024, false}},
        {"on a monitor that is gone", {5000, 200, 1000, 700, false}, two, {460, 190, 1000, 700, false}},
        {"no screens known", {-100000, 5, 3, 3, false}, {}, {-100000, 5, 3, 3, false}},
        {"a screen smaller than the minimum", {0, 0, 1200, 820, false}, {{0, 0, 800, 600}}, {0, 0, 800, 600, false}},
        {"a monitor of no size has no say", {100, 80, 1000, 700, false}, {{0, 0, 0, 0}}, {100, 80, 1000, 700, false}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fitFrameToScreens(c.frame, c.areas, 900, 640), c.fitted) << c.what;
}

TEST(WindowState, SizesFitTheWorkAreasWhereTheyHaveNoRoom)
{
    // Minimum width and height, then the first width and height.
    const WindowSizes wanted{900, 640, 1200, 820};
    struct Case {
        const char* what;
        std::vector<ScreenArea> areas;
        WindowSizes fitted;
    };
    // A size may take the area less 40 across and 100 down: 1024 by 600 leaves 984 by 500. The
    // first size is held to the first usable area alone, the minimum to every usable one, so a
    // small second monitor lowers the minimum to 760 by 500 and leaves 1200 by 820 as it is.
    const Case cases[] = {
        {"1080p with a panel: as wanted", {{0, 27, 1920, 1053}}, wanted},
        {"1366 × 768 with a panel: the minimum still fits", {{0, 0, 1366, 740}}, {900, 640, 1200, 640}},
        {"1280 × 800: the first size is less tall", {{0, 0, 1280, 800}}, {900, 640, 1200, 700}},
        {"1024 × 600", {{0, 0, 1024, 600}}, {900, 500, 984, 500}},
        {"800 × 600", {{0, 0, 800, 600}}, {760, 500, 760, 500}},
        {"1080p at scale 2", {{0, 0, 960, 540}}, {900, 440, 920, 440}},
        {"a small second monitor lowers only the minimum",
         {{0, 0, 1920, 1080}, {1920, 0, 800, 600}}, {760, 500, 1200, 820}},
        {"a small primary monitor", {{0, 0, 1024, 600}, {1024, 0, 2560, 1440}}, {900, 500, 984, 500}},
        {"a monitor of no size is passed over", {{0, 0, 0, 0}, {0, 0, 1280, 800}}, {900, 640, 1200, 700}},
        {"no screens known", {}, wanted},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fitWindowSizes(wanted, c.areas), c.fitted) << c.what;
}
