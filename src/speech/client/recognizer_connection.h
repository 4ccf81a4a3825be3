#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/main_queue.h"
#include "speech/client/recognizer_process.h"
#include "speech/protocol/recognizer_protocol.h"

namespace qirelo {

// The one recogniser process the runs use, its life from start to end: it
// starts when a run needs it, its first frame must be the protocol's hello
// (anything else ends it), it is killed for what it does wrong with the
// cause kept for the user, and let go when idle. A process let go is still
// on its way out when a run comes: that run gets a new one, and what the old
// one still says is no longer heard. Main thread.
class RecognizerConnection {
public:
    struct Events {
        // A frame after the hello.
        std::function<void(recognizer::Frame)> frame;
        // The process has ended, once. `cause` is why, for the user: the
        // fault it was killed for, else how it ended; `asked` when it was
        // let go and went as asked; `spoke` when it had said it speaks our
        // version (until then, its end says nothing of a model: the program
        // did not start, a library is missing, it is another version).
        std::function<void(const std::string& cause, bool asked, bool spoke)> ended;
    };

    RecognizerConnection(RecognizerLauncher launcher, MainQueue& mainQueue, Events events);

    // A process that takes runs, started if need be; false, with why in
    // `error`, when none could be started.
    bool ensure(std::string& error);
    // The process; none when none runs.
    const std::shared_ptr<RecognizerProcess>& process() const { return process_; }
    // Kills the process for `cause` (the first cause given counts).
    void fault(const std::string& cause);
    // Closes its input: it finishes and exits by itself.
    void letGo();
    // Forgets the process without a word: it ends with its object.
    void drop() { process_.reset(); }

private:
    void onFrame(recognizer::Frame frame);
    void onEnded(ProcessEnd end);

    const RecognizerLauncher launcher_;
    MainQueue& mainQueue_;
    const Events events_;
    std::shared_ptr<RecognizerProcess> process_;
    unsigned generation_ = 0;  // counts the processes started
    bool helloSeen_ = false;
    bool closing_ = false;                // its input was closed for being idle
    std::optional<std::string> failure_;  // why it was killed
};

}  // namespace qirelo
