// The live view's connections, each on a thread of its own.
//
// A connection holds its thread for as long as it lasts: an event stream for as long as the page
// is open, a slow client until its read time runs out. A fixed pool of workers would let a few
// such connections starve the page and /state, so each connection gets a thread when it comes,
// up to a bound; past the bound new connections wait for a thread to come free. Threads that
// find nothing to do for a while end.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace sim {

class HttpWorkers final : public httplib::TaskQueue {
public:
    explicit HttpWorkers(std::size_t most) : most_(most) {}
    ~HttpWorkers() override;

    void enqueue(std::function<void()> job) override;
    // Takes no new job and returns when every thread has ended.
    void shutdown() override;

    // Threads running now (for the tests and the bound).
    std::size_t running() const;

private:
    void work();

    const std::size_t most_;
    mutable std::mutex mutex_;
    std::condition_variable wake_, ended_;
    std::deque<std::function<void()>> jobs_;
    std::size_t running_ = 0, idle_ = 0;
    bool stopping_ = false;
};

}  // namespace sim
