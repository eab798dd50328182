# Install rules of the JNI library and the jars, the package that
# find_package(rav27_transcoder_jni) reads, and the pkg-config files.
# platform/*/CMakeLists.txt install the client and binder stand-ins into the
# same export set.
include(CMakePackageConfigHelpers)

set(RAV27_PACKAGE rav27_transcoder_jni)
set(RAV27_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/${RAV27_PACKAGE})
set(RAV27_JAVA_INSTALL_DIR ${CMAKE_INSTALL_DATADIR}/java)
set(RAV27_HEADER_INSTALL_DIR ${CMAKE_INSTALL_INCLUDEDIR}/rav27)

install(TARGETS RAV27_transcoder_jni_kk EXPORT rav27_transcoder_jni_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
  INCLUDES DESTINATION ${RAV27_HEADER_INSTALL_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/jni/TranscoderJni.h ${PROJECT_SOURCE_DIR}/include/TranscoderJniDefs.h
  DESTINATION ${RAV27_HEADER_INSTALL_DIR} COMPONENT development)
# The C++ example beside the documentation; the installed_prefix test builds
# it from there.
set(RAV27_EXAMPLES_INSTALL_DIR ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/examples/transcode_file.cpp DESTINATION ${RAV27_EXAMPLES_INSTALL_DIR}
  COMPONENT development)

# The client's interface names liblog and libutils; they are exported with
# the paths found here (system folders), not copied.
install(TARGETS android_log android_utils EXPORT rav27_transcoder_jni_targets)
# A consumer's program runs from wherever it is installed, as one built
# with the pkg-config line does: the imported targets carry the run paths
# of the prefix's libraries and of Debian's liblog and libutils.
target_link_options(android_log INTERFACE $<INSTALL_INTERFACE:LINKER:-rpath,${ANDROID_LIB_DIR}>)
foreach(target RAV27_transcoder_jni_kk transcoder_client binder)
  target_link_options(${target} INTERFACE $<INSTALL_INTERFACE:LINKER:-rpath,$<INSTALL_PREFIX>/${CMAKE_INSTALL_LIBDIR}>)
endforeach()
install(EXPORT rav27_transcoder_jni_targets NAMESPACE rav27:: FILE ${RAV27_PACKAGE}-targets.cmake
  DESTINATION ${RAV27_CMAKE_INSTALL_DIR} COMPONENT development)

# bin/transcode, the command-line program's launcher: one in the build tree
# (BUILD/bin/transcode, the build's jars and library) and one installed
# (PREFIX/bin/transcode, the prefix's), from scripts/transcode.in. Each finds
# its tree from its own place; the paths below are relative to it.
function(rav27_launchers)
  set(RAV27_LAUNCHER_BUILD_JAVA ${Java_JAVA_EXECUTABLE})
  get_target_property(api_jar oku_transcoder JAR_FILE)
  get_target_property(cli_jar oku_transcoder_cli JAR_FILE)
  get_target_property(library_dir RAV27_transcoder_jni_kk LIBRARY_OUTPUT_DIRECTORY)
  if(NOT library_dir)
    get_target_property(library_dir RAV27_transcoder_jni_kk BINARY_DIR)
  endif()
  set(RAV27_LAUNCHER_TREE "the build tree it lies in (BUILD/bin)")
  set(RAV27_LAUNCHER_TO_ROOT ..)
  file(RELATIVE_PATH RAV27_LAUNCHER_JAR ${CMAKE_BINARY_DIR} ${api_jar})
  file(RELATIVE_PATH RAV27_LAUNCHER_CLI_JAR ${CMAKE_BINARY_DIR} ${cli_jar})
  file(RELATIVE_PATH RAV27_LAUNCHER_LIBDIR ${CMAKE_BINARY_DIR} ${library_dir})
  configure_file(${PROJECT_SOURCE_DIR}/scripts/transcode.in ${CMAKE_BINARY_DIR}/bin/transcode @ONLY)

  set(RAV27_LAUNCHER_TREE "the prefix it is installed in (PREFIX/${CMAKE_INSTALL_BINDIR})")
  file(RELATIVE_PATH RAV27_LAUNCHER_TO_ROOT /prefix/${CMAKE_INSTALL_BINDIR} /prefix)
  set(RAV27_LAUNCHER_JAR ${RAV27_JAVA_INSTALL_DIR}/${RAV27_JAR_NAME})
  set(RAV27_LAUNCHER_CLI_JAR ${RAV27_JAVA_INSTALL_DIR}/${RAV27_CLI_JAR_NAME})
  set(RAV27_LAUNCHER_LIBDIR ${CMAKE_INSTALL_LIBDIR})
  configure_file(${PROJECT_SOURCE_DIR}/scripts/transcode.in ${CMAKE_CURRENT_BINARY_DIR}/launcher/transcode @ONLY)
  install(PROGRAMS ${CMAKE_CURRENT_BINARY_DIR}/launcher/transcode DESTINATION ${CMAKE_INSTALL_BINDIR}
    COMPONENT java)
endfunction()

# The jars: the API, and the command-line program (its manifest names the
# API's jar beside it). Not the test jar. A versioned jar comes with its
# unversioned link (INSTALL_FILES holds both).
set(RAV27_JARS "")
set(RAV27_JAR_NAME "")
set(RAV27_CLI_JAR_NAME "")
if(RAV27_JAVA)
  foreach(jar_target oku_transcoder oku_transcoder_cli)
    get_target_property(jar_file ${jar_target} JAR_FILE)
    get_target_property(jar_files ${jar_target} INSTALL_FILES)
    if(NOT jar_files)
      set(jar_files ${jar_file})
    endif()
    foreach(file ${jar_files})
      get_filename_component(name ${file} NAME)
      list(APPEND RAV27_JARS ${name})
    endforeach()
    install(FILES ${jar_files} DESTINATION ${RAV27_JAVA_INSTALL_DIR} COMPONENT java)
  endforeach()
  get_target_property(jar_file oku_transcoder JAR_FILE)
  get_filename_component(RAV27_JAR_NAME ${jar_file} NAME)
  get_target_property(jar_file oku_transcoder_cli JAR_FILE)
  get_filename_component(RAV27_CLI_JAR_NAME ${jar_file} NAME)
  rav27_launchers()
endif()

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/rav27_transcoder_jni-config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/${RAV27_PACKAGE}-config.cmake
  INSTALL_DESTINATION ${RAV27_CMAKE_INSTALL_DIR}
  PATH_VARS CMAKE_INSTALL_LIBDIR RAV27_JAVA_INSTALL_DIR RAV27_HEADER_INSTALL_DIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/${RAV27_PACKAGE}-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${RAV27_PACKAGE}-config.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/${RAV27_PACKAGE}-config-version.cmake
  DESTINATION ${RAV27_CMAKE_INSTALL_DIR} COMPONENT development)

# pkg-config: the prefix is found from the .pc file's own place, so that an
# install with --prefix elsewhere than CMAKE_INSTALL_PREFIX still works.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  message(FATAL_ERROR "CMAKE_INSTALL_LIBDIR must be relative to the prefix for the pkg-config files")
endif()
file(RELATIVE_PATH RAV27_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" RAV27_PC_TO_PREFIX "${RAV27_PC_TO_PREFIX}")
set(RAV27_PC_JNI_CFLAGS "")
set(jni_dirs ${JNI_INCLUDE_DIRS})
list(REMOVE_DUPLICATES jni_dirs)
foreach(dir ${jni_dirs})
  string(APPEND RAV27_PC_JNI_CFLAGS " -I${dir}")
endforeach()
foreach(pc rav27-transcoder-client rav27-transcoder-jni)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT development)
endforeach()
