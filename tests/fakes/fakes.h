/*
 * Implements the app's interfaces in memory, so that tests can drive its logic without a window,
 * microphone, notification service or disk. The fakes record what they are given in public fields
 * and take their answers from other public fields, which a test sets beforehand. Callbacks either
 * run before the method returns or are stored until the test calls or releases them, which keeps
 * the order of events in the test's hands. Two structs bundle fakes for speech and for picture
 * saving, and the functions at the end turn scripts captured by the fake web engine back into JSON
 * replies. Only the log and a request's sample count are guarded against use from several threads.
 */
#pragma once

// Stand-ins for the desktop, recording what the logic asked of it.

#include <atomic>
#include <cstdio>
#include <mutex>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/desktop.h"
#include "base/worker_pool.h"
#include "pictures/images.h"
#include "base/log.h"
#include "notifications/notifications.h"
#include "notifications/pending_notifications.h"
#include "base/main_queue.h"
#include "shell/shell.h"
#include "speech/speech.h"
#include "speech/page/speech_bridge.h"
#include "base/state_file.h"
#include "webhost/web_engine.h"
#include "pictures/save_image.h"

namespace qirelo::fakes {

// The i-th of a run of notification ids, in the UUID form the store takes.
inline std::string notificationId(int i)
{
    char id[40];
    // The number is padded to twelve digits, so 7 ends in 000000000007. The result is 36
    // characters and fits the buffer with its terminator. A negative number would put a minus sign
    // among the digits and break the form.
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    return id;
}

// Holds posted tasks until the test runs them.
class ManualMainQueue : public MainQueue {
public:
    // The delay is kept for a test to check; nothing here waits for it.
    struct Delayed {
        std::chrono::milliseconds delay;
        Task task;
    };

    void post(Task task) override { tasks.push_back(std::move(task)); }
    void postAfter(std::chrono::milliseconds delay, Task task) override
    {
        delayed.push_back({delay, std::move(task)});
    }

    // Runs queued tasks, including those they queue, until none is left.
    void runAll()
    {
        while (!tasks.empty()) {
            // Taken off the queue before it runs, so a task that itself calls runAll or runNext
            // does not run a second time. A task that keeps posting another keeps this loop going.
            auto task = std::move(tasks.front());
            tasks.pop_front();
            task();
        }
    }
    // Runs the oldest queued task; false when there was none.
    bool runNext()
    {
        if (tasks.empty())
            return false;
        auto task = std::move(tasks.front());
        tasks.pop_front();
        task();
        return true;
    }
    // Runs the delayed tasks in the order they were posted, whatever their delays: one of 500 ms
    // posted before one of 100 ms runs first.
    void runDelayed()
    {
        // The list is taken over before the loop, so a task may call postAfter without changing
        // the vector being walked. What it adds waits for the next call.
        auto due = std::move(delayed);
        delayed.clear();
        for (auto& d : due)
            d.task();
    }

    std::deque<Task> tasks;
    std::vector<Delayed> delayed;
};

// Safe to write from any thread; read what it recorded once the writers
// are done.
class RecordingLog : public Log {
public:
    void write(std::string_view line) override { record(lines, line); }
    void warn(std::string_view message) override { record(warnings, message); }
    void debug(std::string_view message) override { record(debugLines, message); }
    std::vector<std::string> lines;
    std::vector<std::string> warnings;
    std::vector<std::string> debugLines;

private:
    // One lock covers all three lists. The text is copied, so the caller's view need not outlive
    // the call.
    void record(std::vector<std::string>& into, std::string_view text)
    {
        std::lock_guard<std::mutex> guard(lock_);
        into.emplace_back(text);
    }
    std::mutex lock_;
};

class RecordingDialogs : public Dialogs {
public:
    struct Alert {
        std::string message, informative, button;
    };
    void alert(const std::string& message, const std::string& informative, const std::string& button) override
    {
        alerts.push_back({message, informative, button});
    }
    void showPageNotice(const std::string& message, const std::string& button, std::function<void()> onButton) override
    {
        // A second notice replaces the first together with its action; there is no stack of them.
        notice = Alert{message, "", button};
        noticeButton = std::move(onButton);
    }
    void hidePageNotice() override
    {
        notice.reset();
        noticeButton = nullptr;
    }
    // What pressing the notice's button does.
    void pressNoticeButton()
    {
        // The action is moved out first because hiding the notice clears it. Hiding comes before
        // the call so that an action which shows a new notice leaves that one standing. With no
        // action set, this only hides.
        auto action = std::move(noticeButton);
        hidePageNotice();
        if (action)
            action();
    }
    std::vector<Alert> alerts;
    std::optional<Alert> notice;
    std::function<void()> noticeButton;
};

class RecordingWorkspace : public Workspace {
public:
    bool openUri(const std::string& uri) override
    {
        // Recorded even when the answer is a refusal, so a test can see that the attempt was made.
        opened.push_back(uri);
        return accept;
    }
    void revealInFileManager(const std::filesystem::path& item) override { revealed.push_back(item); }

