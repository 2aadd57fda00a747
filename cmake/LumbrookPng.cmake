# libspng for PNG pictures (Debian: libspng-dev), found through pkg-config.
# Sets SPNG_FOUND and the target PkgConfig::SPNG. A cross build looks for it
# only when asked (LUMBROOK_PNG=ON), since the build machine's pkg-config
# would offer the build machine's library.
if(CMAKE_CROSSCOMPILING)
  option(LUMBROOK_PNG "Read and write PNG with libspng" OFF)
else()
  option(LUMBROOK_PNG "Read and write PNG with libspng" ON)
endif()
if(LUMBROOK_PNG AND NOT TARGET PkgConfig::SPNG)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(SPNG QUIET IMPORTED_TARGET GLOBAL spng)
  endif()
endif()
# libdeflate (Debian: libdeflate-dev) for the PNG levels 0 to 3, written by
# the toolkit's own writer (kelimage/PngDeflate.cpp); without it libspng
# writes every level. Sets
# LIBDEFLATE_FOUND and the target PkgConfig::LIBDEFLATE.
option(LUMBROOK_LIBDEFLATE "Write the fast PNG levels with libdeflate" ON)
if(LUMBROOK_PNG AND LUMBROOK_LIBDEFLATE AND NOT TARGET PkgConfig::LIBDEFLATE)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(LIBDEFLATE QUIET IMPORTED_TARGET GLOBAL libdeflate)
  endif()
endif()
