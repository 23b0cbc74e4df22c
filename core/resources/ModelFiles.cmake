# The model files: their names, their key settings, and their export into the bundle and into the
# folders the tests read.

# The 16 model resource files, in the order the engine indexes them: the LITE pairs of the
# 44.1, 48, 88.2 and 96 kHz families, then the PRO pairs; each pair is hypernetwork, audio network.
# The LITE names are also the key names of both qualities. The engine reads them from the
# generated header, so this list is their one source.
set(AURELINE_RESOURCE_NAMES
  common1 table common2 style sec1 paramAtt sec2 paramRel
  common3 tableL common4 styleL sec3 paramIn sec4 paramOut)
list(TRANSFORM AURELINE_RESOURCE_NAMES PREPEND "\"" OUTPUT_VARIABLE _resource_names_quoted)
list(TRANSFORM _resource_names_quoted APPEND "\"")
list(JOIN _resource_names_quoted ", " AURELINE_RESOURCE_NAME_LIST)
list(LENGTH AURELINE_RESOURCE_NAMES AURELINE_RESOURCE_NAME_COUNT)
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/generated/ResourceNames.h" CONTENT
  "#pragma once\n// Generated from AURELINE_RESOURCE_NAMES in core/resources/ModelFiles.cmake.\nnamespace aureline::generated\n{\nconstexpr int resourceNameCount = @AURELINE_RESOURCE_NAME_COUNT@;\nconstexpr const char* resourceNames[resourceNameCount] = { @AURELINE_RESOURCE_NAME_LIST@ };\n}\n"
  @ONLY)

# The model files' key settings, stored scrambled in generated/ResourceKeys.h.
include("${CMAKE_SOURCE_DIR}/config/ResourceKeys.cmake")

# The export tool (tools/export_models.py, the command line of the model generator in
# tools/modelgen/) designs, checks and enciphers the 16 resource files whenever the generator, the
# key settings or the gain curve change, and the bundle gets copies of them. For the tests it also
# leaves the unenciphered shipped networks (test-models/shipped), small test networks (test-models)
# and damaged resource files (test-models/broken); each folder has a manifest.json.
set(AURELINE_PYTHON "/usr/bin/python3" CACHE FILEPATH "Python with python3-onnx and python3-numpy, for the model export tool")
set(AURELINE_EXPORT_TOOL "${CMAKE_SOURCE_DIR}/tools/export_models.py")
set(AURELINE_KEYS_FILE "${CMAKE_SOURCE_DIR}/config/resource_keys.json")
file(GLOB AURELINE_MODEL_GENERATOR CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tools/modelgen/*.py")
set(AURELINE_EXPORT_INPUTS "${AURELINE_EXPORT_TOOL}" ${AURELINE_MODEL_GENERATOR} "${AURELINE_KEYS_FILE}"
    "${CMAKE_SOURCE_DIR}/config/gain_curve.json")
set(AURELINE_MODEL_DIR "${CMAKE_BINARY_DIR}/models")
set(AURELINE_TEST_MODEL_DIR "${CMAKE_BINARY_DIR}/test-models")
list(TRANSFORM AURELINE_RESOURCE_NAMES APPEND ".rsc" OUTPUT_VARIABLE AURELINE_MODEL_FILES)
list(TRANSFORM AURELINE_MODEL_FILES PREPEND "${AURELINE_MODEL_DIR}/" OUTPUT_VARIABLE AURELINE_MODEL_PATHS)
add_custom_command(
  OUTPUT ${AURELINE_MODEL_PATHS} "${AURELINE_TEST_MODEL_DIR}/shipped/manifest.json"
  COMMAND "${AURELINE_PYTHON}" "${AURELINE_EXPORT_TOOL}" --out "${AURELINE_MODEL_DIR}"
          --plain "${AURELINE_TEST_MODEL_DIR}/shipped" --keys "${AURELINE_KEYS_FILE}"
  DEPENDS ${AURELINE_EXPORT_INPUTS}
  COMMENT "Exporting the model files"
  VERBATIM)
add_custom_command(
  OUTPUT "${AURELINE_TEST_MODEL_DIR}/manifest.json" "${AURELINE_TEST_MODEL_DIR}/broken/manifest.json"
  COMMAND "${AURELINE_PYTHON}" "${AURELINE_EXPORT_TOOL}" test-models --out "${AURELINE_TEST_MODEL_DIR}"
  COMMAND "${AURELINE_PYTHON}" "${AURELINE_EXPORT_TOOL}" broken-resources --out "${AURELINE_TEST_MODEL_DIR}/broken"
          --keys "${AURELINE_KEYS_FILE}"
  DEPENDS ${AURELINE_EXPORT_INPUTS}
  COMMENT "Exporting the test networks"
  VERBATIM)
add_custom_target(aureline_test_models ALL
  DEPENDS "${AURELINE_TEST_MODEL_DIR}/manifest.json" "${AURELINE_TEST_MODEL_DIR}/broken/manifest.json"
          "${AURELINE_TEST_MODEL_DIR}/shipped/manifest.json")
add_custom_target(aureline_models ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory "${AURELINE_BUNDLE_DIR}/Contents/Resources"
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${AURELINE_MODEL_PATHS} "${AURELINE_BUNDLE_DIR}/Contents/Resources"
  DEPENDS ${AURELINE_MODEL_PATHS}
  COMMENT "Copying the model files into the bundle"
  VERBATIM)
add_dependencies(AURELINE_VST3 aureline_models)
