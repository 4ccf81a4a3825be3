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

ScriptBatchingPage::ScriptBatchingPage(MainQueue& mainQueue, std::weak_ptr<WebEngine> page)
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
    if (flushPosted_) {
        waiting_.push_back(script);
        return;
    }
    page->evaluateJavaScript(script, nullptr);
    flushPosted_ = true;
    std::weak_ptr<int> alive = alive_;
    mainQueue_.post([this, alive] {
        if (alive.expired())
            return;
        flushPosted_ = false;
        flush();
    });
}

void ScriptBatchingPage::flush()
{
    if (waiting_.empty())
        return;
    auto scripts = std::exchange(waiting_, {});
    auto page = page_.lock();
    if (!page)
        return;
    if (scripts.size() == 1) {
        page->evaluateJavaScript(scripts.front(), nullptr);
        return;
    }
    // Every script in the batch catches its own exceptions, so a batch that
    // fails did not parse and none of it ran.
    std::weak_ptr<WebEngine> weakPage = page;
    page->evaluateJavaScript(batchScript(scripts), [weakPage, scripts](ScriptResult result) {
        if (!result.error || result.error->find("SyntaxError") == std::string::npos)
            return;
        if (auto page = weakPage.lock()) {
            for (const auto& script : scripts)
                page->evaluateJavaScript(script, nullptr);
        }
    });
}

void ScriptBatchingPage::setEvents(WebEngineEvents* events)
{
    if (auto page = page_.lock())
        page->setEvents(events);
}

std::optional<std::string> ScriptBatchingPage::uri() const
{
    auto page = page_.lock();
    return page ? page->uri() : std::nullopt;
}

bool ScriptBatchingPage::isLoading() const
{
    auto page = page_.lock();
    return page && page->isLoading();
}

void ScriptBatchingPage::loadUri(const std::string& uri)
{
    flush();
    if (auto page = page_.lock())
        page->loadUri(uri);
}

void ScriptBatchingPage::loadHtml(const std::string& html)
{
    flush();
    if (auto page = page_.lock())
        page->loadHtml(html);
}

void ScriptBatchingPage::stopLoading()
{
    flush();
    if (auto page = page_.lock())
        page->stopLoading();
}

void ScriptBatchingPage::reload()
{
    flush();
    if (auto page = page_.lock())
        page->reload();
}

double ScriptBatchingPage::pageZoom() const
{
    auto page = page_.lock();
    return page ? page->pageZoom() : 1.0;
}

void ScriptBatchingPage::setPageZoom(double zoom)
{
    if (auto page = page_.lock())
        page->setPageZoom(zoom);
}

bool ScriptBatchingPage::showInspector()
{
    auto page = page_.lock();
    return page && page->showInspector();
}

void ScriptBatchingPage::executeEditingCommand(EditingCommand command)
{
    if (auto page = page_.lock())
        page->executeEditingCommand(command);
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
