/*
 * Carries recognised text from a decoding thread to a handler on the main queue. A derived run()
 * pulls audio with nextAudio, shows text in progress through reportPartial, moves finished text
 * into the shared list with finishUtterance and closes with reportFinal. Cancelling sets one
 * atomic flag, which is looked at both while decoding and again when a report is delivered.
 */
#include "speech/recognizer/recognition_run.h"

namespace qirelo {

std::string joinUtterances(const std::vector<std::string>& parts, bool chinese)
{
    std::string out;
    for (const auto& part : parts) {
        if (chinese) {
            for (char c : part) {
                // Spaces inside a part go too: "你 好" and "吗" give "你好吗". No byte of a multibyte
                // UTF-8 character equals a space, so going byte by byte splits none.
                if (c != ' ')
                    out += c;
            }
        } else {
            if (!out.empty() && !part.empty())
                out += ' ';
            out += part;
        }
    }
    return out;
}

RecognitionRun::RecognitionRun(std::shared_ptr<QueuedRequest> request, RecognitionHandler handler,
                               MainQueue& mainQueue, bool chinese)
    : request_(std::move(request)), handler_(std::move(handler)), mainQueue_(mainQueue), chinese_(chinese)
{
}

void RecognitionRun::runToEnd()
{
    run();
}

RecognitionThreads::~RecognitionThreads()
{
    // All runs are cancelled before the first join, so they wind down side by side.
    for (auto& entry : entries_)
        entry.run->cancel();
    for (auto& entry : entries_)
        entry.thread.join();
}

void RecognitionThreads::start(std::shared_ptr<RecognitionRun> run)
{
    joinFinished();
    // Shared with the thread, because the entry holding it moves when the vector grows or is
    // compacted.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([run, done] {
        run->runToEnd();
        *done = true;
    });
    entries_.push_back({std::move(run), std::move(done), std::move(thread)});
}

void RecognitionThreads::joinFinished()
{
    std::erase_if(entries_, [](Entry& entry) {
        if (!*entry.done)
            return false;
        entry.thread.join();
        return true;
    });
}

void RecognitionRun::cancel()
{
    cancelled_ = true;
    request_->wakeUp();
}

RecognitionRun::Audio RecognitionRun::nextAudio(AudioBuffer& out)
{
    while (true) {
        const auto next = request_->next(out, cancelled_);
        // Looked at before the result, so a cancelled run drops even a buffer it has just
        // received.
        if (cancelled_)
            return Audio::Cancelled;
        if (next == QueuedRequest::Next::Buffer)
            return Audio::Buffer;
        if (next == QueuedRequest::Next::Ended)
            return Audio::Ended;
    }
}

void RecognitionRun::report(std::optional<RecognitionResult> result, std::optional<std::string> error)
{
    // The captured pointer keeps the run alive until the queue gets to the report.
    mainQueue_.post([self = shared_from_this(), result = std::move(result), error = std::move(error)] {
        if (!self->cancelled_)
            self->handler_(result, error);
    });
}

std::string RecognitionRun::textWith(const std::string& current) const
{
    std::vector<std::string> parts = finished_;
    if (!current.empty())
        parts.push_back(current);
    return joinUtterances(parts, chinese_);
}

void RecognitionRun::reportPartial(const std::string& current)
{
    const std::string text = textWith(current);
    // Closing an utterance whose text was already shown as partial therefore sends nothing new.
    if (text == reported_)
        return;
    reported_ = text;
    report(RecognitionResult{text, false}, std::nullopt);
}

void RecognitionRun::reportFinal()
{
    if (!cancelled_)
        report(RecognitionResult{textWith(""), true}, std::nullopt);
}

void RecognitionRun::finishUtterance(const std::string& text)
{
    if (!text.empty())
        finished_.push_back(text);
}

}  // namespace qirelo
