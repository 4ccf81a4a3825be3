// The recogniser on a 5-second festival clip, with the dictation test model
// (tests/dictation): the real-time factor when audio is fed as fast as the
// decoder takes it, and, fed at the pace of a microphone (1,024 frames every
// 64 ms), the time from the newest buffer before each partial result to that
// result's arrival on the main thread.
//
//   dictation_bench TESTS-DICTATION-DIR
//
// It also prints how long the first task takes, model load included.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <glib.h>

#include "platform/linux/glib_main_queue.h"
#include "platform/linux/offline_recognizers.h"

using namespace qirelo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<std::int16_t> readClip(const fs::path& wav)
{
    std::ifstream in(wav, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> samples;
    if (bytes.size() > 44) {
        samples.resize((bytes.size() - 44) / 2);
        std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
    }
    return samples;
}

void spinUntil(const std::function<bool()>& done)
{
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!done() && Clock::now() < deadline)
        g_main_context_iteration(nullptr, TRUE);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: dictation_bench TESTS-DICTATION-DIR\n");
        return 2;
    }
    char tmpl[] = "/tmp/qirelo-dictation-bench-XXXXXX";
    const fs::path dir = mkdtemp(tmpl);
    const fs::path model = dir / "zh-CN";
    fs::create_directories(model);
    fs::copy_file(fs::path(argv[1]) / "zh-CN/dictionary.dict", model / "dictionary.dict");
    fs::copy_file(fs::path(argv[1]) / "zh-CN/grammar.jsgf", model / "grammar.jsgf");
    fs::create_directory_symlink("/usr/share/pocketsphinx/model/en-us/en-us", model / "acoustic-model");

    const fs::path raw = dir / "raw.wav", wav = dir / "clip.wav";
    const std::string say = "sh -c \"echo 'hello world. open window. hello world.' | text2wave -o '" + raw.string()
        + "' && sox -D '" + raw.string() + "' -r 16000 -c 1 -b 16 '" + wav.string() + "' pad 0 5 trim 0 5\"";
    if (std::system(say.c_str()) != 0)
        return 1;
    const auto samples = readClip(wav);
    const double seconds = samples.size() / 16000.0;

    GlibMainQueue queue;
    OfflineRecognizers recognizers({dir}, queue);
    auto recognizer = recognizers.forLocale("zh-CN");

    // Warm up: the first task loads the model, on the task's thread.
    const auto loadStart = Clock::now();
    {
        bool done = false;
        auto request = recognizer->makeRequest();
        auto task = recognizer->startTask(request, [&](auto, auto) { done = true; });
        request->append(AudioBuffer{std::vector<std::int16_t>(1024, 0)});
        request->endAudio();
        spinUntil([&] { return done; });
    }
    printf("first task, model load included: %.3f s (off the main thread)\n",
           std::chrono::duration<double>(Clock::now() - loadStart).count());

    // As fast as the decoder takes it.
    std::string finalText;
    auto request = recognizer->makeRequest();
    const auto start = Clock::now();
    auto task = recognizer->startTask(request, [&](std::optional<RecognitionResult> r, auto) {
        if (r && r->isFinal)
            finalText = r->text;
    });
    for (size_t i = 0; i < samples.size(); i += 1024)
        request->append(AudioBuffer{std::vector<std::int16_t>(samples.begin() + i, samples.begin() + std::min(samples.size(), i + 1024))});
    request->endAudio();
    spinUntil([&] { return !finalText.empty(); });
    const double decode = std::chrono::duration<double>(Clock::now() - start).count();
    printf("clip %.1f s, decoded in %.3f s: real-time factor %.3f (\"%s\")\n", seconds, decode, decode / seconds,
           finalText.c_str());

    // At a microphone's pace.
    std::atomic<long long> lastAppendNs{0};
    std::vector<double> latencies;
    bool ended = false;
    auto paced = recognizer->makeRequest();
    auto pacedTask = recognizer->startTask(paced, [&](std::optional<RecognitionResult> r, auto) {
        const auto now = Clock::now().time_since_epoch().count();
        if (r && !r->isFinal)
            latencies.push_back((now - lastAppendNs.load()) / 1e6);
        if (r && r->isFinal)
            ended = true;
    });
    std::thread feeder([&] {
        auto next = Clock::now();
        for (size_t i = 0; i < samples.size(); i += 1024) {
            std::this_thread::sleep_until(next);
            next += std::chrono::milliseconds(64);
            lastAppendNs = Clock::now().time_since_epoch().count();
            paced->append(AudioBuffer{std::vector<std::int16_t>(samples.begin() + i, samples.begin() + std::min(samples.size(), i + 1024))});
        }
        paced->endAudio();
    });
    spinUntil([&] { return ended; });
    feeder.join();
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty())
        printf("partials %zu: newest buffer to result, median %.1f ms, worst %.1f ms\n", latencies.size(),
               latencies[latencies.size() / 2], latencies.back());
    fs::remove_all(dir);
    return 0;
}
