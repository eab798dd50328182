// com.oku.transcode.TranscoderService.startFailure0(): how this process's
// last transcoder service failed to start, for the Java side's report of a
// refused start; prepare0(): the next session's service started ahead. The JVM finds it through the JNI library, which loads this
// library; a client without it (the device's own) leaves the native
// unbound, which the Java side takes as "nothing known".

#include <jni.h>

#include <string>

#include "remote/RemoteEngine.h"
#include "remote/ServiceSettings.h"

extern "C" __attribute__((visibility("default"))) jstring JNICALL
Java_com_oku_transcode_TranscoderService_startFailure0(JNIEnv* env, jclass) {
    std::string failure;
    try {
        failure = android::transcoder_client::lastServiceStartFailure();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // The text is the log's: a path in the file system's bytes. Bytes that
    // are not modified UTF-8 would make NewStringUTF fail, so they are shown
    // as '?'.
    for (char& c : failure) {
        if (static_cast<unsigned char>(c) >= 0x80 || c == 0) c = '?';
    }
    return failure.empty() ? nullptr : env->NewStringUTF(failure.c_str());
}

extern "C" __attribute__((visibility("default"))) void JNICALL
Java_com_oku_transcode_TranscoderService_prepare0(JNIEnv*, jclass) {
    // A service that cannot be started now is started, and its failure
    // told, by the session that needs it.
    android::transcoder_client::RemoteEngine::prepare();
}

// A setting for the services started from now on (remote/ServiceSettings.h);
// a null value goes back to the environment's.
extern "C" __attribute__((visibility("default"))) jboolean JNICALL
Java_com_oku_transcode_TranscoderService_setServiceSetting0(JNIEnv* env, jclass, jstring name, jstring value) {
    if (name == nullptr) return JNI_FALSE;
    const char* key = env->GetStringUTFChars(name, nullptr);
    const char* text = value != nullptr ? env->GetStringUTFChars(value, nullptr) : nullptr;
    bool set = false;
    if (key != nullptr && (value == nullptr || text != nullptr)) {
        set = android::transcoder_client::setServiceSetting(key, text);
    }
    if (text != nullptr) env->ReleaseStringUTFChars(value, text);
    if (key != nullptr) env->ReleaseStringUTFChars(name, key);
    return set ? JNI_TRUE : JNI_FALSE;
}
