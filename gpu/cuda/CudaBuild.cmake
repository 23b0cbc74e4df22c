# The CUDA back end. AURELINE_CUDA: ON (the CUDA 11.8 toolkit required), OFF, or AUTO (built when
# the toolkit is found).
#
# The kernels are compiled by nvcc into one object (gpukern) that carries a fat binary: machine code
# for every architecture of AURELINE_CUDA_ARCHITECTURES plus PTX for the oldest, which newer GPUs
# compile at load time. The CUDA runtime is linked statically, so the bundle needs nothing from the
# toolkit at run time; the runtime loads the NVIDIA driver at its first call.
#
# The toolkit is CUDA 11.8: the last one that still compiles for compute capability 6.1 (Pascal) and
# whose runtime works with the drivers producers' machines carry (R520 and later). tools/install-deps.sh
# puts Debian's build of it into deps/cuda-11.8; CUDA_PATH may name another install of 11.8. nvcc 11.8
# needs a host compiler it supports: g++-11.
#
# The back end's host side holds no CUDA call (it reaches the runtime through CudaDevice): it and
# the start-up steps are built in every configuration, so their tests run without nvcc too.

set(AURELINE_CUDA "AUTO" CACHE STRING "CUDA back end: ON, OFF or AUTO (built when the CUDA 11.8 toolkit is found)")
set_property(CACHE AURELINE_CUDA PROPERTY STRINGS ON OFF AUTO)
set(AURELINE_CUDA_ARCHITECTURES "61-real;61-virtual;70-real;75-real;80-real;86-real;89-real;90-real" CACHE STRING
    "GPU architectures the kernels are compiled for (CMake CUDA_ARCHITECTURES form)")
set(AURELINE_CUDA_VERSION "11.8")

target_sources(AURELINE PRIVATE
  "${CMAKE_SOURCE_DIR}/gpu/cuda/CudaStartup.cpp"
  "${CMAKE_SOURCE_DIR}/gpu/cuda/CudaBackend.cpp")

# Why AUTO leaves the back end out, or ON stops the configuration.
function(aureline_cuda_unavailable why)
  if(AURELINE_CUDA STREQUAL "ON")
    message(FATAL_ERROR "AURELINE_CUDA is ON but ${why}")
  endif()
  message(STATUS "CUDA back end: not built (${why})")
endfunction()

set(AURELINE_CUDA_BUILT OFF)
if(NOT AURELINE_CUDA STREQUAL "OFF")
  if(NOT CMAKE_CUDA_COMPILER)
    # Only the pinned toolkit: the machine's own nvcc may be a newer one that cannot target sm_61.
    find_program(AURELINE_NVCC nvcc NO_DEFAULT_PATH
      HINTS "${CMAKE_SOURCE_DIR}/deps/cuda-${AURELINE_CUDA_VERSION}/bin" ENV CUDA_PATH
            "/usr/local/cuda-${AURELINE_CUDA_VERSION}" PATH_SUFFIXES bin)
  else()
    set(AURELINE_NVCC "${CMAKE_CUDA_COMPILER}")
  endif()
  if(NOT CMAKE_CUDA_HOST_COMPILER)
    find_program(AURELINE_CUDA_HOST_CXX g++-11)
  else()
    set(AURELINE_CUDA_HOST_CXX "${CMAKE_CUDA_HOST_COMPILER}")
  endif()

  set(nvcc_version "")
  if(AURELINE_NVCC)
    execute_process(COMMAND "${AURELINE_NVCC}" --version OUTPUT_VARIABLE nvcc_banner ERROR_QUIET)
    string(REGEX MATCH "release ([0-9]+\\.[0-9]+)" nvcc_release "${nvcc_banner}")
    set(nvcc_version "${CMAKE_MATCH_1}")
  endif()

  if(NOT AURELINE_NVCC)
    aureline_cuda_unavailable("no CUDA ${AURELINE_CUDA_VERSION} nvcc was found (tools/install-deps.sh puts one into deps/, or set CUDA_PATH)")
  elseif(NOT nvcc_version STREQUAL AURELINE_CUDA_VERSION)
    aureline_cuda_unavailable("${AURELINE_NVCC} is CUDA '${nvcc_version}', not ${AURELINE_CUDA_VERSION}")
  elseif(NOT AURELINE_CUDA_HOST_CXX)
    aureline_cuda_unavailable("nvcc ${AURELINE_CUDA_VERSION} needs g++-11 as its host compiler (Debian package g++-11)")
  else()
    set(CMAKE_CUDA_COMPILER "${AURELINE_NVCC}" CACHE FILEPATH "nvcc" FORCE)
    set(CMAKE_CUDA_HOST_COMPILER "${AURELINE_CUDA_HOST_CXX}" CACHE FILEPATH "host compiler of nvcc" FORCE)
    get_filename_component(cuda_root "${AURELINE_NVCC}" DIRECTORY)
    get_filename_component(CUDAToolkit_ROOT "${cuda_root}" DIRECTORY)
    set(AURELINE_CUDA_BUILT ON)
  endif()
