/*
 * Runs an engine whose behaviour a test dictates through a shared Script. Script::install points
 * the engine factory at the script, and from then on each new client gets a ScriptedEngine, either
 * directly or behind a socket pair with a service thread. Engine operations go through
 * Script::enter, which records the call, picks the status, waits while the operation is held and
 * then delivers the notifications due. Buffer state belongs to the newest engine only, recognised
 * by comparing host addresses. Script state is guarded by mLock, which must be free whenever a
 * notification runs on the calling thread, since the client may call straight back into the
 * engine.
 */
#include "ScriptedEngine.h"

#include <sys/socket.h>
#include <unistd.h>

#include <system_error>

#include "remote/RemoteEngine.h"
#include "remote/ServiceHost.h"

#include <string.h>

#include <new>

#include <TranscoderDefs.h>

namespace android {
namespace scripted {

using transcoder_client::Engine;
using transcoder_client::EngineHost;

// The switch has no default, so a compiler that checks enum switches can point out a newly added
// Op without a name.
const char* opName(Op op) {
    switch (op) {
        case Op::SetInputMedia: return "setInputMedia";
        case Op::SetOutputMedia: return "setOutputMedia";
        case Op::OnBufferAvailable: return "onBufferAvailable";
        case Op::SetParameter: return "setParameter";
        case Op::SetListener: return "setListener";
        case Op::GetEstimatedFileSize: return "getEstimatedFileSize";
        case Op::Start: return "start";
        case Op::SeekTo: return "seekTo";
        case Op::Stop: return "stop";
        case Op::Reset: return "reset";
    }
    // Reached only by a value cast to Op from outside the enumerators.
    return "?";
}

// Prints both integers even when the operation takes none, and the text only when there is some: a
// seek to 500 reads seekTo(500, 0).
std::ostream& operator<<(std::ostream& os, const Call& call) {
    os << opName(call.op) << "(" << call.a << ", " << call.b;
    if (!call.text.empty()) os << ", \"" << call.text << "\"";
    return os << ")";
}

Note Note::plain(int msg, int ext1) {
    Note n;
    n.msg = msg;
    n.ext1 = ext1;
    return n;
}

// An empty vector still counts as a payload: the client then gets an empty parcel, where plain()
// gives it a null one.
Note Note::with(int msg, int ext1, std::vector<int32_t> payload) {
    Note n = plain(msg, ext1);
    n.hasPayload = true;
    n.payload = std::move(payload);
    return n;
}

// The payload order is part of the message: index first, then length.
Note Note::outputBuffer(int index, int length) {
    return with(MEDIA_TRANSCODER_INFO, MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER, {index, length});
}

Note Note::error(int ext1, int reason) {
    return with(MEDIA_TRANSCODER_ERROR, ext1, {reason});
}

namespace {

Parcel toParcel(const Note& note) {
    Parcel p;
    for (int32_t v : note.payload) p.writeInt32(v);
    // Writing leaves the position at the end; without the rewind the receiver would start reading
    // after the last value.
    p.setDataPosition(0);
    return p;
}

// Async queues the notification on the host, while InsideCall runs it on the calling thread before
// send returns. Callers must therefore not hold the script's lock for InsideCall.
void send(EngineHost& host, const Note& note, Delivery delivery) {
    Parcel p = toParcel(note);
    const Parcel* obj = note.hasPayload ? &p : nullptr;
    if (delivery == Delivery::Async) {
        host.post(note.msg, note.ext1, obj);
    } else {
        host.deliverNow(note.msg, note.ext1, obj);
    }
}

// Guards gInstalled, which a factory may read while a test installs or uninstalls.
std::mutex gInstalledLock;
// The factory's cookie is the address of this variable and not of a script, so the pointer stays
// valid when the script is replaced or dropped.
std::shared_ptr<Script> gInstalled;

}  // namespace

class ScriptedEngine : public Engine {
public:
    // Making an engine makes it the newest: the script's host and buffer state pass to it at once,
    // even if an older engine is still alive. Recorded calls, answers and reactions carry over.
    ScriptedEngine(std::shared_ptr<Script> script, EngineHost& host)
        : mScript(std::move(script)), mHost(host) {
        std::lock_guard<std::mutex> guard(mScript->mLock);
        mScript->mHost = mHost.share();
        mScript->mHosts.push_back(mScript->mHost);
        // The script lends the newest client's buffers only.
        mScript->mBuffers.clear();
        mScript->mAvailable.clear();
        mScript->mClaimed.clear();
        mScript->mLending = false;
        mScript->mMade++;
        mScript->mAlive++;
    }

