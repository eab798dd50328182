#ifndef OKU_TEST_WATCHDOG_H
#define OKU_TEST_WATCHDOG_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace oku_test {

// Far beyond what any call takes, also under a sanitizer on a loaded
// 2-core machine: only a call that is stuck gets here.
constexpr std::chrono::seconds kHangTimeout{30};

// A thread stuck on a lock cannot be taken back: a call that does not
// return in time fails the test and ends the process, so that a deadlock
// shows as a failure instead of a stuck run.
[[noreturn]] inline void hung(const std::string& what, std::chrono::seconds timeout) {
    ADD_FAILURE() << what << " did not return within " << timeout.count() << " s: deadlock";
    fprintf(stderr, "\nWATCHDOG: %s did not return within %lld s: deadlock\n", what.c_str(),
            static_cast<long long>(timeout.count()));
    fflush(stderr);
    std::_Exit(3);
}

// An application call running on a thread of its own.
template <typename T>
class Background {
public:
    Background(std::string what, std::function<T()> fn, std::chrono::seconds timeout = kHangTimeout)
        : mWhat(std::move(what)), mTimeout(timeout) {
        std::packaged_task<T()> task(std::move(fn));
        mFuture = task.get_future();
        mThread = std::thread(std::move(task));
    }
    ~Background() {
        if (mThread.joinable()) {
            if (mFuture.wait_for(mTimeout) != std::future_status::ready) hung(mWhat, mTimeout);
            mThread.join();
        }
    }
    T result() {
        if (mFuture.wait_for(mTimeout) != std::future_status::ready) hung(mWhat, mTimeout);
        mThread.join();
        return mFuture.get();
    }

private:
    std::string mWhat;
    std::chrono::seconds mTimeout;
    std::future<T> mFuture;
    std::thread mThread;
};

// Runs fn and fails the test if it does not return in time.
inline void returnsInTime(const std::string& what, const std::function<void()>& fn,
                          std::chrono::seconds timeout = kHangTimeout) {
    Background<int> call(
        what,
        [&] {
            fn();
            return 0;
        },
        timeout);
    call.result();
}

}  // namespace oku_test

#endif
