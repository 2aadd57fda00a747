# LUMBROOK_FUZZ_CODECS (the fuzz-codecs preset): libspng and libjpeg-turbo
# built from Debian's source packages with this build's C compiler and the
# fuzzer's flags (fuzz/build-codecs.sh, at configure time, into
# codecs/prefix of the build folder; kept there once built), and found
# through pkg-config ahead of the system's, so that the PNG and JPEG codecs
# and every target over them link the instrumented static archives.
option(LUMBROOK_FUZZ_CODECS "Fuzz builds: build libspng and libjpeg-turbo from Debian's source with the fuzzer's flags and link them" OFF)
if(LUMBROOK_FUZZ_CODECS)
  if(NOT LUMBROOK_FUZZ)
    message(FATAL_ERROR "LUMBROOK_FUZZ_CODECS is for fuzz builds (LUMBROOK_FUZZ); see the fuzz-codecs preset")
  endif()
  set(codecs_dir ${CMAKE_BINARY_DIR}/codecs)
  message(STATUS "Instrumented codecs: building libspng and libjpeg-turbo in ${codecs_dir} (a few minutes the first time)")
  execute_process(
    COMMAND bash ${PROJECT_SOURCE_DIR}/fuzz/build-codecs.sh ${codecs_dir} ${CMAKE_C_COMPILER} "${CMAKE_CXX_FLAGS}"
    RESULT_VARIABLE codecs_result)
  if(NOT codecs_result EQUAL 0)
    message(FATAL_ERROR "Instrumented codecs: fuzz/build-codecs.sh failed (see above)")
  endif()
  if(DEFINED ENV{PKG_CONFIG_PATH} AND NOT "$ENV{PKG_CONFIG_PATH}" STREQUAL "")
    set(ENV{PKG_CONFIG_PATH} "${codecs_dir}/prefix/lib/pkgconfig:$ENV{PKG_CONFIG_PATH}")
  else()
    set(ENV{PKG_CONFIG_PATH} "${codecs_dir}/prefix/lib/pkgconfig")
  endif()
endif()
