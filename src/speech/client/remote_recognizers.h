#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/main_queue.h"
#include "speech/client/recognizer_process.h"
#include "speech/speech.h"

namespace qirelo {

// Once no run has been going for this long, the recogniser process is let
// go (it gives back the model's memory); the next run starts another.
inline constexpr std::chrono::seconds kRecognizerIdleExit{600};
// Audio the decoder has not taken this long after it was sent means the
// process hangs: it is killed and the run ends. Before a run's first buffer
// is taken, its model may still be loading, and the longer limit holds.
inline constexpr std::chrono::seconds kRecognizerStallLimit{15};
inline constexpr std::chrono::seconds kRecognizerLoadLimit{120};

struct RecognizerLimits {
    std::chrono::milliseconds idleExit = kRecognizerIdleExit;
    std::chrono::milliseconds stall = kRecognizerStallLimit;
    std::chrono::milliseconds load = kRecognizerLoadLimit;
};

// The recognisers of dictation, in the recogniser process: the models are
// found here, in the model folders (the user's first), afresh each time;
// the process loads them, keeps the one in use loaded between runs, and
// decodes. The process starts with the first run. When it exits, crashes,
// hangs or writes what is not the protocol during a run, the run ends with
// a final report of the text heard so far, one warning says why, and the
// model is refused (ModelFailed, with that cause) until its files change.
// A model the process cannot load is refused the same way. Main thread,
// but for the requests' append(), which runs on the audio thread.
class RemoteRecognizers : public SpeechRecognizers {
public:
    RemoteRecognizers(std::vector<std::filesystem::path> searchFolders, RecognizerLauncher launcher,
                      MainQueue& mainQueue, Log& log, RecognizerLimits limits = {});
    ~RemoteRecognizers() override;
    RemoteRecognizers(const RemoteRecognizers&) = delete;
    RemoteRecognizers& operator=(const RemoteRecognizers&) = delete;

    std::shared_ptr<SpeechRecognizer> forLocale(const std::string& locale) override;

    // Whether a recogniser process is running now.
    bool processRunning() const;

    class Hub;

private:
    std::shared_ptr<Hub> hub_;
};

}  // namespace qirelo
