# Script mode: builds one layer probe of the build tree BUILD (its target TARGET) and checks
# the outcome: with EXPECT empty the build must succeed; otherwise it must fail with output
# that matches the regular expression EXPECT, so that it fails for the reason it is meant to.
#   cmake -DBUILD=<dir> -DTARGET=<target> -DEXPECT=<regex> -P cmake/LayerProbe.cmake

execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} --target ${TARGET}
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(EXPECT STREQUAL "")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${TARGET} should build and did not:\n${output}")
  endif()
elseif(status EQUAL 0)
  message(FATAL_ERROR "${TARGET} should fail to build and built")
elseif(NOT output MATCHES "${EXPECT}")
  message(FATAL_ERROR "${TARGET} failed to build, but not with '${EXPECT}':\n${output}")
endif()
