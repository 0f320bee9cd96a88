# Script mode: compares the key profile PROFILE with the profile REFERENCE by what they hold,
# not by their bytes, and prints one line:
#   invalid <why>   PROFILE is not a key profile
#   same-key        PROFILE's cipher key enciphers as REFERENCE's does
#   same-check-text PROFILE's check text is REFERENCE's
#   different       neither
# Blowfish uses its key cyclically over 72 bytes, so a key repeated (K, then K K) is the same
# key: keys are compared by that cyclic extension. Nothing of either profile is printed.
#   cmake -DPROFILE=FILE -DREFERENCE=FILE -P cmake/KeyProfileCompare.cmake

include(${CMAKE_CURRENT_LIST_DIR}/KeyProfileRead.cmake)

function(say line)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${line}")
endfunction()

# The first 72 bytes of the key repeated, in hexadecimal.
function(key_schedule_bytes hex out)
  set(cycled "")
  string(LENGTH "${cycled}" length)
  while(length LESS 144)
    string(APPEND cycled "${hex}")
    string(LENGTH "${cycled}" length)
  endwhile()
  string(SUBSTRING "${cycled}" 0 144 cycled)
  set(${out} "${cycled}" PARENT_SCOPE)
endfunction()

tarvimo_read_key_profile("${REFERENCE}" reference_key reference_check why)
if(NOT why STREQUAL "")
  message(FATAL_ERROR "reference profile '${REFERENCE}': ${why}")
endif()
tarvimo_read_key_profile("${PROFILE}" key check why)
if(NOT why STREQUAL "")
  say("invalid ${why}")
  return()
endif()
key_schedule_bytes("${key}" key)
key_schedule_bytes("${reference_key}" reference_key)
if(key STREQUAL reference_key)
  say("same-key")
elseif(check STREQUAL reference_check)
  say("same-check-text")
else()
  say("different")
endif()
