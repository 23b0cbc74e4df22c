# Every test suite in tests/<Name>Test.cpp is named <Name> or <Name><More> (AboutPanelTest,
# AboutPanelInEditor), so a failing test's name leads to its file, and the sanitizer lists in
# tests/CMakeLists.txt, which are keyed on suite names, read as a list of files.
#
#   cmake -DROOT=<tests folder> -P tools/check-test-suite-names.cmake
#
# Lists every suite whose name does not start with its file's and fails when there is one.

cmake_minimum_required(VERSION 3.22)

if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<tests folder> -P check-test-suite-names.cmake")
endif()

file(GLOB _test_files "${ROOT}/*Test.cpp")
list(SORT _test_files)
set(_mismatches "")
foreach(_file IN LISTS _test_files)
  get_filename_component(_stem "${_file}" NAME_WE)
  string(REGEX REPLACE "Test$" "" _prefix "${_stem}")
  file(STRINGS "${_file}" _lines
       REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)[ \t]*\\([ \t]*[A-Za-z0-9_]+")
  set(_reported "")
  foreach(_line IN LISTS _lines)
    string(REGEX REPLACE "^[ \t]*[A-Z_]+[ \t]*\\([ \t]*([A-Za-z0-9_]+).*$" "\\1" _suite "${_line}")
    string(FIND "${_suite}" "${_prefix}" _at)
    if(NOT _at EQUAL 0)
      list(FIND _reported "${_suite}" _seen)
      if(_seen EQUAL -1)
        list(APPEND _reported "${_suite}")
        list(APPEND _mismatches "${_stem}.cpp: ${_suite}")
      endif()
    endif()
  endforeach()
endforeach()

if(_mismatches)
  list(JOIN _mismatches "\n" _text)
  message(FATAL_ERROR "Test suites whose names do not start with their file's:\n${_text}")
endif()
