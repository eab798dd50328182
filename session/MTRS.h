#ifndef OKU_MTRS_H
#define OKU_MTRS_H

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include <binder/IMemory.h>
#include <binder/MemoryDealer.h>
#include <binder/Parcel.h>
#include <utils/Mutex.h>
#include <utils/RefBase.h>
#include <utils/Vector.h>

#include <Transcoder.h>
#include <TranscoderJniDefs.h>
#include <TranscoderListener.h>

namespace android {

// Session states (mState).
enum {
    TC_STATE_IDLE = 0,
    TC_STATE_READY = 1,
    TC_STATE_STARTED = 2,
    TC_STATE_PAUSED = 4,
};

// The results of the session's operations (TC_OK, TC_ERROR_...), the frame
// sizes it takes and the marker statuses (MARKER_STATUS_...) are in
// TranscoderJniDefs.h, which applications include too.

// The seek protocol's phases (mSeekPhase); see the table in MTRS's comment.
enum SeekPhase {
    SEEK_PHASE_NONE = 0,             // no seek outstanding: output is written and counted
    SEEK_PHASE_DROPPING = 1,         // a seek emptied the file: output is dropped
    SEEK_PHASE_REWIND = 2,           // the last seek completed: the next buffer rewinds
    SEEK_PHASE_REWIND_UNCONFIRMED = 3,  // a completion while more may come: the next buffer rewinds
    SEEK_PHASE_UNCONFIRMED = 4,      // output written since, not counted: it may be an earlier position's
};

constexpr int kTSPacketBytes = 188;
constexpr int kOutputBufferPackets = 140;
constexpr int kOutputBufferBytes = kOutputBufferPackets * kTSPacketBytes;  // 26320, the transcoding block
constexpr int kOutputBufferCount = 10;
constexpr size_t kOutputPoolBytes = size_t{kOutputBufferCount} * kOutputBufferBytes;  // 263200
constexpr int kMarkerFillPackets = 543;
constexpr int64_t kMarkerFillBytes = int64_t{kMarkerFillPackets} * kTSPacketBytes;  // 102084
constexpr int kDefaultBitrate = 4194304;
constexpr int kMinBitrate = 256 * 1024;
constexpr int kMaxBitrate = 10 * 1048576;
constexpr size_t kPathBytes = 256;  // a path and its terminating NUL
constexpr int kAspectRatioKeep = 1;
extern const char kVersion[];

// A figure the polls read with no lock: every load and store is a whole,
// sequentially consistent access, so a poll sees one update or the next,
// never a torn value (64-bit ones included, on 32-bit ARM too).
template <typename T>
class PolledFigure {
public:
    explicit PolledFigure(T initial) : mValue(initial) {}
    operator T() const { return __atomic_load_n(&mValue, __ATOMIC_SEQ_CST); }
    PolledFigure& operator=(T value) {
        __atomic_store_n(&mValue, value, __ATOMIC_SEQ_CST);
        return *this;
    }

private:
    PolledFigure(const PolledFigure&) = delete;
    PolledFigure& operator=(const PolledFigure&) = delete;

