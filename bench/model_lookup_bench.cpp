// What asking whether speech is available costs the main thread with a
// large model: a valid ONNX model's metadata padded to 64 MiB with small
// fields (the engine ignores them). Before, every speechAvailable() read
// the model's metadata on the main thread (findLocaleModel); now it
// compares the folder's stamp with the answer a worker read once.
//
//   build/bin/model_lookup_bench [RUNS]
//
// Prints the median of RUNS calls (5 by default) of each, and the worker's
// one read.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/log.h"
#include "base/main_queue.h"
#include "base/worker_pool.h"
#include "speech/client/remote_recognizers.h"
#include "speech/models/speech_model.h"
#include "unit/onnx_bytes.h"

using namespace qirelo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

class NullLog : public Log {
public:
    void write(std::string_view) override {}
    void warn(std::string_view) override {}
    void debug(std::string_view) override {}
};

// Tasks run when the bench says.
class HeldQueue : public MainQueue, public WorkerPool {
public:
    void post(Task task) override { tasks.push_back(std::move(task)); }
    void postAfter(std::chrono::milliseconds, Task) override {}
    void run(std::function<void()> task) override { tasks.push_back(std::move(task)); }
    void runAll()
    {
        while (!tasks.empty()) {
            auto task = std::move(tasks.front());
            tasks.pop_front();
            task();
        }
    }
    std::deque<std::function<void()>> tasks;
};

// A NeMo CTC model's metadata, then 64 MiB of three-byte fields the
// engine does not know (field 20, varint 0).
void writePaddedModel(const fs::path& folder)
{
    fs::create_directories(folder);
    std::ofstream(folder / "tokens.txt") << "<blk> 0\na 1\n";
    std::ofstream out(folder / "model.onnx", std::ios::binary);
    using test::entry;
    using test::varint;
    out << varint(1 << 3) << varint(7) << entry("vocab_size", "2") << entry("subsampling_factor", "8");
    const std::string field = varint(20 << 3) + varint(0);
    std::string block;
    while (block.size() < (1 << 20))
        block += field;
    for (int i = 0; i < 64; ++i)
        out << block;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template <typename F>
double millisecondsOf(F f)
{
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::string pattern = (fs::temp_directory_path() / "qirelo-bench-XXXXXX").string();
    const fs::path folder = mkdtemp(pattern.data());
    writePaddedModel(folder / "zh-CN");

    std::vector<double> before;
    for (int i = 0; i < runs; ++i) {
        before.push_back(millisecondsOf([&] {
            if (!findLocaleModel({folder}, "zh-CN"))
                std::fputs("the padded model was not found\n", stderr);
        }));
    }

    NullLog log;
    HeldQueue queue;
    RemoteRecognizers recognizers({folder}, [](RecognizerEvents, std::string&) { return nullptr; }, queue, queue,
                                  log);
    auto recognizer = recognizers.forLocale("zh-CN");
    const double read = millisecondsOf([&] { queue.runAll(); });
    std::vector<double> after;
    for (int i = 0; i < runs; ++i) {
        after.push_back(millisecondsOf([&] {
            if (recognizer->whyUnavailable())
                std::fputs("the padded model is not available\n", stderr);
        }));
    }
    std::printf("speechAvailable() with a 64 MiB padded model, median of %d, main thread:\n", runs);
    std::printf("  before (findLocaleModel each call): %8.2f ms\n", median(before));
    std::printf("  now (stamp against kept answer):    %8.3f ms\n", median(after));
    std::printf("  the worker's one read:              %8.2f ms\n", read);
    fs::remove_all(folder);
    return 0;
}
