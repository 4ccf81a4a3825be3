/*
 * Passes page calls on to the real page, but holds back scripts without a completion while a flush
 * task is pending. That task clears flushPosted_ and sends what gathered in waiting_ as one
 * script. A script with a completion flushes first, which keeps the order. Once the page is gone,
 * scripts are dropped.
 */
#include "bridge/script_batching_page.h"

#include <utility>

namespace qirelo {

std::string batchScript(const std::vector<std::string>& scripts)
{
    static constexpr std::string_view open = "try {\n";
    static constexpr std::string_view close = "\n} catch (e) {}\n";
    size_t size = 0;
    for (const auto& script : scripts)
        size += open.size() + script.size() + close.size();
    std::string batch;
    batch.reserve(size);
    for (const auto& script : scripts) {
        batch += open;
        batch += script;
        batch += close;
    }
    return batch;
}

ScriptBatchingPage::ScriptBatchingPage(MainQueue& mainQueue, std::weak_ptr<PageCalls> page)
    : mainQueue_(mainQueue), page_(std::move(page))
{
}

ScriptBatchingPage::~ScriptBatchingPage()
{
    flush();
}

void ScriptBatchingPage::evaluateJavaScript(const std::string& script, std::function<void(ScriptResult)> completion)
{
    auto page = page_.lock();
    if (!page)
        return;
    if (completion) {
        flush();
        page->evaluateJavaScript(script, std::move(completion));
        return;
    }
    // Of A, B and C given in one turn, A goes at once and posts the task; B and C wait and go
    // together.
    if (flushPosted_) {
        waiting_.push_back(script);
        return;
    }
    page->evaluateJavaScript(script, nullptr);
    flushPosted_ = true;
    // The task can run after this object is destroyed, so it checks the token before touching a
    // member.
    mainQueue_.post([this, alive = liveness_.token()] {
        if (!alive.alive())
            return;
        flushPosted_ = false;
        flush();
    });
}

void ScriptBatchingPage::flush()
{
    if (waiting_.empty())
        return;
    // Emptied before the page is called, so a script added meanwhile belongs to the next batch.
    auto scripts = std::exchange(waiting_, {});
    auto page = page_.lock();
    if (!page)
        return;
    if (scripts.size() == 1) {
        page->evaluateJavaScript(scripts.front(), nullptr);
        return;
    }
    // Every script in the batch catches its own exceptions; a batch that did
    // not parse ran none of them.
    std::weak_ptr<PageCalls> weakPage = page;
    page->evaluateJavaScript(batchScript(scripts), [weakPage, scripts](ScriptResult result) {
        // After any other error the scripts may already have run, and a rerun would repeat their
        // effects.
        if (!result.syntaxError)
            return;
        if (auto page = weakPage.lock()) {
            for (const auto& script : scripts)
                page->evaluateJavaScript(script, nullptr);
        }
    });
}

void ScriptBatchingPage::setVerticalScrollbarVisible(bool visible)
{
    if (auto page = page_.lock())
        page->setVerticalScrollbarVisible(visible);
}

void ScriptBatchingPage::showSharePanel(const ShareItems& items)
{
    if (auto page = page_.lock())
        page->showSharePanel(items);
}

}  // namespace qirelo
