# The device's ABI, armeabi-v7a (ARMv7-A, Thumb-2, VFPv3-D16, floating-point
# arguments in core registers), with Debian's armel (soft-float) cross
# compiler on glibc. Tests run under qemu-user.
#
# RAV27_ARMEL_SYSROOT: where scripts/armel.sh unpacked the armel builds of
# Debian's Android libraries, GoogleTest and what they load (p7zip's 7z.so,
# libbsd, libmd). They do not install through multiarch. The Android headers
# are the build machine's (android-libutils-dev, the same files on every
# architecture): the installed package's targets may not name a folder of
# the build tree.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabi)

# The library is built as bionic builds it: off_t stays 32 bits wide there,
# so every file position goes through the explicit 64-bit calls.
# cmake/Rav27BuildTests.cmake then checks the built library's ABI and the
# symbols it takes (from the C library in RAV27_DEVICE_LIBC_DIR and others).
set(RAV27_DEVICE_ABI ON)
set(RAV27_DEVICE_LIBC_DIR /usr/arm-linux-gnueabi/lib)

set(_rav27_abi "-march=armv7-a -mthumb -mfpu=vfpv3-d16 -mfloat-abi=softfp")
# GCC notes that std::vector iterators pass differently since GCC 7.1: an ABI
# note about code built with old compilers, of no concern here.
set(CMAKE_C_FLAGS_INIT "${_rav27_abi}")
set(CMAKE_CXX_FLAGS_INIT "${_rav27_abi} -Wno-psabi")

# The test drivers (tests/) are built for Debian's armel baseline, ARMv5TE:
# libstdc++'s <future> compiled for ARMv7 waits through futex calls that
# the armel libstdc++, itself built for ARMv5TE, does not have. There the
# 64-bit atomics they read are libatomic's (the kernel's helpers). The
# library, the client and the binder stand-ins keep the device's flags.
set(RAV27_TEST_DRIVER_OPTIONS -march=armv5te)
set(RAV27_TEST_DRIVER_LIBRARIES atomic)

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RAV27_ARMEL_SYSROOT)
if(NOT RAV27_ARMEL_SYSROOT)
  message(FATAL_ERROR "armel toolchain: set RAV27_ARMEL_SYSROOT (scripts/armel.sh unpacks it)")
endif()
set(_rav27_lib ${RAV27_ARMEL_SYSROOT}/usr/lib/arm-linux-gnueabi)

# The cross sysroot for the C and C++ libraries, the unpacked packages for
# the rest, and / for the Android headers.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi ${RAV27_ARMEL_SYSROOT} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# JNI headers: jni.h does not depend on the architecture, and jni_md.h only
# chooses jlong by _LP64, so the build machine's JDK serves. Nothing links
# against the JVM, and FindJNI is asked for the headers alone.
if(NOT DEFINED JAVA_INCLUDE_PATH)
  file(GLOB _rav27_jni_h /usr/lib/jvm/*/include/jni.h)
  list(SORT _rav27_jni_h)
  if(_rav27_jni_h)
    list(GET _rav27_jni_h 0 _rav27_jni_h)
    get_filename_component(_rav27_jdk_include ${_rav27_jni_h} DIRECTORY)
    set(JAVA_INCLUDE_PATH ${_rav27_jdk_include} CACHE PATH "JNI headers (build machine's JDK)")
    set(JAVA_INCLUDE_PATH2 ${_rav27_jdk_include}/linux CACHE PATH "jni_md.h (build machine's JDK)")
  endif()
endif()

# libutils' own dependencies (libbacktrace, libcutils, libbase, 7z.so,
# libbsd) are found at link time through these folders, not the run paths
# Debian gave them.
set(_rav27_rpath_link
    "-Wl,-rpath-link,${_rav27_lib}/android:${_rav27_lib}:${RAV27_ARMEL_SYSROOT}/usr/lib/p7zip")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_rav27_rpath_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_rav27_rpath_link}")

# ctest runs the test binaries through qemu-user with the armel loader and
# C library from the cross sysroot; the sysroot's lib folder goes first so
# that nothing of the build machine's ld.so.cache is taken instead.
set(CMAKE_CROSSCOMPILING_EMULATOR
    env QEMU_LD_PREFIX=/usr/arm-linux-gnueabi
    "LD_LIBRARY_PATH=/usr/arm-linux-gnueabi/lib:${_rav27_lib}/android:${_rav27_lib}:${RAV27_ARMEL_SYSROOT}/usr/lib/p7zip"
    qemu-arm-static)
