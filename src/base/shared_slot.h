#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace qirelo {

// One shared pointer handed between threads: a reader gets the old value or
// the new one, never a released object. The lock is held only while the
// pointer itself is copied.
template <typename T>
class SharedSlot {
public:
    std::shared_ptr<T> load() const
    {
        std::lock_guard<std::mutex> guard(lock_);
        return value_;
    }

    void store(std::shared_ptr<T> value)
    {
        std::shared_ptr<T> old;
        {
            std::lock_guard<std::mutex> guard(lock_);
            old = std::exchange(value_, std::move(value));
        }
        // The old value is released outside the lock.
    }

private:
    mutable std::mutex lock_;
    std::shared_ptr<T> value_;
};

}  // namespace qirelo
