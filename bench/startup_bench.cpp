// Start-up of the app against the floor of a minimal WebKitGTK program that
// loads the same page: the time from exec to the page's finished load, and
// the peak memory (PSS, summed over the program and its web processes).
// The two run alternately; medians and their ratios are printed.
//
//   startup_bench APP MINIMAL WWW-DIR [RUNS]
//
// Run it on a display (scripts/desktop-rig does one).

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "process_probe.h"

namespace fs = std::filesystem;
using namespace qirelo::bench;

int main(int argc, char** argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: startup_bench APP MINIMAL WWW-DIR [RUNS]\n");
        return 2;
    }
    const std::string app = argv[1];
    const std::string minimal = argv[2];
    const std::string entry = "file://" + fs::canonical(fs::path(argv[3]) / "index.html").string();
    const int runs = argc > 4 ? std::atoi(argv[4]) : 10;

    std::vector<double> appTime, appMem, floorTime, floorMem;
    for (int i = -1; i < runs; ++i) {  // run -1 warms the caches and is not counted
        const auto a = runOnce({app}, "已注入 window.VXN_NATIVE");
        const auto f = runOnce({minimal, entry}, "loaded");
        if (!a || !f)
            return 1;
        if (i < 0)
            continue;
        appTime.push_back(a->seconds);
        appMem.push_back(a->peakMiB);
        floorTime.push_back(f->seconds);
        floorMem.push_back(f->peakMiB);
    }
    const double at = median(appTime), ft = median(floorTime), am = median(appMem), fm = median(floorMem);
    printf("runs: %d each, alternating\n", runs);
    printf("exec to page loaded  app %.3f s   floor %.3f s   ratio %.3f\n", at, ft, at / ft);
    printf("peak memory (PSS)    app %.1f MiB  floor %.1f MiB  ratio %.3f\n", am, fm, am / fm);
    return 0;
}
