// com.oku.transcode.TranscoderService.probe0(byte[]): what a source holds,
// as the transcoder service probes it, for the Java side's MediaInfo; and
// subtitles0(), a subtitle track as WebVTT, converted there too;
// releaseProbes0(), which ends the services kept for probes. Found
// by the JVM through the JNI library, which loads this library; a client
// without it (the device's own) leaves the native unbound, which the Java
// side takes as "not known".

#include <errno.h>

#include <jni.h>

#include <new>
#include <string>

#include "remote/SourceProber.h"

namespace {

using android::transcoder_client::SourceInfo;
using android::transcoder_client::StreamInfo;

constexpr const char* kInfoClass = "com/oku/transcode/MediaInfo";
constexpr const char* kInfoInit = "(JLjava/lang/String;[Lcom/oku/transcode/MediaInfo$Stream;)V";
constexpr const char* kStreamClass = "com/oku/transcode/MediaInfo$Stream";
constexpr const char* kStreamInit = "(ILjava/lang/String;IIIIIIIIIILjava/lang/String;ZIZLjava/lang/String;)V";

// The texts are printable ASCII (SourceInfo's rule), so modified UTF-8 too.
jobject toJava(JNIEnv* env, const SourceInfo& info) {
    jclass infoClass = env->FindClass(kInfoClass);
    jclass streamClass = infoClass != nullptr ? env->FindClass(kStreamClass) : nullptr;
    if (streamClass == nullptr) return nullptr;
    jmethodID infoInit = env->GetMethodID(infoClass, "<init>", kInfoInit);
    jmethodID streamInit = infoInit != nullptr ? env->GetMethodID(streamClass, "<init>", kStreamInit) : nullptr;
    if (streamInit == nullptr) return nullptr;
    jobjectArray streams = env->NewObjectArray(static_cast<jsize>(info.streams.size()), streamClass, nullptr);
    if (streams == nullptr) return nullptr;
    for (size_t i = 0; i < info.streams.size(); i++) {
        const StreamInfo& s = info.streams[i];
        jstring codec = env->NewStringUTF(s.codec.c_str());
        jstring language = codec != nullptr && !s.language.empty() ? env->NewStringUTF(s.language.c_str()) : nullptr;
        if (codec == nullptr || (language == nullptr && !s.language.empty())) return nullptr;
        jstring title = !s.title.empty() ? env->NewStringUTF(s.title.c_str()) : nullptr;
        if (title == nullptr && !s.title.empty()) return nullptr;
        jobject stream = env->NewObject(streamClass, streamInit, s.kind, codec, s.width, s.height, s.rotation,
                                        s.aspectNum, s.aspectDen, s.rateNum, s.rateDen, s.fieldOrder, s.channels,
                                        s.sampleRate, language, s.isDefault ? JNI_TRUE : JNI_FALSE,
                                        s.subtitleForm, s.isForced ? JNI_TRUE : JNI_FALSE, title);
        if (stream == nullptr) return nullptr;
        if (title != nullptr) env->DeleteLocalRef(title);
        env->SetObjectArrayElement(streams, static_cast<jsize>(i), stream);
        env->DeleteLocalRef(stream);
        env->DeleteLocalRef(codec);
        if (language != nullptr) env->DeleteLocalRef(language);
    }
    jstring container = env->NewStringUTF(info.container.c_str());
    if (container == nullptr) return nullptr;
    return env->NewObject(infoClass, infoInit, static_cast<jlong>(info.durationUs), container, streams);
}

}  // namespace

// path: the file's name as the file system spells it, without a NUL.
extern "C" __attribute__((visibility("default"))) jobject JNICALL
Java_com_oku_transcode_TranscoderService_probe0(JNIEnv* env, jclass, jbyteArray path) {
    if (path == nullptr) return nullptr;
    try {
        std::string name(static_cast<size_t>(env->GetArrayLength(path)), '\0');
        env->GetByteArrayRegion(path, 0, static_cast<jsize>(name.size()), reinterpret_cast<jbyte*>(&name[0]));
        if (name.find('\0') != std::string::npos) return nullptr;
        SourceInfo info;
        if (android::transcoder_client::probeSource(name.c_str(), &info) != 0) return nullptr;
        return toJava(env, info);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// The track as WebVTT in UTF-8 bytes (the Java side decodes them: a cue's
// text may hold what modified UTF-8 spells otherwise); null when it cannot be
// had (the client's log says why).
extern "C" __attribute__((visibility("default"))) jbyteArray JNICALL
Java_com_oku_transcode_TranscoderService_subtitles0(JNIEnv* env, jclass, jbyteArray path, jint track) {
    if (path == nullptr) return nullptr;
    int answer = -EINVAL;
    jbyteArray text = nullptr;
    try {
        std::string name(static_cast<size_t>(env->GetArrayLength(path)), '\0');
        env->GetByteArrayRegion(path, 0, static_cast<jsize>(name.size()), reinterpret_cast<jbyte*>(&name[0]));
        std::string webVtt;
        if (name.find('\0') == std::string::npos) {
            answer = android::transcoder_client::subtitlesOfSource(name.c_str(), track, &webVtt);
        }
        if (answer == 0) {
            text = env->NewByteArray(static_cast<jsize>(webVtt.size()));
            if (text != nullptr) {
                env->SetByteArrayRegion(text, 0, static_cast<jsize>(webVtt.size()),
                                        reinterpret_cast<const jbyte*>(webVtt.data()));
            }
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return text;
}

extern "C" __attribute__((visibility("default"))) void JNICALL
Java_com_oku_transcode_TranscoderService_releaseProbes0(JNIEnv*, jclass) {
    android::transcoder_client::releaseProbeServices();
}
