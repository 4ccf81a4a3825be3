#pragma once

// The page's messages to the bridge, handed on in the order they came. A
// message the page posted as an object is read at once; one it wrote as
// JSON text is parsed at once when it is small and on a GLib worker thread
// when it is large, so that the main thread spends on it no more than a
// copy's worth of time. Main thread only.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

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

    // `deliver` gets each message in order; one that is no JSON, or too
    // large without an id to answer, is dropped.
    MessageInbox(Log& log, std::function<void(PageJson)> deliver);
    MessageInbox(const MessageInbox&) = delete;
    MessageInbox& operator=(const MessageInbox&) = delete;

    // An object the page posted, as the engine copied it.
    void pushPosted(JSCValue* value);
    // JSON text the page wrote: a bytestring ("ay") variant.
    void pushJsonText(GVariant* text);

private:
    struct Entry {
        bool ready = false;
        PageJson message;
    };
    struct ParseJob;
    static void parseOnWorker(GTask* task, gpointer, gpointer data, GCancellable*);
    static void parsed(GObject*, GAsyncResult* result, gpointer);
    void push(PageJson message);
    void deliverReady();

    Log& log_;
    std::function<void(PageJson)> deliver_;
    std::deque<std::shared_ptr<Entry>> queue_;
    Liveness liveness_;
};

}  // namespace qirelo
