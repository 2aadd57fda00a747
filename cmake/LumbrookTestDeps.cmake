# GoogleTest for the test suite: the installed package where there is one
# for the target, otherwise built from the sources Debian's googletest
# package ships (LUMBROOK_GTEST_SOURCE_DIR), as a cross build needs.
# Sets LUMBROOK_HAVE_GTEST and gives the targets GTest::gtest and
# GTest::gtest_main.
set(LUMBROOK_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
    "GoogleTest sources, used when no GoogleTest package is found for the target")

set(LUMBROOK_HAVE_GTEST OFF)
if(NOT CMAKE_CROSSCOMPILING)
  find_package(GTest QUIET)
endif()
if(TARGET GTest::gtest AND TARGET GTest::gtest_main)
  set(LUMBROOK_HAVE_GTEST ON)
elseif(EXISTS ${LUMBROOK_GTEST_SOURCE_DIR}/CMakeLists.txt)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${LUMBROOK_GTEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  list(APPEND LUMBROOK_THIRD_PARTY_DIRS ${LUMBROOK_GTEST_SOURCE_DIR})
  if(NOT TARGET GTest::gtest)  # GoogleTest 1.11 and later make them
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
  set(LUMBROOK_HAVE_GTEST ON)
  message(STATUS "GoogleTest built from ${LUMBROOK_GTEST_SOURCE_DIR}")
endif()
