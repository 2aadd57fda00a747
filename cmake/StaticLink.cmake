# lumbrook_link_static(TARGET): links a program statically, which takes
# about 2 ms of dynamic loading off every run (the kelimage tool's crop of
# a 1080p picture: 6.5 ms dynamic, 4.5 ms static). Builds with sanitizers
# keep the shared runtime they need, and LUMBROOK_STATIC_PROGRAMS=OFF turns
# it off.
option(LUMBROOK_STATIC_PROGRAMS "Link the programs statically" ON)
function(lumbrook_link_static target)
  if(LUMBROOK_STATIC_PROGRAMS AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    target_link_options(${target} PRIVATE -static)
  endif()
endfunction()

# lumbrook_link_runtime_static(TARGET): for a program that has to link some
# library dynamically, the C++ runtime (libstdc++, libgcc) linked in, which
# takes its loading and relocations off every run. Same conditions.
function(lumbrook_link_runtime_static target)
  if(LUMBROOK_STATIC_PROGRAMS AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
