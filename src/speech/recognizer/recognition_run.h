#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "speech/recognizer/queued_request.h"
#include "base/main_queue.h"
#include "speech/speech.h"

namespace qirelo {

// How long a silence, once speech has begun, ends a run.
inline constexpr double kEndOfDictationSilenceSeconds = 3.0;

// Joins the text of finished utterances and the current one: Chinese with
// nothing between words, other languages with one space.
std::string joinUtterances(const std::vector<std::string>& parts, bool chinese);

// What every engine's recognition task shares: a thread of its own that
// decodes the request's audio, the utterances heard so far, and reports to
// the handler on the main queue unless the task was cancelled by the time a
// report gets there.
class RecognitionRun : public RecognitionTask, public std::enable_shared_from_this<RecognitionRun> {
public:
    RecognitionRun(std::shared_ptr<QueuedRequest> request, RecognitionHandler handler, MainQueue& mainQueue,
                   bool chinese);

    // Runs the task on the calling thread (a thread of RecognitionThreads)
    // until it ends, at its next look at the cancel flag at the latest.
    void runToEnd();
    void cancel() override;

protected:
    // Runs on the task's thread.
    virtual void run() = 0;

    // Waits for the next buffer of the request's audio.
    enum class Audio { Buffer, Ended, Cancelled };
    Audio nextAudio(AudioBuffer& out);

    void report(std::optional<RecognitionResult> result, std::optional<std::string> error);
    // Reports the text when it differs from the last one reported.
    void reportPartial(const std::string& current);
    void reportFinal();
    void finishUtterance(const std::string& text);
    std::string textWith(const std::string& current) const;

    std::shared_ptr<QueuedRequest> request_;
    std::atomic<bool> cancelled_{false};

private:
    RecognitionHandler handler_;
    MainQueue& mainQueue_;
    bool chinese_;
    std::vector<std::string> finished_;
    std::string reported_;
};

// The threads of recognition runs, one a run. Each is joined: the finished
// ones when the next run starts, the rest, cancelled first, when this goes,
// so that no run reports into a main queue that is gone. A run that is
// loading its model is waited for. Main thread.
class RecognitionThreads {
public:
    RecognitionThreads() = default;
    ~RecognitionThreads();
    RecognitionThreads(const RecognitionThreads&) = delete;
    RecognitionThreads& operator=(const RecognitionThreads&) = delete;

    void start(std::shared_ptr<RecognitionRun> run);

private:
    struct Entry {
        std::shared_ptr<RecognitionRun> run;
        std::shared_ptr<std::atomic<bool>> done;
        std::thread thread;
    };
    void joinFinished();

    std::vector<Entry> entries_;
};

// Counts the audio since the last loud sound, to end a run after
// kEndOfDictationSilenceSeconds of silence once speech has begun.
class SilenceClock {
public:
    void add(std::size_t samples, bool speech)
    {
        if (speech) {
            speechSeen_ = true;
            silent_ = 0;
        } else {
            silent_ += samples;
        }
    }
    bool runIsOver() const
    {
        return speechSeen_ && silent_ >= static_cast<std::size_t>(kEndOfDictationSilenceSeconds * kAudioSampleRate);
    }

private:
    bool speechSeen_ = false;
    std::size_t silent_ = 0;
};

}  // namespace qirelo
