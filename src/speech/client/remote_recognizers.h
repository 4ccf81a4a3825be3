#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/main_queue.h"
#include "speech/client/recognizer_limits.h"
#include "speech/client/recognizer_process.h"
#include "speech/speech.h"

namespace qirelo {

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

    class Runs;

private:
    std::shared_ptr<Runs> runs_;
};

}  // namespace qirelo
