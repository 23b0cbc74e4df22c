# ONNX Runtime: its headers from deps/ (tools/install-deps.sh), and its library, which the plug-in
# opens at run time from the bundle (ORT_API_MANUAL_INIT), so nothing links it.

set(AURELINE_DEPS_DIR "${CMAKE_SOURCE_DIR}/deps" CACHE PATH "folder filled by tools/install-deps.sh")
set(ORT_INCLUDE_DIR "${AURELINE_DEPS_DIR}/onnxruntime/include")
set(ORT_LIBRARY "${AURELINE_DEPS_DIR}/onnxruntime/lib/libonnxruntime.so.1")
if(NOT EXISTS "${ORT_INCLUDE_DIR}/onnxruntime_cxx_api.h" OR NOT EXISTS "${ORT_LIBRARY}")
  message(FATAL_ERROR "ONNX Runtime is missing: run tools/install-deps.sh first")
endif()
# The name the runtime library carries inside the bundle, so it never clashes with another
# copy of ONNX Runtime that the host or another plug-in has loaded.
set(AURELINE_ORT_PRIVATE_NAME "libnncore_RX.so")
