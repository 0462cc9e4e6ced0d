// The live view's connection threads: a connection that lasts (an event stream, a slow client)
// never leaves the next one waiting behind it, threads come and go with the connections, and
// past the bound new connections wait for a thread to come free.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "sim/front/http_workers.h"

namespace {

using namespace std::chrono_literals;

// A gate that jobs wait at until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    void wait() {
        std::unique_lock lock(mutex);
        opened.wait(lock, [this] { return open; });
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
};

bool eventually(const std::function<bool()>& holds) {
    for (int n = 0; n < 500 && !holds(); ++n) std::this_thread::sleep_for(10ms);
    return holds();
}

TEST(HttpWorkers, AJobThatLastsLeavesNoneWaitingBehindIt) {
    sim::HttpWorkers workers(64);
    Gate gate;
    std::atomic<int> done = 0;
    // Threads left waiting by earlier jobs, then jobs that last, each arriving while the others
    // still run: every one gets going at once.
    workers.enqueue([&] { ++done; });
    workers.enqueue([&] { ++done; });
    ASSERT_TRUE(eventually([&] { return done == 2; }));
    for (int n = 0; n < 10; ++n) workers.enqueue([&] { gate.wait(); });
    workers.enqueue([&] { ++done; });
    EXPECT_TRUE(eventually([&] { return done == 3; })) << "a quick job waited behind lasting ones";
    EXPECT_GE(workers.running(), 10u);
    gate.release();
    workers.shutdown();
    EXPECT_EQ(workers.running(), 0u);
}

TEST(HttpWorkers, PastTheBoundJobsWaitForAThread) {
    sim::HttpWorkers workers(2);
    Gate gate;
    std::atomic<int> started = 0;
    for (int n = 0; n < 5; ++n) {
        workers.enqueue([&] {
            ++started;
            gate.wait();
        });
    }
    ASSERT_TRUE(eventually([&] { return started == 2; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(started, 2);
    EXPECT_EQ(workers.running(), 2u);
    gate.release();
    EXPECT_TRUE(eventually([&] { return started == 5; }));
    workers.shutdown();
}

}  // namespace
