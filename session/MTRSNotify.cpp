// Notification handling and the output file.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "MTRS.h"
#include "SessionLog.h"

namespace android {

namespace {

// Linux's whence for the next hole at or after an offset (3.1 on; a file
// system that cannot tell answers the file's end). Not in every C library's
// headers.
#ifndef SEEK_HOLE
const int SEEK_HOLE = 4;
#endif

}  // namespace

void MTRS::notify(int msg, int ext1, const Parcel* obj) {
    sp<Transcoder> transcoder;
    {
        Mutex::Autolock guard(mLock);
        if (mTranscoder == nullptr) {
            LOGE("notify( ) : transcoder is already released! (state=%d)", mState);
            return;
        }
        transcoder = mTranscoder;
    }
    switch (msg) {
        case MEDIA_TRANSCODER_STARTED:
            onStarted(ext1);
            break;
        case MEDIA_TRANSCODER_BUFFERING_UPDATE:
            LOGV("notify(MEDIA_TRANSCODER_BUFFERING_UPDATE, ext1=%d)", ext1);
            break;
        case MEDIA_TRANSCODER_COMPLETE:
            onCompleted(ext1);
            break;
        case MEDIA_TRANSCODER_SEEK_COMPLETE:
            onSeekCompleted(ext1);
            break;
        case MEDIA_TRANSCODER_ERROR:
            onError(transcoder, ext1, obj);
            break;
        case MEDIA_TRANSCODER_INFO:
            onInfo(transcoder, ext1, obj);
            break;
        default:
            break;
    }
    // `transcoder` may be the last reference; it goes here, with no lock held.
}

void MTRS::onStarted(int ext1) {
    Mutex::Autolock guard(mLock);
    LOGV("notify(MEDIA_TRANSCODER_STARTED, ext1=%d)", ext1);
    mState = TC_STATE_STARTED;
    mStartInProgress = false;
}

void MTRS::onCompleted(int ext1) {
    bool dropped;
    {
        Mutex::Autolock guard(mLock);
        LOGV("notify(MEDIA_TRANSCODER_COMPLETE, ext1=%d)", ext1);
        if (mSeekPhase == SEEK_PHASE_DROPPING && mPendingSeeks > 0) {
            // The end of the position before the seek, reported before the
            // client took the seek: the stream of the new position follows.
            LOGE("notify(MEDIA_TRANSCODER_COMPLETE) : a seek is outstanding, the end of the earlier position ignored");
            return;
        }
        if (mSeekPhase == SEEK_PHASE_DROPPING) {
            // No seek is outstanding, so none will let data in again: the
            // stream since the last seek never reached the file.
            LOGE("notify(MEDIA_TRANSCODER_COMPLETE) : the output since the last seek was dropped, ending as an error");
            mErrorReason = MEDIA_TRANSCODER_ERROR_REASON_UNKNOWN_ERROR;
            mError = true;
            endSeekWait_l();
        }
        // The end of the stream that was let in: it is the run's, counted
        // with its fill. A completion still to come is met as after any
        // end.
        if (mSeekPhase == SEEK_PHASE_UNCONFIRMED) {
            mSeekPhase = SEEK_PHASE_NONE;
        } else if (mSeekPhase == SEEK_PHASE_REWIND_UNCONFIRMED) {
            mSeekPhase = SEEK_PHASE_REWIND;
        }
        if (mFile != nullptr && !mError && !destinationIntact_l()) {
            failOutput_l(MEDIA_TRANSCODER_ERROR_REASON_RESOURCE_DEPLETED);
        }
        if (mFile != nullptr) {
            writeMarkerFill(mError ? mErrorReason : MEDIA_TRANSCODER_ERROR_REASON_OK);
        } else {
            LOGE("notify(MEDIA_TRANSCODER_COMPLETE, NULL file pointer!)");
        }
        const int64_t current = mFileSizeCurrent;
        const int64_t expected = mFileSize;
        if (expected != current) {
            LOGV("notify(MEDIA_TRANSCODER_COMPLETE, Total filesize(%lld) updated to the actual filesize(%lld)",
                 static_cast<long long>(expected), static_cast<long long>(current));
            mFileSize = current;
        }
        mCompleted = true;
        dropped = mDropped;
    }
    if (dropped) scheduleEndOfDropped();
}

// See the seek protocol in MTRS.h.
void MTRS::onSeekCompleted(int ext1) {
    Mutex::Autolock guard(mLock);
    LOGV("notify(MEDIA_TRANSCODER_SEEK_COMPLETE, ext1=%d)", ext1);
    seekCompleted_l();
}

// mLock held.
void MTRS::seekCompleted_l() {
    if (mPendingSeeks == 0 && mSeekPhase != SEEK_PHASE_DROPPING) {
        LOGE("notify(MEDIA_TRANSCODER_SEEK_COMPLETE) : no seek is waiting, ignored");
        return;
    }
    if (mPendingSeeks > 0) mPendingSeeks--;
    if (mPendingSeeks > 0) {
        LOGV("notify(MEDIA_TRANSCODER_SEEK_COMPLETE) : %d more seek(s) may complete", mPendingSeeks);
    }
    mSeekPhase = mPendingSeeks > 0 ? SEEK_PHASE_REWIND_UNCONFIRMED : SEEK_PHASE_REWIND;
    mCompleted = false;
}

// mLock held.
void MTRS::endSeekWait_l() {
    switch (mSeekPhase) {
        case SEEK_PHASE_DROPPING:
            mSeekPhase = SEEK_PHASE_NONE;
            break;
        case SEEK_PHASE_REWIND_UNCONFIRMED:
            mSeekPhase = SEEK_PHASE_REWIND;
            break;
        case SEEK_PHASE_UNCONFIRMED:
            confirmOutput_l();
            break;
        case SEEK_PHASE_NONE:
        case SEEK_PHASE_REWIND:
            break;
    }
    mPendingSeeks = 0;
}

// mLock held.
void MTRS::confirmOutput_l() {
    mSeekPhase = SEEK_PHASE_NONE;
    mPendingSeeks = 0;
    LOGV("[MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER] the output since the last seek completion counted (%lld bytes)",
         static_cast<long long>(mWriteOffset));
    updateFigures_l();
}

// Data of an earlier position may have been let in since the file was last
// emptied; it goes, and the count goes to 0 before the bytes do, so that no
// poll counts bytes that are no longer there. mLock held.
void MTRS::rewind_l() {
    mSeekPhase = mSeekPhase == SEEK_PHASE_REWIND_UNCONFIRMED ? SEEK_PHASE_UNCONFIRMED : SEEK_PHASE_NONE;
    mWriteOffset = 0;
    mFileSizeCurrent = 0;
    if (mFile == nullptr) {
        LOGE("[MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER] NULL file pointer!");
        return;
    }
    // The file's own size decides, not the count: whatever reached the
    // file goes, counted or not. It is read on the descriptor, 64 bits wide
    // on every build; the seek to 0 that follows fits any off_t and brings
    // the stream and the descriptor back together.
    const int fd = fileno(mFile);
    const bool written = lseek64(fd, 0, SEEK_END) > 0;
    if (fseeko(mFile, 0, SEEK_SET) != 0) {
        LOGE("seek fail to %lld byte", static_cast<long long>(mWriteOffset));
        return;
    }
    if (written && (fflush(mFile) != 0 || ftruncate64(fd, 0) != 0)) {
        LOGE("Unable to empty %s: %s", mDestFile, strerror(errno));
        failOutput_l(MEDIA_TRANSCODER_ERROR_REASON_RESOURCE_DEPLETED);
        return;
    }
    LOGE("seek success to %lld byte", static_cast<long long>(mWriteOffset));
}

void MTRS::onError(const sp<Transcoder>& transcoder, int ext1, const Parcel* obj) {
    // A report without its payload has no reason to give.
    const int reason = obj != nullptr && obj->dataAvail() >= sizeof(int32_t)
                           ? obj->readInt32()
                           : static_cast<int>(MEDIA_TRANSCODER_ERROR_REASON_UNKNOWN_ERROR);
    bool stop = true;
    bool reset = true;
    bool keepCompleted;
    {
        Mutex::Autolock guard(mLock);
        // A service that goes after the run completed takes nothing from the
        // completed file: its fill stays the last word, and so does 101.
        keepCompleted = ext1 == MEDIA_TRANSCODER_ERROR_SERVER_DIED && mCompleted && !mError && mFile != nullptr;
        if (ext1 == MEDIA_TRANSCODER_ERROR_SERVER_DIED) mServerDied = true;
        // Reason 0 would give the fill the status of success: an error
        // without a reason is an unknown error.
        if (!keepCompleted) {
            mErrorReason = reason == MEDIA_TRANSCODER_ERROR_REASON_OK
                               ? static_cast<int>(MEDIA_TRANSCODER_ERROR_REASON_UNKNOWN_ERROR)
                               : reason;
        }
    }
    switch (ext1) {
        case MEDIA_TRANSCODER_START_FAIL:
            LOGE("notify(MEDIA_TRANSCODER_ERROR, MEDIA_TRANSCODER_START_FAIL, reason=%d)", reason);
            stop = false;
            break;
        case MEDIA_TRANSCODER_ERROR_SERVER_DIED:
            LOGE("notify(MEDIA_TRANSCODER_ERROR, MEDIA_TRANSCODER_ERROR_SERVER_DIED, reason=%d)", reason);
            stop = false;
            reset = false;
            break;
        case MEDIA_TRANSCODER_ERROR_UNKNOWN:
            LOGE("notify(MEDIA_TRANSCODER_ERROR, MEDIA_TRANSCODER_ERROR_UNKNOWN, reason=%d)", reason);
            break;
        default:
            LOGE("notify(MEDIA_TRANSCODER_ERROR, UNDEFINED_ERROR(%d), reason=%d)", ext1, reason);
            break;
    }
    if (keepCompleted) {
        LOGW("notify(MEDIA_TRANSCODER_ERROR) : the transcoding had completed; the completed file is kept");
    }
    if (stop) {
        LOGV(">> stop( )");
        const int status = transcoder->stop();
        if (status == 0) {
            LOGV("<< stop( ) success!");
        } else {
            LOGE("<< stop( ) returned: %d", status);
        }
    }
    if (reset) resetTranscoder_l(transcoder);

    bool dropped;
    {
        Mutex::Autolock guard(mLock);
        if (!keepCompleted) {
            if (reason == MEDIA_TRANSCODER_ERROR_REASON_OK) {
                LOGE("notify(MEDIA_TRANSCODER_ERROR) : no reason given, taken as MEDIA_TRANSCODER_ERROR_REASON_UNKNOWN_ERROR");
            }
            if (mFile != nullptr) {
                writeMarkerFill(mErrorReason);
            } else {
                LOGE("[MEDIA_TRANSCODER_ERROR] NULL file pointer!");
            }
            mError = true;
            mCompleted = true;
        }
        mStartInProgress = false;
        endSeekWait_l();
        dropped = mDropped;
    }
    if (dropped) scheduleEndOfDropped();
}

void MTRS::onInfo(const sp<Transcoder>& transcoder, int ext1, const Parcel* obj) {
    switch (ext1) {
        case MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER:
            onOutputBuffer(transcoder, obj);
            break;
        case MEDIA_TRANSCODER_INFO_BUFFER_UNDERRUN: {
            Mutex::Autolock guard(mLock);
            LOGV("[MEDIA_TRANSCODER_INFO_BUFFER_UNDERRUN] idx(%d)", mBufferIndex);
            break;
        }
        case MEDIA_TRANSCODER_INFO_NOT_SEEKABLE: {
            Mutex::Autolock guard(mLock);
            mSeekable = false;
            LOGV("[MEDIA_TRANSCODER_INFO_NOT_SEEKABLE]");
            break;
        }
        default:
            LOGE("notify(MEDIA_TRANSCODER_INFO, UNKNOWN ext1=%d)", ext1);
            break;
    }
}

void MTRS::onOutputBuffer(const sp<Transcoder>& transcoder, const Parcel* obj) {
    // Reading past the end of a Parcel answers 0, which would name buffer 0:
    // each value counts only when it is there.
    const bool hasIndex = obj != nullptr && obj->dataAvail() >= sizeof(int32_t);
    const int index = hasIndex ? obj->readInt32() : -1;
    const bool hasLength = hasIndex && obj->dataAvail() >= sizeof(int32_t);
    const int length = hasLength ? obj->readInt32() : -1;
    {
        Mutex::Autolock guard(mLock);
        const bool indexValid = hasIndex && index >= 0 && static_cast<size_t>(index) < mBuffers.size();
        if (indexValid && (mLentBuffers & (1u << index)) == 0) {
            // Not lent, so not filled by the client for this pool: an earlier
            // run's buffer delivered after the new pool took its place would
            // write what this pool holds there.
            LOGE("[MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER] buffer %d is not lent to the client: ignored", index);
            return;
        }
        if (!indexValid || !hasLength || length < 0 || length > kOutputBufferBytes) {
            LOGE("[MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER] malformed notification ignored (index=%d, length=%d)",
                 index, length);
            if (!indexValid) return;
        } else {
            writeOutputBuffer_l(index, length);
            mBufferIndex = index;
        }
        // Lent again before the call, which may deliver it from inside.
        mLentBuffers |= 1u << index;
    }
    // Handed back with no lock held: the client may deliver the next buffer
    // from inside this call.
    const int status = transcoder->onBufferAvailable(static_cast<unsigned int>(index));
    if (status != 0) LOGE("<< onBufferAvailable( ) returned: %d", status);

    Mutex::Autolock guard(mLock);
    if (hasLength && length >= 0 && length <= kOutputBufferBytes) updateFigures_l();
}

// mLock held.
void MTRS::writeOutputBuffer_l(int index, int length) {
    // The file took no fill already: it is not tried again, nor said again,
    // at every buffer.
    if (mError && mFillFailed) return;
    if (mError) {
        LOGE("[MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER] MEDIA_TRANSCODER_ERROR_UNKNOWN state");
        if (mFile != nullptr) {
            writeMarkerFill(mErrorReason);
        } else {
            LOGE("[MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER] NULL file pointer!");
        }
        return;
    }
    if (mSeekPhase == SEEK_PHASE_REWIND || mSeekPhase == SEEK_PHASE_REWIND_UNCONFIRMED) {
        rewind_l();
        if (mError) return;
    }
    if (mFile == nullptr) {
        LOGE("[MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER] NULL file pointer!");
        return;
    }
    if (mSeekPhase == SEEK_PHASE_DROPPING) {
        LOGE("### waiting MEDIA_TRANSCODER_SEEK_COMPLETE, ignoring DATA");
        return;
    }
    // Straight from the shared memory; the reference is a plain pointer copy
    // under mLock, so nothing is allocated here.
    const sp<IMemory>& buffer = mBuffers[index];
    keepHead_l(static_cast<const unsigned char*>(buffer->pointer()), length);
    const size_t written = fwrite(buffer->pointer(), 1, static_cast<size_t>(length), mFile);
    const bool flushed = fflush(mFile) == 0;
    if (written != static_cast<size_t>(length) || !flushed) {
        // How much of a failed stream reached the file is not known: nothing
        // of this buffer is counted, so the application is never told of
        // bytes that are not there.
        LOGE("Unable to write %d bytes to %s: %s", length, mDestFile, strerror(errno));
        failOutput_l(MEDIA_TRANSCODER_ERROR_REASON_RESOURCE_DEPLETED);
        cutBack_l();
        return;
    }
    mWriteOffset += static_cast<int64_t>(length);
    // More than an earlier position's leftovers: the client answered once
    // for several seeks.
    if (mSeekPhase == SEEK_PHASE_UNCONFIRMED && mWriteOffset > static_cast<int64_t>(kOutputPoolBytes)) {
        confirmOutput_l();
    }
}

// mLock held.
void MTRS::cutBack_l() {
    if (mFile == nullptr) return;
    const int fd = fileno(mFile);
    struct stat st;
    // A device or FIFO keeps what it took; a regular file of 2 GiB or more
    // fails a 32-bit fstat, and is cut all the same.
    if (fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) return;
    clearerr(mFile);
    if (ftruncate64(fd, mWriteOffset) != 0 || fseeko(mFile, 0, SEEK_END) != 0) {
        LOGE("Unable to cut %s back to the %lld bytes written: %s", mDestFile, static_cast<long long>(mWriteOffset),
             strerror(errno));
    }
}

// mLock held.
void MTRS::keepHead_l(const unsigned char* data, int length) {
    if (mWriteOffset >= kTSPacketBytes) return;
    const int at = static_cast<int>(mWriteOffset);
    const int n = length < kTSPacketBytes - at ? length : kTSPacketBytes - at;
    if (n > 0) memcpy(mHead + at, data, static_cast<size_t>(n));
}

// A file written from its start begins with what was written first. One
// that another program cut to nothing while the stream went on at its own
// offset grew back to its full length with nothing where the stream began: a
// hole where the file system keeps one, zeros on disk where it cannot (FAT),
// which only reading the first packet back shows. The descriptor is
// write-only, so that is read through a descriptor of its own. mLock held;
// the stream at the file's end, and left there.
bool MTRS::destinationUncut_l(int fd, int64_t size) {
    const int head = mWriteOffset < kTSPacketBytes ? static_cast<int>(mWriteOffset) : kTSPacketBytes;
    if (head == 0) return true;
    const int64_t hole = lseek64(fd, 0, SEEK_HOLE);
    lseek64(fd, 0, SEEK_END);
    if (hole >= 0 && hole < head && hole < size) return false;
    char self[32];
    snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
    const int reader = open(self, O_RDONLY | O_CLOEXEC);
    if (reader < 0) return true;  // cannot tell
    unsigned char back[kTSPacketBytes];
    const ssize_t got = pread(reader, back, static_cast<size_t>(head), 0);
    close(reader);
    return got != head || memcmp(back, mHead, static_cast<size_t>(head)) == 0;
}

// mLock held; mFile open.
bool MTRS::destinationIntact_l() {
    const int fd = fileno(mFile);
    struct stat st;
    const bool known = fstat(fd, &st) == 0;  // EOVERFLOW at 2 GiB on a 32-bit fstat: a regular file
    if (known && !S_ISREG(st.st_mode)) return true;
    if (known && st.st_nlink == 0) {
        LOGE("%s was removed while it was written: the run ends as a failed write", mDestFile);
        return false;
    }
    // At the end already when nothing else touched the file.
    const int64_t size = lseek64(fd, 0, SEEK_END);
    if (size >= 0 && size < mWriteOffset) {
        LOGE("%s holds %lld bytes, fewer than the %lld written to it: the run ends as a failed write", mDestFile,
             static_cast<long long>(size), static_cast<long long>(mWriteOffset));
        return false;
    }
    if (size >= 0 && !destinationUncut_l(fd, size)) {
        LOGE("%s was cut while it was written: the run ends as a failed write", mDestFile);
        return false;
    }
    return true;
}

// mLock held.
void MTRS::updateFigures_l() {
    // Not told of yet: it may be an earlier position's (see MTRS.h).
    if (mSeekPhase == SEEK_PHASE_UNCONFIRMED) return;
    const int64_t current = mWriteOffset;
    mFileSizeCurrent = current;
    int64_t expected = mFileSize;
    if (current > expected) {
        LOGV("[MEDIA_TRANSCODER_INFO_OUTPUT_BUFFER] Total filesize(%lld) exceeded the estimated filesize(%lld)",
             static_cast<long long>(current), static_cast<long long>(expected));
        expected = current;
        mFileSize = current;
    }
    mProgress = expected == 0 ? 0
                              : static_cast<int>(static_cast<double>(current) * 100.0 /
                                                 static_cast<double>(expected));
}

// The output did not reach the file: the session stands as after an error
// report, so the application learns it from the progress. The client is
// left to the application's stop. mLock held.
void MTRS::failOutput_l(int reason) {
    mErrorReason = reason;
    mError = true;
    mCompleted = true;
}

}  // namespace android
