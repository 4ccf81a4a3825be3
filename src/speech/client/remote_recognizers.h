#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/main_queue.h"
#include "base/worker_pool.h"
#include "speech/client/recognizer_limits.h"
#include "speech/client/recognizer_process.h"
#include "speech/speech.h"

namespace qirelo {

// The recognisers of dictation, in the recogniser process: the models are
// found here, in the model folders (the user's first), on `workers` for
// each new state of the folders (their files' names, sizes and times, from
// stat alone), never read on the main thread; the process loads them, keeps the one in use loaded between runs, and
// decodes. The process starts with the first run. When it exits, crashes,
// hangs or writes what is not the protocol during a run, the run ends with
// a final report of the text heard so far, one warning says why, and the
// model is refused (ModelFailed, with that cause) until its files change.
// A model the process cannot load is refused the same way. Main thread,
// but for the requests' append(), which runs on the audio thread.
class RemoteRecognizers : public SpeechRecognizers {
public:
    // Until the workers have read the folders' current state (when they
    // hold anything), the model is taken to be there; a run waits for
    // their answer. `workers` must finish its tasks before `mainQueue` goes.
    RemoteRecognizers(std::vector<std::filesystem::path> searchFolders, RecognizerLauncher launcher,
                      MainQueue& mainQueue, WorkerPool& workers, Log& log, RecognizerLimits limits = {});
    ~RemoteRecognizers() override;
    RemoteRecognizers(const RemoteRecognizers&) = delete;
    RemoteRecognizers& operator=(const RemoteRecognizers&) = delete;

    std::shared_ptr<SpeechRecognizer> forLocale(const std::string& locale) override;

    // Whether a recogniser process is running now.
    bool processRunning() const;

    class Runs;

private:
    std::shared_ptr<Runs> runs_;
};

}  // namespace qirelo
