// Each engine's recogniser on a 5-second festival clip, with the dictation
// tests' models (tests/dictation): PocketSphinx with the test grammar, and
// the ONNX engine with the generated loudness model (which measures the
// app's own cost around the engine, not a real model's). Each is measured
// in one run in the recogniser process, without and (where bubblewrap is
// there) with its sandbox, as the app runs it, and in this process, as the
// app ran it before. For each: how long the first
// task takes, process start and model load included (cold), and a task
// once that is done (warm); the real-time factor when audio is fed as fast
// as the decoder takes it; fed at the pace of a microphone (1,024 frames
// every 64 ms), the time from the newest buffer before each partial result
// to that result's arrival on the main thread; and this process's resident
// memory with the model in use.
//
//   dictation_bench TESTS-DICTATION-DIR [ENGINE-LIBRARY-DIR]
//
// ENGINE-LIBRARY-DIR defaults to lib/qireloai beside this program's bin/.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <glib.h>

#include "glib/glib_main_queue.h"
#include "glib/glib_log.h"
#include "app/linux_speech.h"
#include "base/program_search.h"
#include "base/thread_worker_pool.h"
#include "speech/recognizer/offline_speech.h"
#include "speech/client/remote_recognizers.h"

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

AudioBuffer slice(const std::vector<std::int16_t>& samples, size_t at)
{
    return AudioBuffer{std::vector<std::int16_t>(samples.begin() + at,
                                                 samples.begin() + std::min(samples.size(), at + 1024))};
}

long residentKiB()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

// One short task to its end; its time.
double shortTask(SpeechRecognizer& recognizer)
{
    const auto start = Clock::now();
    bool done = false;
    auto request = recognizer.makeRequest();
    auto task = recognizer.startTask(request, [&](auto, auto) { done = true; });
    request->append(AudioBuffer{std::vector<std::int16_t>(1024, 0)});
    request->endAudio();
    spinUntil([&] { return done; });
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void measure(const char* engine, SpeechRecognizers& recognizers, const std::vector<std::int16_t>& samples)
{
    printf("== %s\n", engine);
    const double seconds = samples.size() / 16000.0;
    auto recognizer = recognizers.forLocale("zh-CN");
    if (!recognizer || recognizer->whyUnavailable()) {
        printf("not available\n");
        return;
    }
    const double cold = shortTask(*recognizer);
    const double warm = shortTask(*recognizer);
    printf("a short task: cold (start and model load) %.3f s, warm %.3f s\n", cold, warm);

    // As fast as the decoder takes it.
    std::string finalText;
    bool finished = false;
    auto request = recognizer->makeRequest();
    const auto start = Clock::now();
    auto task = recognizer->startTask(request, [&](std::optional<RecognitionResult> r, auto) {
        if (r && r->isFinal) {
            finalText = r->text;
            finished = true;
        }
    });
    for (size_t i = 0; i < samples.size(); i += 1024)
        request->append(slice(samples, i));
    request->endAudio();
    spinUntil([&] { return finished; });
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
            paced->append(slice(samples, i));
        }
        paced->endAudio();
    });
    spinUntil([&] { return ended; });
    feeder.join();
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty())
        printf("partials %zu: newest buffer to result, median %.1f ms, worst %.1f ms\n", latencies.size(),
               latencies[latencies.size() / 2], latencies.back());
    printf("this process's resident memory, model in use: %ld KiB\n", residentKiB());
}

// The ways of running the recognisers on the models in `models`: the
// recogniser process (without and with its sandbox) first, so that this process has loaded no model yet
// when its memory is read.
void measureBoth(const std::string& engine, const fs::path& models, const fs::path& engineFolder,
                 const std::vector<std::int16_t>& samples)
{
    GlibLog log;
    GlibMainQueue queue(log);
    const fs::path program = engineFolder / kRecognizerProgramName;
    std::vector<std::pair<std::string, std::optional<RecognizerSandbox>>> ways{{", recogniser process", std::nullopt}};
    // As the app runs it where bubblewrap can build a sandbox.
    if (const auto bwrap = findProgram("bwrap", programSearchPath()))
        ways.push_back({", recogniser process in its sandbox", RecognizerSandbox{*bwrap, {models}}});
    for (const auto& [way, sandbox] : ways) {
        ThreadWorkerPool modelReader(log, 1);
        RemoteRecognizers remote({models},
                                 [&](RecognizerEvents events, std::string& error) {
                                     return startRecognizerProcess(program, sandbox, queue, std::move(events), error);
                                 },
                                 queue, modelReader, log);
        measure((engine + way).c_str(), remote, samples);
    }
    OfflineSpeech speech({models}, engineFolder, queue, log);
    measure((engine + ", in this process").c_str(), speech.recognizers(), samples);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: dictation_bench TESTS-DICTATION-DIR [ENGINE-LIBRARY-DIR]\n");
        return 2;
    }
    const fs::path fixtures = argv[1];
    const fs::path engineFolder = argc > 2 ? fs::path(argv[2]) : speechEngineDirectory();
    char tmpl[] = "/tmp/qirelo-dictation-bench-XXXXXX";
    const fs::path dir = mkdtemp(tmpl);

    const fs::path raw = dir / "raw.wav", wav = dir / "clip.wav";
    const std::string say = "sh -c \"echo 'hello world. open window. hello world.' | text2wave -o '" + raw.string()
        + "' && sox -D '" + raw.string() + "' -r 16000 -c 1 -b 16 '" + wav.string() + "' pad 0 5 trim 0 5\"";
    if (std::system(say.c_str()) != 0)
        return 1;
    const auto samples = readClip(wav);

    const fs::path sphinx = dir / "pocketsphinx";
    fs::create_directories(sphinx / "zh-CN");
    fs::copy_file(fixtures / "zh-CN/dictionary.dict", sphinx / "zh-CN/dictionary.dict");
    fs::copy_file(fixtures / "zh-CN/grammar.jsgf", sphinx / "zh-CN/grammar.jsgf");
    fs::create_directory_symlink("/usr/share/pocketsphinx/model/en-us/en-us", sphinx / "zh-CN/acoustic-model");
    measureBoth("PocketSphinx (test grammar)", sphinx, engineFolder, samples);

    const fs::path neural = dir / "onnx";
    const std::string make = "/usr/bin/python3 '" + (fixtures / "sherpa/make_test_model.py").string() + "' '"
        + (neural / "zh-CN").string() + "'";
    if (std::system(make.c_str()) == 0)
        measureBoth("ONNX engine, NeMo CTC test model (the app's overhead, not a real model's figures)", neural,
                    engineFolder, samples);

    fs::remove_all(dir);
    return 0;
}
