# libtiff for TIFF pictures (Debian: libtiff-dev), found through pkg-config
# (module libtiff-4). Sets LIBTIFF_FOUND and the target PkgConfig::LIBTIFF.
# A cross build looks for it only when asked (LUMBROOK_TIFF=ON), since the
# build machine's pkg-config would offer the build machine's library.
if(CMAKE_CROSSCOMPILING)
  option(LUMBROOK_TIFF "Read and write TIFF with libtiff" OFF)
else()
  option(LUMBROOK_TIFF "Read and write TIFF with libtiff" ON)
endif()
if(LUMBROOK_TIFF AND NOT TARGET PkgConfig::LIBTIFF)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(LIBTIFF QUIET IMPORTED_TARGET GLOBAL libtiff-4)
  endif()
endif()
