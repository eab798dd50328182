// Stop and seek.

#include "MTRS.h"
#include "SessionLog.h"

namespace android {

int MTRS::stop() {
    Mutex::Autolock op(mOpLock);
    LOGV(">>> stop( )");
    sp<Transcoder> transcoder;
    {
        Mutex::Autolock guard(mLock);
        if (mStartInProgress) {
            LOGE("stop( ) : start() still in progress!");
            return TC_ERROR_NOT_STARTED;
        }
        if (mState == TC_STATE_READY) {
            LOGW("stop( ) : transcoder already stopped (state=%d)", mState);
            LOGV("<<< stop success!(state=%d)", mState);
            return TC_OK;
        }
        if (mState != TC_STATE_STARTED) {
            LOGE("transcoder is NOT ready (state=%d)", mState);
            return TC_ERROR;
        }
        if (mTranscoder == nullptr) return TC_ERROR;
        transcoder = mTranscoder;
    }

    LOGV(">> stop( )");
    const int status = transcoder->stop();
    if (status != 0) {
        LOGE("<< stop( ) returned: %d", status);
        resetTranscoder_l(transcoder);
        return TC_ERROR;
    }
    LOGV("<< stop( ) success!");
    {
        Mutex::Autolock guard(mLock);
        closeFile_l(ANDROID_LOG_VERBOSE, "Now closing file...");
        releasePool_l();
    }
    resetTranscoder_l(transcoder);
    int state;
    {
        Mutex::Autolock guard(mLock);
        mCompleted = true;
        state = mState;
    }
    LOGV("<<< stop success!(state=%d)", state);
    return TC_OK;
}

// The seek protocol is written down in MTRS.h, beside the locking.
int MTRS::seek(int msec, int32_t byte) {
    Mutex::Autolock op(mOpLock);
    LOGV(">>> seek( )");
    sp<Transcoder> transcoder;
    {
        Mutex::Autolock guard(mLock);
        if (mState != TC_STATE_STARTED || mTranscoder == nullptr) {
            if (mStartInProgress) {
                LOGW("seek( ) : transcoder is NOT started - TC_ERROR_NOT_STARTED (state=%d)", mState);
                return TC_ERROR_NOT_STARTED;
            }
            if (mState == TC_STATE_PAUSED) {
                LOGE("transcoder is in pause state! start first!");
            } else {
                LOGE("transcoder is NOT ready (state=%d)", mState);
            }
            LOGE("<<< seek failed!(state=%d)", mState);
            return TC_ERROR;
        }
        if (!mSeekable) {
            LOGE("seek(%d msec, %ld byte) is NOT acceptable. NOT_SEEKABLE", msec, static_cast<long>(byte));
            return TC_ERROR;
        }
        // Emptying the file for a client that can no longer fill it would
        // take away how the stream ended.
        if (mServerDied) {
            LOGE("seek(%d msec, %ld byte) is NOT acceptable. The transcoder service has died; the file is kept",
                 msec, static_cast<long>(byte));
            return TC_ERROR;
        }
        LOGV("seek(%d msec, %ld byte) called", msec, static_cast<long>(byte));
        if (msec < 0) {
            LOGE("seek(%d msec, %ld byte) is NOT acceptable. Invalid msec", msec, static_cast<long>(byte));
            return TC_ERROR;
        }

        // Truncation, and the flags that make notify drop data until the
        // seek completes, in one step: no buffer of the old position can
        // land in the fresh file.
        mFileSizeCurrent = 0;
        closeFile_l(ANDROID_LOG_ERROR, "File already opened! Now deleting...");
        if (!reopenDest_l(true)) {
            // The stream has no file to go to from here on: the run ends as
            // the failed write it is, and nothing counted stays claimed.
            mWriteOffset = 0;
            failOutput_l(MEDIA_TRANSCODER_ERROR_REASON_RESOURCE_DEPLETED);
            return TC_ERROR_FILE;
        }
        mSeekPhase = SEEK_PHASE_DROPPING;
        mPendingSeeks++;  // before the call: the completion may come inside it
        mWriteOffset = 0;
        mCompleted = false;
        transcoder = mTranscoder;
    }

    LOGV(">> seekTo(%d msec, %lld byte)", msec, 0LL);
    const int status = transcoder->seekTo(msec);
    if (status != 0) {
        LOGE("<< seekTo(%d) returned: %d", msec, status);
        // No completion comes for a refused seek. Data stays dropped until
        // a completion of an earlier seek arrives, if any does.
        Mutex::Autolock guard(mLock);
        if (mPendingSeeks > 0) mPendingSeeks--;
        return TC_ERROR;
    }
    int bufferIndex;
    int64_t writeOffset;
    int state;
    {
        Mutex::Autolock guard(mLock);
        bufferIndex = mBufferIndex;
        writeOffset = mWriteOffset;
        state = mState;
    }
    LOGV("<< seekTo(%d) success on (%d)th, returning %d byte!", msec, bufferIndex,
         static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(writeOffset))));
    LOGV("<<< seek success!(state=%d)", state);
    return TC_OK;
}

}  // namespace android
