#ifndef OKU_TRANSCODER_REMOTE_ENGINE_H
#define OKU_TRANSCODER_REMOTE_ENGINE_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/Engine.h"
#include "remote/Channel.h"
#include "remote/SourceInfo.h"

namespace android {
namespace transcoder_client {

// The engine as seen from the application: a service process of its own
// (oku-transcoderd, beside this library) started for this engine alone with
// a socket pair it inherits, so that nothing else can reach it. Each
// operation is a request answered by the service; its notifications come
// back in order and are queued on the client's thread as before. The lent
// buffers' pool is passed to the service, which maps it and writes into
// the buffers; the source is opened here and passed too, so the service
// opens nothing.
//
// A service that could not start (missing, not executable, or gone before
// it said it was ready) is logged once with the path tried and how it
// ended, and no engine is made; lastServiceStartFailure() then says so.
// Once it was ready, when the service's end goes away (it crashed, was
// killed, or exited), one
// MEDIA_TRANSCODER_ERROR with MEDIA_TRANSCODER_ERROR_SERVER_DIED is queued and
// every later operation answers DEAD_OBJECT. A call the service does not
// answer within its bound answers -ETIMEDOUT and ends the service, which is
// then met as above.
//
// The service is not trusted: it parses the media. What it sends is checked,
// and a breach ends it, met as its death: a buffer notice for a buffer it
// does not hold or of a length that is not whole packets within the buffer,
// a reply to no call awaited, more notifications queued than four times the
// pool, queued notifications withdrawn or the listener let go of while the
// transcoding runs (other than an earlier seek's completion). Its slowness is bounded in total: beyond a tenth of the call bound
// (a second), each reply spends
// from a budget as long as the call bound (refilled by a tenth of the time
// that passes), so that many slow replies cannot add up to minutes. A
// started transcoding from which nothing arrives for the stall bound while
// the service holds buffers and reads no FIFO is a stalled service: ended.
// Its log lines come under its own tag ("OKU-TRANSCODERD"), whatever tag it
// names, escaped, cut at 1 KiB, and at most 200 a second. A service that its
// confinement ends names the refused call first: logged as "the transcoder
// service was stopped by its confinement at openat", then met as its death.
//
// Threads. Operations come from any thread, also from inside notifications
// on the client's thread; each waits only for its own answer. The reader
// thread receives everything the service sends and never waits for the
// client's thread. Locking: mLock guards the fields below it; nothing is
// sent, received or waited for with it held, but for the condition wait.
class RemoteEngine : public Engine {
public:
    // Starts the service and waits until it is ready; null when it cannot
    // (logged). The first starts the one found beside this library.
    static std::unique_ptr<Engine> launch(EngineHost& host);
    static std::unique_ptr<Engine> launch(EngineHost& host, const std::string& path);
    // The same, but never with the service prepared for the next session
    // (probes, which run beside sessions).
    static std::unique_ptr<Engine> launchUnprepared(EngineHost& host);
    // Starts the service of the next launch now, so that its start overlaps
    // what the application does before it makes a session; returns at
    // once. The next launch takes it if it was started from the same path
    // in the same environment (the service reads its settings there), and
    // ends it otherwise. One at a time: 0 when one is already kept, else 0
    // or a negative errno (nothing kept, nothing logged: the launch then
    // starts one and tells what went wrong).
    static int prepare();
    // The kept service's pid, -1 when none is kept.
    static pid_t preparedPid();
    // The same protocol to a service on a thread of this process that
    // serves the other end of fd (tests): it is joined when this engine
    // goes, and takes paths as they are (no source is opened here).
    static std::unique_ptr<Engine> connect(EngineHost& host, int fd, std::thread localService);
    ~RemoteEngine() override;

    int setInputMedia(const char* path) override;
    int setOutputMedia(const Vector<sp<IMemory> >& buffers) override;
    int onBufferAvailable(unsigned int index) override;
    int setParameter(int key, const Parcel& value) override;
    int setListener(bool present) override;
    int getEstimatedFileSize(long long* size) override;
    int start() override;
    int seekTo(int msec) override;
    int stop() override;
    int reset() override;

    // Beyond the platform's interface: describes the source at path as the
    // service probes it, without touching this engine's own source. The
    // file is opened here and passed, as setInputMedia's is. 0 with *info
    // filled, or a negative errno: the source's refusal (as setInputMedia
    // would log it), -ETIMEDOUT past the call bound plus the source's own,
    // DEAD_OBJECT once the service is gone, -EBADMSG for an answer that is
    // not one (the service is then ended).
    int probe(const char* path, SourceInfo* info);
    // The same for the subtitle track `track` (0 first) of the source, or
    // of a file of subtitles, at path: 0 with *webVtt the track as WebVTT,
    // or a negative errno: the source's refusal, -ENOENT without that
    // track, -ENOTSUP for subtitles of pictures, -EFBIG for more text than
    // kMaxWebVttAnswerBytes, and as probe() otherwise.
    int subtitles(const char* path, int track, std::string* webVtt);
    // The service's end is gone: every call answers DEAD_OBJECT.
    bool dead();

