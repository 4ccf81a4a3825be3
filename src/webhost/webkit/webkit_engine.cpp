#include "webhost/webkit/webkit_engine.h"

#include <chrono>
#include <utility>
#include <system_error>

#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/guarded.h"
#include "glib/gobject_ptr.h"
#include "webhost/webkit/gtk_share_panel.h"
#include "glib/linux_paths.h"
#include "webhost/webkit/message_inbox.h"
#include "webhost/webkit/page_messages.h"
#include "webhost/webkit/sandbox_probe.h"

namespace qirelo {

struct UserStyleSheetUnref {
    void operator()(WebKitUserStyleSheet* sheet) const { webkit_user_style_sheet_unref(sheet); }
};

struct WebKitEngine::Impl {
    GObjectPtr<WebKitWebContext> context;
    GObjectPtr<WebKitUserContentManager> contentManager;
    GObjectPtr<WebKitWebView> view;
    std::unique_ptr<WebKitUserStyleSheet, UserStyleSheetUnref> hideVerticalScrollbar;  // set while the scroll bar is hidden
    Log* log = nullptr;
    WebEngineEvents* events = nullptr;
    SchemeHandler scheme;
    std::string messageHandlerName;
    std::unique_ptr<MessageInbox> inbox;  // with a message handler
    // Whether the current main document holds a document of another origin,
    // and whether the user's latest input went to one: the engine's
    // navigation requests do not say which frame asked.
    bool foreignDocuments = false;
    NavigationRequest navigationRequest(WebKitNavigationAction* action) const;
    void deliver(PageJson message);
    // load-failed is followed by a FINISHED load event: that one is no
    // finished navigation.
    bool currentLoadFailed = false;
    static void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data);
    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data);
    static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data);
    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data);
    static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data);
    static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data);
    static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);
    static gboolean onUserMessage(WebKitWebView*, WebKitUserMessage* message, gpointer data);
    static gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer);
    static gboolean onRunFileChooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer);
    static void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer data);
    static gboolean onPrint(WebKitWebView*, WebKitPrintOperation*, gpointer);
    static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                  gpointer data);
    bool inspectorOffered = false;
    // Whether a refused download was logged (once for the view's life).
    bool downloadRefusalLogged = false;
};

namespace {

std::optional<std::string> requestUri(WebKitNavigationAction* action)
{
    if (!action)
        return std::nullopt;
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (!uri)
        return std::nullopt;
    return std::string(uri);
}

std::string describe(const GError* error)
{
    if (!error)
        return errorText(error);
    return std::string("Error Domain=") + g_quark_to_string(error->domain) + " Code=" + std::to_string(error->code)
        + " \"" + (error->message ? error->message : "") + "\"";
}

// The web-process module that hides the message handler from documents of
// any origin but the given one (the script-message signal does not say which
// frame posted), gives those documents the JSON post, and tells the view
// which documents a navigation may come from. Without it every frame could
// post: the log says so.
void guardMessageHandler(WebKitWebContext* context, const std::string& origin, const std::string& jsonPost,
                         Log& log)
{
    static constexpr const char* kModule = "qireloai-web-process.so";
    const auto directory = webProcessModuleDirectory();
    std::error_code ec;
    if (!directory || !std::filesystem::is_regular_file(*directory / kModule, ec)) {
        log.warn(std::string("找不到网页进程模块 ") + kModule + "：其他来源的框架也能调用原生桥");
        return;
    }
    webkit_web_context_set_web_extensions_directory(context, directory->c_str());
    // The system's folders are in the sandbox already; a module elsewhere (a
    // build tree, a copied tree) must be let in, read-only.
    if (webkit_web_context_get_sandbox_enabled(context) && directory->string().rfind("/usr/", 0) != 0)
        webkit_web_context_add_path_to_sandbox(context, directory->c_str(), TRUE);
    webkit_web_context_set_web_extensions_initialization_user_data(
        context, g_variant_new("(ss)", origin.c_str(), jsonPost.c_str()));
}

// What an evaluation with a completion carries to its end.
struct PendingEvaluation {
    std::function<void(ScriptResult)> completion;
    Log* log;
    std::string script;  // asked again of the parser when it fails
};

// Whether JavaScriptCore's parser rejects the script. Only asked after the
// script failed, so the cost of a second parse falls on the rare case.
bool failsToParse(const std::string& script)
{
    GObjectPtr<JSCContext> context(jsc_context_new());
    JSCException* raw = nullptr;
    const auto result = jsc_context_check_syntax(context.get(), script.data(), static_cast<gssize>(script.size()),
                                                 JSC_CHECK_SYNTAX_MODE_SCRIPT, nullptr, 1, &raw);
    GObjectPtr<JSCException> exception(raw);
    return result != JSC_CHECK_SYNTAX_RESULT_SUCCESS;
}

void finishScriptEvaluation(GObject* source, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<PendingEvaluation> pending(static_cast<PendingEvaluation*>(data));
    GError* raw = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &raw);
    GErrorPtr error(raw);
    GObjectPtr<JSCValue> owned(value);
    ScriptResult out;
    if (error) {
        out.error = describe(error.get());
        out.syntaxError = error->domain == WEBKIT_JAVASCRIPT_ERROR && error->code == WEBKIT_JAVASCRIPT_ERROR_SCRIPT_FAILED
                          && failsToParse(pending->script);
    } else if (value && !jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
        GCharPtr text(jsc_value_to_string(value));
        if (text)
            out.value = std::string(text.get());
    }
    runGuarded(*pending->log, "script result", [&] { pending->completion(std::move(out)); });
}

