# Compiles the key profile named by TARVIMO_KEY_PROFILE into the build.
#
# A key profile is a text file of "name = value" lines; blank lines and lines starting with
# "#" are ignored, and a value may be followed by white space and a "#" comment:
#   cipher-key = <hexadecimal, 1 to 56 bytes>
#   check-text = <exactly 40 printable ASCII characters>
# The check text is the 40 characters that follow "=" and the spaces after it, so it may
# itself hold "#" or ";". The values end up in generated/tarvimo_key_profile.h as byte
# arrays, never as plain strings, and the profile's contents are never printed.

set(TARVIMO_KEY_PROFILE "" CACHE FILEPATH "Key profile whose cipher key and check text are compiled in")

function(tarvimo_key_profile_fail why)
  message(FATAL_ERROR "Key profile '${TARVIMO_KEY_PROFILE}': ${why}")
endfunction()

# Splits the profile into lines in a list, with ';' kept out of the list syntax.
function(tarvimo_key_profile_lines content out)
  string(ASCII 26 placeholder)
  string(REPLACE ";" "${placeholder}" content "${content}")
  string(REPLACE "\r" "" content "${content}")
  string(REPLACE "\n" ";" lines "${content}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

function(tarvimo_key_profile_bytes hex out)
  string(REGEX REPLACE "([0-9A-F][0-9A-F])" "0x\\1," bytes "${hex}")
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()

if(TARVIMO_KEY_PROFILE STREQUAL "")
  message(FATAL_ERROR "No key profile: configure with -DTARVIMO_KEY_PROFILE=<file> "
                      "(the development presets name tests/keys/test-profile.txt).")
endif()
if(NOT IS_ABSOLUTE "${TARVIMO_KEY_PROFILE}")
  get_filename_component(TARVIMO_KEY_PROFILE "${TARVIMO_KEY_PROFILE}" ABSOLUTE
                         BASE_DIR "${CMAKE_SOURCE_DIR}")
endif()
if(NOT EXISTS "${TARVIMO_KEY_PROFILE}" OR IS_DIRECTORY "${TARVIMO_KEY_PROFILE}")
  tarvimo_key_profile_fail("no such file")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TARVIMO_KEY_PROFILE}")

file(READ "${TARVIMO_KEY_PROFILE}" tarvimo_profile_content)
tarvimo_key_profile_lines("${tarvimo_profile_content}" tarvimo_profile_lines)
set(tarvimo_key_hex "")
set(tarvimo_check_text "")
set(tarvimo_line_number 0)
string(ASCII 26 tarvimo_placeholder)
foreach(line IN LISTS tarvimo_profile_lines)
  math(EXPR tarvimo_line_number "${tarvimo_line_number} + 1")
  string(REPLACE "${tarvimo_placeholder}" ";" line "${line}")
  if(line MATCHES "^[ \t]*(#.*)?$")
    continue()
  endif()
  if(NOT line MATCHES "^[ \t]*([A-Za-z-]+)[ \t]*=[ \t]*(.*)$")
    tarvimo_key_profile_fail("line ${tarvimo_line_number} is not 'name = value'")
  endif()
  set(name "${CMAKE_MATCH_1}")
  set(value "${CMAKE_MATCH_2}")
  if(name STREQUAL "cipher-key")
    if(NOT tarvimo_key_hex STREQUAL "")
      tarvimo_key_profile_fail("cipher-key given twice")
    endif()
    if(NOT value MATCHES "^([0-9A-Fa-f]+)[ \t]*(#.*)?$")
      tarvimo_key_profile_fail("cipher-key is not hexadecimal")
    endif()
    string(TOUPPER "${CMAKE_MATCH_1}" tarvimo_key_hex)
    string(LENGTH "${tarvimo_key_hex}" digits)
    math(EXPR odd "${digits} % 2")
    if(odd OR digits GREATER 112)
      tarvimo_key_profile_fail("cipher-key must be 1 to 56 whole bytes")
    endif()
  elseif(name STREQUAL "check-text")
    if(NOT tarvimo_check_text STREQUAL "")
      tarvimo_key_profile_fail("check-text given twice")
    endif()
    string(LENGTH "${value}" length)
    if(length LESS 40)
      tarvimo_key_profile_fail("check-text must be exactly 40 characters")
    endif()
    string(SUBSTRING "${value}" 0 40 tarvimo_check_text)
    string(SUBSTRING "${value}" 40 -1 rest)
    if(NOT tarvimo_check_text MATCHES "^[ -~]+$" OR NOT rest MATCHES "^([ \t]+#.*|[ \t]*)$")
      tarvimo_key_profile_fail("check-text must be exactly 40 printable ASCII characters")
    endif()
  else()
    tarvimo_key_profile_fail("line ${tarvimo_line_number}: unknown name '${name}'")
  endif()
endforeach()
if(tarvimo_key_hex STREQUAL "" OR tarvimo_check_text STREQUAL "")
  tarvimo_key_profile_fail("needs both cipher-key and check-text")
endif()

string(HEX "${tarvimo_check_text}" tarvimo_check_hex)
string(TOUPPER "${tarvimo_check_hex}" tarvimo_check_hex)
tarvimo_key_profile_bytes("${tarvimo_key_hex}" TARVIMO_PROFILE_KEY_BYTES)
tarvimo_key_profile_bytes("${tarvimo_check_hex}" TARVIMO_PROFILE_CHECK_BYTES)
set(tarvimo_profile_header "${CMAKE_BINARY_DIR}/generated/tarvimo_key_profile.h")
file(CONFIGURE OUTPUT "${tarvimo_profile_header}" CONTENT [=[
// Generated from the key profile at configure time; do not edit or commit.
#pragma once

#include <cstdint>

namespace tarvimo::build_profile {

constexpr std::uint8_t kCipherKey[] = {@TARVIMO_PROFILE_KEY_BYTES@};
constexpr std::uint8_t kCheckText[40] = {@TARVIMO_PROFILE_CHECK_BYTES@};

}  // namespace tarvimo::build_profile
]=] @ONLY)

add_library(tarvimo_key_profile INTERFACE)
target_include_directories(tarvimo_key_profile INTERFACE "${CMAKE_BINARY_DIR}/generated")
message(STATUS "Key profile: ${TARVIMO_KEY_PROFILE}")
