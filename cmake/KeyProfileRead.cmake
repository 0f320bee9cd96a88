# Reads a key profile: the configure step and make dist's refusal of the test profile both use
# this reader, so they agree on what a profile holds. The module reads a profile named at run
# time with its own reader (local/key_source.cpp): the key profile unit test holds the two to
# the same forms, values and reasons, through cmake/KeyProfileValues.cmake.
#
# A key profile is a text file of "name = value" lines, UTF-8 with or without a byte-order
# mark; blank lines and lines starting with
# "#" are ignored, and a value may be followed by white space and a "#" comment:
#   cipher-key = <hexadecimal, 1 to 56 bytes>
#   check-text = <exactly 40 printable ASCII characters>
# The check text is the 40 characters that follow "=" and the spaces after it, so it may
# itself hold "#" or ";".

# The blanks of a profile line: a carriage return counts as one, so that CRLF lines read as
# LF lines and a carriage return inside a value is refused, not dropped.
string(ASCII 13 tarvimo_key_profile_cr)
set(tarvimo_key_profile_blank "[ \t${tarvimo_key_profile_cr}]")

# Sets line_out to the text before the first line feed of the variable named by content_var
# and removes that line from it. The profile is cut with string(FIND), never as a CMake list:
# a list would join lines at a ";" after a backslash or inside square brackets.
macro(tarvimo_key_profile_take_line content_var line_out)
  string(FIND "${${content_var}}" "\n" tarvimo_line_end)
  if(tarvimo_line_end EQUAL -1)
    set(${line_out} "${${content_var}}")
    set(${content_var} "")
  else()
    string(SUBSTRING "${${content_var}}" 0 ${tarvimo_line_end} ${line_out})
    math(EXPR tarvimo_line_end "${tarvimo_line_end} + 1")
    string(SUBSTRING "${${content_var}}" ${tarvimo_line_end} -1 ${content_var})
  endif()
endmacro()

# Sets key_out to the cipher key in upper-case hexadecimal and check_out to the check text,
# or error_out to why the file is not a key profile (empty when it is one).
function(tarvimo_read_key_profile file key_out check_out error_out)
  set(${key_out} "" PARENT_SCOPE)
  set(${check_out} "" PARENT_SCOPE)
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    set(${error_out} "no such file" PARENT_SCOPE)
    return()
  endif()
  # An editor may save the profile with a UTF-8 byte-order mark: it is skipped.
  file(READ "${file}" mark LIMIT 3 HEX)
  if(mark STREQUAL "efbbbf")
    file(READ "${file}" content OFFSET 3)
  else()
    file(READ "${file}" content)
  endif()
  set(blank "${tarvimo_key_profile_blank}")
  set(key_hex "")
  set(check_text "")
  set(line_number 0)
  while(NOT content STREQUAL "")
    tarvimo_key_profile_take_line(content line)
    math(EXPR line_number "${line_number} + 1")
    if(line MATCHES "^${blank}*(#.*)?$")
      continue()
    endif()
    # The name is all before the first "=", without the blanks around it.
    if(NOT line MATCHES "^${blank}*([^=]*[^= \t${tarvimo_key_profile_cr}])?${blank}*=${blank}*(.*)$")
      set(${error_out} "line ${line_number} is not 'name = value'" PARENT_SCOPE)
      return()
    endif()
    set(name "${CMAKE_MATCH_1}")
    set(value "${CMAKE_MATCH_2}")
    if(name STREQUAL "cipher-key")
      if(NOT key_hex STREQUAL "")
        set(${error_out} "cipher-key given twice" PARENT_SCOPE)
        return()
      endif()
      if(NOT value MATCHES "^([0-9A-Fa-f]+)(${blank}+#.*|${blank}*)$")
        set(${error_out} "cipher-key is not hexadecimal" PARENT_SCOPE)
        return()
      endif()
      string(TOUPPER "${CMAKE_MATCH_1}" key_hex)
      string(LENGTH "${key_hex}" digits)
      math(EXPR odd "${digits} % 2")
      if(odd OR digits GREATER 112)
        set(${error_out} "cipher-key must be 1 to 56 whole bytes" PARENT_SCOPE)
        return()
      endif()
    elseif(name STREQUAL "check-text")
      if(NOT check_text STREQUAL "")
        set(${error_out} "check-text given twice" PARENT_SCOPE)
        return()
      endif()
      set(check_text "")
      set(rest "")
      string(LENGTH "${value}" length)
      if(NOT length LESS 40)
        string(SUBSTRING "${value}" 0 40 check_text)
        string(SUBSTRING "${value}" 40 -1 rest)
      endif()
      if(NOT check_text MATCHES "^[ -~]+$" OR NOT rest MATCHES "^(${blank}+#.*|${blank}*)$")
        set(${error_out} "check-text must be exactly 40 printable ASCII characters" PARENT_SCOPE)
        return()
      endif()
    else()
      set(${error_out} "line ${line_number}: unknown name '${name}'" PARENT_SCOPE)
      return()
    endif()
  endwhile()
  if(key_hex STREQUAL "" OR check_text STREQUAL "")
    set(${error_out} "needs both cipher-key and check-text" PARENT_SCOPE)
    return()
  endif()
  set(${key_out} "${key_hex}" PARENT_SCOPE)
  set(${check_out} "${check_text}" PARENT_SCOPE)
  set(${error_out} "" PARENT_SCOPE)
endfunction()