    bool accept = true;
    std::vector<std::string> opened;
    std::vector<std::filesystem::path> revealed;
};

class MemoryStateFile : public StateFile {
public:
    std::optional<std::string> read() override { return contents; }
    bool write(const std::string& text) override
    {
        // Counts attempts, failed ones included. A failed write leaves the old contents in place.
        ++writes;
        if (failWrites)
            return false;
        contents = text;
        return true;
    }
    // Empty until a test sets it or a write succeeds, and then read() returns nothing.
    std::optional<std::string> contents;
    int writes = 0;
    bool failWrites = false;
};

class FakeWebEngine : public WebEngine {
public:
    explicit FakeWebEngine(WebEngineConfig cfg) : config(std::move(cfg)) {}

    void setEvents(WebEngineEvents* e) override { events = e; }
    std::optional<std::string> uri() const override { return currentUri; }
    bool isLoading() const override { return loading; }
    void loadUri(const std::string& u) override
    {
        calls.push_back("loadUri " + u);
        // The address changes at once, but the loading flag stays as it was and no event is sent.
        // A test that needs those sets the flag and calls the events object itself.
        currentUri = u;
    }
    void loadHtml(const std::string& html) override
    {
        calls.push_back("loadHtml");
        lastHtml = html;
        currentUri = "about:blank";
    }
    void stopLoading() override { calls.push_back("stopLoading"); }
    void reload() override { calls.push_back("reload"); }
    double pageZoom() const override { return zoom; }
    void setPageZoom(double z) override { zoom = z; }
    bool showInspector() override
    {
        calls.push_back("showInspector");
        return hasInspector;
    }
    void* nativeWidget() override { return nullptr; }
    void executeEditingCommand(EditingCommand) override {}
    void setVerticalScrollbarVisible(bool visible) override { scrollbarVisible = visible; }
    void showSharePanel(const ShareItems& items) override { shared.push_back(items); }
    void evaluateJavaScript(const std::string& script, std::function<void(ScriptResult)> completion) override
    {
        scripts.push_back(script);
        // Never called from here. Scripts and completions are added in pairs, so completions[i]
        // answers scripts[i], and the test calls it with the result it wants.
        completions.push_back(std::move(completion));
    }

    WebEngineConfig config;
    // Borrowed, not owned: whoever registered it must keep it alive while a test sends events
    // through it.
    WebEngineEvents* events = nullptr;
    std::optional<std::string> currentUri;
    bool loading = false;
    double zoom = 1.0;
    bool hasInspector = true;
    std::optional<bool> scrollbarVisible;
    std::vector<ShareItems> shared;
    std::string lastHtml;
    std::vector<std::string> calls;
    std::vector<std::string> scripts;
    std::vector<std::function<void(ScriptResult)>> completions;
};

class FakeWebEngineFactory : public WebEngineFactory {
public:
    // Ready at once unless `holdReady`; then `release()` makes it ready.
    void whenReady(std::function<void()> ready) override
    {
        if (holdReady)
            waiting.push_back(std::move(ready));
        else
            ready();
    }
    void release()
    {
        // Lowered first, so a callback that calls whenReady again is answered at once instead of
        // being queued. The waiting list is emptied before the loop and its callbacks run in the
        // order they came.
        holdReady = false;
        for (auto& ready : std::exchange(waiting, {}))
            ready();
    }
    std::unique_ptr<WebEngine> create(const WebEngineConfig& config) override
    {
        auto engine = std::make_unique<FakeWebEngine>(config);
        // Kept so the test can reach the engine, but the caller owns it; the pointer is good only
        // while the caller keeps the engine alive.
        last = engine.get();
        return engine;
    }
    FakeWebEngine* last = nullptr;
    bool holdReady = false;
    std::vector<std::function<void()>> waiting;
};

class RecordingShell : public Shell {
public:
    // There is no event loop: launching is reported once, inside the call, and the run then ends
    // with 0. What should happen afterwards the test has to trigger itself.
    int run(ShellEvents& events) override
    {
        events.didFinishLaunching();
        return 0;
    }
    void installMenu(const std::vector<Menu>& m) override
    {
        calls.push_back("installMenu");
        menus = m;
    }
    void showWindow(const WindowOptions& s, WindowContent& content) override
    {
        calls.push_back("showWindow");
        options = s;
        shownContent = &content;
        // Content that is also a web engine has its address noted at this moment, which lets a
        // test tell whether a page was loaded before the window was shown. For other content the
        // field is left as it was.
        if (auto* engine = dynamic_cast<WebEngine*>(&content))
            uriWhenShown = engine->uri();
    }
    void presentWindow() override { calls.push_back("presentWindow"); }
    std::vector<ScreenArea> workAreas() override { return areas; }

