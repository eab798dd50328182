#ifndef OKU_TRANSCODER_JNI_H
#define OKU_TRANSCODER_JNI_H

// The native methods of com.oku.transcode.Transcoder, as the VM binds them
// by name. The definitions include this, so a signature cannot drift.
//
// A C++ program may call them itself, with a JNIEnv whose GetStringUTFChars
// and ReleaseStringUTFChars give the two paths of setParam; no other call
// touches the JNIEnv or the jclass. The process has one session:
//   create, setParam, start, then poll getTranscodingPercent until it
//   answers 101 (complete) or -1 (failed), then stop and release.
// The results are TC_OK and the TC_ERROR_... of TranscoderJniDefs.h, which
// also lists the frame sizes setParam takes.

#include <jni.h>

#include "TranscoderJniDefs.h"

extern "C" {
// The one session of the process; TC_OK also when it exists already.
JNIEXPORT jint JNICALL Java_com_oku_transcode_Transcoder_create(JNIEnv*, jclass);
// format 0 (MPEG-TS); width and height one of kTranscoderFrameSizes, any
// other size TC_ERROR_RESOLUTION (never another size instead); bitrate in
// bit/s, 262144..10485760, else TC_ERROR_BITRATE; the source, and the file
// the stream grows in. Allowed while ready: after create, or after stop.
JNIEXPORT jint JNICALL Java_com_oku_transcode_Transcoder_setParam(JNIEnv*, jclass, jint format, jint width,
                                                                  jint height, jint bitrate, jstring src_file,
                                                                  jstring dest_file);
// Empties the destination and starts. The session lends the transcoder its
// own output buffers and writes each one it gets back to the destination;
// the caller lends nothing and reads the file as it grows, up to
// getTranscodingCurOffset. The end of the stream is the marker fill, whose
// status (MARKER_STATUS_...) says how it ended.
JNIEXPORT jint JNICALL Java_com_oku_transcode_Transcoder_start(JNIEnv*, jclass);
JNIEXPORT jint JNICALL Java_com_oku_transcode_Transcoder_stop(JNIEnv*, jclass);
// To a source position in milliseconds, while started: the file is emptied
// and the stream of the new position written from byte 0. The byte is only
// logged.
JNIEXPORT jint JNICALL Java_com_oku_transcode_Transcoder_seek(JNIEnv*, jclass, jint msec, jlong byte);
// Refused (TC_ERROR) while started: stop first.
JNIEXPORT jint JNICALL Java_com_oku_transcode_Transcoder_release(JNIEnv*, jclass);
// The polls: none waits for a session operation, and the three figures
// answer TC_ERROR_NOT_CREATED (-1) without a session.
// The block the stream is written in: 26320 bytes, 140 TS packets.
JNIEXPORT jint JNICALL Java_com_oku_transcode_Transcoder_getTranscodingBlockSize(JNIEnv*, jclass);
// 0..100 while it runs, 101 once complete, -1 after an error.
JNIEXPORT jint JNICALL Java_com_oku_transcode_Transcoder_getTranscodingPercent(JNIEnv*, jclass);
// Room to reserve: 1.5 times the expected size plus one marker fill; at the
// end, the actual size.
JNIEXPORT jlong JNICALL Java_com_oku_transcode_Transcoder_getTranscodingTotalSize(JNIEnv*, jclass);
// The bytes written so far, as a 32-bit signed value (negative past 2 GiB).
JNIEXPORT jlong JNICALL Java_com_oku_transcode_Transcoder_getTranscodingCurOffset(JNIEnv*, jclass);
}

#endif
