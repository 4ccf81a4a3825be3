// A slow desktop must not freeze the window: while the notification server
// takes two seconds over every answer, the page's notifications wait for it
// and everything else goes on.

#include <gtest/gtest.h>

#include "integration/desktop_rig.h"
#include "integration/host_fixture.h"
#include "integration/notification_server.h"

using namespace qirelo;
using nlohmann::json;

class SlowDesktopTest : public rig::HostFixture {
protected:
    void SetUp() override
    {
        dir.write("res/www/index.html", "<!doctype html><title>Slow</title>");
        loadPage("Slow");
    }
};

TEST_F(SlowDesktopTest, ASlowNotificationServerHoldsUpOnlyTheNotifications)
{
    rig::SlowNotificationServer server(std::chrono::seconds(2));
    ASSERT_TRUE(server.running());
    rig::StallWatch watch;
    rig::evaluate(view(), "window.__notified = []; window.__started = performance.now();"
                          "for (let i = 0; i < 10; ++i)"
                          "  VXN_NATIVE.notify({title: 'T' + i, body: 'B'}).then(r => __notified.push(r));");
    // A call the page makes while the notifications wait is answered at once.
    rig::spin(std::chrono::milliseconds(300));
    rig::evaluate(view(), "window.__answered = null; const t = performance.now();"
                          "VXN_NATIVE.speechAvailable().then(r => { __answered = {ok: 'ok' in r, ms: performance.now() - t}; })");
    ASSERT_TRUE(rig::waitUntil([&] { return rig::evaluate(view(), "String(!!window.__answered)").value == "true"; }));
    const json answered = json::parse(rig::evaluate(view(), "JSON.stringify(__answered)").value.value_or("{}"));
    EXPECT_TRUE(answered["ok"].get<bool>());
    // A hang, not a slow machine, fails these bounds (the benchmark prints
    // the real figures).
    EXPECT_LT(answered["ms"].get<double>(), 1000.0) << answered.dump();
    EXPECT_EQ(rig::evaluate(view(), "String(__notified.length)").value, "0") << "the server has not answered yet";

    ASSERT_TRUE(rig::waitForValue(view(), "String(__notified.length)", "10", std::chrono::seconds(20)));
    const json notified = json::parse(rig::evaluate(view(), "JSON.stringify(__notified)").value.value_or("[]"));
    for (const auto& reply : notified) {
        EXPECT_EQ(reply["ok"], true) << notified.dump();
        EXPECT_EQ(reply["message"], "通知已创建") << notified.dump();
    }
    EXPECT_EQ(server.notified(), 10);
    EXPECT_LT(watch.worstMicroseconds(), 1000 * 1000) << "the main loop stalled";
    printf("slow notification server: main-loop worst gap %.1f ms, a bridge call answered in %.1f ms\n",
           watch.worstMicroseconds() / 1000.0, answered["ms"].get<double>());
}
