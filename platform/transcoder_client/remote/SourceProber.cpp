#include "remote/SourceProber.h"

#include <errno.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <exception>
#include <thread>
#include <vector>

#include <utils/Errors.h>

#include "remote/RemoteEngine.h"

namespace android {
namespace transcoder_client {

namespace {

// A probe service's client: it transcodes nothing, so nothing is queued. A
// death is met as the probe's DEAD_OBJECT, not as a notification.
class QuietHost : public EngineHost, public std::enable_shared_from_this<QuietHost> {
public:
    void post(int, int, const Parcel*) override {}
    void postSent(int, int, const Parcel*, int64_t) override {}
    void deliverNow(int, int, const Parcel*) override {}
    void waitUntilDelivered() override {}
    void waitForInFlight() override {}
    void discardQueued(int, int) override {}
    void releaseListener() override {}
    bool onClientThread() const override { return false; }
    std::shared_ptr<EngineHost> share() override { return shared_from_this(); }
};

// One service kept for probes. The host outlives the engine, whose reader
// may post to it until it is joined.
struct Kept {
    std::shared_ptr<QuietHost> host;
    std::unique_ptr<Engine> engine;
    std::chrono::steady_clock::time_point idleSince;

    ~Kept() { engine.reset(); }
    RemoteEngine& remote() { return static_cast<RemoteEngine&>(*engine); }
};

// The process's probe services. Locking: mLock guards the fields below it;
// no service is started, asked or ended with it held, so that a slow probe
// holds up only those waiting for a service.
class Prober {
public:
    // Asks one of the services: ask(RemoteEngine&) answers the status.
    template <typename Ask>
    int withService(Ask ask);
    void release();
    long long started() {
        std::lock_guard<std::mutex> guard(mLock);
        return mStarted;
    }

private:
    // An idle service, or none when the caller may start one; waits while
    // every service is busy.
    std::unique_ptr<Kept> take();
    std::unique_ptr<Kept> launch();
    void giveBack(std::unique_ptr<Kept> kept);
    void sweep();

    std::mutex mLock;
    std::condition_variable mCond;
    std::vector<std::unique_ptr<Kept> > mIdle;  // the oldest idle first
    size_t mBusy = 0;                           // services (or their starts) taken by a probe
    bool mSweeping = false;                     // a thread ends the services idle too long
    long long mStarted = 0;
};

std::unique_ptr<Kept> Prober::take() {
    std::vector<std::unique_ptr<Kept> > gone;  // ended after the lock
    std::unique_ptr<Kept> kept;
    std::unique_lock<std::mutex> lock(mLock);
    mCond.wait(lock, [this] { return !mIdle.empty() || mBusy + mIdle.size() < kMaxProbeServices; });
    while (!mIdle.empty() && kept == nullptr) {
        // The newest idle one: the others may then reach their idle bound.
        std::unique_ptr<Kept> last = std::move(mIdle.back());
        mIdle.pop_back();
        if (last->remote().dead()) {
            gone.push_back(std::move(last));
        } else {
            kept = std::move(last);
        }
    }
    mBusy++;
    return kept;
}

std::unique_ptr<Kept> Prober::launch() {
    std::unique_ptr<Kept> kept(new (std::nothrow) Kept);
    if (kept == nullptr) return nullptr;
    try {
        kept->host = std::make_shared<QuietHost>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // The service prepared for the next session stays for it.
    kept->engine = RemoteEngine::launchUnprepared(*kept->host);
    if (kept->engine == nullptr) return nullptr;
    std::lock_guard<std::mutex> guard(mLock);
    mStarted++;
    return kept;
}

void Prober::giveBack(std::unique_ptr<Kept> kept) {
    bool startSweeper = false;
    {
        std::lock_guard<std::mutex> guard(mLock);
        mBusy--;
        if (kept != nullptr && !kept->remote().dead()) {
            kept->idleSince = std::chrono::steady_clock::now();
            try {
                mIdle.push_back(std::move(kept));
            } catch (const std::bad_alloc&) {
            }
            startSweeper = !mSweeping;
            mSweeping = true;
        }
    }
    // The sweeper waits on the same condition.
    mCond.notify_all();
    if (!startSweeper) return;
    try {
        std::thread([this] { this->sweep(); }).detach();
    } catch (const std::exception&) {
        // Kept until the next probe or the process's end, which ends it.
        std::lock_guard<std::mutex> guard(mLock);
        mSweeping = false;
    }
    // kept, when not taken back, is ended here, after the lock.
}

void Prober::sweep() {
    std::unique_lock<std::mutex> lock(mLock);
    while (!mIdle.empty()) {
        const auto oldest = mIdle.front()->idleSince;
        if (std::chrono::steady_clock::now() - oldest < kProbeServiceIdle) {
            mCond.wait_until(lock, oldest + kProbeServiceIdle);
            continue;
        }
        std::unique_ptr<Kept> idle = std::move(mIdle.front());
        mIdle.erase(mIdle.begin());
        lock.unlock();
        idle.reset();
        lock.lock();
    }
    mSweeping = false;
}

template <typename Ask>
int Prober::withService(Ask ask) {
    std::unique_ptr<Kept> kept = take();
    if (kept == nullptr) kept = launch();
    if (kept == nullptr) {
        giveBack(nullptr);
        return -EAGAIN;
    }
    const int status = ask(kept->remote());
    giveBack(std::move(kept));
    return status;
}

void Prober::release() {
    std::vector<std::unique_ptr<Kept> > idle;
    {
        std::lock_guard<std::mutex> guard(mLock);
        idle.swap(mIdle);
    }
    mCond.notify_all();
}

// Never destroyed: a probe may still run on another thread as the process
// ends, and the services end with our ends of their sockets.
Prober* prober() {
    static Prober* const kProber = new (std::nothrow) Prober;
    return kProber;
}

}  // namespace

int probeSource(const char* path, SourceInfo* info) {
    if (info == nullptr) return -EINVAL;
    Prober* p = prober();
    return p != nullptr ? p->withService([&](RemoteEngine& service) { return service.probe(path, info); }) : -ENOMEM;
}

int subtitlesOfSource(const char* path, int track, std::string* webVtt) {
    if (webVtt == nullptr) return -EINVAL;
    Prober* p = prober();
    return p != nullptr ? p->withService([&](RemoteEngine& service) { return service.subtitles(path, track, webVtt); })
                        : -ENOMEM;
}

void releaseProbeServices() {
    if (Prober* p = prober()) p->release();
}

long long probeServicesStarted() {
    Prober* p = prober();
    return p != nullptr ? p->started() : 0;
}

}  // namespace transcoder_client
}  // namespace android