    T mValue;
};

// One transcoding session: the transcoder client, the pool of output buffers
// lent to it, the output file, and the figures the application polls. It is
// the client's listener, so the client holds a strong reference to it from
// the first start on, possibly after the application has let it go.
//
// Locking
//
// mOpLock serialises the application's operations (create, release,
// setParam, start, stop, seek). It is held for a whole operation, across
// calls into the transcoder client. notify never takes it, so a client that
// delivers a notification from inside one of its calls, or waits in a call
// for a notification in flight, cannot block on it.
//
// mLock guards the output file, the pool, the transcoder reference, the state
// and the flags: the fields marked below. It is held only for short steps that
// touch the session itself (file operations included) and never across a
// call into the transcoder client, by anyone: what a client call needs is
// copied under mLock and the call is made after it is let go. notify holds
// it while it writes a buffer, so an application operation that closes,
// reopens, fills or empties those resources waits at most for that write.
//
// Fields that only application operations write (the configuration) are
// written holding both locks, so an application operation may read them with
// mOpLock alone and notify with mLock alone.
//
// The figures the polls read are atomic (PolledFigure), written under mLock
// and read with no lock at all: a poll never waits.
//
// Lock order: mOpLock before mLock. A reference to the transcoder is let go
// of with no lock held: it may be the last one, and the client's teardown may
// wait for a notification that needs mLock. Buffers and the pool may go under
// mLock; their teardown only unmaps memory.
//
// Dropped sessions. The bridge drops a session whose release it was refused
// (it was started) and tells it so with detach(). Nothing can reach it any
// more, but it and its client hold each other, so it ends itself: once its
// transcoding has ended (completion, error), or at once when it already has
// or is no longer started (calls of threads that held it from before the drop
// may have stopped it since its release was refused), it stops and releases
// its client, closes its file, and then goes with the client's listener
// reference. The ending runs on a thread of its own, never
// inside a client call. A dropped session still writing a destination that a
// new start opens is ended first, so that two sessions never write one file.
// droppedLock() (MTRSDropped.cpp) guards the list of dropped sessions; it is
// taken with no session lock held and no call is made under it.
//
// The seek protocol. A seek empties the file and asks the client to seek;
// the client answers each seek with MEDIA_TRANSCODER_SEEK_COMPLETE, or once
// for several that came close together, and may deliver output of an
// earlier position until it has taken the newest seek. mPendingSeeks counts
// the seeks accepted whose completion has not come; mSeekPhase says what an
// output buffer does. Both are guarded by mLock. The transitions, phase by
// phase ("pending": mPendingSeeks once the event has counted itself):
//
//   any phase   seek accepted: DROPPING, one more pending (set before the
//               client is asked); its seekTo refused: DROPPING stays, that
//               seek no longer pending. A destination that cannot be opened
//               again fails the run as a failed write; the phase stays.
//               stop changes nothing.
//   NONE        SEEK_COMPLETE: ignored when none is pending, else as in
//               DROPPING. Buffer: written and counted. COMPLETE: the end.
//               ERROR, create, start: NONE.
//   DROPPING    SEEK_COMPLETE: REWIND when none is pending any more, else
//               REWIND_UNCONFIRMED. Buffer: dropped. COMPLETE: ignored while
//               a seek is pending (the end of the position before it), else
//               the end of a lost stream (an error); NONE. ERROR, create,
//               start: NONE.
//   REWIND      SEEK_COMPLETE: as in NONE. Buffer: the file emptied, NONE,
//               written and counted. COMPLETE: the end. ERROR, create,
//               start: REWIND stays.
//   REWIND_UNCONFIRMED
//               SEEK_COMPLETE: as in DROPPING. Buffer: the file emptied,
//               UNCONFIRMED, written, not counted. COMPLETE: the end; REWIND.
//               ERROR, create, start: REWIND.
//   UNCONFIRMED SEEK_COMPLETE: as in DROPPING. Buffer: written, not counted;
//               once the output passes kOutputPoolBytes, NONE and all of it
//               counted, nothing pending. COMPLETE: the end, all counted;
//               NONE. ERROR, create, start: NONE, all counted.
//
// Output let in while another completion may come (UNCONFIRMED) is not
// counted, so no poll is told of it: it may be an earlier position's, and
// the next completion empties the file again. No reader thus meets a second
// start of the file after the seek it knows of. A client that answered once
// for several seeks sends no further completion; what it sends is counted
// once it passes what a client could have made of an earlier position before
// it took the newest seek (the buffers lent to it), or at the end.

// The suffix _l marks an operation that only the class itself calls; its
// comment says which lock it expects.
class MTRS : public TranscoderListener {
public:
    MTRS();

    // Called by the transcoder client, on its own thread or from inside one
    // of its calls.
    void notify(int msg, int ext1, const Parcel* obj) override;
    ~MTRS() override;

    int create();
    int release();
    int setParam(int format, int width, int height, int bitrate, const char* src_file,
                 const char* dest_file);
    int start();
    int stop();
    int seek(int msec, int32_t byte);

    int getProgress();
    int32_t getTotalSize();
    int32_t getCurOffset();

    // The bridge has let go of this session after a release; a session
    // still started then ends itself when its transcoding has ended. No
    // lock held by the caller.
    void detach();

private:
    friend struct MTRSInspector;  // tests

    MTRS(const MTRS&) = delete;
    MTRS& operator=(const MTRS&) = delete;

    // start's steps; mOpLock held, mLock not.
    int setOutputParam_l(int format, int resolution, int bitrate);
    int sendParameter_l(const sp<Transcoder>& transcoder, int key, const char* keyName, int value);
    int openOutput_l();
    int createPool_l();
    int offerBuffers_l(const sp<Transcoder>& transcoder);
    int checkFileSize_l(int64_t estimate);
    // Opens mDestFile afresh ("wb"), without waiting for a reader of a FIFO
    // and never over the source; on failure logs the open's (or, `again`,
    // the reopen's) failure line and the cause. mLock held.
    bool reopenDest_l(bool again);
    int rollbackStart_l(const sp<Transcoder>& transcoder, bool withPool, int result);
    // Closes the output file, if open, logging `line` at `priority`; mLock held.
    void closeFile_l(int priority, const char* line);
    // Lets go of the buffers, from the last, and then of the pool; mLock held.
    void releasePool_l();
    // Calls the transcoder's reset and logs it; no lock held. mState becomes
    // TC_STATE_READY whatever reset answers.
    void resetTranscoder_l(const sp<Transcoder>& transcoder);

