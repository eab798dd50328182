# Tests of the build itself (ctest -L build):
#   android_mk_drift           Android.mk builds what CMake builds
#   android_mk_drift_selftest  that check notices each kind of drift
#   library_includes           jni/ and session/ include only the platform's headers
#   library_includes_selftest  that check refuses a planted <mutex> and the like
#   library_language_gcc/clang jni/ and session/ compiled alone at GNU C++11
#                              without exceptions or RTTI, by GCC and by clang
#   package_consumer           the installed package serves find_package,
#                              pkg-config and the JVM (not when cross-compiling)
# Included at the end of the top-level CMakeLists.txt, when every target exists.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# Every target of the build with what the drift check compares, as CMake
# really builds it: the properties are read at generate time, so sources
# added anywhere are in.
function(rav27_collect_targets dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    rav27_collect_targets(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

rav27_collect_targets(${PROJECT_SOURCE_DIR} rav27_all_targets)
set(description "{\n  \"targets\": [")
set(separator "")
foreach(target ${rav27_all_targets})
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|INTERFACE_LIBRARY)$")
    continue()
  endif()
  set(entry "\n    {\"name\": \"${target}\", \"type\": \"${type}\"")
  string(APPEND entry ", \"interface_link_libraries\": \"$<TARGET_PROPERTY:${target},INTERFACE_LINK_LIBRARIES>\"")
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    string(APPEND entry
      ", \"source_dir\": \"$<TARGET_PROPERTY:${target},SOURCE_DIR>\""
      ", \"link_libraries\": \"$<TARGET_PROPERTY:${target},LINK_LIBRARIES>\""
      ", \"link_options\": \"$<TARGET_PROPERTY:${target},LINK_OPTIONS>\""
      ", \"visibility\": \"$<TARGET_PROPERTY:${target},CXX_VISIBILITY_PRESET>\""
      ", \"inlines_hidden\": \"$<BOOL:$<TARGET_PROPERTY:${target},VISIBILITY_INLINES_HIDDEN>>\"")
    # Sources only where the module compiles them: the library and the
    # static libraries linked into it.
    if(type STREQUAL "STATIC_LIBRARY" OR target STREQUAL "RAV27_transcoder_jni_kk")
      string(APPEND entry ", \"sources\": \"$<TARGET_PROPERTY:${target},SOURCES>\""
        ", \"cxx_standard\": \"$<TARGET_PROPERTY:${target},CXX_STANDARD>\""
        ", \"cxx_extensions\": \"$<BOOL:$<TARGET_PROPERTY:${target},CXX_EXTENSIONS>>\""
        ", \"compile_options\": \"$<TARGET_PROPERTY:${target},COMPILE_OPTIONS>\"")
    endif()
    if(NOT type STREQUAL "OBJECT_LIBRARY")
      string(APPEND entry ", \"file_name\": \"$<TARGET_FILE_NAME:${target}>\"")
    endif()
  endif()
  string(APPEND description "${separator}${entry}}")
  set(separator ",")
endforeach()
string(APPEND description "\n  ]\n}\n")
set(RAV27_BUILD_DESCRIPTION ${CMAKE_BINARY_DIR}/rav27-build-$<CONFIG>.json)
file(GENERATE OUTPUT ${RAV27_BUILD_DESCRIPTION} CONTENT "${description}")

set(drift_command ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/check_android_mk.py
  --android-mk ${PROJECT_SOURCE_DIR}/Android.mk --build ${RAV27_BUILD_DESCRIPTION}
  --library RAV27_transcoder_jni_kk)
add_test(NAME android_mk_drift COMMAND ${drift_command})
add_test(NAME android_mk_drift_selftest COMMAND ${drift_command} --self-test)
set_tests_properties(android_mk_drift android_mk_drift_selftest PROPERTIES LABELS build TIMEOUT 60)

# The library's sources include only what a 4.4 platform module has.
set(includes_command ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/check_library_includes.py
  --root ${PROJECT_SOURCE_DIR})
add_test(NAME library_includes COMMAND ${includes_command})
add_test(NAME library_includes_selftest COMMAND ${includes_command} --self-test)
set_tests_properties(library_includes library_includes_selftest PROPERTIES LABELS build TIMEOUT 60)

# The library's sources compiled by GCC and by clang with the language and
# options of the main build (GNU C++11, no exceptions, no RTTI, warnings as
# errors), whichever compiler the main build uses.
# A cross build compiles the library itself at that language with its own
# compiler; these two, for this machine, are left out there.
if(NOT CMAKE_CROSSCOMPILING)
find_program(RAV27_GXX NAMES g++ REQUIRED)
find_program(RAV27_CLANGXX NAMES clang++ clang++-14 REQUIRED)
set(library_targets rav27_session RAV27_transcoder_jni_kk)
set(library_sources "")
set(library_options "")
foreach(target ${library_targets})
  list(APPEND library_sources "$<JOIN:$<TARGET_PROPERTY:${target},SOURCES>,|>")
  list(APPEND library_options "$<JOIN:$<TARGET_PROPERTY:${target},COMPILE_OPTIONS>,|>")
endforeach()
string(REPLACE ";" "|" library_sources "${library_sources}")
# Both targets are compiled with the same options (rav27_library_language);
# the session's are the ones given.
list(GET library_options 0 library_options)
foreach(compiler gcc clang)
  if(compiler STREQUAL "gcc")
    set(cxx ${RAV27_GXX})
  else()
    set(cxx ${RAV27_CLANGXX})
  endif()
  add_test(NAME library_language_${compiler}
    COMMAND ${CMAKE_CTEST_COMMAND} --build-and-test
      ${PROJECT_SOURCE_DIR}/cmake/library_language ${CMAKE_BINARY_DIR}/library-language-${compiler}
      --build-generator ${CMAKE_GENERATOR} --build-makeprogram ${CMAKE_MAKE_PROGRAM} --build-noclean
      --build-options -DCMAKE_CXX_COMPILER=${cxx} -DCMAKE_BUILD_TYPE=$<CONFIG>
        -DROOT=${PROJECT_SOURCE_DIR}
        "-DSOURCES=${library_sources}"
        "-DINCLUDES=$<JOIN:$<TARGET_PROPERTY:RAV27_transcoder_jni_kk,INCLUDE_DIRECTORIES>,|>"
        "-DDEFINES=$<JOIN:$<TARGET_PROPERTY:RAV27_transcoder_jni_kk,COMPILE_DEFINITIONS>,|>"
        "-DOPTIONS=${library_options}"
        -DSTANDARD=$<TARGET_PROPERTY:RAV27_transcoder_jni_kk,CXX_STANDARD>)
  set_tests_properties(library_language_${compiler} PROPERTIES LABELS build TIMEOUT 300)
endforeach()
endif()

# The device's build (cmake/armel-toolchain.cmake) checks the library it
# made against what a 4.4 device gives it:
#   device_abi                  readelf -A: armeabi-v7a, soft-float calling convention
#   device_symbols              every undefined symbol is one the device provides
#   device_*_selftest           each check notices what it must refuse
if(RAV27_DEVICE_ABI)
  find_program(RAV27_CXXFILT NAMES c++filt REQUIRED)
  # The device's data lies beside the project's folder; a clone made elsewhere
  # (a fresh temporary folder) finds it beside the repository it was cloned from.
  set(bionic_symbols ${PROJECT_SOURCE_DIR}/../shared/platform/bionic-api19-arm.txt)
  if(NOT EXISTS ${bionic_symbols})
    execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} config --get remote.origin.url
      OUTPUT_VARIABLE origin OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(origin AND IS_DIRECTORY "${origin}" AND EXISTS ${origin}/../shared/platform/bionic-api19-arm.txt)
      set(bionic_symbols ${origin}/../shared/platform/bionic-api19-arm.txt)
    endif()
  endif()
  set(RAV27_BIONIC_SYMBOLS ${bionic_symbols} CACHE FILEPATH
    "The libc, libm and libdl symbols of bionic at API level 19 on arm, one a line")
  set(device_check ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/check_device_library.py)
  add_test(NAME device_abi COMMAND ${device_check} abi --readelf ${CMAKE_READELF}
    --library $<TARGET_FILE:RAV27_transcoder_jni_kk>)
  add_test(NAME device_abi_selftest COMMAND ${device_check} abi --readelf ${CMAKE_READELF}
    --library $<TARGET_FILE:RAV27_transcoder_jni_kk> --self-test)
  # A library that calls what 4.4 lacks, for the self-test.
  add_library(device_symbols_plant SHARED ${PROJECT_SOURCE_DIR}/cmake/device_symbols_plant.c)
  set(device_symbols ${device_check} symbols --nm ${CMAKE_NM} --readelf ${CMAKE_READELF}
    --library $<TARGET_FILE:RAV27_transcoder_jni_kk>
    --android-mk ${PROJECT_SOURCE_DIR}/Android.mk
    --bionic ${RAV27_BIONIC_SYMBOLS}
    --pending ${PROJECT_SOURCE_DIR}/cmake/device_symbols_pending.txt
    --search-dir $<TARGET_FILE_DIR:transcoder_client> --search-dir $<TARGET_FILE_DIR:binder>
    --search-dir ${ANDROID_LIB_DIR} --search-dir ${RAV27_DEVICE_LIBC_DIR})
  add_test(NAME device_symbols COMMAND ${device_symbols})
  add_test(NAME device_symbols_selftest COMMAND ${device_symbols} --self-test
    --plant $<TARGET_FILE:device_symbols_plant>)
  set_tests_properties(device_abi device_abi_selftest device_symbols device_symbols_selftest
    PROPERTIES LABELS build TIMEOUT 60)