void evaluateAlone(WebKitWebView* view, const std::string& script)
{
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

}  // namespace

void WebKitEngine::Impl::onSchemeRequest(WebKitURISchemeRequest* request, gpointer data)
{
    auto* self = static_cast<Impl*>(data);
    SchemeResponse response;
    if (!runGuarded(*self->log, "page scheme", [&] { response = self->scheme.resolve(webkit_uri_scheme_request_get_uri(request)); }))
        response.status = SchemeResponse::Status::NotFound;
    if (response.status == SchemeResponse::Status::Ok) {
        GObjectPtr<GFile> file(g_file_new_for_path(response.file.c_str()));
        GError* raw = nullptr;
        GObjectPtr<GFileInputStream> stream(g_file_read(file.get(), nullptr, &raw));
        GErrorPtr error(raw);
        std::error_code ec;
        const auto size = std::filesystem::file_size(response.file, ec);
        if (stream && !ec) {
            GObjectPtr<WebKitURISchemeResponse> reply(
                webkit_uri_scheme_response_new(G_INPUT_STREAM(stream.get()), static_cast<gint64>(size)));
            webkit_uri_scheme_response_set_status(reply.get(), 200, nullptr);
            webkit_uri_scheme_response_set_content_type(reply.get(), response.mimeType.c_str());
            webkit_uri_scheme_request_finish_with_response(request, reply.get());
            return;
        }
        response.status = SchemeResponse::Status::NotFound;
    }
    const bool forbidden = response.status == SchemeResponse::Status::Forbidden;
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, forbidden ? G_IO_ERROR_PERMISSION_DENIED : G_IO_ERROR_NOT_FOUND,
                                        forbidden ? "不允许访问页面目录以外的文件" : "文件不存在"));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

void WebKitEngine::Impl::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    auto* self = static_cast<Impl*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
        self->currentLoadFailed = false;
    } else if (event == WEBKIT_LOAD_COMMITTED) {
        self->foreignDocuments = false;  // the module tells again for the new document
    } else if (event == WEBKIT_LOAD_FINISHED) {
        if (self->currentLoadFailed || !self->events)
            return;
        runGuarded(*self->log, "load-changed", [&] { self->events->didFinishNavigation(); });
    }
}

gboolean WebKitEngine::Impl::onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data)
{
    auto* self = static_cast<Impl*>(data);
    self->currentLoadFailed = true;
    // A load replaced by a newer one or stopped, and one the navigation
    // policy turned away, did not fail.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)
        || g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
        return TRUE;
    if (self->events) {
        runGuarded(*self->log, "load-failed", [&] {
            self->events->didFailNavigation(LoadError{describe(error), errorText(error)});
        });
    }
    // Handled: the engine shows no error page of its own.
    return TRUE;
}

