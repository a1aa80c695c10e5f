# Run by CPack on its staging folder before the package is made: Debian keeps manual pages and
# change logs gzip-compressed, without a time stamp in the gzip header.
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_DIRECTORY}/*/share/man/man[1-9]/*.[1-9]")
file(GLOB_RECURSE changelogs "${CPACK_TEMPORARY_DIRECTORY}/*/share/doc/quovenkhost/changelog")
foreach(f IN LISTS pages changelogs)
  execute_process(COMMAND gzip -9n "${f}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${f}: ${status}")
  endif()
endforeach()
