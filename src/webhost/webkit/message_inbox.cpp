/*
 * Puts page messages from three sources into one queue and hands them to deliver_ in order of
 * arrival. Each push method appends an entry, already filled except for a large JSON text, whose
 * entry holds its place until a worker has parsed it. startParses moves waiting texts to workers
 * as the byte budget allows, and parsed brings each result back and runs both startParses and
 * deliverReady again. Workers touch only their job; the queues and the byte count belong to the
 * main thread.
 */
#include "webhost/webkit/message_inbox.h"

#include <algorithm>
#include <new>
#include <string_view>

#include <gio/gio.h>
#include <jsc/jsc.h>

#include "base/guarded.h"
#include "glib/gobject_ptr.h"
#include "webhost/webkit/jsc_json.h"
#include "webhost/webkit/page_messages.h"

namespace qirelo {

namespace {

// The view borrows the variant's memory, so it is good only while the variant is referenced. An
// empty array gives null data, turned into an empty view here.
std::string_view bytesOf(GVariant* text)
{
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_variant_get_fixed_array(text, &size, 1));
    return {data ? data : "", data ? size : 0};
}

// Also on a worker thread, where nothing may throw. A text memory ran out
// for is given up as too large, answered by its id; one that cannot even be
// read that far is dropped.
PageJson parseGuarded(const MessageInbox::Parse& parse, std::string_view text)
{
    PageJson out;
    try {
        return parse(text);
    } catch (const std::bad_alloc&) {
        try {
            return givenUpPageJson(text);
        } catch (...) {
        }
    } catch (...) {
    }
    // The caller still marks the entry ready, so a failed parse is skipped by deliverReady rather
    // than holding up everything behind it.
    out.malformed = true;
    return out;
}

}  // namespace

// What a worker parses and the main thread gets back.
struct MessageInbox::ParseJob {
    GVariant* text;  // one reference, immutable: safe to read on any thread
    std::size_t cost;  // its share of the budget
    std::shared_ptr<const Parse> parse;
    // Not owned, and may dangle: follow it only on the main thread, after inboxAlive says so.
    MessageInbox* inbox;
    Liveness::Token inboxAlive;
    std::shared_ptr<Entry> entry;
    PageJson result;
    ~ParseJob() { g_variant_unref(text); }
};

void MessageInbox::parseOnWorker(GTask* task, gpointer, gpointer data, GCancellable*)
{
    auto* job = static_cast<ParseJob*>(data);
    job->result = parseGuarded(*job->parse, bytesOf(job->text));
    g_task_return_boolean(task, TRUE);
}

void MessageInbox::parsed(GObject*, GAsyncResult* result, gpointer)
{
    auto* job = static_cast<ParseJob*>(g_task_get_task_data(G_TASK(result)));
    // Must come before any use of the inbox, which may have gone while the worker ran. The task
    // frees the job either way.
    if (!job->inboxAlive.alive())
        return;
    job->entry->message = std::move(job->result);
    job->entry->ready = true;
    auto* inbox = job->inbox;
    inbox->bytesInParse_ -= job->cost;
    // Waiting texts take the freed budget before deliver_ runs, so a slow or failing receiver does
    // not delay their start.
    runGuarded(inbox->log_, "page message", [inbox] {
        inbox->startParses();
        inbox->deliverReady();
    });
}

MessageInbox::MessageInbox(Log& log, std::function<void(PageJson)> deliver, Parse parse)
    : log_(log)
    , deliver_(std::move(deliver))
    , parse_(std::make_shared<const Parse>(std::move(parse)))
{
}

// Running parses are not waited for: each job holds its own reference to the text and to the parse
// function. Defined here because waiting_ needs ParseJob complete to delete it.
MessageInbox::~MessageInbox() = default;