gboolean WebKitEngine::Impl::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                            WebKitPolicyDecisionType type, gpointer data)
{
    auto* self = static_cast<Impl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    const auto request = self->navigationRequest(webkit_navigation_policy_decision_get_navigation_action(navigation));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // No second view is ever made; the host decides where the address goes.
        webkit_policy_decision_ignore(decision);
        if (self->events)
            runGuarded(*self->log, "new-window policy", [&] { self->events->didRequestNewWindow(request); });
        return TRUE;
    }
    PolicyDecision answer = PolicyDecision::Allow;
    if (self->events && !runGuarded(*self->log, "decide-policy", [&] { answer = self->events->decidePolicyForNavigation(request); }))
        answer = PolicyDecision::Cancel;
    if (answer == PolicyDecision::Allow)
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    return TRUE;
}

GtkWidget* WebKitEngine::Impl::onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data)
{
    auto* self = static_cast<Impl*>(data);
    if (self->events)
        runGuarded(*self->log, "create", [&] { self->events->didRequestNewWindow(self->navigationRequest(action)); });
    return nullptr;
}

void WebKitEngine::Impl::onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data)
{
    auto* self = static_cast<Impl*>(data);
    if (!self->events)
        return;
    runGuarded(*self->log, "web-process-terminated", [&] { self->events->webProcessTerminated(); });
}

void WebKitEngine::Impl::onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data)
{
    auto* self = static_cast<Impl*>(data);
    if (!result || !self->inbox)
        return;
    runGuarded(*self->log, "script-message-received", [&] {
        self->inbox->pushPosted(webkit_javascript_result_get_js_value(result));
    });
}

gboolean WebKitEngine::Impl::onUserMessage(WebKitWebView*, WebKitUserMessage* message, gpointer data)
{
    auto* self = static_cast<Impl*>(data);
    const std::string_view name = webkit_user_message_get_name(message);
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (name == page_messages::kJson) {
        if (self->inbox && parameters)
            runGuarded(*self->log, "page JSON message", [&] { self->inbox->pushJsonText(parameters); });
    } else if (name == page_messages::kOversizedJson) {
        if (self->inbox && parameters)
            runGuarded(*self->log, "page JSON message", [&] { self->inbox->pushOversized(parameters); });
    } else if (name == page_messages::kForeignDocument) {
        self->foreignDocuments = true;
    } else {
        return FALSE;
    }
    return TRUE;
}

NavigationRequest WebKitEngine::Impl::navigationRequest(WebKitNavigationAction* action) const
{
    NavigationRequest request;
    request.uri = requestUri(action);
    request.userGesture = action && webkit_navigation_action_is_user_gesture(action);
    // WebKit does not say which frame asked, nor which document holds the
    // user's activation (it grants it to a frame on a drag released over
    // it, on its blur, on a message posted to it inside a click): once a
    // document of another origin is in the page, any request may be its.
    request.fromTrustedOrigin = !foreignDocuments;
    return request;
}

void WebKitEngine::Impl::deliver(PageJson message)
{
    if (!events)
        return;
    if (message.tooLarge)
        events->didReceiveOversizedScriptMessage(messageHandlerName, message.id);
    else
        events->didReceiveScriptMessage(messageHandlerName, std::move(message.value));
}

// The page's alert, confirm and prompt get no user interface: alert returns
// at once, confirm answers false, prompt answers null. A page that asks to
// stay when it is left (beforeunload) is left without asking: a reload or
// quitting goes on.
gboolean WebKitEngine::Impl::onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer)
{
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
        break;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
        break;
    default:
        break;
    }
    return TRUE;
}

// The window has no print user interface: print() from the page or any of
// its frames returns at once and shows nothing.
gboolean WebKitEngine::Impl::onPrint(WebKitWebView*, WebKitPrintOperation*, gpointer)
{
    return TRUE;
}

namespace {

// Whether the context menu keeps an item of WebKit's. Gone: whatever opens
// a second window or downloads (neither exists here), and "Open Link", whose
// navigation the view cannot tell from a frame's request; the inspector's
// item only where the inspector is offered. Copying, editing, media and
// history items stay.
bool keepsContextMenuAction(WebKitContextMenuAction action, bool inspectorOffered)
{
    switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
        return false;
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
        return inspectorOffered;
    default:
        return true;
    }
}

