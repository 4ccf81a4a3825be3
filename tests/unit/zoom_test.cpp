/*
 * Checks that repeated zoom steps end exactly on the limits 0.5 and 2.5 and that a step of zero
 * resets to 1.0.
 */
#include <gtest/gtest.h>

#include "webhost/zoom.h"

using namespace qirelo;

TEST(Zoom, FifteenStepsInReachExactlyTheUpperLimit)
{
    double zoom = 1.0;
    for (int i = 1; i <= 14; ++i) {
        zoom = nextZoom(zoom, kZoomStep);
        EXPECT_LT(zoom, kZoomMax) << "step " << i;
    }
    zoom = nextZoom(zoom, kZoomStep);
    // Compared exactly: fifteen added steps of 0.1 carry rounding errors, so the result has to be
    // set to the limit itself.
    EXPECT_EQ(zoom, 2.5);
    EXPECT_EQ(nextZoom(zoom, kZoomStep), 2.5);
}

TEST(Zoom, SixStepsOutReachExactlyTheLowerLimit)
{
    double zoom = 1.0;
    for (int i = 0; i < 5; ++i)
        zoom = nextZoom(zoom, -kZoomStep);
    EXPECT_GT(zoom, 0.5);  // 1.0 - 5 * 0.1 lands just above 0.5 in doubles
    // The sixth step would pass the limit and is held at 0.5.
    zoom = nextZoom(zoom, -kZoomStep);
    EXPECT_EQ(zoom, 0.5);
    EXPECT_EQ(nextZoom(zoom, -kZoomStep), 0.5);
}

TEST(Zoom, ResetAndExactLimits)
{
    struct Case {
        double current, step, expected;
    };
    const Case cases[] = {
        {2.3, 0, 1.0}, {0.5, 0, 1.0},   // reset from anywhere
        {0.6, -0.1, 0.5},               // a sum at or just around 0.5 gives 0.5
        {2.4, 0.1, 2.5}, {2.5, 0.0001, 2.5},
        {0.25, 0.25, 0.5},              // exactly 0.5
        {2.0, 0.5, 2.5},                // exactly 2.5 stays
        {1.0, 0.1, 1.1},
    };
    // Allows for the last bits, as 1.0 + 0.1 is not exact in doubles.
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(nextZoom(c.current, c.step), c.expected) << c.current << " + " << c.step;
}
