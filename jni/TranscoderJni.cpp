// The exported native methods of com.oku.transcode.Transcoder and the one
// session of the process.

#include <jni.h>

#include <new>

#include <utils/Mutex.h>

#include "JavaPath.h"
#include "TranscoderJni.h"

#include "MTRS.h"
#include "SessionLog.h"

#define JNI_METHOD(ret, name) extern "C" JNIEXPORT ret JNICALL Java_com_oku_transcode_Transcoder_##name

namespace android {

// The bridge's reference to the session. gSessionLock guards the pointer
// only: every call works on its own strong copy, taken under it, so a
// session that another thread releases stays alive until the call returns,
// and no poll waits behind a session operation.
sp<MTRS> glpMTRS;
static Mutex gSessionLock;
// Serialises create and release, so that two creates make one session and a
// release drops the very session it released.
static Mutex gLifecycleLock;

static sp<MTRS> session() {
    Mutex::Autolock guard(gSessionLock);
    return glpMTRS;
}

// The session goes with the returned reference, outside gSessionLock.
static sp<MTRS> swapSession(const sp<MTRS>& next) {
    Mutex::Autolock guard(gSessionLock);
    sp<MTRS> previous = glpMTRS;
    glpMTRS = next;
    return previous;
}

}  // namespace android

using android::MTRS;
using android::sp;

namespace {

constexpr jint kBlockSize = android::kOutputBufferBytes;

}  // namespace

JNI_METHOD(jint, create)(JNIEnv*, jclass) {
    LOGV("JNI:create");
    android::Mutex::Autolock lifecycle(android::gLifecycleLock);
    if (android::session() != nullptr) {
        LOGE("JNI:create already done!");
        return android::TC_OK;
    }
    sp<MTRS> created = new (std::nothrow) MTRS();
    if (created == nullptr) return android::TC_ERROR;
    android::swapSession(created);
    return created->create();
}

JNI_METHOD(jint, setParam)(JNIEnv* env, jclass, jint format, jint width, jint height, jint bitrate,
                           jstring src_file, jstring dest_file) {
    LOGV("JNI:setParam");
    android::JavaPath src(env, src_file);
    android::JavaPath dest(env, dest_file);
    jint result;
    sp<MTRS> mtrs = android::session();
    if (mtrs == nullptr) {
        LOGE("JNI:setParam - NOT created!");
        result = android::TC_ERROR_NOT_CREATED;
    } else if (src.failed() || dest.failed()) {
        LOGE("JNI:setParam - no memory for the paths!");
        result = android::TC_ERROR;
    } else {
        result = mtrs->setParam(format, width, height, bitrate, src.chars(), dest.chars());
    }
    src.release();
    dest.release();
    return result;
}

JNI_METHOD(jint, start)(JNIEnv*, jclass) {
    LOGV("JNI:start");
    sp<MTRS> mtrs = android::session();
    if (mtrs == nullptr) {
        LOGE("JNI:start - NOT created!");
        return android::TC_ERROR_NOT_CREATED;
    }
    return mtrs->start();
}

JNI_METHOD(jint, stop)(JNIEnv*, jclass) {
    LOGV("JNI:stop");
    sp<MTRS> mtrs = android::session();
    if (mtrs == nullptr) {
        LOGE("JNI:stop - NOT created!");
        return android::TC_ERROR_NOT_CREATED;
    }
    return mtrs->stop();
}

JNI_METHOD(jint, seek)(JNIEnv*, jclass, jint msec, jlong byte) {
    LOGV("JNI:seek - %d millisecond, %lld byte", msec, static_cast<long long>(byte));
    sp<MTRS> mtrs = android::session();
    if (mtrs == nullptr) {
        LOGE("JNI:seek - NOT created!");
        return android::TC_ERROR_NOT_CREATED;
    }
    // Only the low 32 bits reach the session, as a signed value.
    const int32_t low = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(byte)));
    return mtrs->seek(msec, low);
}

JNI_METHOD(jint, release)(JNIEnv*, jclass) {
    LOGV("JNI:release");
    android::Mutex::Autolock lifecycle(android::gLifecycleLock);
    sp<MTRS> mtrs = android::session();
    if (mtrs == nullptr) {
        LOGE("JNI:release - NOT created!");
        return android::TC_ERROR_NOT_CREATED;
    }
    const jint result = mtrs->release();
    // Dropped whatever release answered; a started session lives on through
    // the client's listener reference until its transcoding ends.
    android::swapSession(nullptr);
    if (result != android::TC_OK) mtrs->detach();
    return result;
}

JNI_METHOD(jint, getTranscodingBlockSize)(JNIEnv*, jclass) {
    LOGV("getTranscodingBlockSize, BlockSize=%d bytes", kBlockSize);
    return kBlockSize;
}

JNI_METHOD(jint, getTranscodingPercent)(JNIEnv*, jclass) {
    sp<MTRS> mtrs = android::session();
    if (mtrs == nullptr) {
        LOGE("JNI:getTranscodingPercent - NOT created!");
        return android::TC_ERROR_NOT_CREATED;
    }
    return mtrs->getProgress();
}

JNI_METHOD(jlong, getTranscodingTotalSize)(JNIEnv*, jclass) {
    sp<MTRS> mtrs = android::session();
    if (mtrs == nullptr) {
        LOGE("JNI:getTranscodingTotalSize - NOT created!");
        return android::TC_ERROR_NOT_CREATED;
    }
    return static_cast<jlong>(mtrs->getTotalSize());
}

JNI_METHOD(jlong, getTranscodingCurOffset)(JNIEnv*, jclass) {
    sp<MTRS> mtrs = android::session();
    if (mtrs == nullptr) {
        LOGE("JNI:getTranscodingCurOffset - NOT created!");
        return android::TC_ERROR_NOT_CREATED;
    }
    return static_cast<jlong>(mtrs->getCurOffset());
}