// Removes a separator that would now stand first, last or after another.
void tidySeparators(WebKitContextMenu* menu)
{
    bool previousWasSeparator = true;  // a separator at the top goes
    for (guint i = 0; i < webkit_context_menu_get_n_items(menu);) {
        WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, i);
        const bool separator = webkit_context_menu_item_is_separator(item);
        if (separator && previousWasSeparator) {
            webkit_context_menu_remove(menu, item);
            continue;
        }
        previousWasSeparator = separator;
        ++i;
    }
    const guint count = webkit_context_menu_get_n_items(menu);
    if (count > 0) {
        WebKitContextMenuItem* last = webkit_context_menu_get_item_at_position(menu, count - 1);
        if (webkit_context_menu_item_is_separator(last))
            webkit_context_menu_remove(menu, last);
    }
}

}  // namespace

gboolean WebKitEngine::Impl::onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                           gpointer data)
{
    const auto* self = static_cast<const Impl*>(data);
    for (guint i = 0; i < webkit_context_menu_get_n_items(menu);) {
        WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, i);
        if (!keepsContextMenuAction(webkit_context_menu_item_get_stock_action(item), self->inspectorOffered)) {
            webkit_context_menu_remove(menu, item);
            continue;
        }
        ++i;
    }
    tidySeparators(menu);
    // An empty menu is not shown.
    return webkit_context_menu_get_n_items(menu) == 0;
}

// Nor do file inputs: the choice is cancelled at once.
gboolean WebKitEngine::Impl::onRunFileChooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer)
{
    webkit_file_chooser_request_cancel(request);
    return TRUE;
}

// The page has no downloads: every one is cancelled before it has a
// destination, so no file is written, replaced or removed (a link with
// `download`, a response the view cannot show, a menu's download item alike).
// The first one is logged.
void WebKitEngine::Impl::onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer data)
{
    auto* self = static_cast<Impl*>(data);
    // Should the cancellation not stop it before it asks, it gets no
    // destination either.
    g_signal_connect(download, "decide-destination", G_CALLBACK(+[](WebKitDownload* d, gchar*, gpointer) -> gboolean {
        webkit_download_cancel(d);
        return TRUE;
    }), nullptr);
    webkit_download_cancel(download);
    if (self->downloadRefusalLogged)
        return;
    self->downloadRefusalLogged = true;
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    self->log->debug(std::string("[QireloAI] 已拒绝下载（应用不保存页面下载的文件）：") + (uri ? uri : ""));
}

