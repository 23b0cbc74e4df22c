# The CUDA back end. AURELINE_CUDA: ON (nvcc required), OFF, or AUTO (built when nvcc is found).
#
# The kernels are compiled by nvcc into one object (gpukern) that carries a fat binary: machine code
# for every architecture of AURELINE_CUDA_ARCHITECTURES plus PTX for the oldest, which newer GPUs
# compile at load time. The CUDA runtime is linked statically, so the bundle needs nothing from the
# toolkit at run time; the runtime loads the NVIDIA driver at its first call.
#
# The back end's host side holds no CUDA call (it reaches the runtime through CudaDevice): it and
# the start-up steps are built in every configuration, so their tests run without nvcc too.

set(AURELINE_CUDA "AUTO" CACHE STRING "CUDA back end: ON, OFF or AUTO (built when nvcc is found)")
set_property(CACHE AURELINE_CUDA PROPERTY STRINGS ON OFF AUTO)
# CI may build fewer (README, "CUDA back end"); a release builds them all.
set(AURELINE_CUDA_ARCHITECTURES "75-real;75-virtual;80-real;86-real;89-real;90-real;120-real" CACHE STRING
    "GPU architectures the kernels are compiled for (CMake CUDA_ARCHITECTURES form)")

target_sources(AURELINE PRIVATE
  "${CMAKE_SOURCE_DIR}/gpu/cuda/CudaStartup.cpp"
  "${CMAKE_SOURCE_DIR}/gpu/cuda/CudaBackend.cpp")

set(AURELINE_CUDA_BUILT OFF)
if(NOT AURELINE_CUDA STREQUAL "OFF")
  if(NOT CMAKE_CUDA_COMPILER)
    find_program(AURELINE_NVCC nvcc HINTS ENV CUDA_PATH /usr/local/cuda PATH_SUFFIXES bin)
    if(AURELINE_NVCC)
      set(CMAKE_CUDA_COMPILER "${AURELINE_NVCC}" CACHE FILEPATH "nvcc" FORCE)
    endif()
  endif()
  if(CMAKE_CUDA_COMPILER)
    set(AURELINE_CUDA_BUILT ON)
  elseif(AURELINE_CUDA STREQUAL "ON")
    message(FATAL_ERROR "AURELINE_CUDA is ON but no nvcc was found (set CMAKE_CUDA_COMPILER or CUDA_PATH)")
  else()
    message(STATUS "CUDA back end: not built (no nvcc found)")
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
  find_package(CUDAToolkit REQUIRED)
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
  target_link_libraries(AURELINE PUBLIC CUDA::cudart_static)
  target_compile_definitions(AURELINE PUBLIC AURELINE_WITH_CUDA=1)
else()
  target_sources(AURELINE PRIVATE "${CMAKE_SOURCE_DIR}/gpu/cuda/CudaKernelImageNotBuilt.cpp")
endif()
