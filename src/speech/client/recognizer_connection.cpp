/*
 * Wraps each process's events in callbacks that carry a generation number, so that a replaced
 * process is no longer heard. Frames must get past the hello check before they reach the owner. A
 * fault only records its cause and kills; the owner learns of it when the end event arrives.
 */
#include "speech/client/recognizer_connection.h"

namespace qirelo {
using namespace recognizer;

RecognizerConnection::RecognizerConnection(RecognizerLauncher launcher, MainQueue& mainQueue, Events events)
    : launcher_(std::move(launcher)), mainQueue_(mainQueue), events_(std::move(events))
{
}

bool RecognizerConnection::ensure(std::string& error)
{
    if (process_ && !closing_)
        return true;
    // One let go for being idle may still be on its way out: it goes its
    // way, and what it still says is no longer heard.
    if (process_)
        mainQueue_.post([old = std::move(process_)] {});
    // With generation_ now 2, a late event that captured 1 fails the comparison and is dropped.
    const unsigned generation = ++generation_;
    RecognizerEvents events;
    events.frame = [this, generation](Frame frame) {
        if (generation == generation_)
            onFrame(std::move(frame));
    };
    events.broken = [this, generation] {
        if (generation == generation_)
            fault(kUnreadableFrames);
    };
    events.ended = [this, generation](ProcessEnd end) {
        if (generation == generation_)
            onEnded(end);
    };
    process_ = launcher_(std::move(events), error);
    helloSeen_ = false;
    closing_ = false;
    failure_.reset();
    return process_ != nullptr;
}

void RecognizerConnection::fault(const std::string& cause)
{
    if (!failure_)
        failure_ = cause;
    if (process_)
        process_->kill();
}

void RecognizerConnection::letGo()
{
    if (!process_)
        return;
    closing_ = true;
    process_->closeInput();
}

void RecognizerConnection::onFrame(Frame frame)
{
    if (helloSeen_) {
        events_.frame(std::move(frame));
        return;
    }
    if (speaksOurVersion(frame))
        helloSeen_ = true;
    else
        fault(kOtherVersion);
}

void RecognizerConnection::onEnded(ProcessEnd end)
{
    // Released later: this runs inside the process object's own call.
    mainQueue_.post([old = std::move(process_)] {});
    // A recorded fault comes first: the kill it led to would otherwise be told as signal 9.
    std::string cause;
    if (failure_)
        cause = *failure_;
    else if (helloSeen_)
        cause = end.unexpected();
    else
        cause = notStartedMessage(end.beforeStart());
    failure_.reset();
    // process_ is already empty here, so a handler that calls ensure() gets a new process; the
    // flags it resets were passed by value.
    events_.ended(cause, closing_, helloSeen_);
}

}  // namespace qirelo
