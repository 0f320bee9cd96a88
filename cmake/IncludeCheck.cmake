# Script mode: refuses an #include whose path climbs out of a folder ("../plugin/x.h"). The
# compiler finds such a path from the including file's own folder, past the include roots
# that keep each layer to the folders below it; every header is included by its path from
# the source root instead ("plugin/x.h"), which the include roots resolve or refuse.
#   cmake -DLIST=<file listing one source a line> -DSTAMP=<file> -P cmake/IncludeCheck.cmake
# Writes STAMP when no file has such an include; fails with each one found otherwise.

file(STRINGS "${LIST}" files)
set(found "")
foreach(file IN LISTS files)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "[<\"]([^>\"]*)[>\"]")
      continue()
    endif()
    set(path "${CMAKE_MATCH_1}")
    if(path MATCHES "(^|[/\\\\])\\.\\.([/\\\\]|$)")
      string(APPEND found "\n  ${file}: #include \"${path}\"")
    endif()
  endforeach()
endforeach()
if(NOT found STREQUAL "")
  message(FATAL_ERROR "An #include climbs out of its folder; name the header by its path from "
                      "the source root, which the layer's include root must hold:${found}")
endif()
file(TOUCH "${STAMP}")
