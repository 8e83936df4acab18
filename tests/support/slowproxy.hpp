#pragma once
// A TCP forwarder on 127.0.0.1 to a server on 127.0.0.1 that holds back every piece the
// server sends for a fixed delay: a store that answers, but slowly.
#include <chrono>
#include <memory>

namespace nv::testsupport {

class SlowProxy {
public:
    // Listens at once on a free port.
    SlowProxy(int targetPort, std::chrono::milliseconds delay);
    ~SlowProxy();
    SlowProxy(const SlowProxy&) = delete;
    SlowProxy& operator=(const SlowProxy&) = delete;

    int Port() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace nv::testsupport
