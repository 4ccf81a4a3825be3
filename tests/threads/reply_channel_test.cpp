#include <gtest/gtest.h>

#include <thread>

#include "bridge/reply_channel.h"
#include "fakes/fakes.h"
#include "integration/desktop_rig.h"
#include "glib/glib_main_queue.h"

using namespace qirelo;

// Replies asked for on several threads reach the page on the main thread,
// each thread's in its own order, while the page itself may go away.
TEST(ReplyChannelThreads, RepliesFromWorkersArriveInTheirOrder)
{
    fakes::RecordingLog log;
    GlibMainQueue queue(log);
    auto page = std::make_shared<fakes::FakeWebEngine>(WebEngineConfig{});
    const ReplyChannel channel(queue, page);
    constexpr int kThreads = 3;
    constexpr int kEach = 500;
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&channel, t] {
            for (int i = 0; i < kEach; ++i)
                channel.reply(nlohmann::json::array({t, i}), true, "ok");
        });
    }
    for (auto& worker : workers)
        worker.join();
    ASSERT_TRUE(rig::waitUntil([&] { return page->scripts.size() == kThreads * kEach; }));

    std::vector<int> next(kThreads, 0);
    const std::string prefix = "window.__VXN_NATIVE_RESOLVE && window.__VXN_NATIVE_RESOLVE(";
    for (const auto& script : page->scripts) {
        const auto reply = nlohmann::json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 2));
        const int t = reply["id"][0];
        ASSERT_EQ(reply["id"][1], next[t]++);
    }
}

TEST(ReplyChannelThreads, PageGoingAwayWhileWorkersReply)
{
    fakes::RecordingLog log;
    GlibMainQueue queue(log);
    auto page = std::make_shared<fakes::FakeWebEngine>(WebEngineConfig{});
    const ReplyChannel channel(queue, page);
    std::thread worker([&channel] {
        for (int i = 0; i < 2000; ++i)
            channel.reply(i, true, "ok");
    });
    rig::spin(std::chrono::milliseconds(5));
    page.reset();  // on the main thread, as the host would be
    worker.join();
    rig::spin(std::chrono::milliseconds(50));
    SUCCEED();  // the sanitizers check that nothing touched the gone page
}
