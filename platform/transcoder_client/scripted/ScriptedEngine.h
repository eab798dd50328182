#ifndef OKU_SCRIPTED_ENGINE_H
#define OKU_SCRIPTED_ENGINE_H

// A transcoder engine driven by a test: it records every call, answers the
// statuses it is told, delivers notifications when and where it is told (on
// the client's thread, or on the caller's thread from inside an operation),
// can hold an operation until released, and keeps or lets go of the listener.

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <binder/IMemory.h>
#include <binder/Parcel.h>
#include <utils/Vector.h>

#include "../engine/Engine.h"

namespace android {
namespace scripted {

enum class Op {
    SetInputMedia,
    SetOutputMedia,
    OnBufferAvailable,
    SetParameter,
    SetListener,
    GetEstimatedFileSize,
    Start,
    SeekTo,
    Stop,
    Reset,
};
const char* opName(Op op);

// One recorded call. `a` and `b` hold the integer arguments (setParameter:
// key and value; onBufferAvailable: index; seekTo: msec; setOutputMedia: the
// number of buffers; setListener: 1 for a listener), `text` the path.
struct Call {
    Call(Op op_, long long a_ = 0, long long b_ = 0, std::string text_ = {})
        : op(op_), a(a_), b(b_), text(std::move(text_)) {}
    Op op;
    long long a;
    long long b;
    std::string text;
    bool operator==(const Call& o) const {
        return op == o.op && a == o.a && b == o.b && text == o.text;
    }
};
std::ostream& operator<<(std::ostream& os, const Call& call);

// A notification to deliver. Without a payload, obj is null.
struct Note {
    int msg = 0;
    int ext1 = 0;
    bool hasPayload = false;
    std::vector<int32_t> payload;

    static Note plain(int msg, int ext1 = 0);
    static Note with(int msg, int ext1, std::vector<int32_t> payload);
    static Note outputBuffer(int index, int length);
    static Note error(int ext1, int reason);
};

enum class Delivery { Async, InsideCall };

// Where the scripted engine runs: behind the client directly, or behind the
// service protocol (a socket pair and a service on a thread of its own, the
// buffers mapped a second time from their memory file), as the real engine
// does in its own process.
enum class Transport { InProcess, Service };

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kDefaultWait{5000};

// The state shared by the test and the engines it scripts. Every operation
// is thread-safe.
class Script {
public:
    // Makes a script and routes every Transcoder made from now on to it.
    static std::shared_ptr<Script> install(Transport transport = Transport::InProcess);
    // Routes new Transcoders back to the default engine.
    static void uninstall();

    // Answers.
    void answer(Op op, int status);                   // every call of op
    void answerOnce(Op op, int nth, int status);      // only the nth call from now (1 = next)
    void setEstimate(long long bytes);

    // Reactions: each call of op (or only the next, once) delivers note.
    void onCall(Op op, Note note, Delivery delivery, bool once = false);
    void clearReactions();

    // Holds.
    void hold(Op op);
    bool waitUntilHeld(Op op, std::chrono::milliseconds wait = kDefaultWait);
    void releaseHold(Op op);

    // The call returns only after the notifications queued or in flight have
    // returned (at once when made on the client's own thread).
    void setWaitsForDelivery(Op op, bool wait);
    void setStopWaitsForDelivery(bool wait) { setWaitsForDelivery(Op::Stop, wait); }
    void setReleaseListenerOnReset(bool release);
    // Like a real client, setOutputMedia, stop and reset drop the output
    // buffer notifications still queued and wait for the one in flight, so
    // that no buffer of an earlier pool is delivered afterwards.
    void setDropsStaleBuffers(bool drop);
    // Seeks close together, as clients that coalesce them answer: a seekTo
    // withdraws a completion still queued, and completeSeeks() then posts
    // one MEDIA_TRANSCODER_SEEK_COMPLETE for every seek not yet answered.
    void setCoalescesSeeks(bool coalesce);
    // False when no seek waits for its completion.
    bool completeSeeks();
    // The newest client stops producing, as a dead server would: the
    // buffers it holds are not handed out again until the next
    // setOutputMedia, and its queued output is dropped.
    void stopLending();

    // Behind the service protocol: the newest engine's service goes, as one
    // that died would. False in process.
    bool endService();

    // Driving the client of the newest engine.
    bool post(const Note& note);
    bool deliverNow(const Note& note);
    bool releaseListener();
    // Every client made through this script lets go of its listener.
    void releaseAllListeners();
    bool waitUntilDelivered();
    // Copies bytes into buffer `index` and posts its output notification.
    bool postBuffer(int index, const void* data, int length, Delivery delivery = Delivery::Async);

    // Observation.
    std::vector<Call> calls() const;
    void clearCalls();
    size_t countCalls(Op op) const;
    bool waitForCall(Op op, size_t count, std::chrono::milliseconds wait = kDefaultWait) const;
    Vector<sp<IMemory> > buffers() const;
    // Buffers handed back and not delivered since, lowest index first.
    std::set<int> availableBuffers() const;
    // Waits for a handed-back buffer and claims it; -1 on timeout.
    int takeAvailableBuffer(std::chrono::milliseconds wait = kDefaultWait);
    int enginesMade() const;
    int enginesAlive() const;

private:
    friend class ScriptedEngine;
    struct Reaction {
        Op op;
        Note note;
        Delivery delivery;
        bool once;
    };

    int enter(const Call& call, transcoder_client::EngineHost& host);
    void fill_l(int index, const void* data, int length);

    mutable std::mutex mLock;
    mutable std::condition_variable mCond;
    std::vector<Call> mCalls;
    std::map<Op, int> mAnswers;
    std::map<Op, std::map<int, int>> mAnswersOnce;  // op -> (call count at which, status)
    std::map<Op, int> mCounts;
    std::vector<Reaction> mReactions;
    std::set<Op> mHeld;
    std::set<Op> mEntered;
    long long mEstimate = 0;
    std::set<Op> mWaitOps;
    bool mReleaseOnReset = false;
    bool mDropsStale = false;
    // Element copies, not a Vector sharing the session's storage: the
    // storage's count lives in uninstrumented libutils, where a race checker
    // cannot see it order the two sides.
    std::vector<sp<IMemory> > mBuffers;
    std::set<int> mAvailable;
    std::set<int> mClaimed;  // taken by takeAvailableBuffer, not yet posted
    bool mLending = false;   // between setOutputMedia and stop or reset
    bool mCoalescesSeeks = false;
    int mUnansweredSeeks = 0;
    std::shared_ptr<transcoder_client::EngineHost> mHost;  // the newest engine's
    std::vector<std::weak_ptr<transcoder_client::EngineHost>> mHosts;  // every engine's
    int mMade = 0;
    int mAlive = 0;
};

}  // namespace scripted
}  // namespace android

#endif
