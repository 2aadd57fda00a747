# Compiles the STRINGTABLE of a resource script into a C++ source that
# defines AfxStringTable for the framework stand-in.
#
#   cmake -DRC=<script.rc> -DHEADER=<resource.h> -DOUT=<file.cpp> -P CompileStringTable.cmake
#
# Entries are `NAME "text"` or `NUMBER "text"`, one a line; NAME is looked up
# among the header's `#define NAME NUMBER` lines. Inside the text, "" stands
# for one quote, as in resource scripts; other escapes are C's.
foreach(var RC HEADER OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "CompileStringTable: ${var} is not set")
  endif()
endforeach()

file(STRINGS "${HEADER}" header_lines)
foreach(line IN LISTS header_lines)
  if(line MATCHES "^[ \t]*#[ \t]*define[ \t]+([A-Za-z_][A-Za-z0-9_]*)[ \t]+([0-9]+)")
    set(id_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
  endif()
endforeach()

file(STRINGS "${RC}" rc_lines)
set(in_table OFF)
set(in_block OFF)
set(entries "")
set(count 0)
foreach(line IN LISTS rc_lines)
  if(line MATCHES "^[ \t]*STRINGTABLE")
    set(in_table ON)
  elseif(in_table AND line MATCHES "^[ \t]*(BEGIN|{)[ \t]*$")
    set(in_block ON)
  elseif(in_block AND line MATCHES "^[ \t]*(END|})[ \t]*$")
    set(in_block OFF)
    set(in_table OFF)
  elseif(in_block AND line MATCHES "^[ \t]*([A-Za-z_0-9]+)[ \t,]+\"(.*)\"[ \t]*$")
    set(name "${CMAKE_MATCH_1}")
    set(text "${CMAKE_MATCH_2}")
    if(name MATCHES "^[0-9]+$")
      set(id ${name})
    elseif(DEFINED id_${name})
      set(id ${id_${name}})
    else()
      message(FATAL_ERROR "CompileStringTable: ${RC}: no #define for ${name}")
    endif()
    string(REPLACE "\"\"" "\\\"" text "${text}")
    string(APPEND entries "    {${id}u, \"${text}\"},\n")
    math(EXPR count "${count} + 1")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "CompileStringTable: ${RC} has no string table entries")
endif()

get_filename_component(rc_name "${RC}" NAME)
set(content "// Generated from ${rc_name} by CompileStringTable.cmake; do not edit.
#include \"AfxStandIn.h\"

const AfxStringEntry AfxStringTable[] = {
${entries}};
const std::size_t AfxStringTableSize = ${count};
")
# Rewrite only on change, so that an untouched script rebuilds nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUT}" "${content}")
endif()
