// Construction, create, release and the output parameters.

#include "MTRS.h"

#include <string.h>

#include <new>

#include "SessionLog.h"

namespace android {

const char kVersion[] = "1.6.0/20131120/4.4";

namespace {

const TranscoderFrameSize* findFrameSize(int width, int height) {
    for (const TranscoderFrameSize& size : kTranscoderFrameSizes) {
        if (size.width == width && size.height == height) return &size;
    }
    return nullptr;
}

// A path fits its field with its NUL, or it is refused: a path cut short
// would name another file.
bool storePath(char (&field)[kPathBytes], const char* path, const char* what) {
    const size_t length = strlen(path);
    if (length >= kPathBytes) {
        LOGE("%s is too long! (%zu bytes, at most %zu)", what, length, kPathBytes - 1);
        return false;
    }
    memset(field, 0, kPathBytes);
    memcpy(field, path, length);
    return true;
}

}  // namespace

MTRS::MTRS() {
    memset(mFillRun, 0, sizeof(mFillRun));
    memset(mSrcFile, 0, sizeof(mSrcFile));
    memset(mDestFile, 0, sizeof(mDestFile));
}

// The last reference may go on the client's own thread (it let go of its
// listener there): nothing here waits for anything. A session dropped while
// it was started still has its output open; it is closed here rather than
// lost with its descriptor.
MTRS::~MTRS() {
    if (mFile != nullptr) fclose(mFile);
    mDealer.clear();
    mBuffers.clear();
    mTranscoder.clear();
}

int MTRS::create() {
    Mutex::Autolock op(mOpLock);
    LOGV(">>> create( )");
    bool created;
    {
        Mutex::Autolock guard(mLock);
        created = mCreated;
    }
    sp<Transcoder> previous;
    if (created) {
        LOGW("create( ) : transcoder is already created!");
    } else {
        // Made with no lock held, and allocated so that a failure answers
        // null rather than throwing.
        sp<Transcoder> transcoder = new (std::nothrow) Transcoder();
        Mutex::Autolock guard(mLock);
        previous = mTranscoder;
        mTranscoder = transcoder;
        if (transcoder == nullptr) {
            LOGE("create( ) : creating transcoder failed!");
            LOGV("<< create(state=%d)", mState);
            return TC_ERROR;
        }
    }
    Mutex::Autolock guard(mLock);
    mCreated = true;
    mCompleted = false;
    mError = false;
    if (!created) mServerDied = false;
    endSeekWait_l();
    mState = TC_STATE_READY;
    LOGV("Mobile Transcoder JNI version %s", kVersion);
    LOGV("<<< create success!(state=%d)", mState);
    return TC_OK;
}

int MTRS::release() {
    Mutex::Autolock op(mOpLock);
    LOGV(">>> release( )");
    sp<Transcoder> dropped;
    {
        Mutex::Autolock guard(mLock);
        if (!mCreated) {
            LOGW("release( ) : transcoder is already released!");
        } else {
            switch (mState) {
                case TC_STATE_READY:
                    break;
                case TC_STATE_IDLE:
                    LOGW("transcoder is already released!");
                    break;
                case TC_STATE_STARTED:
                    LOGE("transcoder is in start state! stop first!");
                    LOGE("<<< release failed!(state=%d)", mState);
                    return TC_ERROR;
                default:
                    LOGE("<<< release failed!(state=%d)", mState);
                    return TC_ERROR;
            }
            closeFile_l(ANDROID_LOG_ERROR, "Now closing file...");
            // Handed out: the transcoder may be destroyed with this
            // reference, and its teardown may wait for a notification that
            // needs mLock.
            dropped = mTranscoder;
            mTranscoder.clear();
        }
        mState = TC_STATE_IDLE;
        mCreated = false;
    }
    dropped.clear();
    LOGV("<<< release success!(state=%d)", TC_STATE_IDLE);
    return TC_OK;
}

int MTRS::setParam(int format, int width, int height, int bitrate, const char* src_file,
                   const char* dest_file) {
    Mutex::Autolock op(mOpLock);
    LOGV(">>> setParam( )");
    Mutex::Autolock guard(mLock);
    if (mState != TC_STATE_READY) {
        if (mState == TC_STATE_STARTED) {
            LOGE("transcoder is in start state! stop first!");
        } else if (mState == TC_STATE_PAUSED) {
            LOGE("transcoder is in pause state! stop first!");
        } else {
            LOGE("transcoder is NOT ready (state=%d)", mState);
        }
        LOGE("<<< setParam failed!(state=%d)", mState);
        return TC_ERROR;
    }
    LOGV("setParam - %d, %dx%d, %d, %s", format, width, height, bitrate,
         src_file != nullptr ? src_file : "(null)");
    LOGV("setParam - %s", dest_file != nullptr ? dest_file : "(null)");

    if (format != 0) {
        LOGE("setParam( ) : Not Supported Output Format (format=%d)", format);
        return TC_ERROR;
    }
    mFormat = format;

    // Refused here, with a result of its own: start sends the client only
    // the code of a size it makes.
    const TranscoderFrameSize* size = findFrameSize(width, height);
    if (size == nullptr) {
        LOGE("Unknown Resolution! (%dx%d)", width, height);
        return TC_ERROR_RESOLUTION;
    }
    mResolution = size->code;

    if (bitrate < kMinBitrate || bitrate > kMaxBitrate) {
        LOGE("Too small or large Bitrate(%d)!", bitrate);
        return TC_ERROR_BITRATE;
    }
    mBitrate = bitrate;

    if (src_file == nullptr) {
        LOGE("src_file is NULL!");
        return TC_ERROR_MEDIA;
    }
    if (!storePath(mSrcFile, src_file, "src_file")) return TC_ERROR_MEDIA;

    if (dest_file == nullptr) {
        LOGE("dest_file is NULL!");
        return TC_ERROR_MEDIA;
    }
    if (!storePath(mDestFile, dest_file, "dest_file")) return TC_ERROR_MEDIA;

    LOGV("<<< setParam success!(state=%d)", mState);
    return TC_OK;
}

void MTRS::closeFile_l(int priority, const char* line) {
    if (mFile == nullptr) return;
    __android_log_print(priority, OKU_LOG_TAG, "%s", line);
    fclose(mFile);
    mFile = nullptr;
}

void MTRS::releasePool_l() {
    while (!mBuffers.isEmpty()) mBuffers.pop();
    mDealer.clear();
    mLentBuffers = 0;
}

void MTRS::resetTranscoder_l(const sp<Transcoder>& transcoder) {
    LOGV(">> reset( )");
    const int status = transcoder->reset();
    {
        Mutex::Autolock guard(mLock);
        mState = TC_STATE_READY;
    }
    if (status == 0) {
        LOGV("<< reset( ) success!");
    } else {
        LOGE("<< reset( ) returned: %d", status);
    }
}

}  // namespace android