    std::vector<std::string> calls;
    std::vector<Menu> menus;
    WindowOptions options;
    std::vector<ScreenArea> areas = {{0, 0, 1920, 1080}};
    WindowContent* shownContent = nullptr;
    std::optional<std::string> uriWhenShown;
};

class FakeRequest : public RecognitionRequest {
public:
    // Only the number of samples is kept, not the audio. Two buffers of 1600 make 3200.
    void append(const AudioBuffer& buffer) override { samples += buffer.samples.size(); }
    void endAudio() override { ended = true; }
    std::atomic<size_t> samples{0};
    bool ended = false;
};

class FakeTask : public RecognitionTask {
public:
    // Only sets the flag. The handler stays in place, so a test can still deliver a report that
    // arrives after cancelling.
    void cancel() override { cancelled = true; }
    // Reports as the recogniser would, on the main thread.
    void report(std::optional<RecognitionResult> result, std::optional<std::string> error = std::nullopt)
    {
        handler(std::move(result), std::move(error));
    }
    std::shared_ptr<RecognitionRequest> request;
    RecognitionHandler handler;
    bool cancelled = false;
};

class FakeRecognizer : public SpeechRecognizer {
public:
    std::optional<SpeechProblem> whyUnavailable() override { return problem; }
    std::shared_ptr<RecognitionRequest> makeRequest() override
    {
        auto request = std::make_shared<FakeRequest>();
        requests.push_back(request);
        return request;
    }
    std::shared_ptr<RecognitionTask> startTask(std::shared_ptr<RecognitionRequest> request,
                                               RecognitionHandler handler) override
    {
        // Shared between the caller and the list, so the test can report through the task later
        // even if the caller lets go of it. Nothing is reported at start.
        auto task = std::make_shared<FakeTask>();
        task->request = std::move(request);
        task->handler = std::move(handler);
        tasks.push_back(task);
        return task;
    }
    std::optional<SpeechProblem> problem;  // none: available
    std::vector<std::shared_ptr<FakeRequest>> requests;
    std::vector<std::shared_ptr<FakeTask>> tasks;
};

// A microphone that runs when told to and feeds buffers when the test says.
class FakeAudioEngine : public AudioEngine {
public:
    bool isRunning() const override { return running; }
    // Leaves the tap installed; only removeTap clears it.
    void stop() override
    {
        running = false;
        ++stops;
    }
    void installTap(Tap t) override
    {
        tap = std::move(t);
        ++tapsInstalled;
    }
    void removeTap() override { tap = nullptr; }
    // Answers at once, unless told to hold the answer for the test to give.
    void start(StartHandler handler) override
    {
        // A start that is set to fail leaves the engine stopped and is not counted, so starts
        // holds successful ones only.
        if (!startError) {
            running = true;
            ++starts;
        }
        // The engine already counts as running here although its caller has not been told. The
        // test gives the answer by calling heldStart; another held start would replace that
        // handler.
        if (holdStart) {
            heldStart = std::move(handler);
            return;
        }
        handler(startError);
    }
    void setFailureHandler(std::function<void(const std::string&)> handler) override { failure = std::move(handler); }

    // Sends one buffer of zeros to the tap, whether or not the engine is running. Without a tap it
    // does nothing.
    void feed(size_t frames) const
    {
        if (tap)
            tap(AudioBuffer{std::vector<std::int16_t>(frames, 0)});
    }

    bool running = false;
    int starts = 0;
    int stops = 0;
    int tapsInstalled = 0;
    std::optional<std::string> startError;
    bool holdStart = false;
    StartHandler heldStart;
    Tap tap;
    std::function<void(const std::string&)> failure;
};

class FakeRecognizers : public SpeechRecognizers {
public:
    std::shared_ptr<SpeechRecognizer> forLocale(const std::string& locale) override
    {
        // The same recogniser is returned whatever the locale, so the locale asked for shows only
        // in this list.
        asked.push_back(locale);
        return recognizer;
    }
    // Made up front, so a test can set a problem on it before anything asks for a recogniser.
    std::shared_ptr<FakeRecognizer> recognizer = std::make_shared<FakeRecognizer>();
    std::vector<std::string> asked;
};

// Answers whether there is a microphone the way a test sets up.
class FakeSpeechPermissions : public SpeechPermissions {
public:
    void requestMicrophoneAccess(std::function<void(std::optional<SpeechProblem>)> handler) override
    {
        ++microphoneRequests;
        handler(microphoneProblem);
    }

