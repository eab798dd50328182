// The start sequence and the output buffer pool.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <new>

#include "MTRS.h"
#include "SessionLog.h"

namespace android {

namespace {
#ifdef O_LARGEFILE
const int kOpenLargeFile = O_LARGEFILE;
#else
const int kOpenLargeFile = 0;
#endif
}  // namespace

int MTRS::start() {
    Mutex::Autolock op(mOpLock);
    LOGV(">>> start( )");
    sp<Transcoder> transcoder;
    {
        Mutex::Autolock guard(mLock);
        if (mStartInProgress) {
            LOGE("start( ) : start() already in progress! ignoring and returning OK");
            return TC_OK;
        }
        // A refused start changes nothing: the figures of a run that has
        // ended stay what its file holds, and a dropped session still sees
        // that its transcoding has ended. A dropped session being ended is
        // not started again by a call that held it from before the drop:
        // its ending, between its stop and its release, would then find it
        // started, fail to release it, and never run again.
        if (mState != TC_STATE_READY || mTranscoder == nullptr || mEndingDropped) {
            if (mState == TC_STATE_STARTED) {
                LOGE("transcoder is in start state! stop first!");
            } else if (mState == TC_STATE_PAUSED) {
                LOGE("transcoder is in pause state! stop first!");
            } else {
                LOGE("transcoder is NOT ready (state=%d)", mState);
            }
            LOGE("<<< start failed!(state=%d)", mState);
            return TC_ERROR;
        }
        mCompleted = false;
        mError = false;
        mFileSizeCurrent = 0;
        mWriteOffset = 0;
        mProgress = 0;
        transcoder = mTranscoder;
        endSeekWait_l();
    }
    // A session the application dropped may still write this very file.
    endDroppedWriting(mDestFile);
    {
        Mutex::Autolock guard(mLock);
        const int opened = openOutput_l();
        if (opened != TC_OK) return opened;
        // Up before the first client call: the client may report the start's
        // end (MEDIA_TRANSCODER_STARTED, an error) from inside any of them,
        // on the listener of an earlier start, and must find the flag to
        // lower. Application operations that read it are kept out by mOpLock
        // until this one returns.
        mStartInProgress = true;
    }

    LOGV(">> setInputMedia( ) - %s", mSrcFile);
    int status = transcoder->setInputMedia(mSrcFile);
    if (status != 0) {
        LOGE("<< setInputMedia(\"%s\") returned: %d", mSrcFile, status);
        return rollbackStart_l(transcoder, false, TC_ERROR_MEDIA);
    }
    LOGV("<< setInputMedia( ) success!");

    if (createPool_l() != TC_OK) return rollbackStart_l(transcoder, true, TC_ERROR);

    // mBuffers is written only by application operations, which mOpLock
    // keeps out, so the client may read it without mLock.
    LOGV(">> setOutputMedia( )");
    status = transcoder->setOutputMedia(mBuffers);
    if (status != 0) {
        LOGE("<< setOutputMedia(mBuffers) returned: %d", status);
        return rollbackStart_l(transcoder, true, TC_ERROR);
    }
    LOGV("<< setOutputMedia( ) success!");

    if (offerBuffers_l(transcoder) != TC_OK) return rollbackStart_l(transcoder, true, TC_ERROR);

    LOGV(">> setOutputParam_l( )");
    status = setOutputParam_l(mFormat, mResolution, mBitrate);
    if (status != 0) {
        LOGE("<< setOutputParam_l( ) returned: %d", status);
        return rollbackStart_l(transcoder, true, TC_ERROR);
    }
    LOGV("<< setOutputParam_l( ) success!");

    LOGV(">> setListener( )");
    status = transcoder->setListener(sp<TranscoderListener>(this));
    if (status != 0) {
        LOGE("<< setListener( ) returned: %d", status);
        return rollbackStart_l(transcoder, true, TC_ERROR);
    }
    LOGV("<< setListener( ) success!");

    LOGV(">> getEstimatedFileSize( )");
    long long estimate = 0;
    status = transcoder->getEstimatedFileSize(&estimate);
    if (status != 0) {
        LOGE("<< getEstimatedFileSize( ) returned: %d", status);
        return rollbackStart_l(transcoder, true, TC_ERROR);
    }
    mFileSize = estimate;
    LOGV("<< getEstimatedFileSize( ) success! mFileSize=%lld", estimate);

    const int checked = checkFileSize_l(estimate);
    if (checked != TC_OK) return rollbackStart_l(transcoder, true, checked);

    // An error report handled since the flag went up has reset the client
    // and ended this start: starting the client now would leave it running
    // behind a session that stands ready.
    bool failed;
    {
        Mutex::Autolock guard(mLock);
        failed = mError && !mStartInProgress;
    }
    if (failed) {
        LOGE("start( ) : an error was reported during start");
        return rollbackStart_l(transcoder, true, TC_ERROR);
    }

    LOGV(">> start( )");
    status = transcoder->start();
    if (status != 0) {
        LOGE("<< start( ) returned: %d", status);
        rollbackStart_l(transcoder, true, TC_ERROR);
        int state;
        {
            Mutex::Autolock guard(mLock);
            state = mState;
        }
        LOGV("<<< start failed!(state=%d)", state);
        return TC_ERROR;
    }
    LOGV("<< start( ) success!");
    int state;
    {
        Mutex::Autolock guard(mLock);
        state = mState;
    }
    LOGV("<<< start success!(state=%d)", state);
    return TC_OK;
}

// mLock held.
int MTRS::openOutput_l() {
    closeFile_l(ANDROID_LOG_ERROR, "File already opened! Now closing...");
    struct stat source;
    mHaveSource = stat(mSrcFile, &source) == 0;
    mSourceDevice = mHaveSource ? source.st_dev : 0;
    mSourceInode = mHaveSource ? source.st_ino : 0;
    return reopenDest_l(false) ? TC_OK : TC_ERROR_FILE;
}

// mLock held.
bool MTRS::reopenDest_l(bool again) {
    const char* cause = nullptr;
    struct stat dest;
    const bool exists = stat(mDestFile, &dest) == 0;
    struct stat source;
    if (mDestFile[0] == '\0') {
        errno = ENOENT;
        cause = strerror(errno);
    } else if (strcmp(mDestFile, mSrcFile) == 0 ||
        (exists && mHaveSource && dest.st_dev == mSourceDevice && dest.st_ino == mSourceInode) ||
        (exists && stat(mSrcFile, &source) == 0 && dest.st_dev == source.st_dev && dest.st_ino == source.st_ino)) {
        cause = "it is the source media, which is not written over";
    } else {
        // O_NONBLOCK: a FIFO without a reader is refused instead of waited
        // for. Writes block as usual once it is open. O_LARGEFILE: a 32-bit
        // build's plain open (bionic has no open64) stops writes at 2 GiB.
        const int fd = open(mDestFile, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC | kOpenLargeFile, 0666);
        const int flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
        if (fd < 0 || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
            (mFile = fdopen(fd, "wb")) == nullptr) {
            cause = strerror(errno);
            if (fd >= 0) close(fd);
        } else {
            // Every buffer and fill is one fwrite and then flushed: a stdio
            // buffer would only add a copy of each before the same write.
            setvbuf(mFile, nullptr, _IONBF, 0);
            mFillFailed = false;
        }
    }
    if (cause == nullptr) return true;
    mFile = nullptr;
    if (again) {
        LOGE("Unable to re-open file: %s", mDestFile);
    } else {
        LOGE("Unable to open file: %s", mDestFile);
    }
    LOGE("%s: %s", mDestFile, cause);
    return false;
}

// A fresh pool of ten buffers. Buffers of an earlier run go first, so the
// client is always offered indices 0 to 9.
int MTRS::createPool_l() {
    sp<MemoryDealer> dealer = new (std::nothrow) MemoryDealer(kOutputPoolBytes, nullptr);
    Vector<sp<IMemory> > buffers;
    if (dealer == nullptr) {
        LOGE("Unable to create the output buffer pool (%zu bytes)", kOutputPoolBytes);
        return TC_ERROR;
    }
    for (int i = 0; i < kOutputBufferCount; i++) {
        sp<IMemory> buffer = dealer->allocate(kOutputBufferBytes);
        if (buffer == nullptr || buffer->size() < static_cast<size_t>(kOutputBufferBytes) ||
            buffers.add(buffer) < 0) {
            LOGE("Unable to allocate output buffer %d (%d bytes)", i, kOutputBufferBytes);
            return TC_ERROR;
        }
    }
    Mutex::Autolock guard(mLock);
    releasePool_l();
    mDealer = dealer;
    mBuffers = buffers;
    return TC_OK;
}

int MTRS::offerBuffers_l(const sp<Transcoder>& transcoder) {
    for (size_t i = 0; i < mBuffers.size(); i++) {
        {
            // Before the call: the client may deliver it from inside.
            Mutex::Autolock guard(mLock);
            mLentBuffers |= 1u << i;
        }
        const int status = transcoder->onBufferAvailable(static_cast<unsigned int>(i));
        if (status != 0) {
            LOGE("<< onBufferAvailable(%d) returned: %d", static_cast<int>(i), status);
            return TC_ERROR;
        }
    }
    return TC_OK;
}

int MTRS::setOutputParam_l(int /*format: 0 is the only one, and no parameter carries it*/,
                           int resolution, int bitrate) {
    sp<Transcoder> transcoder;
    {
        Mutex::Autolock guard(mLock);
        transcoder = mTranscoder;
    }
    int status = sendParameter_l(transcoder, KEY_PARAMETER_VIDEOTRACK_ASPECTRATIO,
                                 "KEY_PARAMETER_VIDEOTRACK_ASPECTRATIO", kAspectRatioKeep);
    if (status != 0) return status;
    status = sendParameter_l(transcoder, KEY_PARAMETER_VIDEOTRACK_RESOLUTION,
                             "KEY_PARAMETER_VIDEOTRACK_RESOLUTION", resolution);
    if (status != 0) return status;
    return sendParameter_l(transcoder, KEY_PARAMETER_VIDEOTRACK_BITRATE, "KEY_PARAMETER_VIDEOTRACK_BITRATE",
                           bitrate);
}

int MTRS::sendParameter_l(const sp<Transcoder>& transcoder, int key, const char* keyName, int value) {
    Parcel parcel;
    parcel.writeInt32(value);
    LOGV(">> setParameter(%s, %d)", keyName, value);
    const int status = transcoder->setParameter(key, parcel);
    if (status != 0) {
        LOGE("<< setParameter(%s, %d) returned: %d", keyName, value, status);
        return status;
    }
    LOGV("<< setParameter(%s, %d) success!", keyName, value);
    return 0;
}

// The file must take the expected size and come back to where it stands;
// nothing is written. That is byte 0 of the empty file unless the client
// delivered output before this point (it may, once the buffers are offered),
// and a return to 0 would then put later data over earlier.
int MTRS::checkFileSize_l(int64_t estimate) {
    Mutex::Autolock guard(mLock);
    if (mFile == nullptr) {
        LOGE("NULL file pointer!");
        return TC_ERROR_FILE;
    }
    // On the descriptor: bionic's off_t, fseeko and ftello stay 32 bits wide,
    // lseek64 does not. The stream is unbuffered and flushed after every
    // write, so its position is the descriptor's, and it is left there.
    const int fd = fileno(mFile);
    const off64_t here = lseek64(fd, 0, SEEK_CUR);
    if (estimate < 0) {
        LOGE("Not Enough Space to create file : %s (%lld byte)", mDestFile, static_cast<long long>(estimate));
        return TC_ERROR_FILE;
    }
    if (lseek64(fd, static_cast<off64_t>(estimate), SEEK_SET) < 0) {
        const int cause = errno;
        LOGE("Not Enough Space to create file : %s (%lld byte)", mDestFile, static_cast<long long>(estimate));
        LOGE("%s: %s", mDestFile, strerror(cause));
        return TC_ERROR_FILE;
    }
    if (here < 0 || lseek64(fd, here, SEEK_SET) != here) {
        LOGE("Unable to seek file : %s to 0 byte", mDestFile);
        return TC_ERROR_FILE;
    }
    return TC_OK;
}

// Undoes start's work: the file, the pool when it was made, the transcoder.
int MTRS::rollbackStart_l(const sp<Transcoder>& transcoder, bool withPool, int result) {
    {
        Mutex::Autolock guard(mLock);
        closeFile_l(ANDROID_LOG_VERBOSE, "Now closing file...");
        if (withPool) releasePool_l();
        mStartInProgress = false;
    }
    resetTranscoder_l(transcoder);
    return result;
}

}  // namespace android
