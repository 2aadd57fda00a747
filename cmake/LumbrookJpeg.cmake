# libjpeg for JPEG pictures (Debian: libjpeg62-turbo-dev, libjpeg-turbo's
# libjpeg API), found through pkg-config. Sets LIBJPEG_FOUND and the target
# PkgConfig::LIBJPEG. A cross build looks for it only when asked
# (LUMBROOK_JPEG=ON), since the build machine's pkg-config would offer the
# build machine's library.
if(CMAKE_CROSSCOMPILING)
  option(LUMBROOK_JPEG "Read and write JPEG with libjpeg" OFF)
else()
  option(LUMBROOK_JPEG "Read and write JPEG with libjpeg" ON)
endif()
if(LUMBROOK_JPEG AND NOT TARGET PkgConfig::LIBJPEG)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(LIBJPEG QUIET IMPORTED_TARGET GLOBAL libjpeg)
  endif()
endif()
