// The inbox of the page's JSON text: large texts parsed on workers within the
// budget, memory running out answered by the message's id, every message in
// the order it came. Not among the thread tests: the hand-over to GLib's
// task pool, guarded by GLib's own locks, is all ThreadSanitizer reports.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "fakes/fakes.h"
#include "integration/desktop_rig.h"
#include "webhost/webkit/message_inbox.h"

using namespace qirelo;
using nlohmann::json;

namespace {

// A bytestring variant over `text`, as the web process's message holds it.
GVariant* bytestring(std::string text)
{
    auto* owned = new std::string(std::move(text));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
    GVariant* variant = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE));
    g_bytes_unref(bytes);
    return variant;
}

void pushText(MessageInbox& inbox, std::string text)
{
    GVariant* variant = bytestring(std::move(text));
    inbox.pushJsonText(variant);
    g_variant_unref(variant);
}

// An object of about `size` bytes of JSON text with the given id.
std::string messageOfSize(const json& id, std::size_t size)
{
    std::string text = R"({"id":)" + id.dump() + R"(,"cmd":"saveImage","payload":{"base64":")";
    text.append(size, 'A');
    return text + "\"}}";
}

// The id a message is answered by.
json idOf(const PageJson& message)
{
    if (message.tooLarge)
        return message.id;
    return message.value.is_object() ? message.value.value("id", json()) : json();
}

struct Recorded {
    std::vector<PageJson> delivered;
    std::function<void(PageJson)> deliver()
    {
        return [this](PageJson message) { delivered.push_back(std::move(message)); };
    }
};

}  // namespace

// Three texts pushed at once, two of them large: the parses that run together never hold
// more than the budget, and the messages come out in the order they went in.
TEST(MessageInbox, LargeTextsAreParsedWithinTheBudgetAndDeliveredInOrder)
{
    constexpr std::size_t kLarge = 40 * 1024 * 1024;
    constexpr int kLargeTexts = 2;
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t inParse = 0;
    std::size_t mostInParse = 0;
    int started = 0;
    // Each large parse waits a while for the other to start, as a slow
    // machine would make them overlap (GLib's pool may take a while to
    // start a second thread).
    auto parse = [&](std::string_view text) {
        if (text.size() >= kLarge) {
            std::unique_lock lock(mutex);
            inParse += text.size();
            mostInParse = std::max(mostInParse, inParse);
            ++started;
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(1), [&] { return started == kLargeTexts; });
            inParse -= text.size();
            PageJson parsed;
            parsed.value = {{"id", givenUpPageJson(text).id}};
            return parsed;
        }
        return parsePageJson(text);
    };
    fakes::RecordingLog log;
    Recorded recorded;
    MessageInbox inbox(log, recorded.deliver(), parse);

    pushText(inbox, messageOfSize("a", kLarge));
    pushText(inbox, messageOfSize("small", 10));
    pushText(inbox, messageOfSize("b", kLarge));
    ASSERT_TRUE(rig::waitUntil([&] { return recorded.delivered.size() == 3; }, std::chrono::seconds(20)));

    std::vector<json> ids;
    for (const auto& message : recorded.delivered) {
        EXPECT_FALSE(message.tooLarge);
        ids.push_back(idOf(message));
    }
    EXPECT_EQ(ids, (std::vector<json>{"a", "small", "b"}));
    std::lock_guard lock(mutex);
    EXPECT_LE(mostInParse, MessageInbox::kParseBudgetBytes);
}

// A parse that runs out of memory, on the main thread or on a worker, is
// answered as too large by the message's own id; a text without an object
// has nothing to answer by and is dropped.
TEST(MessageInbox, AParseThatRunsOutOfMemoryIsAnsweredByItsId)
{
    const auto big = MessageInbox::kParseAtOnceBytes * 2;
    struct Case {
        const char* name;
        std::string text;
        bool delivered;
        json id;
    };
    const Case cases[] = {
        {"small, with an id", messageOfSize("c7", 100), true, "c7"},
        {"large, with an id", messageOfSize(12, big), true, 12},
        {"large, an id of no use", messageOfSize(json::array({1}), big), true, 0},
        {"large, no id", R"({"cmd":"share","payload":{"text":")" + std::string(big, 'x') + "\"}}", true, 0},
        {"large, no object", "[\"" + std::string(big, 'x') + "\"]", false, nullptr},
    };
    for (const auto& c : cases) {
        fakes::RecordingLog log;
        Recorded recorded;
        MessageInbox inbox(log, recorded.deliver(), [](std::string_view text) {
            if (text.size() > 20)
                throw std::bad_alloc();
            return parsePageJson(text);
        });
        pushText(inbox, c.text);
        // A well-formed message behind it shows that the first was handled.
        pushText(inbox, R"({"id":"next"})");
        ASSERT_TRUE(rig::waitUntil([&] { return !recorded.delivered.empty() && idOf(recorded.delivered.back()) == "next"; },
                                   std::chrono::seconds(10)))
            << c.name;
        ASSERT_EQ(recorded.delivered.size(), c.delivered ? 2u : 1u) << c.name;
        if (c.delivered) {
            EXPECT_TRUE(recorded.delivered.front().tooLarge) << c.name;
            EXPECT_EQ(recorded.delivered.front().id, c.id) << c.name;
        }
    }
}

// The id of a message the web process kept back is answered in its turn,
// after a large message before it.
TEST(MessageInbox, AMessageKeptBackInThePageIsAnsweredInItsTurn)
{
    fakes::RecordingLog log;
    Recorded recorded;
    MessageInbox inbox(log, recorded.deliver());
    struct Case {
        std::string idText;
        json id;
    };
    const Case cases[] = {
        {R"("c3")", "c3"},
        {"2.5", 2.5},
        {"{}", 0},
        {"not json", 0},
        {json(std::string(70 * 1024, 'x')).dump(), 0},  // an id too long to cross
    };
    pushText(inbox, messageOfSize("first", MessageInbox::kParseAtOnceBytes * 4));
    for (const auto& c : cases) {
        GVariant* variant = bytestring(c.idText);
        inbox.pushOversized(variant);
        g_variant_unref(variant);
    }
    ASSERT_TRUE(rig::waitUntil([&] { return recorded.delivered.size() == 1 + std::size(cases); }));
    EXPECT_EQ(idOf(recorded.delivered.front()), "first");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_TRUE(recorded.delivered[i + 1].tooLarge) << cases[i].idText.substr(0, 20);
        EXPECT_EQ(recorded.delivered[i + 1].id, cases[i].id) << cases[i].idText.substr(0, 20);
    }
}
