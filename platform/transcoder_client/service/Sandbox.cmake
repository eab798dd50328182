# The service's confinement: once it is on, the process can no longer open a
# file, make a socket or start a program.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SECCOMP REQUIRED IMPORTED_TARGET libseccomp)

add_library(service_sandbox STATIC ${CMAKE_CURRENT_SOURCE_DIR}/Sandbox.cpp ${CMAKE_CURRENT_SOURCE_DIR}/CallNames.cpp)
set_target_properties(service_sandbox PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(service_sandbox PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
# The packet that names a refused call (remote/Protocol.h, headers only).
target_include_directories(service_sandbox PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/..)
find_package(Threads REQUIRED)
target_link_libraries(service_sandbox PRIVATE PkgConfig::SECCOMP Threads::Threads)