    // notify's handlers; no lock held on entry.
    void onStarted(int ext1);
    void onCompleted(int ext1);
    void onSeekCompleted(int ext1);
    void onError(const sp<Transcoder>& transcoder, int ext1, const Parcel* obj);
    void onInfo(const sp<Transcoder>& transcoder, int ext1, const Parcel* obj);
    void onOutputBuffer(const sp<Transcoder>& transcoder, const Parcel* obj);
    // The output buffer procedure's file steps; mLock held. Answers whether
    // the buffer is to be handed back.
    void writeOutputBuffer_l(int index, int length);
    void updateFigures_l();
    // Marks the session failed as after an error report; mLock held.
    void failOutput_l(int reason);
    // After a write that failed: the file cut back to the bytes counted, so
    // that it stays whole packets, and the stream at its end. mLock held.
    void cutBack_l();
    // At the end of a run: the file written is still the destination (not
    // removed meanwhile) and holds all that was written (no other program
    // cut it). Logs the cause when not. mLock held; mFile open.
    bool destinationIntact_l();
    bool destinationUncut_l(int fd, int64_t size);
    // Keeps what a buffer written at mWriteOffset puts in the file's first
    // packet, for destinationUncut_l; mLock held.
    void keepHead_l(const unsigned char* data, int length);
    // No seek outstanding any more (ERROR, create, start): what was let in
    // is counted; mLock held.
    void endSeekWait_l();
    // A completion of a seek, as the table says; mLock held.
    void seekCompleted_l();
    // Counts what was let in unconfirmed; mLock held.
    void confirmOutput_l();
    // The first buffer after a seek completed: back to byte 0 of an empty
    // file. mLock held.
    void rewind_l();

    // Dropped sessions (MTRSDropped.cpp); no lock held.
    void endDropped();
    void scheduleEndOfDropped();
    // The ending's thread: takes the strong reference `session` (an
    // sp<MTRS> on the heap) and lets go of it once the ending is done.
    static void* endDroppedThread(void* session);
    // Ends the dropped sessions that write the file at `path`; mOpLock
    // held, mLock not.
    void endDroppedWriting(const char* path);
    bool writes(uint64_t device, uint64_t inode);

    // The marker fill; mLock held.
    void makeTSFileHeader(int reason, unsigned char* packet);
    void writeMarkerFill(int reason);

    // ---- Guarded by mLock (notify and application operations) ----
    sp<Transcoder> mTranscoder;
    Vector<sp<IMemory> > mBuffers;
    sp<MemoryDealer> mDealer;
    PolledFigure<int64_t> mFileSize{0};         // expected output size; polls read it
    PolledFigure<int64_t> mFileSizeCurrent{0};  // output size so far; polls read it
    int64_t mWriteOffset = 0;                   // bytes written since the file was opened or rewound
    int mBufferIndex = 0;                       // last output buffer received
    unsigned char mFillRun[kMarkerFillBytes];   // the last marker fill written, packet after packet
    int mErrorReason = 0;                       // reason of the last error report
    FILE* mFile = nullptr;
    bool mFillFailed = false;                   // a fill did not reach mFile: none is tried again on it
    unsigned char mHead[kTSPacketBytes] = {};   // the file's first bytes as written, up to mWriteOffset

    // ---- Configuration: written holding both locks ----
    char mSrcFile[kPathBytes];
    char mDestFile[kPathBytes];
    int mFormat = 0;
    int mResolution = 0;
    int mBitrate = kDefaultBitrate;

    // ---- Guarded by mLock ----
    PolledFigure<int> mProgress{0};  // polls read it
    int mState = TC_STATE_IDLE;
    bool mCreated = false;
    PolledFigure<bool> mCompleted{false};  // polls read it
    bool mSeekable = true;
    PolledFigure<bool> mError{false};  // polls read it
    bool mStartInProgress = false;
    SeekPhase mSeekPhase = SEEK_PHASE_NONE;
    // Seeks asked of the client whose MEDIA_TRANSCODER_SEEK_COMPLETE has not
    // been counted: how many completions may still come. A client may answer
    // each seek or one for several (MTRSStopSeek.cpp).
    int mPendingSeeks = 0;
    // The source of the run under way, so that no reopening of the
    // destination empties it. Widened: ino_t is as wide as off_t, so it
    // would differ between this class and code built with large-file support.
    bool mHaveSource = false;
    uint64_t mSourceDevice = 0;
    uint64_t mSourceInode = 0;
    // The transcoder's service has gone (MEDIA_TRANSCODER_ERROR_SERVER_DIED):
    // nothing that would empty the file is done for a client that cannot
    // fill it again. Cleared with a new transcoder.
    bool mServerDied = false;
    // The buffers of the pool lent to the client (bit i: buffer i) and not
    // yet delivered back: a notification of any other is not of this pool's
    // stream (an earlier run's, or one delivered twice) and is not written.
    uint32_t mLentBuffers = 0;
    bool mDropped = false;        // detach() has been called
    bool mEndingDropped = false;  // its ending has been set going

    Mutex mOpLock;
    Mutex mLock;
};

}  // namespace android

#endif
