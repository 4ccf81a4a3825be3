/*
 * Runs the bridge script in the page and, once that has succeeded, a probe whose answer goes to
 * the log.
 */
#include "bridge/bridge_injector.h"

#include <string>

#include "bridge/bridge_script.h"

namespace qirelo {

void BridgeInjector::inject(const std::shared_ptr<PageCalls>& page)
{
    std::weak_ptr<PageCalls> weakPage = page;
    // The callback holds the log by reference and a copy of the speech check, not `this`: it may
    // outlive the injector but not the log.
    page->evaluateJavaScript(std::string(bridgeScript()), [&log = log_, speechAvailable = speechAvailable_, weakPage](ScriptResult result) {
        if (result.error) {
            log.write("[QireloAI] 注入原生桥失败：" + *result.error);
            return;
        }
        log.write(std::string("[QireloAI] 已注入 window.VXN_NATIVE · 系统语音可用=") + (speechAvailable() ? "是" : "否"));
        auto view = weakPage.lock();
        if (!view)
            return;
        view->evaluateJavaScript(std::string(kSpeechMethodProbe), [&log](ScriptResult probe) {
            log.write("[QireloAI] 桥接语音方法：" + probe.value.value_or("nil"));
        });
    });
}

}  // namespace qirelo
