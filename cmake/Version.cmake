# The project's one version (project(... VERSION ...)): a generated header for the code and a
# version resource for each Windows DLL and EXE.
configure_file(${CMAKE_CURRENT_LIST_DIR}/tarvimo_version.h.in
               ${CMAKE_BINARY_DIR}/generated/tarvimo_version.h @ONLY)

if(WIN32)
  enable_language(RC)
endif()

# tarvimo_version_resource(<target> <file name> <description>): on Windows, the version
# resource of the target's file.
function(tarvimo_version_resource target file description)
  if(NOT WIN32)
    return()
  endif()
  set(TARVIMO_RC_NAME ${target})
  set(TARVIMO_RC_FILE ${file})
  set(TARVIMO_RC_DESCRIPTION ${description})
  if(file MATCHES "\\.dll$")
    set(TARVIMO_RC_TYPE 0x2)
  else()
    set(TARVIMO_RC_TYPE 0x1)
  endif()
  set(rc ${CMAKE_BINARY_DIR}/generated/${target}.rc)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
