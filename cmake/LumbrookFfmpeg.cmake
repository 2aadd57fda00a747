# FFmpeg's libavformat, libavcodec and libavutil for containers and codecs in
# the capture library (Debian: libavformat-dev libavcodec-dev libavutil-dev),
# found through pkg-config. LUMBROOK_WITH_FFMPEG: AUTO (default: used where
# found; a cross build does not look, since the build machine's pkg-config
# would offer the build machine's libraries), ON (required) or OFF. Sets
# LIBAV_FOUND and the target PkgConfig::LIBAV.
set(LUMBROOK_WITH_FFMPEG AUTO CACHE STRING "Containers and codecs through FFmpeg's libraries: AUTO, ON or OFF")
set_property(CACHE LUMBROOK_WITH_FFMPEG PROPERTY STRINGS AUTO ON OFF)
set(LIBAV_FOUND FALSE)
if(LUMBROOK_WITH_FFMPEG STREQUAL "ON" OR (LUMBROOK_WITH_FFMPEG STREQUAL "AUTO" AND NOT CMAKE_CROSSCOMPILING))
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND AND NOT TARGET PkgConfig::LIBAV)
    pkg_check_modules(LIBAV QUIET IMPORTED_TARGET GLOBAL libavformat libavcodec libavutil)
  elseif(TARGET PkgConfig::LIBAV)
    set(LIBAV_FOUND TRUE)
  endif()
  if(NOT LIBAV_FOUND AND LUMBROOK_WITH_FFMPEG STREQUAL "ON")
    message(FATAL_ERROR "LUMBROOK_WITH_FFMPEG=ON, but libavformat, libavcodec and libavutil were not found (pkg-config)")
  endif()
endif()
