#ifndef OKU_SESSION_LOG_H
#define OKU_SESSION_LOG_H

#include <android/log.h>

#define OKU_LOG_TAG "OKU-JNI"
#define LOGV(...) __android_log_print(ANDROID_LOG_VERBOSE, OKU_LOG_TAG, __VA_ARGS__)
#define LOGW(...) __android_log_print(ANDROID_LOG_WARN, OKU_LOG_TAG, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, OKU_LOG_TAG, __VA_ARGS__)

#endif