    std::optional<SpeechProblem> microphoneProblem;  // none: there is one
    int microphoneRequests = 0;
};

// Answers authorization and add requests the way a test sets up, either at
// once or when the test releases them.
// A speech bridge on fakes: recognisers, permissions and a microphone that
// the test drives.
struct FakeSpeech {
    explicit FakeSpeech(MainQueue& queue) : bridge(recognizers, permissions, audio, queue) {}

    FakeRecognizers recognizers;
    FakeSpeechPermissions permissions;
    FakeAudioEngine audio;
    // Declared last because it is built from the members above: they are constructed before it and
    // destroyed after it.
    SpeechBridge bridge;
};

class FakeNotificationCenter : public NotificationCenter {
public:
    void requestAuthorization(AuthorizationHandler handler) override
    {
        ++authorizationRequests;
        // An error always means not granted: with granted left true and an error set, the handler
        // gets false and the error.
        handler(granted && !authorizationError, authorizationError);
    }
    void add(const NotificationRequest& request, std::function<void(std::optional<std::string>)> handler) override
    {
        // Kept even when the refusal below is set, so the list holds requests made, not
        // notifications accepted.
        added.push_back(request);
        handler(refusal);
    }
    // Counts up from one: ID-1, then ID-2, so tests can predict the identifiers.
    std::string newIdentifier() override { return "ID-" + std::to_string(++identifiers); }

    bool granted = true;
    std::optional<std::string> authorizationError;
    std::optional<std::string> refusal;
    int authorizationRequests = 0;
    int identifiers = 0;
    std::vector<NotificationRequest> added;
};

// A shared state file in memory, whose reads and writes a test can make fail.
class MemorySharedFile : public SharedStateFile {
public:
    std::optional<std::string> update(
        const std::function<std::optional<std::string>(const SharedFileContents&)>& change) override
    {
        // Counts every call, while writes counts only those that stored new text.
        ++updates;
        SharedFileContents contents;
        // A read error wins over any text: the change function then sees an unreadable file and
        // not the contents. With neither set it gets a default-constructed value.
        if (readError) {
            contents.state = SharedFileContents::State::Unreadable;
            contents.error = *readError;
        } else if (text) {
            contents.state = SharedFileContents::State::Read;
            contents.text = *text;
        }
        auto replacement = change(contents);
        // No replacement means leave the file alone, which is a success even when a write error is
        // set.
        if (!replacement)
            return std::nullopt;
        if (writeError)
            return writeError;
        // Reached only once a write error is ruled out, so a failed write keeps the old text.
        text = std::move(replacement);
        ++writes;
        return std::nullopt;
    }

