# The source folders form floors, and includes only go down:
#   platform/ <- gpu/ <- core/ <- ui/ <- plugin/
# A file may include its own floor and the floors below it, never one above (core/ never
# includes ui/; the editor is installed from plugin/ through core/base/UiFactory.h).
#
# Inside core/ and gpu/ the sub-folders form floors of their own, bottom first; folders named
# on one floor are independent of each other, and the files directly in core/ or gpu/ sit on
# top of all of them:
#   core/:  base/  <-  resources/ inference/ settings/ state/ output/  <-  engine/  <-  core/*  (the processor)
#   gpu/:   model/  <-  kernels/ backend/  <-  reference/ cuda/ vulkan/  <-  engine/  <-  gpu/*  (GpuEngineClient)
# A file in a sub-folder includes its own folder and the folders of the floors below it (and
# any floor below its top-level one), never a folder beside it, above it, nor a file directly in
# core/ or gpu/. A new sub-folder has to be given its floor here, or the check fails.
#
#   cmake -DROOT=<source folder> -P tools/check-include-floors.cmake
#
# Lists every include that reaches up or sideways and fails when there is one.

cmake_minimum_required(VERSION 3.22)

if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source folder> -P check-include-floors.cmake")
endif()

set(_floors platform gpu core ui plugin)
# Floors inside a top-level folder, bottom first; a comma joins the folders of one floor.
set(_inner_floors_core base "resources,inference,settings,state,output" engine)
set(_inner_floors_gpu model "kernels,backend" "reference,cuda,vulkan" engine)

set(_violations "")

# Appends every line of _file that includes a path matching _pattern (without the quote or
# angle bracket) to _violations.
function(_report_includes _file _pattern)
  file(STRINGS "${_file}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<](${_pattern})")
  set(_found "${_violations}")
  foreach(_line IN LISTS _lines)
    file(RELATIVE_PATH _relative "${ROOT}" "${_file}")
    string(STRIP "${_line}" _line)
    list(APPEND _found "${_relative}: ${_line}")
  endforeach()
  set(_violations "${_found}" PARENT_SCOPE)
endfunction()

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
  if(_above)
    list(JOIN _above "|" _above_pattern)
    foreach(_file IN LISTS _files)
      _report_includes("${_file}" "(${_above_pattern})/")
    endforeach()
  endif()

  # The floors inside this folder, when it has them.
  set(_inner "${_inner_floors_${_floor}}")
  if(NOT _inner)
    continue()
  endif()
  list(LENGTH _inner _inner_count)
  math(EXPR _inner_last "${_inner_count} - 1")
  foreach(_file IN LISTS _files)
    file(RELATIVE_PATH _inside "${ROOT}/${_floor}" "${_file}")
    if(NOT _inside MATCHES "/")
      continue()   # directly in the folder: the top of it, may include all of it
    endif()
    string(REGEX REPLACE "/.*" "" _folder "${_inside}")

    set(_own_level -1)
    foreach(_inner_level RANGE ${_inner_last})
      list(GET _inner ${_inner_level} _names)
      string(REPLACE "," ";" _names "${_names}")
      if(_folder IN_LIST _names)
        set(_own_level ${_inner_level})
      endif()
    endforeach()
    if(_own_level EQUAL -1)
      file(RELATIVE_PATH _relative "${ROOT}" "${_file}")
      list(APPEND _violations "${_relative}: ${_floor}/${_folder}/ has no floor in tools/check-include-floors.cmake")
      continue()
    endif()

    # Forbidden: the folders beside this one on its floor, every folder above it, and the
    # files directly in the top-level folder.
    set(_forbidden "")
    foreach(_inner_level RANGE ${_own_level} ${_inner_last})
      list(GET _inner ${_inner_level} _names)
      string(REPLACE "," ";" _names "${_names}")
      foreach(_name IN LISTS _names)
        if(NOT _name STREQUAL _folder)
          list(APPEND _forbidden "${_floor}/${_name}/")
        endif()
      endforeach()
    endforeach()
    list(APPEND _forbidden "${_floor}/[^/\"<>]+[\">]")
    list(JOIN _forbidden "|" _forbidden_pattern)
    _report_includes("${_file}" "${_forbidden_pattern}")
  endforeach()
endforeach()

if(_violations)
  list(JOIN _violations "\n  " _report)
  message(FATAL_ERROR "includes that reach up or sideways a floor (platform <- gpu <- core <- ui <- plugin, "
                      "and the floors inside core/ and gpu/ listed in tools/check-include-floors.cmake):\n  ${_report}")
endif()
message(STATUS "include floors: no file includes a floor above its own or a folder beside its own")
