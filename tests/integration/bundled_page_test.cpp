// The page that ships with the app (resources/www) on the real web host: it
// shows the bridge as connected, with its buttons, whenever the bridge is
// set, however long after the page's load that is.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bridge/bridge_script.h"
#include "integration/desktop_rig.h"
#include "integration/host_fixture.h"

using namespace qirelo;
namespace fs = std::filesystem;

namespace {

// The page's state line, the number of its feature buttons and the class
// that draws the connected sign scripts/screenshot looks for.
const std::string kShownState =
    "document.getElementById('bridge-state').textContent + ' ' + "
    "document.querySelectorAll('#buttons button').length + ' ' + "
    "document.getElementById('bridge-state').className";

}  // namespace

class BundledPageTest : public rig::HostFixture {
protected:
    void SetUp() override
    {
        fs::create_directories(dir.path() / "res");
        fs::copy(QIRELO_BUNDLED_PAGE, dir.path() / "res/www", fs::copy_options::recursive);
    }
};

TEST_F(BundledPageTest, ShowsTheBridgeWheneverItArrives)
{
    makeHost(dir.path() / "res");
    host->loadBundledH5();
    EXPECT_TRUE(rig::waitForValue(view(), kShownState, "已连接（版本 1） 7 connected"));

    // The bridge taken away, and set again by its own script a second after:
    // well after the page's load and anything it looked at then.
    rig::evaluate(view(), "window.VXN_NATIVE = undefined");
    EXPECT_TRUE(rig::waitForValue(view(), kShownState, "未连接 7 "));
    rig::spin(std::chrono::seconds(1));
    rig::evaluate(view(), std::string(bridgeScript()));
    EXPECT_TRUE(rig::waitForValue(view(), kShownState, "已连接（版本 1） 7 connected"));
    EXPECT_EQ(rig::evaluate(view(), "typeof window.VXN_NATIVE.notify").value, "function");
}
