# The engine's reading path as media_engine_fuzzer and its corpus replay
# test (tests/hardening) build it.
set(MEDIA_FUZZ_ENGINE_DIR ${CMAKE_SOURCE_DIR}/platform/transcoder_client)
set(MEDIA_FUZZ_ENGINE_SOURCES
  ${MEDIA_FUZZ_ENGINE_DIR}/ffmpeg/Deinterlacer.cpp
  ${MEDIA_FUZZ_ENGINE_DIR}/ffmpeg/Demuxer.cpp
  ${MEDIA_FUZZ_ENGINE_DIR}/ffmpeg/SubtitleText.cpp
  ${MEDIA_FUZZ_ENGINE_DIR}/ffmpeg/VideoEncoder.cpp
  ${MEDIA_FUZZ_ENGINE_DIR}/ffmpeg/AudioEncoder.cpp
  ${MEDIA_FUZZ_ENGINE_DIR}/SourceFile.cpp)
set(MEDIA_FUZZ_INCLUDE_DIRS ${CMAKE_SOURCE_DIR}/fuzz ${MEDIA_FUZZ_ENGINE_DIR} ${MEDIA_FUZZ_ENGINE_DIR}/ffmpeg
  ${CMAKE_SOURCE_DIR}/include)