void MessageInbox::pushPosted(JSCValue* value)
{
    PageJson message;
    auto converted = jsonFromJSCValue(value);
    if (!converted.tooLarge) {
        message.value = std::move(converted.value);
    } else if (!jsc_value_is_object(value) || jsc_value_is_array(value) || jsc_value_is_typed_array(value)) {
        message.malformed = true;  // too much, and no id to answer
    } else {
        // Too much to take in: a dictionary still gets its answer, by its id.
        message.tooLarge = true;
        if (jsc_value_object_has_property(value, "id")) {
            GObjectPtr<JSCValue> id(jsc_value_object_get_property(value, "id"));
            if (id && !jsc_value_is_undefined(id.get())) {
                auto convertedId = jsonFromJSCValue(id.get());
                // The id alone can be over the limits too; then nothing is left to answer by.
                if (convertedId.tooLarge)
                    message.malformed = true;
                else
                    message.id = std::move(convertedId.value);
            }
        }
    }
    push(std::move(message));
}

void MessageInbox::pushJsonText(GVariant* text)
{
    if (!g_variant_is_of_type(text, G_VARIANT_TYPE_BYTESTRING)) {
        log_.warn("网页发来的消息格式不对，已忽略");
        return;
    }
    const auto bytes = bytesOf(text);
    // 65536 bytes are still parsed here, 65537 go to a worker. Even a small text queues behind a
    // large one that came earlier.
    if (bytes.size() <= kParseAtOnceBytes) {
        push(parseGuarded(*parse_, bytes));
        return;
    }
    auto entry = std::make_shared<Entry>();
    queue_.push_back(entry);
    // The cost is capped at the budget, so a text over it takes the whole budget and runs alone.
    waiting_.push_back(std::unique_ptr<ParseJob>(new ParseJob{g_variant_ref(text),
                                                              std::min(bytes.size(), kParseBudgetBytes), parse_, this,
                                                              liveness_.token(), std::move(entry), {}}));
    startParses();
}

void MessageInbox::pushOversized(GVariant* idText)
{
    if (!g_variant_is_of_type(idText, G_VARIANT_TYPE_BYTESTRING)) {
        log_.warn("网页发来的消息格式不对，已忽略");
        return;
    }
    PageJson message;
    message.tooLarge = true;
    const auto text = bytesOf(idText);
    // An id text over the limit is not parsed; the message is still delivered as too large,
    // without that id.
    auto id = text.size() <= page_messages::kMaxOversizedIdBytes ? parseBoundedJson(text, 0, 1) : BoundedJson{};
    if (!id.malformed && !id.over && (id.value.is_string() || id.value.is_number()))
        message.id = std::move(id.value);
    push(std::move(message));
}

void MessageInbox::startParses()
{
    // Only the front is considered. With texts of 60%, 60% and 10% of the budget, the first starts
    // and the third waits behind the second, though it would fit.
    while (!waiting_.empty() && (bytesInParse_ == 0 || bytesInParse_ + waiting_.front()->cost <= kParseBudgetBytes)) {
        auto job = std::move(waiting_.front());
        waiting_.pop_front();
        bytesInParse_ += job->cost;
        GObjectPtr<GTask> task(g_task_new(nullptr, nullptr, parsed, nullptr));
        // The task owns the job from here and deletes it when the task itself is freed, after
        // parsed has run.
        g_task_set_task_data(task.get(), job.release(), [](gpointer data) { delete static_cast<ParseJob*>(data); });
        g_task_run_in_thread(task.get(), parseOnWorker);
    }
}

void MessageInbox::push(PageJson message)
{
    auto entry = std::make_shared<Entry>();
    entry->ready = true;
    entry->message = std::move(message);
    queue_.push_back(std::move(entry));
    deliverReady();
}

void MessageInbox::deliverReady()
{
    // Stops at the first entry still being parsed, even if later ones are ready; that keeps the
    // order.
    while (!queue_.empty() && queue_.front()->ready) {
        auto entry = std::move(queue_.front());
        queue_.pop_front();
        if (entry->message.malformed)
            continue;
        deliver_(std::move(entry->message));
    }
}

}  // namespace qirelo
