#pragma once

// The recogniser process: a program of the app's own that alone loads the
// speech libraries and models, so that a model that makes them exit or
// crash ends that process and never the app. It speaks the frames of
// speech/protocol/recognizer_protocol.h on its file descriptor 3.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/main_queue.h"
#include "speech/client/recognizer_sandbox.h"
#include "speech/protocol/recognizer_protocol.h"

namespace qirelo {

// How a process ended: by exit(), or by a signal.
struct ProcessEnd {
    int exitCode = 0;
    int signal = 0;  // 0 when it exited

    bool operator==(const ProcessEnd&) const = default;
    // What the user is told of an end the app did not ask for:
    // "识别进程意外退出（退出码 255）", "识别进程意外退出（信号 11）".
    std::string unexpected() const;
    // Why a process that ended before it said hello did not start, for the
    // user: "识别程序缺少它需要的库或无法执行（退出码 127）", else as unexpected().
    std::string beforeStart() const;
};

// What the user is told when no recogniser process could be started.
std::string notStartedMessage(std::string_view why);

// The running recogniser as the app drives it. Calls on the main thread,
// but for send(), which any thread may call and which never blocks.
class RecognizerProcess {
public:
    // Ends the process if it still runs; waits for nothing that may hang.
    virtual ~RecognizerProcess() = default;
    // Queues a frame (recognizer::encodeFrame) for the process.
    virtual void send(std::string frame) = 0;
    // Ends the process at once (SIGKILL).
    virtual void kill() = 0;
    // Closes the process's input once what was sent has gone: it finishes
    // and exits by itself.
    virtual void closeInput() = 0;
};

// What the app hears from the process, on the main thread, in order: its
// frames; `broken` when what it wrote cannot be framed (it is killed then);
// and `ended` once, last.
struct RecognizerEvents {
    std::function<void(recognizer::Frame)> frame;
    std::function<void()> broken;
    std::function<void(ProcessEnd)> ended;
};

// Starts a recogniser process; none when it cannot be started, with why in
// `error`.
using RecognizerLauncher =
    std::function<std::shared_ptr<RecognizerProcess>(RecognizerEvents events, std::string& error)>;

// Starts `program` with the protocol's socket as its descriptor 3, nothing
// on its standard input, its output and errors on the app's standard
// error, no other descriptor of the app's, and no display or session bus
// in its environment; in `sandbox` when there is one (its end is then told
// as the program's, not bwrap's); the kernel ends it before the app when
// memory runs out (oom_score_adj 500). It is killed when the thread that started it
// ends (PR_SET_PDEATHSIG), so start it from the main thread. Its handle
// goes at once, ending the process, and never waits for it: a thread of
// its own reaps it. Main thread; events reach it through `mainQueue`,
// which must outlive the handle.
std::shared_ptr<RecognizerProcess> startRecognizerProcess(const std::filesystem::path& program,
                                                          const std::optional<RecognizerSandbox>& sandbox,
                                                          MainQueue& mainQueue, RecognizerEvents events,
                                                          std::string& error);

// Has a process of its own (in `sandbox` when there is one) load the model
// in `modelFolder` and decode a second of generated sound: empty when that
// worked, else why not, for the user (the process's own words, or how it
// ended). Gives up when `stop` is
// requested ("已取消") or after `limit`. Blocks: any thread but the main
// one; the process ends with the thread's call.
std::string checkModelInProcess(const std::filesystem::path& program, const std::optional<RecognizerSandbox>& sandbox,
                                const std::filesystem::path& modelFolder, std::stop_token stop,
                                std::chrono::seconds limit);

// The recogniser program beside the app's private libraries.
inline constexpr const char* kRecognizerProgramName = "qireloai-speech";

}  // namespace qirelo