    ~ScriptedEngine() override {
        std::lock_guard<std::mutex> guard(mScript->mLock);
        // The script keeps its mHost, so later posts still find a host to call; only the count and
        // the buffer state change here.
        mScript->mAlive--;
        // A client that is gone lends nothing, and its pool may go.
        if (mScript->mHost.get() == &mHost) {
            mScript->mBuffers.clear();
            mScript->mAvailable.clear();
            mScript->mClaimed.clear();
            mScript->mLending = false;
        }
        mScript->mCond.notify_all();
    }

    // The path is copied into the record, with a null path written as "(null)" because a
    // std::string cannot be built from a null pointer.
    int setInputMedia(const char* path) override {
        return mScript->enter({Op::SetInputMedia, 0, 0, path != nullptr ? path : "(null)"}, mHost);
    }
    int setOutputMedia(const Vector<sp<IMemory> >& buffers) override {
        // Comes before the new pool is stored, so that old notifications are gone first. It takes
        // the script's lock itself and so cannot be called inside the block below.
        dropStale();
        {
            std::lock_guard<std::mutex> guard(mScript->mLock);
            if (mScript->mHost.get() == &mHost) {
                mScript->mBuffers.assign(buffers.array(), buffers.array() + buffers.size());
                // A new pool starts with nothing available: an index is added only when the client
                // hands it back through onBufferAvailable.
                mScript->mAvailable.clear();
                mScript->mLending = true;
            }
        }
        // The pool is already in place here, so a test can fill its buffers while this call is
        // held.
        return mScript->enter({Op::SetOutputMedia, static_cast<long long>(buffers.size())}, mHost);
    }
    int onBufferAvailable(unsigned int index) override {
        const int status = mScript->enter({Op::OnBufferAvailable, index}, mHost);
        std::lock_guard<std::mutex> guard(mScript->mLock);
        // Only the newest client's buffers are the ones the script lends.
        const bool stopped = mScript->mDropsStale && !mScript->mLending;
        // A refused call leaves the index out. mLending matters only while stale buffers are
        // dropped; then an index handed back after stop or reset is ignored until the next
        // setOutputMedia.
        if (status == 0 && mScript->mHost.get() == &mHost && !stopped) {
            mScript->mAvailable.insert(static_cast<int>(index));
            mScript->mCond.notify_all();
        }
        return status;
    }
    int setParameter(int key, const Parcel& value) override {
        // The read position changes even through a const Parcel, so it is set to the start before
        // reading and put back there afterwards.
        value.setDataPosition(0);
        const int32_t v = value.readInt32();
        value.setDataPosition(0);
        return mScript->enter({Op::SetParameter, key, v}, mHost);
    }
    int setListener(bool present) override {
        return mScript->enter({Op::SetListener, present ? 1 : 0}, mHost);
    }
    int getEstimatedFileSize(long long* size) override {
        // The caller's size is written only when the scripted status is 0.
        const int status = mScript->enter({Op::GetEstimatedFileSize}, mHost);
        if (status == 0) {
            std::lock_guard<std::mutex> guard(mScript->mLock);
            *size = mScript->mEstimate;
        }
        return status;
    }
    int start() override { return mScript->enter({Op::Start}, mHost); }
    int seekTo(int msec) override {
        bool coalesces;
        {
            std::lock_guard<std::mutex> guard(mScript->mLock);
            // Read before enter, so a change made while the seek is held applies from the next
            // seek on.
            coalesces = mScript->mCoalescesSeeks;
        }
        const int status = mScript->enter({Op::SeekTo, msec}, mHost);
        if (coalesces && status == 0) {
            std::lock_guard<std::mutex> guard(mScript->mLock);
            if (mScript->mHost.get() == &mHost) mScript->mUnansweredSeeks++;
            // This follows enter, so it also withdraws a completion that a reaction to this very
            // seek has queued and that is not yet delivered. Three accepted seeks leave a count of
            // 3 for completeSeeks to answer once.
            mHost.discardQueued(MEDIA_TRANSCODER_SEEK_COMPLETE, 0);
        }
        return status;
    }
    int stop() override {
        dropStale();
        return mScript->enter({Op::Stop}, mHost);
    }
    int reset() override {
        dropStale();
        const int status = mScript->enter({Op::Reset}, mHost);
        bool release;
        {
            std::lock_guard<std::mutex> guard(mScript->mLock);
            // Read after enter, so a test can still change it while the reset is held.
            release = mScript->mReleaseOnReset;
            if (mScript->mHost.get() == &mHost) {
                mScript->mAvailable.clear();
                mScript->mUnansweredSeeks = 0;
            }
        }
        // Called without the script's lock, as the other listener releases are.
        if (release) mHost.releaseListener();
        return status;
    }

private:
    // Under the script's lock, so that no buffer taken before is posted
    // after; the wait for the one in flight is made without it, since that
    // notification calls back into the engine.
    void dropStale() {
        {
            std::lock_guard<std::mutex> guard(mScript->mLock);
            // With the setting off, stop, reset and setOutputMedia neither discard queued output
            // nor wait for a notification in flight.
            if (!mScript->mDropsStale) return;
            // An engine that is no longer the newest still empties its own host's queue, but must
            // not touch the buffers of the one that replaced it.
            if (mScript->mHost.get() == &mHost) {
                mScript->mAvailable.clear();
                mScript->mClaimed.clear();
                mScript->mLending = false;
            }
            mHost.discardQueued(MEDIA_TRANSCODER_INFO, MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER);
        }
        mHost.waitForInFlight();
    }

