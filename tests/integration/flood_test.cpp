// A flood from the page: 100,000 posts as fast as the page can make them, a
// tenth of them garbage. Every valid request is answered exactly once,
// garbage gets what the dispatcher gives it, and the main loop keeps
// running throughout.

#include <gtest/gtest.h>

#include <fstream>

#include "integration/host_fixture.h"

using namespace qirelo;
using nlohmann::json;

namespace {

long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            return value;
        }
    }
    return 0;
}

}  // namespace

// Under the sanitizers every allocation is tracked with its whole stack:
// the flood is a tenth as large there, the same mix, with a tenth as many
// requests in flight.
#ifdef QIRELO_SANITIZED
constexpr int kPosts = 10000;
constexpr int kInFlight = 500;
#else
constexpr int kPosts = 100000;
constexpr int kInFlight = 5000;
#endif

class FloodTest : public rig::HostFixture {
protected:
    void SetUp() override
    {
        dir.write("res/www/index.html", "<!doctype html><title>Flood</title>");
        loadPage("Flood");
    }
};

TEST_F(FloodTest, EveryValidRequestIsAnsweredOnceAndTheLoopKeepsRunning)
{
    rig::evaluate(view(), R"JS(
        window.__counts = new Map();
        window.__answered = 0;
        window.__VXN_NATIVE_RESOLVE = r => { __answered++; __counts.set(r.id, (__counts.get(r.id) || 0) + 1); };
        window.flood = (count) => {
            const post = m => window.webkit.messageHandlers.vxn.postMessage(m);
            const big = 'x'.repeat(1024 * 1024);
            let garbage = 0, expected = 0, posted = 0;
            for (let i = 0; i < count; i++) {
                if (i % 10 === 9) {
                    const g = garbage++;
                    switch (g % 4) {
                    case 0: post(g % 250 === 0 ? big : 'not a dictionary ' + g); break;     // no reply
                    case 1: post({id: 'g' + g, cmd: 42, payload: 'x'}); expected++; break;  // unknown
                    case 2: post({id: 'g' + g, cmd: 'noSuchCommand'}); expected++; break;   // unknown
                    case 3: post([1, 2, g]); break;                                         // no reply
                    }
                } else {
                    post({id: 'v' + i, cmd: i % 3 ? 'speechAvailable' : 'scroll', payload: {enabled: true}});
                    expected++;
                }
                posted++;
            }
            window.__expected = expected;
            return posted;
        };
    )JS");

    const long before = residentKiB();
    rig::StallWatch watch;
    // Both waits together stay inside the test runner's limit, so that a
    // lost reply fails here with its count rather than as a timeout.
    EXPECT_EQ(rig::evaluate(view(), "flood(" + std::to_string(kPosts) + ")", std::chrono::seconds(120)).value,
              std::to_string(kPosts));
    const auto expected = rig::evaluate(view(), "String(__expected)").value.value_or("0");
    long peak = residentKiB();
    EXPECT_TRUE(rig::waitUntil([&] {
        peak = std::max(peak, residentKiB());
        return rig::evaluate(view(), "String(__answered)").value == expected;
    }, std::chrono::seconds(120))) << rig::evaluate(view(), "String(__answered)").value.value_or("?") << " of " << expected;
    watch.stop();
    rig::spin(std::chrono::milliseconds(500));

    // Exactly once for each valid request and each garbage object.
    EXPECT_EQ(rig::evaluate(view(), "String(__answered)").value, expected);
    EXPECT_EQ(rig::evaluate(view(), "(() => { for (let i = 0; i < " + std::to_string(kPosts) + "; i++) { if (i % 10 !== 9 && __counts.get('v' + i) !== 1) return 'v' + i; }"
                                    " for (const [id, n] of __counts) if (n !== 1) return id; return 'ok'; })()").value,
              "ok");
    EXPECT_EQ(rig::evaluate(view(), "String(__counts.get('g1'))").value, "1");
    EXPECT_EQ(rig::evaluate(view(), "String(__counts.has(undefined) || __counts.has(0))").value, "false");

    // Memory goes back once the flood is over (not under the sanitizers,
    // which keep freed memory aside on purpose).
    long after = residentKiB();
#ifndef QIRELO_SANITIZED
    EXPECT_TRUE(rig::waitUntil([&] {
        after = residentKiB();
        return after - before < 20 * 1024;
    }, std::chrono::seconds(10))) << "resident memory stayed " << (after - before) / 1024 << " MiB up";
#endif
    printf("flood: %s replies; main-loop worst gap %.1f ms; resident %ld MiB before, %ld at peak, %ld after\n",
           expected.c_str(), watch.worstMicroseconds() / 1000.0, before / 1024, peak / 1024, after / 1024);
    // A hang or a blocked loop, not a slow machine, is what this catches.
    EXPECT_LT(watch.worstMicroseconds(), rig::kWorstMainThreadGap);
}

// The web process dies while requests pour in: the page comes back with
// the bridge, and the new page's requests are all answered, once each.
TEST_F(FloodTest, AWebProcessKilledMidFloodComesBackAndAnswers)
{
    const std::string available = settle("VXN_NATIVE.speechAvailable()");
    ASSERT_NE(available.find("\"message\""), std::string::npos) << available;
    rig::evaluate(view(), R"JS(
        window.__answered = 0;
        window.__VXN_NATIVE_RESOLVE = r => { __answered++; };
        // As fast as the host keeps up, with many always in flight.
        (function tick(i) {
            for (let k = 0; k < 500 && i - __answered < )JS" + std::to_string(kInFlight) + R"JS(; k++, i++)
                window.webkit.messageHandlers.vxn.postMessage({id: 'f' + i, cmd: i % 2 ? 'speechAvailable' : 'nope', payload: {}});
            setTimeout(() => tick(i), 0);
        })(0);
    )JS");
    ASSERT_TRUE(rig::waitUntil([&] {
        return std::stoi(rig::evaluate(view(), "String(__answered)").value.value_or("0")) > 2 * kInFlight / 5;
    }));

    rig::StallWatch watch;
    ASSERT_GT(rig::killWebProcesses(), 0) << "no web process found";
    waitForBridge("Flood");
    watch.stop();
    EXPECT_LT(watch.worstMicroseconds(), rig::kWorstMainThreadGap);

    EXPECT_EQ(settle("VXN_NATIVE.speechAvailable()"), available);
    rig::evaluate(view(), R"JS(
        window.__counts = new Map();
        window.__VXN_NATIVE_RESOLVE = r => { if (String(r.id).startsWith('n')) __counts.set(r.id, (__counts.get(r.id) || 0) + 1); };
        for (let i = 0; i < 1000; i++)
            window.webkit.messageHandlers.vxn.postMessage({id: 'n' + i, cmd: 'speechAvailable', payload: {}});
    )JS");
    EXPECT_TRUE(rig::waitForValue(view(), "String(__counts.size)", "1000"));
    rig::spin(std::chrono::milliseconds(200));
    EXPECT_EQ(rig::evaluate(view(), "String([...__counts.values()].every(n => n === 1))").value, "true");
}
