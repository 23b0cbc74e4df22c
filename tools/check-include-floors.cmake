# The source folders form floors, and includes only go down:
#   platform/ <- gpu/ <- core/ <- ui/ <- plugin/
# A file may include its own floor and the floors below it, never one above (core/ never
# includes ui/; the editor is installed from plugin/ through core/UiFactory.h).
#
#   cmake -DROOT=<source folder> -P tools/check-include-floors.cmake
#
# Lists every include that reaches up and fails when there is one.

if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source folder> -P check-include-floors.cmake")
endif()

set(_floors platform gpu core ui plugin)
set(_violations "")
list(LENGTH _floors _count)
math(EXPR _last "${_count} - 1")
foreach(_level RANGE ${_last})
  list(GET _floors ${_level} _floor)
  file(GLOB_RECURSE _files LIST_DIRECTORIES false
       "${ROOT}/${_floor}/*.h" "${ROOT}/${_floor}/*.hpp" "${ROOT}/${_floor}/*.cpp" "${ROOT}/${_floor}/*.cu"
       "${ROOT}/${_floor}/*.mm")
  set(_above "")
  if(_level LESS _last)
    math(EXPR _first_above "${_level} + 1")
    foreach(_upper RANGE ${_first_above} ${_last})
      list(GET _floors ${_upper} _name)
      list(APPEND _above "${_name}")
    endforeach()
  endif()
  if(NOT _above)
    continue()
  endif()
  list(JOIN _above "|" _above_pattern)
  foreach(_file IN LISTS _files)
    file(STRINGS "${_file}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<](${_above_pattern})/")
    foreach(_line IN LISTS _lines)
      file(RELATIVE_PATH _relative "${ROOT}" "${_file}")
      string(STRIP "${_line}" _line)
      list(APPEND _violations "${_relative}: ${_line}")
    endforeach()
  endforeach()
endforeach()

if(_violations)
  list(JOIN _violations "\n  " _report)
  message(FATAL_ERROR "includes that reach up a floor (platform <- gpu <- core <- ui <- plugin):\n  ${_report}")
endif()
message(STATUS "include floors: no file includes a floor above its own")
