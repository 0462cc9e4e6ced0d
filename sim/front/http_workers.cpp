#include "sim/front/http_workers.h"

#include <thread>

namespace sim {

namespace {

// How long a thread with nothing to do waits for a new connection before it ends.
constexpr auto kLinger = std::chrono::seconds(2);

}  // namespace

HttpWorkers::~HttpWorkers() { shutdown(); }

void HttpWorkers::enqueue(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
    // A waiting thread takes one job when it wakes: a new thread is needed unless enough are
    // waiting for every job queued (a job that lasts, such as an event stream, must not leave
    // the next one queued behind it).
    if (idle_ >= jobs_.size() || running_ >= most_) {
        wake_.notify_one();
        return;
    }
    ++running_;
    std::thread([this] { work(); }).detach();
}

void HttpWorkers::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        const bool woken = wake_.wait_for(lock, kLinger, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty() && (stopping_ || !woken)) break;
        if (jobs_.empty()) continue;
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
    // The last touch of this object: shutdown() waits for it under the same lock.
    --running_;
    ended_.notify_all();
}

void HttpWorkers::shutdown() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    ended_.wait(lock, [this] { return running_ == 0; });
}

std::size_t HttpWorkers::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

}  // namespace sim
