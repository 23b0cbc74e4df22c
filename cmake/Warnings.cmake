# Which warnings the build prints, and which fail it.
#
# The warnings are JUCE's recommended set. Only our own code's warnings are printed: JUCE's and ONNX
# Runtime's headers are system headers, and JUCE's module sources compile quietly (their warnings
# are JUCE's to fix). AURELINE_WARNINGS_AS_ERRORS makes any warning in a source file of ours fail the
# build; CI turns it on (tools/run-tests.sh, tools/run-sanitizer-tests.sh), while a local build with
# another compiler, which may warn about other things, is not stopped by it.

option(AURELINE_WARNINGS_AS_ERRORS "fail the build on a warning in our own sources (CI turns it on)" OFF)

# JUCE's code prints no warnings into our build: the include folders of the JUCE modules given are
# system folders for <target> and everything that links it, and JUCE's module sources compile quietly.
function(aureline_quiet_juce target)
  set(folders)
  foreach(module IN LISTS ARGN)
    list(APPEND folders "$<TARGET_PROPERTY:${module},INTERFACE_INCLUDE_DIRECTORIES>")
  endforeach()
  add_library(${target}_juce_headers INTERFACE)
  target_include_directories(${target}_juce_headers SYSTEM INTERFACE ${folders})
  target_link_libraries(${target} PUBLIC ${target}_juce_headers)

  file(GLOB juce_module_sources "${JUCE_MODULES_DIR}/juce_*/juce_*.cpp")
  set_source_files_properties(${juce_module_sources} PROPERTIES COMPILE_OPTIONS "-w")
endfunction()

# Marks every C and C++ source of ours (below the source folder, outside the build folder and deps/)
# in the targets of <folder> and its sub-folders to fail on a warning. Called once every target exists.
function(aureline_warnings_as_errors folder)
  get_property(targets DIRECTORY "${folder}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(target_folder ${target} SOURCE_DIR)
    foreach(source IN LISTS sources)
      get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${target_folder}")
      string(FIND "${path}/" "${CMAKE_SOURCE_DIR}/" in_sources)
      string(FIND "${path}/" "${CMAKE_BINARY_DIR}/" in_build)
      string(FIND "${path}/" "${AURELINE_DEPS_DIR}/" in_deps)
      if(NOT path MATCHES "\\.(c|cc|cpp|cxx)$" OR NOT in_sources EQUAL 0 OR in_build EQUAL 0 OR in_deps EQUAL 0)
        continue()
      endif()
      get_property(options SOURCE "${path}" TARGET_DIRECTORY ${target} PROPERTY COMPILE_OPTIONS)
      if(NOT "-Werror" IN_LIST options)
        set_property(SOURCE "${path}" TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS "-Werror")
      endif()
    endforeach()
  endforeach()
  get_property(subfolders DIRECTORY "${folder}" PROPERTY SUBDIRECTORIES)
  foreach(subfolder IN LISTS subfolders)
    aureline_warnings_as_errors("${subfolder}")
  endforeach()
endfunction()
