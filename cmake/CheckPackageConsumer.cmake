# cmake -P script of the package_consumer test (cmake/Rav27BuildTests.cmake):
# installs the build into a fresh prefix, checks what was installed, builds
# and runs cmake/consumer through find_package, through pkg-config (CMake's
# and a plain compiler line), and runs the jars when given JAVA, JAVAC and
# JARS (the jar file names the build installs, comma-separated).
# Every step is bounded in time.
foreach(var BUILD_DIR CONFIG WORK_DIR CONSUMER_DIR GENERATOR CXX PKG_CONFIG VERSION LIBDIR)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "CheckPackageConsumer.cmake needs -D${var}=...")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
string(TIMESTAMP began "%s")

# run(<what> <seconds> <command>...): fails the test unless the command
# exits 0 in time; its output lands in RUN_OUTPUT.
function(run what seconds)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output
    TIMEOUT ${seconds})
  if(NOT status STREQUAL "0")
    message(FATAL_ERROR "package_consumer: ${what} failed (${status}; limit ${seconds} s):\n${ARGN}\n${output}")
  endif()
  set(RUN_OUTPUT "${output}" PARENT_SCOPE)
endfunction()

function(expect_output what text)
  string(FIND "${RUN_OUTPUT}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "package_consumer: ${what}: no '${text}' in its output:\n${RUN_OUTPUT}")
  endif()
  message(STATUS "package_consumer: ${what}: ok")
endfunction()

run("cmake --install" 120 ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --config ${CONFIG})

string(TOLOWER "${CONFIG}" config)  # as the per-configuration targets file names it
# Exactly these files, so that nothing of the tests leaks into an install
# and nothing a user needs is left out.
set(expected
  ${LIBDIR}/libRAV27_transcoder_jni_kk.so
  ${LIBDIR}/libtranscoder_client.so
  ${LIBDIR}/libbinder.so
  include/rav27/Transcoder.h
  include/rav27/TranscoderListener.h
  include/rav27/TranscoderDefs.h
  include/rav27/TranscoderJni.h
  include/rav27/TranscoderJniDefs.h
  include/rav27/binder/IMemory.h
  include/rav27/binder/MemoryDealer.h
  include/rav27/binder/Parcel.h
  ${LIBDIR}/cmake/rav27_transcoder_jni/rav27_transcoder_jni-config.cmake
  ${LIBDIR}/cmake/rav27_transcoder_jni/rav27_transcoder_jni-config-version.cmake
  ${LIBDIR}/cmake/rav27_transcoder_jni/rav27_transcoder_jni-targets.cmake
  ${LIBDIR}/cmake/rav27_transcoder_jni/rav27_transcoder_jni-targets-${config}.cmake
  ${LIBDIR}/pkgconfig/rav27-transcoder-client.pc
  ${LIBDIR}/pkgconfig/rav27-transcoder-jni.pc
  share/doc/rav27_transcoder_jni/examples/transcode_file.cpp)
if(DEFINED SERVICE AND NOT SERVICE STREQUAL "none")
  list(APPEND expected ${SERVICE})
endif()
if(DEFINED JAVA)
  string(REPLACE "," ";" jars "${JARS}")
  list(TRANSFORM jars PREPEND share/java/)
  list(APPEND expected ${jars} bin/transcode)
endif()
file(GLOB_RECURSE installed RELATIVE ${prefix} LIST_DIRECTORIES false ${prefix}/*)
set(missing ${expected})
list(REMOVE_ITEM missing ${installed})
set(unexpected ${installed})
list(REMOVE_ITEM unexpected ${expected})
if(missing OR unexpected)
  message(FATAL_ERROR "package_consumer: the install differs from cmake/CheckPackageConsumer.cmake's list:\n"
    "  missing: ${missing}\n  unexpected: ${unexpected}")
endif()
list(LENGTH expected count)
message(STATUS "package_consumer: cmake --install: the ${count} expected files")

set(flags -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Release)
set(plain_flags "")
if(SANITIZE)
  # An instrumented library needs its runtime in the program.
  list(APPEND flags -DCMAKE_CXX_FLAGS=-fsanitize=${SANITIZE} -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=${SANITIZE})
  set(plain_flags -fsanitize=${SANITIZE})
endif()
set(pkg_env ${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${prefix}/${LIBDIR}/pkgconfig --unset=PKG_CONFIG_PATH)
# What is built against the prefix runs as a user runs it: the loader finds
# the prefix's libraries by the run paths the package gave, not by ours.
set(user_env ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH)

# 1. find_package, from CMAKE_PREFIX_PATH.
set(dir ${WORK_DIR}/find_package)
# Without CMake's own build run path, the program runs only by what the
# imported targets carry, as it would once installed elsewhere.
run("find_package: configure" 120 ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${dir} -G ${GENERATOR} ${flags}
  -DVIA=find_package -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_SKIP_BUILD_RPATH=ON)
include(${dir}/package-vars.cmake)
string(FIND "${PACKAGE_DIR}" "${prefix}/" at)
if(NOT at EQUAL 0)
  message(FATAL_ERROR "package_consumer: find_package took ${PACKAGE_DIR}, not the package in ${prefix}")
endif()
run("find_package: build" 180 ${CMAKE_COMMAND} --build ${dir})
run("find_package: run" 60 ${user_env} ${dir}/consumer)
expect_output("find_package consumer" "consumer: ok")

# 2. pkg-config through CMake's pkg_check_modules, seeing only the prefix.
set(dir ${WORK_DIR}/pkg-config)
run("pkg-config: configure" 120 ${pkg_env} ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${dir} -G ${GENERATOR} ${flags}
  -DVIA=pkg-config -DPKG_CONFIG_EXECUTABLE=${PKG_CONFIG})
run("pkg-config: build" 180 ${CMAKE_COMMAND} --build ${dir})
run("pkg-config: run" 60 ${user_env} ${dir}/consumer)
expect_output("pkg-config consumer (CMake)" "consumer: ok")

# 3. pkg-config on a plain compiler line, as a Makefile would.
run("pkg-config --modversion" 30 ${pkg_env} ${PKG_CONFIG} --modversion rav27-transcoder-jni)
string(STRIP "${RUN_OUTPUT}" modversion)
if(NOT modversion STREQUAL VERSION)
  message(FATAL_ERROR "package_consumer: rav27-transcoder-jni.pc says version '${modversion}', the project ${VERSION}")
endif()
execute_process(COMMAND ${pkg_env} ${PKG_CONFIG} --exists "rav27-transcoder-jni >= 99" RESULT_VARIABLE status TIMEOUT 30)
if(status EQUAL 0)
  message(FATAL_ERROR "package_consumer: pkg-config accepts rav27-transcoder-jni >= 99")
endif()
run("pkg-config --cflags --libs" 30 ${pkg_env} ${PKG_CONFIG} --cflags --libs rav27-transcoder-jni rav27-transcoder-client)
separate_arguments(pc_flags UNIX_COMMAND "${RUN_OUTPUT}")
file(MAKE_DIRECTORY ${WORK_DIR}/plain)
run("pkg-config: compile and link" 120 ${CXX} -std=c++17 ${plain_flags} ${CONSUMER_DIR}/consumer.cpp ${pc_flags} -ldl
  -o ${WORK_DIR}/plain/consumer)
run("pkg-config: run" 60 ${user_env} ${WORK_DIR}/plain/consumer)
expect_output("pkg-config consumer (compiler line)" "consumer: ok")

# 4. The jars that the package names, through the JVM.
if(DEFINED JAVA)
  if(NOT PACKAGE_JARS OR NOT EXISTS "${PACKAGE_JAR}" OR NOT EXISTS "${PACKAGE_CLI_JAR}")
    message(FATAL_ERROR "package_consumer: the package names no jars (JARS '${PACKAGE_JARS}', JAR '${PACKAGE_JAR}')")
  endif()
  file(MAKE_DIRECTORY ${WORK_DIR}/java)
  run("javac Consumer.java" 120 ${JAVAC} -cp ${PACKAGE_JAR} -d ${WORK_DIR}/java ${CONSUMER_DIR}/Consumer.java)
  run("java Consumer" 60 ${user_env} ${JAVA} -Djava.library.path=${PACKAGE_LIBRARY_DIR} -cp ${PACKAGE_JAR}:${WORK_DIR}/java Consumer)
  expect_output("JVM consumer" "consumer: ok")
  run("the command-line program" 60 ${user_env} ${JAVA} -cp ${PACKAGE_JAR}:${PACKAGE_CLI_JAR}
    com.oku.transcode.cli.TranscodeCli --help)
  expect_output("command-line program --help" "usage: transcode")
  run("the launcher" 60 ${user_env} ${prefix}/bin/transcode --help)
  expect_output("bin/transcode --help" "usage: transcode")
endif()

string(TIMESTAMP ended "%s")
math(EXPR took "${ended} - ${began}")
message(STATUS "package_consumer: passed in ${took} s")
