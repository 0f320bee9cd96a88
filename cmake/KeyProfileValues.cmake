# Script mode: writes what the key profile PROFILE holds, as the configure step reads it, to
# the file OUTPUT, and prints nothing:
#   invalid <why>                   PROFILE is not a key profile
#   valid, then the cipher key in upper-case hexadecimal, then the check text, a line each
# The tests use it to hold this reader to the module's and to take the test profile apart.
#   cmake -DPROFILE=FILE -DOUTPUT=FILE -P cmake/KeyProfileValues.cmake

include(${CMAKE_CURRENT_LIST_DIR}/KeyProfileRead.cmake)

tarvimo_read_key_profile("${PROFILE}" key check why)
if(NOT why STREQUAL "")
  file(WRITE "${OUTPUT}" "invalid ${why}\n")
else()
  file(WRITE "${OUTPUT}" "valid\n${key}\n${check}\n")
endif()
