/*
 * Runs the integration tests: the desktop is set up before GTK opens the display, and without a
 * display the exit status is 1.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "integration/desktop_rig.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();  // listing needs no display
    qirelo::rig::setUpDesktop();
    if (!gtk_init_check(&argc, &argv)) {
        fprintf(stderr, "The integration tests need a display (run them through scripts/test).\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
