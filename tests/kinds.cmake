# The kinds of test, one folder of tests/ each (tests/README.md says what
# each needs). The Linux build (tests/CMakeLists.txt) and the Windows build
# (tests/win32/CMakeLists.txt) both read them from here: a test's kind is
# the folder its file is in.
set(XFR_TESTS_DIR ${CMAKE_CURRENT_LIST_DIR})
set(XFR_TEST_KINDS unit scripted real client platform)
# The kinds whose tests talk to an FTP server: the scripted one, and the
# real ones (most of which use the scripted one too). In the Windows build
# the fixture host on Linux plays both.
set(XFR_SERVER_TEST_KINDS scripted real)

# xfr_test_files(<variable> <kind>...): the test files of those kinds.
function(xfr_test_files variable)
  set(files)
  foreach(kind ${ARGN})
    if(NOT kind IN_LIST XFR_TEST_KINDS)
      message(FATAL_ERROR "xfr_test_files: no kind of test named '${kind}' (${XFR_TEST_KINDS})")
    endif()
    file(GLOB kind_files CONFIGURE_DEPENDS ${XFR_TESTS_DIR}/${kind}/*_test.cpp)
    list(APPEND files ${kind_files})
  endforeach()
  set(${variable} ${files} PARENT_SCOPE)
endfunction()

# xfr_test_kind(<variable> <name>): the kind of <name>_test.cpp, the folder
# that holds it; a name found in none, or in two, stops the configure.
function(xfr_test_kind variable name)
  set(found)
  foreach(kind ${XFR_TEST_KINDS})
    if(EXISTS ${XFR_TESTS_DIR}/${kind}/${name}_test.cpp)
      list(APPEND found ${kind})
    endif()
  endforeach()
  list(LENGTH found count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "xfr_test_kind: ${name}_test.cpp is in ${count} of the folders ${XFR_TEST_KINDS}")
  endif()
  set(${variable} ${found} PARENT_SCOPE)
endfunction()
