# How every target of the tree is compiled: ccache where it is installed, and the sanitizer and
# libFuzzer instrumentation of the sanitizer stages and the fuzzers.

option(AURELINE_SANITIZE "thread | address (address includes undefined)" "")
# Host compilers only: nvcc takes none of these flags.
if(AURELINE_SANITIZE STREQUAL "thread")
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-fsanitize=thread;-fno-omit-frame-pointer>")
  add_link_options(-fsanitize=thread)
elseif(AURELINE_SANITIZE STREQUAL "address")
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-fsanitize=address,undefined;-fno-omit-frame-pointer;-fno-sanitize-recover=undefined>")
  add_link_options(-fsanitize=address,undefined)
endif()

# libFuzzer targets for the parsers of outside bytes (clang only): everything is built with
# coverage instrumentation and AddressSanitizer/UBSan; build the fuzzer targets by name.
option(AURELINE_FUZZ "build the libFuzzer targets (needs clang)" OFF)
if(AURELINE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "AURELINE_FUZZ needs clang: configure with -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
  endif()
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-fsanitize=fuzzer-no-link,address,undefined;-fno-sanitize-recover=undefined;-fno-omit-frame-pointer>")
  add_link_options(-fsanitize=address,undefined)
endif()

# Several build folders (sanitizer stages, work trees) compile the same JUCE sources: let ccache
# share the work where it is installed.
find_program(AURELINE_CCACHE ccache)
if(AURELINE_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER "${AURELINE_CCACHE}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${AURELINE_CCACHE}")
endif()
