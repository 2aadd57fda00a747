# Fails when the shared libkelimage exports a symbol that is not part of its
# API (docs/toolkit.md, "What the shared library exports"): the C functions
# of the public headers whose names begin with Kel, and the functions of
# KelImage.h by their own names; no C++ at all (the C++ layer is inline
# in Image.h). Run as: cmake -DLIBRARY=<libkelimage.so> -DNM=<nm> -P exports_check.cmake
# With -DCAPTURE=ON, for libkelcapture: its C functions (KelCapture...;
# its KelDefault... functions are inline) and nothing else, no C++ at all.
cmake_policy(VERSION 3.25)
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
  # Versioned names (Name@@KELIMAGE_0.3) by their name; the version node
  # itself is no function.
  string(REGEX REPLACE "@.*" "" symbol "${symbol}")
  if(symbol MATCHES "^KEL(IMAGE|CAPTURE)_[0-9.]+$")
    continue()
  endif()
  # C API names begin with Kel; the functions of KelImage.h are named one
  # by one.
  if(CAPTURE)
    set(api "^KelCapture")
  else()
    set(api "^(Kel[A-Z][A-Za-z0-9]*|AllocKelImage|AllocKelImagePPM|FreeKelImage|SaveKelImagePGM|SaveKelImagePPM|LoadKelImagePGM|LoadKelImagePPM|StripExtension|GetExtension|CropImage|MirrorImagePGM|MirrorImagePPM|RotatePGMImage|RotatePPMImage|RotatedCanvasSize|RotatePoint|CompareBytes|ResizeMedianPGM|ResizeMedianPPM|ResizeMeanPPM)$")
  endif()
  if(symbol MATCHES "${api}")
    math(EXPR count "${count} + 1")
    list(APPEND exported "${symbol}")
  elseif(NOT symbol MATCHES "^(_init|_fini|_edata|_end|__bss_start)$")
    message(FATAL_ERROR "${LIBRARY} exports ${symbol}, which is not part of its API")
  endif()
endforeach()
if(count LESS 20 AND NOT CAPTURE)
  message(FATAL_ERROR "${LIBRARY} exports only ${count} API symbols")
endif()
# What a program needs of this version: the version query and every
# function of KelImage.h.
if(NOT CAPTURE)
  foreach(required KelVersion KelVersionString KelImageKind KelStatusText AllocKelImage AllocKelImagePPM FreeKelImage
          SaveKelImagePGM SaveKelImagePPM LoadKelImagePGM LoadKelImagePPM StripExtension GetExtension CropImage
          MirrorImagePGM MirrorImagePPM RotatePGMImage RotatePPMImage RotatedCanvasSize RotatePoint CompareBytes
          ResizeMedianPGM ResizeMedianPPM ResizeMeanPPM)
    if(NOT required IN_LIST exported)
      message(FATAL_ERROR "${LIBRARY} does not export ${required}")
    endif()
  endforeach()
endif()
message(STATUS "${LIBRARY}: ${count} API symbols, nothing else")