endif()

if(AURELINE_CUDA_BUILT)
  set(CMAKE_CUDA_STANDARD 17)
  set(CMAKE_CUDA_STANDARD_REQUIRED ON)
  set(CMAKE_CUDA_RUNTIME_LIBRARY Static)
  set(CMAKE_CUDA_ARCHITECTURES "${AURELINE_CUDA_ARCHITECTURES}")
  if(AURELINE_CCACHE AND NOT CMAKE_CUDA_COMPILER_LAUNCHER)
    set(CMAKE_CUDA_COMPILER_LAUNCHER "${AURELINE_CCACHE}")
  endif()
  enable_language(CUDA)
  # The static runtime only (CMake's CUDAToolkit package insists on the shared one, which the
  # module never uses and the toolkit folder does not carry).
  find_library(AURELINE_CUDART_STATIC libcudart_static.a NO_DEFAULT_PATH
    HINTS "${CUDAToolkit_ROOT}/lib64" "${CUDAToolkit_ROOT}/targets/x86_64-linux/lib")
  if(NOT AURELINE_CUDART_STATIC)
    message(FATAL_ERROR "no libcudart_static.a under ${CUDAToolkit_ROOT}")
  endif()
  find_package(Threads REQUIRED)
  add_library(aureline_cudart STATIC IMPORTED)
  set_target_properties(aureline_cudart PROPERTIES
    IMPORTED_LOCATION "${AURELINE_CUDART_STATIC}"
    INTERFACE_LINK_LIBRARIES "Threads::Threads;${CMAKE_DL_LIBS};rt")
  message(STATUS "CUDA back end: nvcc ${CMAKE_CUDA_COMPILER_VERSION}, architectures ${AURELINE_CUDA_ARCHITECTURES}")

  add_library(aureline_cuda OBJECT "${CMAKE_SOURCE_DIR}/gpu/cuda/gpukern.cu")
  set_target_properties(aureline_cuda PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CUDA_ARCHITECTURES "${AURELINE_CUDA_ARCHITECTURES}"
    CUDA_RUNTIME_LIBRARY Static)
  target_include_directories(aureline_cuda PRIVATE "${CMAKE_SOURCE_DIR}")
  # Kernels that never run on the build machines must at least build without a warning.
  target_compile_options(aureline_cuda PRIVATE
    "$<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=-Wall,-Wextra;--Werror=all-warnings>")

  target_link_libraries(AURELINE PRIVATE aureline_cuda)
  target_link_libraries(AURELINE PUBLIC aureline_cudart)
  target_compile_definitions(AURELINE PUBLIC AURELINE_WITH_CUDA=1)
else()
  target_sources(AURELINE PRIVATE "${CMAKE_SOURCE_DIR}/gpu/cuda/CudaKernelImageNotBuilt.cpp")
endif()