    std::shared_ptr<Script> mScript;
    // Only a reference, so the host must outlive the engine.
    EngineHost& mHost;
};

namespace {

// Copies the pointer under the lock, so the script stays alive for the factory even if uninstall
// runs right after. The result is null once uninstalled, and the factories then make no engine.
std::shared_ptr<Script> installedScript(void* cookie) {
    auto* holder = static_cast<std::shared_ptr<Script>*>(cookie);
    std::lock_guard<std::mutex> guard(gInstalledLock);
    return *holder;
}

std::unique_ptr<Engine> makeScripted(EngineHost& host, void* cookie) {
    std::shared_ptr<Script> script = installedScript(cookie);
    if (script == nullptr) return nullptr;
    return std::unique_ptr<Engine>(new (std::nothrow) ScriptedEngine(script, host));
}

// The service's end is served on a thread of its own, with the scripted
// engine as its engine; the client gets the protocol's engine.
std::unique_ptr<Engine> makeBehindService(EngineHost& host, void* cookie) {
    std::shared_ptr<Script> script = installedScript(cookie);
    if (script == nullptr) return nullptr;
    int ends[2];
    // SOCK_SEQPACKET keeps message boundaries, so one send is one receive; SOCK_CLOEXEC keeps both
    // ends out of programs started by exec.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return nullptr;
    std::shared_ptr<transcoder_client::ServiceHost> service;
    // Declared after service so that it is destroyed first on an early return, since the engine
    // refers to the host.
    std::unique_ptr<Engine> engine;
    try {
        service = std::make_shared<transcoder_client::ServiceHost>(ends[1]);
        engine.reset(new ScriptedEngine(script, *service));
    } catch (const std::bad_alloc&) {
        // Once the ServiceHost exists it has charge of ends[1]; only when making it failed is that
        // end closed here.
        if (service == nullptr) ::close(ends[1]);
        ::close(ends[0]);
        return nullptr;
    }
    std::thread thread;
    // The std::thread constructor throws std::system_error when no thread can be started; the
    // client then gets no engine.
    try {
        thread = std::thread([service, served = std::shared_ptr<Engine>(std::move(engine))]() mutable {
            service->serve(*served);
            served.reset();  // the engine before the host it reports to
        });
    } catch (const std::system_error&) {
        ::close(ends[0]);
        return nullptr;
    }
    // The client's end and the running thread are both handed over here and not touched again by
    // this function.
    return transcoder_client::RemoteEngine::connect(host, ends[0], std::move(thread));
}

}  // namespace

// The script is stored before the factory is set, so a client made in between cannot find the
// factory without its script. Engines of an earlier script keep that script through their own
// pointer.
std::shared_ptr<Script> Script::install(Transport transport) {
    auto script = std::make_shared<Script>();
    {
        std::lock_guard<std::mutex> guard(gInstalledLock);
        gInstalled = script;
    }
    transcoder_client::setEngineFactory(transport == Transport::Service ? &makeBehindService : &makeScripted,
                                        &gInstalled);
    return script;
}

bool Script::endService() {
    std::shared_ptr<EngineHost> host;
    {
        std::lock_guard<std::mutex> guard(mLock);
        host = mHost;
    }
    // The cast gives null for an in-process host and also when no engine has been made yet, so
    // both cases return false.
    auto* service = dynamic_cast<transcoder_client::ServiceHost*>(host.get());
    if (service == nullptr) return false;
    service->disconnect();
    return true;
}

// The reverse order of install: the factory goes first, then the script it would look up.
void Script::uninstall() {
    transcoder_client::setEngineFactory(nullptr, nullptr);
    std::lock_guard<std::mutex> guard(gInstalledLock);
    gInstalled.reset();
}

// The status and the reactions are settled before the hold, so answers or reactions changed while
// a call is held do not affect that call. Notifications are sent after the lock is released,
// before the status is returned.
int Script::enter(const Call& call, EngineHost& host) {
    std::vector<Reaction> due;
    int status = 0;
    bool waits = false;
    {
        std::unique_lock<std::mutex> lock(mLock);
        mCalls.push_back(call);
        const int count = ++mCounts[call.op];
        auto fixed = mAnswers.find(call.op);
        if (fixed != mAnswers.end()) status = fixed->second;
        auto once = mAnswersOnce.find(call.op);
        // A one-time answer for this call count wins over the standing one, even when it is 0, and
        // is erased once used.
        if (once != mAnswersOnce.end()) {
            auto at = once->second.find(count);
            if (at != once->second.end()) {
                status = at->second;
                once->second.erase(at);
            }
        }
        for (auto it = mReactions.begin(); it != mReactions.end();) {
            if (it->op == call.op) {
                due.push_back(*it);
                if (it->once) {
                    // Removed under the same lock that matched it, so two calls at once cannot
                    // both deliver a one-time reaction.
                    it = mReactions.erase(it);
                    continue;
                }
            }
            ++it;
        }
        mEntered.insert(call.op);
        mCond.notify_all();
        // When the operation is not held this returns without giving up the lock, so other threads
        // see the mEntered entry only during a real hold.
        mCond.wait(lock, [&] { return mHeld.count(call.op) == 0; });
        mEntered.erase(call.op);
        waits = mWaitOps.count(call.op) != 0;
    }
    for (const Reaction& r : due) send(host, r.note, r.delivery);
    if (waits) host.waitUntilDelivered();
    return status;
}

void Script::setCoalescesSeeks(bool coalesce) {
    std::lock_guard<std::mutex> guard(mLock);
    mCoalescesSeeks = coalesce;
    mUnansweredSeeks = 0;
}

bool Script::completeSeeks() {
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (mUnansweredSeeks == 0) return false;
        mUnansweredSeeks = 0;
    }
    // The lock has to be released by now, because post takes it again.
    return post(Note::plain(MEDIA_TRANSCODER_SEEK_COMPLETE));
}

void Script::answer(Op op, int status) {
    std::lock_guard<std::mutex> guard(mLock);
    mAnswers[op] = status;
}

void Script::answerOnce(Op op, int nth, int status) {
    std::lock_guard<std::mutex> guard(mLock);
    // Turns "nth from now" into an absolute call count: after two starts, nth 1 is stored under 3,
    // which the next start reaches when enter increments the counter.
    mAnswersOnce[op][mCounts[op] + nth] = status;
}

void Script::setEstimate(long long bytes) {
    std::lock_guard<std::mutex> guard(mLock);
    mEstimate = bytes;
}

void Script::onCall(Op op, Note note, Delivery delivery, bool once) {
    std::lock_guard<std::mutex> guard(mLock);
    mReactions.push_back({op, std::move(note), delivery, once});
}

void Script::clearReactions() {
    std::lock_guard<std::mutex> guard(mLock);
    mReactions.clear();
}

// Nothing is notified, since a new hold cannot end anyone's wait. Calls already past the hold in
// enter are not stopped.
void Script::hold(Op op) {
    std::lock_guard<std::mutex> guard(mLock);
    mHeld.insert(op);
}

bool Script::waitUntilHeld(Op op, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mLock);
    return mCond.wait_for(lock, wait, [&] { return mEntered.count(op) != 0; });
}