    pid_t servicePid() const { return mPid; }

private:
    struct Call {
        uint32_t seq = 0;
        uint32_t kind = 0;
        bool answered = false;
        int status = 0;
        int64_t value = 0;
        uint32_t flags = 0;
        std::vector<uint8_t>* payload = nullptr;  // the reply's, for a call that takes one; room made before
        size_t payloadRoom = 0;                     // what it may hold (pieces before the reply included)
    };

    RemoteEngine(EngineHost& host, pid_t pid, int fd, const std::string& path);
    bool startReader();
    // Until the service says it is ready, goes, or the bound passes.
    bool waitUntilReady();
    // Ends a service that does not answer or cannot be followed; mLock held.
    void end_l();
    // Logs why the service is no longer followed; the reader then ends it.
    bool breach(const char* what);
    // A buffer notice's index and length, checked against what was lent.
    bool takeBufferNotice(const Parcel* obj);
    // Whether nothing came of a started transcoding for the stall bound.
    bool stalled();
    void logServiceLine(int priority, const char* text, size_t bytes);
    // Logs the call the service's confinement refused, which it says as it
    // ends itself.
    void confinementStopped(const Message& message);
    bool mayDiscard(int msg, int ext1);
    int ending(uint32_t kind);  // stop and reset
    RemoteEngine(const RemoteEngine&) = delete;
    RemoteEngine& operator=(const RemoteEngine&) = delete;

    int call(uint32_t kind, int32_t arg, const void* payload = nullptr, size_t payloadBytes = 0,
             const int* fds = nullptr, size_t fdCount = 0, int64_t* value = nullptr,
             std::vector<uint8_t>* replyPayload = nullptr, size_t replyRoom = 0);
    void readLoop();
    // Answers one message from the service; false when it is not one.
    bool handle(Message& message);
    bool answer(const Message& reply);
    bool answerPart(const Message& part);
    void serviceGone();
    // Waits for the service's exit (ending it after a grace) and logs how
    // it ended, once: here (a death), or on a thread of its own (we let it
    // go; the line only when it did not end as asked).
    void reap(std::chrono::milliseconds grace);
    void reapLater(std::chrono::milliseconds grace);
    static void reapService(pid_t pid, std::chrono::milliseconds grace, bool expected);
    static bool takePrepared(const std::string& path, pid_t* pid, int* fd);
    static std::unique_ptr<Engine> launch(EngineHost& host, const std::string& path, bool mayTakePrepared);
    // The service found beside this library (or installed), launched.
    static std::unique_ptr<Engine> launchFound(EngineHost& host, bool mayTakePrepared);
    // Waits for the exit, ending the service after grace; false when it was
    // reaped elsewhere.
    static bool waitService(pid_t pid, std::chrono::milliseconds grace, int* status);

    EngineHost& mHost;
    Channel mChannel;
    const pid_t mPid;  // -1 for a service in this process
    const std::string mPath;  // what was started, for the log
    std::thread mReader;
    std::thread mLocalService;
    Parcel mNoteObj;  // the reader's; its storage serves one notification after another
    bool mConfinementStopped = false;  // the reader's: the service said its confinement ended it

    std::mutex mLock;
    std::condition_variable mCond;
    uint32_t mNextSeq = 1;
    std::vector<Call*> mCalls;  // waiting for their answer
    bool mReady = false;        // the service said it takes requests
    std::vector<uint64_t> mBufferBytes;  // the lent buffers' sizes, by index
    std::vector<bool> mHeld;             // which of them the service holds
    long long mSlowBudgetMs = 0;         // what slow replies may still take
    bool mBudgetStarted = false;         // the budget is full until the first call
    std::chrono::steady_clock::time_point mBudgetStamp;
    bool mStarted = false;               // a transcoding runs: the stall watch is on
    int mEnding = 0;                     // stop or reset calls under way
    bool mBlockingSource = false;        // the source is a FIFO: silence may be its writer's
    std::chrono::steady_clock::time_point mLastActivity;  // the last message, or a buffer handed back
    std::chrono::steady_clock::time_point mLogWindow;  // the second the service's log lines are counted in
    int mLogLines = 0;
    int mLogDropped = 0;
    bool mDead = false;         // the service's end is gone: every call answers DEAD_OBJECT
    bool mClosing = false;      // going on purpose: no death to report
    bool mReaped = false;
};

// The most a subtitles answer may hold; the service sends no more than its
// own bound.
constexpr size_t kMaxWebVttAnswerBytes = 8 * 1024 * 1024;

// How long a call waits for the service before it gives up and ends it;
// setInputMedia waits this plus the source's own bound (a FIFO waits for its
// writer). For tests; the default is 10 s.
__attribute__((visibility("default"))) void setServiceCallBound(std::chrono::milliseconds bound);
// How long a started transcoding may send nothing before its service is
// taken as stalled and ended. For tests; the default is 30 s.
__attribute__((visibility("default"))) void setServiceStallBound(std::chrono::milliseconds bound);

// How the last service this process tried to start failed to start ("PATH
// (pid N) exited with status 127", "PATH: Permission denied"); empty when
// it started. For the application's report of a refused start.
__attribute__((visibility("default"))) std::string lastServiceStartFailure();

}  // namespace transcoder_client
}  // namespace android

#endif