WebKitEngine::WebKitEngine(const WebEngineConfig& config, Log& log, WebProcessSandbox sandbox)
    : impl_(std::make_unique<Impl>())
{
    impl_->log = &log;
    impl_->scheme = config.pageScheme;
    impl_->messageHandlerName = config.messageHandlerName;

    // Without folders of its own the view keeps nothing on disk; WebKit would
    // otherwise write its stores relative to the working directory.
    GObjectPtr<WebKitWebsiteDataManager> dataManager(
        config.websiteDataDirectory.empty()
            ? webkit_website_data_manager_new_ephemeral()
            : webkit_website_data_manager_new("base-data-directory", config.websiteDataDirectory.c_str(),
                                              "base-cache-directory", config.cacheDirectory.c_str(), nullptr));
    impl_->context.reset(webkit_web_context_new_with_website_data_manager(dataManager.get()));
    if (!impl_->scheme.scheme.empty()) {
        webkit_web_context_register_uri_scheme(impl_->context.get(), impl_->scheme.scheme.c_str(),
                                               Impl::onSchemeRequest, impl_.get(), nullptr);
        auto* security = webkit_web_context_get_security_manager(impl_->context.get());
        webkit_security_manager_register_uri_scheme_as_secure(security, impl_->scheme.scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, impl_->scheme.scheme.c_str());
    }

    // The web process then sees the system, the website data folders and
    // what is added here, not the user's files.
    if (sandbox == WebProcessSandbox::On)
        webkit_web_context_set_sandbox_enabled(impl_->context.get(), TRUE);
    g_signal_connect(impl_->context.get(), "download-started", G_CALLBACK(Impl::onDownloadStarted), impl_.get());
    if (!impl_->messageHandlerName.empty() && !config.messageOrigin.empty())
        guardMessageHandler(impl_->context.get(), config.messageOrigin, config.jsonPostFunction, log);

    impl_->contentManager.reset(webkit_user_content_manager_new());

    GObjectPtr<WebKitSettings> settings(webkit_settings_new());
    webkit_settings_set_enable_javascript(settings.get(), TRUE);
    webkit_settings_set_enable_developer_extras(settings.get(), config.developerExtras);
    impl_->inspectorOffered = config.developerExtras;
    webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), config.backForwardGestures);

    impl_->view = retain(WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW,
        "web-context", impl_->context.get(),
        "user-content-manager", impl_->contentManager.get(),
        "settings", settings.get(),
        nullptr)));

    if (!impl_->messageHandlerName.empty()) {
        impl_->inbox = std::make_unique<MessageInbox>(log, [impl = impl_.get()](PageJson message) {
            impl->deliver(std::move(message));
        });
        const std::string signal = "script-message-received::" + impl_->messageHandlerName;
        g_signal_connect(impl_->contentManager.get(), signal.c_str(), G_CALLBACK(Impl::onScriptMessage), impl_.get());
        webkit_user_content_manager_register_script_message_handler(impl_->contentManager.get(),
                                                                    impl_->messageHandlerName.c_str());
    }

    auto* view = impl_->view.get();
    g_signal_connect(view, "load-changed", G_CALLBACK(Impl::onLoadChanged), impl_.get());
    g_signal_connect(view, "load-failed", G_CALLBACK(Impl::onLoadFailed), impl_.get());
    g_signal_connect(view, "decide-policy", G_CALLBACK(Impl::onDecidePolicy), impl_.get());
    g_signal_connect(view, "create", G_CALLBACK(Impl::onCreate), impl_.get());
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(Impl::onWebProcessTerminated), impl_.get());
    g_signal_connect(view, "script-dialog", G_CALLBACK(Impl::onScriptDialog), impl_.get());
    g_signal_connect(view, "run-file-chooser", G_CALLBACK(Impl::onRunFileChooser), impl_.get());
    g_signal_connect(view, "print", G_CALLBACK(Impl::onPrint), impl_.get());
    g_signal_connect(view, "context-menu", G_CALLBACK(Impl::onContextMenu), impl_.get());
    g_signal_connect(view, "user-message-received", G_CALLBACK(Impl::onUserMessage), impl_.get());
}

WebKitEngine::~WebKitEngine()
{
    impl_->events = nullptr;
    g_signal_handlers_disconnect_by_data(impl_->view.get(), impl_.get());
    g_signal_handlers_disconnect_by_data(impl_->contentManager.get(), impl_.get());
    g_signal_handlers_disconnect_by_data(impl_->context.get(), impl_.get());
    if (!impl_->messageHandlerName.empty())
        webkit_user_content_manager_unregister_script_message_handler(impl_->contentManager.get(),
                                                                      impl_->messageHandlerName.c_str());
    // The scheme handler points at impl_: take the view out of its window so
    // that our reference is the last one and the view and its context go with
    // this object.
    if (GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(impl_->view.get())))
        gtk_container_remove(GTK_CONTAINER(parent), GTK_WIDGET(impl_->view.get()));
}

GtkWidget* WebKitEngine::widget() const
{
    return GTK_WIDGET(impl_->view.get());
}

void WebKitEngine::setEvents(WebEngineEvents* events)
{
    impl_->events = events;
}

std::optional<std::string> WebKitEngine::uri() const
{
    const char* uri = webkit_web_view_get_uri(impl_->view.get());
    if (!uri || !*uri)
        return std::nullopt;
    return std::string(uri);
}

bool WebKitEngine::isLoading() const
{
    return webkit_web_view_is_loading(impl_->view.get());
}

void WebKitEngine::loadUri(const std::string& uri)
{
    webkit_web_view_load_uri(impl_->view.get(), uri.c_str());
}

void WebKitEngine::loadHtml(const std::string& html)
{
    webkit_web_view_load_html(impl_->view.get(), html.c_str(), nullptr);
}

void WebKitEngine::stopLoading()
{
    webkit_web_view_stop_loading(impl_->view.get());
}

void WebKitEngine::reload()
{
    webkit_web_view_reload(impl_->view.get());
}

double WebKitEngine::pageZoom() const
{
    return webkit_web_view_get_zoom_level(impl_->view.get());
}