// Holds do not add up: one release undoes repeated holds of the same operation and lets all its
// waiting calls go on.
void Script::releaseHold(Op op) {
    std::lock_guard<std::mutex> guard(mLock);
    mHeld.erase(op);
    mCond.notify_all();
}

void Script::setWaitsForDelivery(Op op, bool wait) {
    std::lock_guard<std::mutex> guard(mLock);
    if (wait) {
        mWaitOps.insert(op);
    } else {
        mWaitOps.erase(op);
    }
}

void Script::setDropsStaleBuffers(bool drop) {
    std::lock_guard<std::mutex> guard(mLock);
    mDropsStale = drop;
}

// Works whether or not stale buffers are dropped, and unlike dropStale does not wait for a
// notification in flight. mBuffers itself is kept.
void Script::stopLending() {
    std::lock_guard<std::mutex> guard(mLock);
    mAvailable.clear();
    mClaimed.clear();
    mLending = false;
    if (mHost != nullptr) mHost->discardQueued(MEDIA_TRANSCODER_INFO, MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER);
}

void Script::setReleaseListenerOnReset(bool release) {
    std::lock_guard<std::mutex> guard(mLock);
    mReleaseOnReset = release;
}

// Runs fn on the newest engine's host. The script's lock is not held during
// fn: a notification delivered inside it calls back into the engine. The
// shared host stays valid after its client is gone; it then does nothing.
template <typename Fn>
static bool withHost(std::mutex& lock, const std::shared_ptr<EngineHost>& newest, Fn fn) {
    std::shared_ptr<EngineHost> host;
    {
        std::lock_guard<std::mutex> guard(lock);
        // newest refers to the script's mHost, so it is read only here, under the lock.
        host = newest;
    }
    if (host == nullptr) return false;
    fn(*host);
    return true;
}

