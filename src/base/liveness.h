#pragma once

#include <memory>

namespace qirelo {

// Tells work that runs later (a task posted to the main queue, a callback
// from another process's answer) whether the object that started it still
// exists. The object keeps a Liveness as a member; the work takes a token
// and checks it before it touches the object. Both sides run on the same
// thread (the owner's, usually the main thread): the check and the owner's
// destruction never race. A token may be copied to and dropped on any
// thread.
class Liveness {
public:
    class Token {
    public:
        Token() = default;  // speaks for no owner: never alive
        bool alive() const { return !owner_.expired(); }

    private:
        friend class Liveness;
        explicit Token(std::weak_ptr<const void> owner) : owner_(std::move(owner)) {}
        std::weak_ptr<const void> owner_;
    };

    Liveness() = default;
    // A copy of the owner is a new owner: tokens of the original do not
    // speak for it.
    Liveness(const Liveness&) : Liveness() {}
    Liveness& operator=(const Liveness&) { return *this; }

    Token token() const { return Token(marker_); }

private:
    std::shared_ptr<const void> marker_ = std::make_shared<char>();
};

}  // namespace qirelo
