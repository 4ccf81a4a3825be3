#pragma once

#include <gio/gio.h>

#include <atomic>

namespace qirelo::test {

// While it lives, GLib's default resolver answers every name lookup at once
// with "not found", as a network whose DNS knows no such host would; the
// resolver before it comes back afterwards. Addresses given as numbers
// never reach a resolver and still connect. Made and destroyed on the main
// thread; the lookups it counts may come from any.
class FailingResolver {
public:
    FailingResolver();
    ~FailingResolver();
    FailingResolver(const FailingResolver&) = delete;
    FailingResolver& operator=(const FailingResolver&) = delete;

    int lookups() const;

private:
    GResolver* previous_;
    GResolver* failing_;
};

}  // namespace qirelo::test
