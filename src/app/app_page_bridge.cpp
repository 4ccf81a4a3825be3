/*
 * Connects one page's posted commands to the desktop services that answer them. A message comes in
 * through receive, the dispatcher hands it to the handler added for its command, and that handler
 * passes the request id to a service holding the dispatcher's reply channel. Injection bypasses
 * the dispatcher and goes straight to the page.
 */
#include "app/app_page_bridge.h"

#include <utility>

namespace qirelo {

// view_ copies the page before dispatcher_ takes it by move, and dispatcher_ is declared ahead of
// the services because they are built from its replies and page. Reordering the members breaks
// both.
AppPageBridge::AppPageBridge(const PageServices& services, std::weak_ptr<PageCalls> page)
    : view_(page)
    , injector_(services.log, [&speech = services.speech] { return speech.available(); })
    , dispatcher_(services.mainQueue, std::move(page))
    , pictures_(services.pictures, dispatcher_.replies())
    , notifications_(services.notifications, dispatcher_.replies())
    , links_(services.mainQueue, dispatcher_.replies(), services.workspace, dispatcher_.page())
    , speech_(services.speech, dispatcher_.replies(), dispatcher_.page())
{
    dispatcher_.add("saveImage", [this](BridgeRequest& request) {
        pictures_.saveImage(std::move(request.payload), request.id);
    });
    dispatcher_.add("notify", [this](BridgeRequest& request) {
        notifications_.scheduleNotification(request.payload, request.id);
    });
    dispatcher_.add("share", [this](BridgeRequest& request) { links_.share(request.payload, request.id); });
    dispatcher_.add("openURL", [this](BridgeRequest& request) { links_.openURL(request.payload, request.id); });
    dispatcher_.add("speechAvailable", [this](BridgeRequest& request) { speech_.available(request.id); });
    dispatcher_.add("speechStart", [this](BridgeRequest& request) { speech_.start(request.id); });
    dispatcher_.add("speechStop", [this](BridgeRequest& request) { speech_.stop(request.id); });
}

void AppPageBridge::pageLoaded()
{
    // A page that is already gone gets no injection.
    if (auto view = view_.lock())
        injector_.inject(view);
}

void AppPageBridge::receive(const std::string& handlerName, nlohmann::json body)
{
    dispatcher_.dispatch(handlerName, std::move(body));
}

void AppPageBridge::refuseOversized(const std::string& handlerName, const nlohmann::json& id)
{
    dispatcher_.refuseOversized(handlerName, id);
}

PageBridgeFactory appPageBridges(const PageServices& services)
{
    // The captured copy still holds references, so the desktop services must outlive the factory
    // and its bridges.
    return [services](std::weak_ptr<PageCalls> page) {
        return std::make_unique<AppPageBridge>(services, std::move(page));
    };
}

}  // namespace qirelo
