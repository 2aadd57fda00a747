# Fails when the shared libkelimage exports a symbol that is not part of its
# API: the C functions of the public headers, and the C++ layer (namespace
# kelimage). Run as: cmake -DLIBRARY=<libkelimage.so> -DNM=<nm> -P exports_check.cmake
# With -DCAPTURE=ON, for libkelcapture: its C functions (KelCapture...,
# KelDefault...) and nothing else, no C++ at all.
execute_process(COMMAND ${NM} -D --defined-only --format=posix ${LIBRARY}
                OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot list the symbols of ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(count 0)
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  string(REGEX REPLACE " .*" "" symbol "${line}")
  # Versioned names (Name@@KELIMAGE_0.1) by their name; the version node
  # itself is no function.
  string(REGEX REPLACE "@.*" "" symbol "${symbol}")
  if(symbol MATCHES "^KEL(IMAGE|CAPTURE)_[0-9.]+$")
    continue()
  endif()
  # C API names begin with Kel, or are the toolkit's verb-first names; the
  # C++ layer's mangled names begin with _ZN8kelimage (or _ZNK8kelimage).
  if(CAPTURE)
    set(api "^Kel(Capture|Default(Capture|Convert|Noise))")
  else()
    set(api "^(Kel|_ZNK?8kelimage|(Alloc|Free|Save|Load)KelImage|Strip|Get|Crop|Mirror|Rotate|Resize|Compare)")
  endif()
  if(symbol MATCHES "${api}")
    math(EXPR count "${count} + 1")
  elseif(NOT symbol MATCHES "^(_init|_fini|_edata|_end|__bss_start)$")
    message(FATAL_ERROR "${LIBRARY} exports ${symbol}, which is not part of its API")
  endif()
endforeach()
if(count LESS 20 AND NOT CAPTURE)
  message(FATAL_ERROR "${LIBRARY} exports only ${count} API symbols")
endif()
message(STATUS "${LIBRARY}: ${count} API symbols, nothing else")