bool Script::post(const Note& note) {
    return withHost(mLock, mHost, [&](EngineHost& h) { send(h, note, Delivery::Async); });
}

bool Script::deliverNow(const Note& note) {
    return withHost(mLock, mHost, [&](EngineHost& h) { send(h, note, Delivery::InsideCall); });
}

bool Script::releaseListener() {
    return withHost(mLock, mHost, [](EngineHost& h) { h.releaseListener(); });
}

void Script::releaseAllListeners() {
    std::vector<std::shared_ptr<EngineHost>> hosts;
    {
        std::lock_guard<std::mutex> guard(mLock);
        // Weak pointers let old hosts go, and those already gone are skipped. The strong copies
        // keep the others alive while they are called without the lock.
        for (const auto& weak : mHosts) {
            if (auto host = weak.lock()) hosts.push_back(host);
        }
    }
    for (const auto& host : hosts) host->releaseListener();
}

bool Script::waitUntilDelivered() {
    return withHost(mLock, mHost, [](EngineHost& h) { h.waitUntilDelivered(); });
}

bool Script::postBuffer(int index, const void* data, int length, Delivery delivery) {
    Note note = Note::outputBuffer(index, length);
    if (delivery == Delivery::InsideCall) {
        {
            std::lock_guard<std::mutex> guard(mLock);
            fill_l(index, data, length);
        }
        return deliverNow(note);
    }
    // Filled and queued in one step, so that a new pool or a reset cannot
    // come between.
    std::lock_guard<std::mutex> guard(mLock);
    // Only a buffer claimed through takeAvailableBuffer and not withdrawn since may be posted. If
    // 2 was taken and a reset then cleared the claims, posting 2 returns false and copies nothing.
    if (mDropsStale && mClaimed.erase(index) == 0) return false;
    fill_l(index, data, length);
    if (mHost == nullptr) return false;
    send(*mHost, note, Delivery::Async);
    return true;
}

