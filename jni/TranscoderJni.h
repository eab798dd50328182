#ifndef OKU_TRANSCODER_JNI_H
#define OKU_TRANSCODER_JNI_H

// The native methods of com.oku.transcode.Transcoder, as the VM binds them
// by name. The definitions include this, so a signature cannot drift.

#include <jni.h>

extern "C" {
JNIEXPORT jint JNICALL Java_com_oku_transcode_Transcoder_create(JNIEnv*, jclass);
JNIEXPORT jint JNICALL Java_com_oku_transcode_Transcoder_setParam(JNIEnv*, jclass, jint, jint, jint, jint, jstring,
                                                                  jstring);
JNIEXPORT jint JNICALL Java_com_oku_transcode_Transcoder_start(JNIEnv*, jclass);
JNIEXPORT jint JNICALL Java_com_oku_transcode_Transcoder_stop(JNIEnv*, jclass);
JNIEXPORT jint JNICALL Java_com_oku_transcode_Transcoder_seek(JNIEnv*, jclass, jint, jlong);
JNIEXPORT jint JNICALL Java_com_oku_transcode_Transcoder_release(JNIEnv*, jclass);
JNIEXPORT jint JNICALL Java_com_oku_transcode_Transcoder_getTranscodingBlockSize(JNIEnv*, jclass);
JNIEXPORT jint JNICALL Java_com_oku_transcode_Transcoder_getTranscodingPercent(JNIEnv*, jclass);
JNIEXPORT jlong JNICALL Java_com_oku_transcode_Transcoder_getTranscodingTotalSize(JNIEnv*, jclass);
JNIEXPORT jlong JNICALL Java_com_oku_transcode_Transcoder_getTranscodingCurOffset(JNIEnv*, jclass);
}

#endif
