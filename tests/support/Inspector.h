/*
 * Opens the session's private state to tests, to look at it or to force it into a chosen
 * condition. read() copies everything under one hold of mLock, so the values in a Fields belong to
 * the same moment, while values fetched by separate calls may not. Most other accessors take mLock
 * for their single step; srcField(), destField() and makeTSFileHeader() take no lock, and
 * setOutputParam() takes mOpLock instead.
 */
#ifndef OKU_TEST_INSPECTOR_H
#define OKU_TEST_INSPECTOR_H

#include "MTRS.h"

namespace android {

// Reads and sets the session's fields for tests. Reads take mLock, so they
// may run while notifications arrive.
struct MTRSInspector {
    // A snapshot by value: pointers are reduced to whether they are set and the paths are copied
    // into strings, so it stays valid after the session changes.
    struct Fields {
        bool hasTranscoder;
        size_t buffers;
        bool hasDealer;
        int64_t fileSize;
        int64_t fileSizeCurrent;
        int64_t writeOffset;
        int bufferIndex;
        int errorReason;
        bool fileOpen;
        std::string srcFile;
        std::string destFile;
        int format;
        int resolution;
        int bitrate;
        int progress;
        int state;
        bool created;
        bool completed;
        bool seekable;
        bool rewindPending;  // the next buffer rewinds (REWIND, REWIND_UNCONFIRMED)
        bool error;
        bool startInProgress;
        bool waitingSeekComplete;  // the seek phase is DROPPING
        int seekPhase;
        int pendingSeeks;
    };

    static Fields read(MTRS& m) {
        Mutex::Autolock guard(m.mLock);
        // These values are matched to the members of Fields by position. Several neighbours share
        // a type, so two swapped entries would still compile and give wrong readings.
        return Fields{m.mTranscoder != nullptr, m.mBuffers.size(), m.mDealer != nullptr, m.mFileSize,
                      m.mFileSizeCurrent, m.mWriteOffset, m.mBufferIndex, m.mErrorReason, m.mFile != nullptr,
                      m.mSrcFile, m.mDestFile, m.mFormat, m.mResolution, m.mBitrate, m.mProgress, m.mState,
                      m.mCreated, m.mCompleted, m.mSeekable,
                      m.mSeekPhase == SEEK_PHASE_REWIND || m.mSeekPhase == SEEK_PHASE_REWIND_UNCONFIRMED, m.mError,
                      m.mStartInProgress, m.mSeekPhase == SEEK_PHASE_DROPPING, m.mSeekPhase, m.mPendingSeeks};
    }

    // Points into the session's own storage, so use it while no other thread can change the path.
    static const char* srcField(MTRS& m) { return m.mSrcFile; }
    static const char* destField(MTRS& m) { return m.mDestFile; }
    // An index past the end gives null. The returned reference keeps the buffer alive after the
    // lock is released.
    static sp<IMemory> buffer(MTRS& m, size_t i) {
        Mutex::Autolock guard(m.mLock);
        return i < m.mBuffers.size() ? m.mBuffers[i] : nullptr;
    }
    static FILE* file(MTRS& m) {
        Mutex::Autolock guard(m.mLock);
        return m.mFile;
    }
    // For a test that closed the stream itself.
    static void forgetFile(MTRS& m) {
        Mutex::Autolock guard(m.mLock);
        m.mFile = nullptr;
    }
    static sp<Transcoder> transcoder(MTRS& m) {
        Mutex::Autolock guard(m.mLock);
        return m.mTranscoder;
    }

    // The write offset follows the current size: setFigures(m, 1000, 400) leaves both
    // mFileSizeCurrent and mWriteOffset at 400.
    static void setFigures(MTRS& m, int64_t fileSize, int64_t current) {
        Mutex::Autolock guard(m.mLock);
        m.mFileSize = fileSize;
        m.mFileSizeCurrent = current;
        m.mWriteOffset = current;
    }
    static void setFlags(MTRS& m, bool error, bool completed) {
        Mutex::Autolock guard(m.mLock);
        m.mError = error;
        m.mCompleted = completed;
    }
    static void setState(MTRS& m, int state) {
        Mutex::Autolock guard(m.mLock);
        m.mState = state;
    }
    static void setStartInProgress(MTRS& m, bool v) {
        Mutex::Autolock guard(m.mLock);
        m.mStartInProgress = v;
    }
    static void makeTSFileHeader(MTRS& m, int reason, unsigned char* packet) { m.makeTSFileHeader(reason, packet); }
    static void writeMarkerFill(MTRS& m, int reason) {
        Mutex::Autolock guard(m.mLock);
        m.writeMarkerFill(reason);
    }
    // setOutputParam_l() is entered with the operation lock held and without mLock.
    static int setOutputParam(MTRS& m, int format, int resolution, int bitrate) {
        Mutex::Autolock op(m.mOpLock);
        return m.setOutputParam_l(format, resolution, bitrate);
    }
};

}  // namespace android

#endif
