# libRAV27_transcoder_jni_kk.so in the Android 4.4 platform tree (put this
# folder anywhere under the tree, e.g. vendor/oku/transcoder, and run mm).
#
# Only the JNI library is built here. It links against the platform's own
# liblog, libutils and libbinder and the closed libtranscoder_client; the
# stand-ins of platform/ are not built, and since the build system stops at
# the first Android.mk on a path, none of the folders below is read.
#
# The CMake build is the reference: ctest -L build fails when the sources,
# the export map, the visibility or the linked modules here drift from it
# (cmake/check_android_mk.py). Keep to plain assignments: that check reads
# no conditionals.
#
# The sources are GNU C++11 without exceptions or RTTI, and take their
# locks, threads and atomics from libutils, pthread and the compiler: the
# tree's GCC 4.8 and bionic's own few C++ headers build them (ctest -L build
# compiles them so with GCC and clang, and checks their includes).

LOCAL_PATH := $(call my-dir)
include $(CLEAR_VARS)

LOCAL_MODULE := libRAV27_transcoder_jni_kk
LOCAL_MODULE_TAGS := optional

LOCAL_SRC_FILES := \
    jni/TranscoderJni.cpp \
    jni/JavaPath.cpp \
    session/MTRS.cpp \
    session/MTRSStart.cpp \
    session/MTRSNotify.cpp \
    session/MTRSMarker.cpp \
    session/MTRSStopSeek.cpp \
    session/MTRSProgress.cpp \
    session/MTRSDropped.cpp

# include/ declares the closed client's interface; binder/ and utils/ come
# from the platform's own headers.
LOCAL_C_INCLUDES := \
    $(LOCAL_PATH)/jni \
    $(LOCAL_PATH)/session \
    $(LOCAL_PATH)/include \
    $(JNI_H_INCLUDE)

LOCAL_CFLAGS := -Wall -Wextra -Wformat=2 -fvisibility=hidden
LOCAL_CPPFLAGS := -std=gnu++11 -fno-exceptions -fno-rtti -fvisibility-inlines-hidden

# Only the Java_com_oku_transcode_Transcoder_* functions are exported.
# Shared libraries are linked with --no-undefined by default here.
LOCAL_LDFLAGS := -Wl,--version-script=$(LOCAL_PATH)/jni/exports.map
LOCAL_ADDITIONAL_DEPENDENCIES := $(LOCAL_PATH)/jni/exports.map

LOCAL_SHARED_LIBRARIES := \
    liblog \
    libutils \
    libbinder \
    libtranscoder_client

include $(BUILD_SHARED_LIBRARY)
