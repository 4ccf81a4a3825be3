// A model's first install from the network, as the install window runs it,
// split into its three parts: the download from a loopback server, the
// unpacking, and the check in a recogniser process of its own (load the
// model, decode a second of sound; the swap into place is counted with it).
//
// The archive is a .tar.bz2 of about MEGABYTES (200 unless told), made once
// at the start: the dictation tests' generated ONNX model (non-streaming
// NeMo CTC, a few kilobytes: model.onnx, tokens.txt) and, beside it in the
// model's folder, weights.bin of random bytes that bzip2 cannot shrink, as
// a real model's weights nearly are. Each of ROUNDS (3 unless told) installs
// it into a fresh model folder.
//
//   build/bin/model_install_bench [MEGABYTES] [ROUNDS]
//
// The recogniser program is the one in lib/qireloai beside this program's
// bin/ (build the qireloai-speech target first).

#include <glib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "app/linux_speech.h"
#include "base/program_search.h"
#include "bench_support.h"
#include "integration/archive_server.h"
#include "speech/client/recognizer_process.h"
#include "speech/models/model_installer.h"
#include "speech/models/soup/soup_model_download.h"
#include "unit/temp_dir.h"

namespace fs = std::filesystem;
using namespace qirelo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kModelName = "sherpa-onnx-bench-zh";

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

bool run(const std::string& command)
{
    gint status = -1;
    GError* error = nullptr;
    if (!g_spawn_command_line_sync(command.c_str(), nullptr, nullptr, &status, &error)) {
        std::fprintf(stderr, "%s: %s\n", command.c_str(), error->message);
        g_error_free(error);
        return false;
    }
    return g_spawn_check_wait_status(status, nullptr);
}

// The archive as published: the model's folder at its top.
std::optional<std::string> makeArchive(const fs::path& work, std::size_t megabytes)
{
    const fs::path model = work / "published" / kModelName;
    if (!run("/usr/bin/python3 " QIRELO_DICTATION_FIXTURES "/sherpa/make_test_model.py '" + model.string() + "'"))
        return std::nullopt;
    {
        std::ofstream weights(model / "weights.bin", std::ios::binary);
        std::mt19937_64 random(1);
        std::string block(1 << 20, '\0');
        for (std::size_t written = 0; written < megabytes * 1000 * 1000; written += block.size()) {
            for (std::size_t at = 0; at + 8 <= block.size(); at += 8) {
                const auto word = random();
                block.replace(at, 8, reinterpret_cast<const char*>(&word), 8);
            }
            weights.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    const fs::path archive = work / "served.tar.bz2";
    if (!run("tar -C '" + (work / "published").string() + "' -cjf '" + archive.string() + "' " + kModelName))
        return std::nullopt;
    std::ifstream in(archive, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), {}};
    fs::remove_all(work / "published");
    fs::remove(archive);
    return bytes;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const fs::path program = recognizerProgram();
    if (!fs::exists(program)) {
        std::fprintf(stderr, "no recogniser program at %s\n", program.c_str());
        return 1;
    }
    test::TempDir dir;
    std::printf("making the archive (bzip2 takes a while)…\n");
    std::fflush(stdout);
    const auto archive = makeArchive(dir.path(), megabytes);
    if (!archive)
        return 1;
    test::ArchiveServer server([&](const test::ArchiveServer::Request& request,
                                   test::ArchiveServer::Connection& connection) {
        test::ArchiveServer::serveFile(request, connection, *archive, "\"bench\"");
    });
    bench::NullLog log;
    DownloadPolicy loopback;
    loopback.plainHttpHosts = {"127.0.0.1"};
    SoupModelDownload downloader(server.address("/"), log, loopback);
    // In its sandbox, as the app runs the check where bubblewrap works.
    std::optional<RecognizerSandbox> sandbox;
    if (const auto bwrap = findProgram("bwrap", programSearchPath()))
        sandbox = RecognizerSandbox{*bwrap, {dir.path()}};
    const ModelInstaller::LoadCheck check = [&](const LocaleModel& model, std::stop_token stop) {
        return checkModelInProcess(program, sandbox, folderOf(model), std::move(stop), kModelCheckLimit);
    };

    std::printf("archive %.1f MB (%s.tar.bz2: model.onnx, tokens.txt, weights.bin of %zu MB random bytes), "
                "%d rounds\n",
                archive->size() / 1e6, kModelName, megabytes, rounds);
    for (int round = 1; round <= rounds; ++round) {
        const fs::path models = dir.path() / ("round-" + std::to_string(round)) / "speech" / "zh-CN";
        fs::create_directories(models.parent_path());

        // The download, on the app's kind of main loop.
        std::optional<ModelDownloader::Outcome> downloaded;
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        const auto start = Clock::now();
        downloader.start(kModelName, models, {}, [&](const ModelDownloader::Outcome& o) {
            downloaded = o;
            g_main_loop_quit(loop);
        });
        g_main_loop_run(loop);
        g_main_loop_unref(loop);
        const auto fetched = Clock::now();
        if (!downloaded || !downloaded->archive) {
            std::fprintf(stderr, "download failed: %s\n", downloaded ? downloaded->message.c_str() : "");
            return 1;
        }

        // The install, on a thread as the install window runs it: the
        // first report of the check ends the unpacking.
        std::optional<Clock::time_point> unpacked;
        ModelInstaller::Outcome outcome;
        std::thread installing([&] {
            const ModelInstaller installer(models, check);
            outcome = installer.install(*downloaded->archive, [&](ModelInstaller::Stage stage, double) {
                if (stage == ModelInstaller::Stage::Loading && !unpacked)
                    unpacked = Clock::now();
            });
        });
        installing.join();
        const auto installed = Clock::now();
        if (!outcome.installed || !unpacked) {
            std::fprintf(stderr, "install failed: %s\n", outcome.message.c_str());
            return 1;
        }
        fs::remove(*downloaded->archive);
        std::printf("round %d: download %.2f s (%.0f MB/s), unpack %.2f s, check %.2f s, in all %.2f s\n", round,
                    seconds(fetched - start), archive->size() / 1e6 / seconds(fetched - start),
                    seconds(*unpacked - fetched), seconds(installed - *unpacked), seconds(installed - start));
        fs::remove_all(models.parent_path());
    }
    return 0;
}