// The caller holds mLock. Data that does not fit, a null pointer or an index outside the pool
// skips the copy only; the caller still sends the notification with the index and length as given.
void Script::fill_l(int index, const void* data, int length) {
    if (index >= 0 && static_cast<size_t>(index) < mBuffers.size() && mBuffers[index] != nullptr && length >= 0 &&
        static_cast<size_t>(length) <= mBuffers[index]->size() && data != nullptr) {
        memcpy(mBuffers[index]->pointer(), data, length);
    }
    mAvailable.erase(index);
}

std::vector<Call> Script::calls() const {
    std::lock_guard<std::mutex> guard(mLock);
    return mCalls;
}

// Leaves mCounts alone, so pending answerOnce entries still fall on the intended call.
void Script::clearCalls() {
    std::lock_guard<std::mutex> guard(mLock);
    mCalls.clear();
}

size_t Script::countCalls(Op op) const {
    std::lock_guard<std::mutex> guard(mLock);
    size_t n = 0;
    for (const Call& c : mCalls) n += c.op == op;
    return n;
}

// Counts calls recorded since the last clearCalls, including those made before the wait began. A
// call is recorded on entry, so it may still be held when this returns true.
bool Script::waitForCall(Op op, size_t count, std::chrono::milliseconds wait) const {
    std::unique_lock<std::mutex> lock(mLock);
    return mCond.wait_for(lock, wait, [&] {
        size_t n = 0;
        for (const Call& c : mCalls) n += c.op == op;
        return n >= count;
    });
}

Vector<sp<IMemory> > Script::buffers() const {
    std::lock_guard<std::mutex> guard(mLock);
    Vector<sp<IMemory> > out;
    // Added one by one so that the result has storage of its own.
    for (const auto& b : mBuffers) out.add(b);
    return out;
}

std::set<int> Script::availableBuffers() const {
    std::lock_guard<std::mutex> guard(mLock);
    return mAvailable;
}

int Script::takeAvailableBuffer(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mLock);
    if (!mCond.wait_for(lock, wait, [&] { return !mAvailable.empty(); })) return -1;
    // The set is ordered, so the lowest index goes first: with 1 and 3 available, 1 is returned
    // and becomes claimed.
    const int index = *mAvailable.begin();
    mAvailable.erase(mAvailable.begin());
    mClaimed.insert(index);
    return index;
}

// Counts engines ever made through this script and never goes down, unlike enginesAlive, which the
// engine's destructor lowers.
int Script::enginesMade() const {
    std::lock_guard<std::mutex> guard(mLock);
    return mMade;
}

int Script::enginesAlive() const {
    std::lock_guard<std::mutex> guard(mLock);
    return mAlive;
}

}  // namespace scripted
}  // namespace android
