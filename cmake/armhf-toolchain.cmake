# 32-bit ARM (armhf), the device's architecture, with Debian's cross
# compiler and the multiarch :armhf packages. Tests run under qemu-user.
#
# RAV27_ARMHF_P7ZIP_DIR: where p7zip-full:armhf was unpacked (scripts/armhf.sh
# does it). Debian's libbacktrace needs its 7z.so, and the armhf package
# cannot be installed beside the amd64 one.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

# The cross sysroot, and / for the multiarch folders (/usr/lib/arm-linux-gnueabihf,
# its android/ and cmake/ folders) and the architecture-independent headers.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# JNI headers: jni.h does not depend on the architecture, and jni_md.h only
# chooses jlong by _LP64, so the build machine's JDK serves. Nothing links
# against the JVM, so its libraries are named only to satisfy FindJNI.
if(NOT DEFINED JAVA_INCLUDE_PATH)
  file(GLOB _rav27_jni_h /usr/lib/jvm/*/include/jni.h)
  list(SORT _rav27_jni_h)
  if(_rav27_jni_h)
    list(GET _rav27_jni_h 0 _rav27_jni_h)
    get_filename_component(_rav27_jdk_include ${_rav27_jni_h} DIRECTORY)
    set(JAVA_INCLUDE_PATH ${_rav27_jdk_include} CACHE PATH "JNI headers (build machine's JDK)")
    set(JAVA_INCLUDE_PATH2 ${_rav27_jdk_include}/linux CACHE PATH "jni_md.h (build machine's JDK)")
    set(JAVA_AWT_INCLUDE_PATH ${_rav27_jdk_include} CACHE PATH "unused")
    set(JAVA_JVM_LIBRARY NOTFOUND-not-linked CACHE FILEPATH "unused: nothing links the JVM")
    set(JAVA_AWT_LIBRARY NOTFOUND-not-linked CACHE FILEPATH "unused: nothing links the JVM")
  endif()
endif()

# GCC notes that std::vector iterators pass differently since GCC 7.1: an ABI
# note about code built with old compilers, of no concern here.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RAV27_ARMHF_P7ZIP_DIR)
if(RAV27_ARMHF_P7ZIP_DIR)
  set(_rav27_rpath_link "-Wl,-rpath-link,${RAV27_ARMHF_P7ZIP_DIR}/usr/lib/p7zip")
  set(CMAKE_EXE_LINKER_FLAGS_INIT "${_rav27_rpath_link}")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_rav27_rpath_link}")
endif()

# ctest runs the test binaries through qemu-user with the armhf loader and
# libraries. The loader comes from the cross sysroot (QEMU_LD_PREFIX), and so
# must libc: left to itself that loader finds, through the build machine's
# ld.so.cache, the libc6:armhf that the Android packages pulled in, a
# slightly different glibc build, and the first pthread_create crashes. The
# sysroot's lib folder goes first in LD_LIBRARY_PATH for that reason.
set(CMAKE_CROSSCOMPILING_EMULATOR
    env QEMU_LD_PREFIX=/usr/arm-linux-gnueabihf
    "LD_LIBRARY_PATH=/usr/arm-linux-gnueabihf/lib:/usr/lib/arm-linux-gnueabihf/android:${RAV27_ARMHF_P7ZIP_DIR}/usr/lib/p7zip"
    qemu-arm-static)
