# Adds the targets of tests/hardening to a build whose tests/CMakeLists.txt
# does not add that folder itself. The hardening scripts pass this file as
# CMAKE_PROJECT_INCLUDE; it runs inside project() and defers the work to the
# end of the top-level directory, when the session and test support targets
# exist. A deferred call may not add a subdirectory, so the folder's
# CMakeLists.txt is included instead (it names its files by its own path).
function(rav27_add_hardening_tests)
  if(RAV27_TESTS AND NOT TARGET large_offsets_tests)
    include(${CMAKE_SOURCE_DIR}/tests/hardening/CMakeLists.txt)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL rav27_add_hardening_tests)
