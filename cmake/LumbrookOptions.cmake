# Compiler options of the project's own targets, set on each target
# (PRIVATE), never through add_compile_options, so that a project that
# includes this one with add_subdirectory keeps its own.
#
#   lumbrook_target_options(<target>)   one target
#   lumbrook_options_everywhere(<dir>)  every target defined in <dir> and
#                                       the folders under it
#
# The pixel formulas are exact to the bit: every product and sum is rounded
# on its own, so the compiler must never fuse a multiply and an add
# (-ffp-contract=off on every target, tests, benchmarks and tools included).
option(LUMBROOK_WERROR "Treat compiler warnings as errors (CI builds)" OFF)

function(lumbrook_target_options target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
    return()
  endif()
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -ffp-contract=off -Wall -Wextra)
    if(LUMBROOK_WERROR)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  endif()
endfunction()

function(lumbrook_options_everywhere dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    lumbrook_target_options(${target})
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    # Third-party code built from source (GoogleTest for a cross build)
    # keeps its own options.
    if(NOT subdir IN_LIST LUMBROOK_THIRD_PARTY_DIRS)
      lumbrook_options_everywhere(${subdir})
    endif()
  endforeach()
endfunction()
