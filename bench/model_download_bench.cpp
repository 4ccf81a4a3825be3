// The model download against curl, from the same loopback server: an
// archive of MEGABYTES (200 unless told) held in memory, fetched ROUNDS
// times (3 unless told) by each. Prints, per round, each one's time and
// throughput, their ratio, and the longest gap between two ticks of a
// 10 ms timer on the main loop while the download ran. A round 0 before
// them, printed but not counted, has each fetch the archive once: on this
// virtual machine the first 200 MB written into the page cache cost the
// writing thread many times what the same bytes cost later (fresh memory the
// host backs as it is first touched), and whichever ran first paid it.
//
//   build/bin/model_download_bench [MEGABYTES] [ROUNDS]

#include <glib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "bench_support.h"
#include "integration/archive_server.h"
#include "integration/desktop_rig.h"
#include "speech/models/soup/soup_model_download.h"
#include "unit/temp_dir.h"

namespace fs = std::filesystem;
using namespace qirelo;

namespace {

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv)
{
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    std::string archive = "BZh91AY&SY";
    archive.reserve(megabytes * 1000 * 1000);
    std::mt19937_64 random(1);
    while (archive.size() + 8 <= megabytes * 1000 * 1000) {
        const auto word = random();
        archive.append(reinterpret_cast<const char*>(&word), sizeof word);
    }
    test::ArchiveServer server([&](const test::ArchiveServer::Request& request,
                                   test::ArchiveServer::Connection& connection) {
        test::ArchiveServer::serveFile(request, connection, archive, "\"bench\"");
    });
    test::TempDir dir;
    const fs::path models = dir.path() / "zh-CN";
    fs::create_directories(models);
    bench::NullLog log;
    DownloadPolicy loopback;
    loopback.plainHttpHosts = {"127.0.0.1"};
    SoupModelDownload downloader(server.address(), log, loopback);

    std::printf("archive %.1f MB, %d rounds\n", archive.size() / 1e6, rounds);
    {
        // The install window asks the size before anything is downloaded:
        // the network stack's first use (GIO's modules, the desktop's proxy
        // settings) is paid there, and measured apart.
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        const auto start = std::chrono::steady_clock::now();
        downloader.askSize("bench", [&](std::optional<std::uint64_t>) { g_main_loop_quit(loop); });
        g_main_loop_run(loop);
        g_main_loop_unref(loop);
        std::printf("the size question, the network's first use: %.1f ms\n",
                    seconds(std::chrono::steady_clock::now() - start) * 1000);
    }
    for (int round = 0; round <= rounds; ++round) {
        const std::string target = (dir.path() / "curl.out").string();
        const std::string url = server.address("/bench.tar.bz2");
        // curl's own time for the transfer, from its first step to the last
        // byte written: starting the program is not counted against it.
        const char* curl[] = {"curl", "-s", "-o", target.c_str(), "-w", "%{time_total}", url.c_str(), nullptr};
        gint status = -1;
        gchar* said = nullptr;
        g_spawn_sync(nullptr, const_cast<char**>(curl), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &said,
                     nullptr, &status, nullptr);
        const double curlSeconds = said ? std::strtod(said, nullptr) : 0;
        g_free(said);
        if (status != 0 || curlSeconds <= 0 || fs::file_size(target) != archive.size()) {
            std::fprintf(stderr, "curl failed\n");
            return 1;
        }
        fs::remove(target);

        std::optional<ModelDownloader::Outcome> outcome;
        rig::StallWatch watch;
        const auto start = std::chrono::steady_clock::now();
        // The app's own main loop, which sleeps in poll() until a source is
        // ready; a loop that naps between idle iterations would measure its
        // naps.
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        const guint limit = g_timeout_add_seconds(600, +[](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
        }, loop);
        downloader.start("bench", models, {}, [&](const ModelDownloader::Outcome& o) {
            outcome = o;
            g_main_loop_quit(loop);
        });
        g_main_loop_run(loop);
        if (outcome)
            g_source_remove(limit);
        g_main_loop_unref(loop);
        const double ownSeconds = seconds(std::chrono::steady_clock::now() - start);
        watch.stop();
        if (!outcome || !outcome->archive || fs::file_size(*outcome->archive) != archive.size()) {
            std::fprintf(stderr, "download failed: %s\n", outcome ? outcome->message.c_str() : "timed out");
            return 1;
        }
        fs::remove(*outcome->archive);
        const std::string name = round == 0 ? "warm-up (not counted)" : "round " + std::to_string(round);
        std::printf("%s: curl %.2f s (%.0f MB/s), download %.2f s (%.0f MB/s), %.2f× curl's throughput, "
                    "main loop's worst gap %.1f ms\n",
                    name.c_str(), curlSeconds, archive.size() / 1e6 / curlSeconds, ownSeconds,
                    archive.size() / 1e6 / ownSeconds, curlSeconds / ownSeconds, watch.worstMicroseconds() / 1000.0);
    }
    return 0;
}
