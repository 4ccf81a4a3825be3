#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/liveness.h"
#include "base/main_queue.h"
#include "bridge/page_calls.h"

namespace qirelo {

// The page as the bridge's services and the speech bridge see it: every
// call goes on to the web view, but scripts without a completion (replies,
// speech pushes) go in batches. The first of a turn of the main queue goes
// at once; those that follow it wait and go together once the queue has
// run what it held, as one evaluation in which each script is a block of
// its own whose exceptions are dropped. A batch that the engine finds does
// not parse runs again script by script.
// A script with a completion sends what waits first, so the page sees
// everything in the order it was asked.
//
// Main thread only.
class ScriptBatchingPage : public PageCalls {
public:
    ScriptBatchingPage(MainQueue& mainQueue, std::weak_ptr<PageCalls> page);
    ~ScriptBatchingPage() override;  // what waits still goes

    ScriptBatchingPage(const ScriptBatchingPage&) = delete;
    ScriptBatchingPage& operator=(const ScriptBatchingPage&) = delete;

    void setVerticalScrollbarVisible(bool visible) override;
    void showSharePanel(const ShareItems& items) override;
    void evaluateJavaScript(const std::string& script, std::function<void(ScriptResult)> completion) override;

    // Sends what waits now.
    void flush();

private:
    MainQueue& mainQueue_;
    std::weak_ptr<PageCalls> page_;
    std::vector<std::string> waiting_;
    bool flushPosted_ = false;
    Liveness liveness_;
};

// One evaluation of many scripts: each in a block of its own whose
// exceptions are dropped.
std::string batchScript(const std::vector<std::string>& scripts);

}  // namespace qirelo