endif()

# Installs this build into a fresh prefix and builds and runs a small
# consumer against it. A cross build's libraries cannot serve a consumer
# built for this machine, so it is left out there.
if(CMAKE_CROSSCOMPILING)
  message(STATUS "package_consumer test left out: cross-compiling")
  return()
endif()
find_package(PkgConfig REQUIRED)
set(consumer_java "")
if(RAV27_JAVA AND NOT RAV27_SANITIZE)
  # An instrumented library loads into a JVM only with its runtime preloaded
  # (scripts/jvm-asan.sh), so the JVM step runs on plain builds only.
  string(REPLACE ";" "," jars "${RAV27_JARS}")
  set(consumer_java -DJAVA=${Java_JAVA_EXECUTABLE} -DJAVAC=${Java_JAVAC_EXECUTABLE} -DJARS=${jars})
endif()
add_test(NAME package_consumer
  COMMAND ${CMAKE_COMMAND}
    -DBUILD_DIR=${CMAKE_BINARY_DIR}
    -DCONFIG=$<CONFIG>
    -DWORK_DIR=${CMAKE_BINARY_DIR}/package-consumer
    -DCONSUMER_DIR=${PROJECT_SOURCE_DIR}/cmake/consumer
    -DGENERATOR=${CMAKE_GENERATOR}
    -DCXX=${CMAKE_CXX_COMPILER}
    -DSANITIZE=${RAV27_SANITIZE}
    -DPKG_CONFIG=${PKG_CONFIG_EXECUTABLE}
    -DVERSION=${PROJECT_VERSION}
    -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
    -DSERVICE=$<IF:$<BOOL:${RAV27_FFMPEG}>,${CMAKE_INSTALL_LIBEXECDIR}/rav27/oku-transcoderd,none>
    ${consumer_java}
    -P ${PROJECT_SOURCE_DIR}/cmake/CheckPackageConsumer.cmake)
set_tests_properties(package_consumer PROPERTIES LABELS build TIMEOUT 300)

# The installed prefix on its own, with no LD_LIBRARY_PATH: the program, its
# launcher bin/transcode and the installed C++ example (built with
# pkg-config) transcode a real clip, the prefix moves, and a service that
# cannot start is named as such. Needs the engine and the jars;
# an instrumented build cannot run in a plain JVM.
if(RAV27_FFMPEG AND RAV27_JAVA AND NOT RAV27_SANITIZE)
  add_test(NAME installed_prefix
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/install/installed_prefix.py
      --build ${CMAKE_BINARY_DIR} --work ${CMAKE_BINARY_DIR}/installed-prefix
      --java ${Java_JAVA_EXECUTABLE} --cxx ${CMAKE_CXX_COMPILER} --libdir ${CMAKE_INSTALL_LIBDIR}
      --example ${CMAKE_INSTALL_DOCDIR}/examples/transcode_file.cpp)
  set_tests_properties(installed_prefix PROPERTIES LABELS "build;e2e" TIMEOUT 600)
endif()
