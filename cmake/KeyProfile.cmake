# Compiles the key profile named by TARVIMO_KEY_PROFILE into the build (the file's form is
# described in KeyProfileRead.cmake). The values end up in generated/tarvimo_key_profile.h as
# byte arrays, never as plain strings, and the profile's contents are never printed.

include(${CMAKE_CURRENT_LIST_DIR}/KeyProfileRead.cmake)

set(TARVIMO_KEY_PROFILE "" CACHE FILEPATH "Key profile whose cipher key and check text are compiled in")

function(tarvimo_key_profile_fail why)
  message(FATAL_ERROR "Key profile '${TARVIMO_KEY_PROFILE}': ${why}")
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
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TARVIMO_KEY_PROFILE}")

tarvimo_read_key_profile("${TARVIMO_KEY_PROFILE}" tarvimo_key_hex tarvimo_check_text tarvimo_why)
if(NOT tarvimo_why STREQUAL "")
  tarvimo_key_profile_fail("${tarvimo_why}")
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

message(STATUS "Key profile: ${TARVIMO_KEY_PROFILE}")
