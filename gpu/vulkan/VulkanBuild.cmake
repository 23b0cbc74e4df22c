# The Vulkan back end. AURELINE_VULKAN defaults to ON where the Vulkan headers, glslc and spirv-val
# are found.
#
# Headers only (VK_NO_PROTOTYPES; the loader is opened at run time, never linked), and its compute
# shaders (gpu/vulkan/shaders), compiled by glslc and checked by spirv-val at build time, then
# embedded by shaders/EmbedSpirv.cmake into generated/VulkanShaderModules.h.

find_path(AURELINE_VULKAN_INCLUDE_DIR vulkan/vulkan.h)
find_program(AURELINE_GLSLC glslc)
find_program(AURELINE_SPIRV_VAL spirv-val)
if(AURELINE_VULKAN_INCLUDE_DIR AND AURELINE_GLSLC AND AURELINE_SPIRV_VAL)
  set(AURELINE_VULKAN_DEFAULT ON)
else()
  set(AURELINE_VULKAN_DEFAULT OFF)
endif()
option(AURELINE_VULKAN "build the Vulkan back end (needs the Vulkan headers, glslc and spirv-val)" ${AURELINE_VULKAN_DEFAULT})

if(AURELINE_VULKAN)
  if(NOT AURELINE_VULKAN_INCLUDE_DIR OR NOT AURELINE_GLSLC OR NOT AURELINE_SPIRV_VAL)
    message(FATAL_ERROR "AURELINE_VULKAN needs vulkan/vulkan.h (libvulkan-dev), glslc and spirv-val (spirv-tools)")
  endif()
  file(GLOB_RECURSE vulkan_sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/gpu/vulkan/*.cpp")
  set(shader_dir "${CMAKE_SOURCE_DIR}/gpu/vulkan/shaders")
  set(spirv_dir "${CMAKE_BINARY_DIR}/spirv")
  file(GLOB shader_includes CONFIGURE_DEPENDS "${shader_dir}/*.glsl")
  set(shader_modules)
  set(shader_outputs)
  foreach(name Probe ConvTile SplitSum Decimate Depthwise GateScore GateApply OutputHead HistoryUpdate HistoryStore)
    set(spv "${spirv_dir}/${name}.spv")
    add_custom_command(OUTPUT "${spv}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${spirv_dir}"
      COMMAND "${AURELINE_GLSLC}" --target-env=vulkan1.2 -O -o "${spv}" "${shader_dir}/${name}.comp"
      COMMAND "${AURELINE_SPIRV_VAL}" --target-env vulkan1.2 "${spv}"
      DEPENDS "${shader_dir}/${name}.comp" ${shader_includes}
      COMMENT "Compiling and validating the ${name} compute shader"
      VERBATIM)
    list(APPEND shader_modules "${name}=${spv}")
    list(APPEND shader_outputs "${spv}")
  endforeach()
  set(shader_header "${CMAKE_BINARY_DIR}/generated/VulkanShaderModules.h")
  add_custom_command(OUTPUT "${shader_header}"
    COMMAND ${CMAKE_COMMAND} "-DMODULES=${shader_modules}" "-DOUTPUT=${shader_header}" -P "${shader_dir}/EmbedSpirv.cmake"
    DEPENDS ${shader_outputs} "${shader_dir}/EmbedSpirv.cmake"
    COMMENT "Embedding the compute shaders"
    VERBATIM)
  target_sources(AURELINE PRIVATE ${vulkan_sources} "${shader_header}")
  target_compile_definitions(AURELINE PUBLIC AURELINE_WITH_VULKAN=1)
endif()