    std::optional<std::string> text;  // none: no file
    std::optional<std::string> readError;
    std::optional<std::string> writeError;
    int updates = 0;
    int writes = 0;
};

class RecordingWakeups : public NotificationWakeups {
public:
    void schedule(const PendingNotification& notification) override { scheduled.push_back(notification); }
    std::vector<PendingNotification> scheduled;
};

// Pictures as text: bytes that start with "IMG" are an image.
class FakeImage : public DecodedImage {
public:
    explicit FakeImage(std::string b) : bytes(std::move(b)) {}
    std::string bytes;
};

class FakeCodec : public ImageCodec {
public:
    std::shared_ptr<const DecodedImage> decode(std::string bytes) override
    {
        // Tests for the prefix only: "IMG1" decodes, while "xIMG" and an empty string give null.
        if (bytes.rfind("IMG", 0) != 0)
            return nullptr;
        return std::make_shared<FakeImage>(std::move(bytes));
    }
    std::optional<std::string> encodePng(const DecodedImage& image) override
    {
        if (failEncoding)
            return std::nullopt;
        // The cast is unchecked, so the image must be one that this codec decoded. "IMG1" becomes
        // "PNG:IMG1", which lets a test trace the output to its source.
        return "PNG:" + static_cast<const FakeImage&>(image).bytes;
    }
    bool failEncoding = false;
};

class FakePhotoLibrary : public PhotoLibrary {
public:
    void requestAddOnlyAuthorization(std::function<void(PhotoAuthorization)> handler) override { handler(status); }
    void addPhoto(std::shared_ptr<const DecodedImage> image, std::function<void(bool, std::optional<std::string>)> handler) override
    {
        // Recorded before the answer, so a photo the library is set to reject is listed too.
        photos.push_back(static_cast<const FakeImage&>(*image).bytes);
        handler(added, error);
    }
    // Denied by default; a test of saving to the library has to set another status first.
    PhotoAuthorization status = PhotoAuthorization::Denied;
    bool added = true;
    std::optional<std::string> error;
    std::vector<std::string> photos;
};

class MemoryPictureFiles : public PictureFiles {
public:
    std::filesystem::path picturesDirectory() override { return "/home/u/图片"; }
    std::optional<std::string> createDirectories(const std::filesystem::path& folder) override
    {
        folders.push_back(folder);
        return createError;
    }
    Written writeAtomically(const std::filesystem::path& file, const std::string& bytes, bool replace) override
    {
        // Nothing is stored on failure, and the path returned is the one asked for.
        if (writeError)
            return {file, writeError};
        auto target = file;
        // Without replace, a taken name is tried with 2, then 3, until one is free, and the caller
        // learns the name used from the result. With replace the loop is skipped and the old bytes
        // are overwritten.
        for (int n = 2; !replace && files.count(target); ++n)
            target = numberedVariant(file, n);
        files[target] = bytes;
        return {target, std::nullopt};
    }
    std::vector<std::filesystem::path> folders;
    std::map<std::filesystem::path, std::string> files;
    std::optional<std::string> writeError;
    std::optional<std::string> createError;
};

// Holds tasks until the test runs them, as a worker thread would later.
class ManualWorkers : public WorkerPool {
public:
    void run(std::function<void()> task) override { tasks.push_back(std::move(task)); }
    void runAll()
    {
        while (!tasks.empty()) {
            // Removed before it runs, so a task may queue further work, which the same call then
            // also runs.
            auto task = std::move(tasks.front());
            tasks.pop_front();
            task();
        }
    }
    std::deque<std::function<void()>> tasks;
};

// Everything picture saving works with, faked.
struct FakePictures {
    FakeCodec codec;
    FakePhotoLibrary library;
    MemoryPictureFiles files;
    ManualWorkers workers;
    std::int64_t now = 1700000000;

    SaveImageService::Parts parts()
    {
        // The clock reads the field at each call, so a test can change the time between saves. It
        // holds this object's address, so the object must stay in place and outlive whatever uses
        // the parts.
        return {codec, library, files, workers, [this] { return now; }};
    }
};

// The reply object inside a resolver call the page was asked to evaluate.
inline nlohmann::json replyOf(const std::string& script)
{
    static const std::string prefix = "window.__VXN_NATIVE_RESOLVE && window.__VXN_NATIVE_RESOLVE(";
    // The length check keeps the prefix and the closing two characters from overlapping. A script
    // of any other shape yields a JSON null.
    if (script.rfind(prefix, 0) != 0 || script.size() < prefix.size() + 2 || script.substr(script.size() - 2) != ");")
        return nullptr;
    // With exceptions turned off, malformed JSON comes back as a discarded value instead of
    // throwing in the middle of a test.
    return nlohmann::json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 2), nullptr, false);
}

// The scripts inside a batch the bridge sent, or the script itself.
inline std::vector<std::string> scriptsOf(const std::string& script)
{
    static const std::string open = "try {\n", close = "\n} catch (e) {}\n";
    // A script that does not open like a batch, an empty one included, is returned unchanged as
    // the only element.
    if (script.rfind(open, 0) != 0)
        return {script};
    std::vector<std::string> parts;
    for (size_t at = 0; at < script.size();) {
        const size_t end = script.find(close, at);
        // The wrappers must follow each other with nothing between them up to the end. One
        // mismatch drops the parts found so far and returns the whole script as a single element.
        if (script.compare(at, open.size(), open) != 0 || end == std::string::npos)
            return {script};
        // Cuts out what lies between the two markers, so a batch wrapping A and then B gives A and
        // B.
        parts.push_back(script.substr(at + open.size(), end - at - open.size()));
        at = end + close.size();
    }
    return parts;
}

// Every reply the page was asked to evaluate, batches opened, in order.
inline std::vector<nlohmann::json> repliesOf(const FakeWebEngine& page)
{
    std::vector<nlohmann::json> replies;
    for (const auto& script : page.scripts) {
        // A part that is not a resolver call still adds a JSON null, so positions and the size
        // count script parts, not just replies.
        for (const auto& part : scriptsOf(script))
            replies.push_back(replyOf(part));
    }
    return replies;
}

}  // namespace qirelo::fakes