void WebKitEngine::setPageZoom(double zoom)
{
    webkit_web_view_set_zoom_level(impl_->view.get(), zoom);
}

bool WebKitEngine::showInspector()
{
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(impl_->view.get());
    if (!inspector)
        return false;
    webkit_web_inspector_show(inspector);
    return true;
}

void WebKitEngine::executeEditingCommand(EditingCommand command)
{
    const char* name = WEBKIT_EDITING_COMMAND_COPY;
    switch (command) {
    case EditingCommand::Undo: name = WEBKIT_EDITING_COMMAND_UNDO; break;
    case EditingCommand::Redo: name = WEBKIT_EDITING_COMMAND_REDO; break;
    case EditingCommand::Cut: name = WEBKIT_EDITING_COMMAND_CUT; break;
    case EditingCommand::Copy: name = WEBKIT_EDITING_COMMAND_COPY; break;
    case EditingCommand::Paste: name = WEBKIT_EDITING_COMMAND_PASTE; break;
    case EditingCommand::SelectAll: name = WEBKIT_EDITING_COMMAND_SELECT_ALL; break;
    }
    webkit_web_view_execute_editing_command(impl_->view.get(), name);
}

void WebKitEngine::setVerticalScrollbarVisible(bool visible)
{
    // A user style sheet: it applies to the page shown now and to every page
    // loaded after it, and wins over the page's own rules.
    static constexpr const char* css =
        "html::-webkit-scrollbar:vertical, body::-webkit-scrollbar:vertical { width: 0 !important; display: none !important; }\n"
        "html, body { overscroll-behavior-y: none !important; }\n";
    auto* manager = impl_->contentManager.get();
    if (visible) {
        if (impl_->hideVerticalScrollbar)
            webkit_user_content_manager_remove_style_sheet(manager, impl_->hideVerticalScrollbar.get());
        impl_->hideVerticalScrollbar.reset();
        return;
    }
    if (impl_->hideVerticalScrollbar)
        return;
    impl_->hideVerticalScrollbar.reset(webkit_user_style_sheet_new(css, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                                   WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr));
    webkit_user_content_manager_add_style_sheet(manager, impl_->hideVerticalScrollbar.get());
}

void WebKitEngine::showSharePanel(const ShareItems& items)
{
    qirelo::showSharePanel(widget(), items);
}

void WebKitEngine::evaluateJavaScript(const std::string& script, std::function<void(ScriptResult)> completion)
{
    if (!completion) {
        evaluateAlone(impl_->view.get(), script);
        return;
    }
    webkit_web_view_evaluate_javascript(impl_->view.get(), script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, finishScriptEvaluation,
                                        new PendingEvaluation{std::move(completion), impl_->log, script});
}

WebKitEngineFactory::WebKitEngineFactory(Log& log, MainQueue& mainQueue)
    : log_(log)
    , probe_(mainQueue, [this](SandboxProbe::Result result) { decide(result); })
{
    mainQueue.postAfter(kProbeLimit, [this, alive = liveness_.token()] {
        if (alive.alive())
            decide(std::nullopt);
    });
}

void WebKitEngineFactory::decide(const std::optional<SandboxProbe::Result>& result)
{
    if (decided_) {
        if (result)
            log_.debug("网页进程沙箱检测在期限之后结束，用时 " + std::to_string(result->cost.count()) + " 微秒");
        return;
    }
    decided_ = true;
    if (!result) {
        log_.warn("网页进程沙箱的检测没有及时结束，仍启用沙箱");
    } else if (result->refusal) {
        log_.warn("网页进程无法放进沙箱（" + *result->refusal + "），将不受限制地运行");
        refusal_ = result->refusal;
    } else {
        log_.debug("网页进程沙箱检测用时 " + std::to_string(result->cost.count()) + " 微秒");
    }
    for (auto& ready : std::exchange(waiting_, {}))
        ready();
}

void WebKitEngineFactory::whenReady(std::function<void()> ready)
{
    if (decided_)
        ready();
    else
        waiting_.push_back(std::move(ready));
}

std::unique_ptr<WebEngine> WebKitEngineFactory::create(const WebEngineConfig& config)
{
    return std::make_unique<WebKitEngine>(config, log_, refusal_ ? WebProcessSandbox::Off : WebProcessSandbox::On);
}

}  // namespace qirelo
