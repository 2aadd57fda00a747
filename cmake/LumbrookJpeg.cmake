# libturbojpeg for JPEG pictures (Debian: libturbojpeg0-dev), found through
# pkg-config. Sets TURBOJPEG_FOUND and the target PkgConfig::TURBOJPEG. A
# cross build looks for it only when asked (LUMBROOK_JPEG=ON), since the
# build machine's pkg-config would offer the build machine's library.
if(CMAKE_CROSSCOMPILING)
  option(LUMBROOK_JPEG "Read and write JPEG with libturbojpeg" OFF)
else()
  option(LUMBROOK_JPEG "Read and write JPEG with libturbojpeg" ON)
endif()
if(LUMBROOK_JPEG AND NOT TARGET PkgConfig::TURBOJPEG)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(TURBOJPEG QUIET IMPORTED_TARGET GLOBAL libturbojpeg)
  endif()
endif()
