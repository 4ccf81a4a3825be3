#pragma once

// The page's messages to the bridge, handed on in the order they came. A
// message the page posted as an object is read at once; one it wrote as
// JSON text is parsed at once when it is small and on a GLib worker thread
// when it is large, so that the main thread spends on it no more than a
// copy's worth of time. Main thread only (`parse` also runs on workers).
//
// Building a value takes several times its text in memory, so the large
// texts being parsed at one time add up to at most kParseBudgetBytes; one
// that would pass it waits, in order, for those before it to finish. As
// messages are handed on in order, it waits for nothing it would not wait
// for anyway, and a page that floods the app with large messages costs it at
// most one budget's worth of parsing at once.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>

#include "base/liveness.h"
#include "base/log.h"
#include "webhost/page_json.h"

#include <gio/gio.h>
#include <jsc/jsc.h>

namespace qirelo {

class MessageInbox {
public:
    // Text up to this size is parsed on the main thread.
    static constexpr std::size_t kParseAtOnceBytes = 64 * 1024;
    // The most text parsed on workers at one time (a text over it alone).
    static constexpr std::size_t kParseBudgetBytes = kMaxJsonBytes;

    using Parse = std::function<PageJson(std::string_view text)>;

    // `deliver` gets each message in order; one that is no JSON, or too
    // large without an id to answer, is dropped. `parse` takes a text in; it
    // runs on the main thread and on workers.
    MessageInbox(Log& log, std::function<void(PageJson)> deliver, Parse parse = parsePageJson);
    ~MessageInbox();
    MessageInbox(const MessageInbox&) = delete;
    MessageInbox& operator=(const MessageInbox&) = delete;

    // An object the page posted, as the engine copied it.
    void pushPosted(JSCValue* value);
    // JSON text the page wrote: a bytestring ("ay") variant.
    void pushJsonText(GVariant* text);
    // A message the web process found too large to send: the JSON text of
    // its id, a bytestring ("ay") variant. Answered as too large, in order.
    void pushOversized(GVariant* idText);

private:
    struct Entry {
        bool ready = false;
        PageJson message;
    };
    struct ParseJob;
    static void parseOnWorker(GTask* task, gpointer, gpointer data, GCancellable*);
    static void parsed(GObject*, GAsyncResult* result, gpointer);
    void startParses();
    void push(PageJson message);
    void deliverReady();

    Log& log_;
    std::function<void(PageJson)> deliver_;
    std::shared_ptr<const Parse> parse_;  // shared with the parses on workers
    std::deque<std::shared_ptr<Entry>> queue_;
    std::deque<std::unique_ptr<ParseJob>> waiting_;  // large texts not yet on a worker
    std::size_t bytesInParse_ = 0;
    Liveness liveness_;
};

}  // namespace qirelo
