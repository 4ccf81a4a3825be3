#include <gtest/gtest.h>

#include "app/window_state.h"
#include "fakes/fakes.h"

using namespace qirelo;

TEST(WindowState, ReadsWhatItWrites)
{
    const WindowFrame frames[] = {
        {100, 50, 1200, 845, false},
        {-20, 0, 900, 640, true},
    };
    for (const auto& frame : frames)
        EXPECT_EQ(parseWindowState(formatWindowState(frame)), frame);
}

TEST(WindowState, ToleratesKeyFileDecorations)
{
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
    ASSERT_EQ(queue.delayed.size(), 3u);
    queue.runDelayed();  // only the newest timer writes
    EXPECT_EQ(file.writes, 1);
    EXPECT_EQ(parseWindowState(*file.contents), (WindowFrame{3, 3, 1010, 700, false}));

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
    autosave.frameChanged({1, 2, 1000, 700, false});
    autosave.flush();
    ASSERT_TRUE(file.contents);
    EXPECT_EQ(parseWindowState(*file.contents), (WindowFrame{1, 2, 1000, 700, false}));
}
