# The editor's pictures, drawings, layout description and typefaces, compiled in as byte arrays
# (namespace AurelineAssets, header AurelineAssets.h): nothing of the editor is read from disk.
# assets/make_assets.py draws the pictures; its committed outputs are what gets embedded. The
# Inter faces come from Debian's fonts-inter (tools/install-deps.sh).

set(AURELINE_INTER_DIR "/usr/share/fonts/opentype/inter" CACHE PATH "folder with Inter-Regular/Medium/Bold.otf")
set(AURELINE_EMBEDDED_ASSETS
  "${CMAKE_SOURCE_DIR}/assets/embedded/layout.json"
  "${CMAKE_SOURCE_DIR}/assets/embedded/knob_filmstrip.bin"
  "${CMAKE_SOURCE_DIR}/assets/embedded/bk.png"
  "${CMAKE_SOURCE_DIR}/assets/embedded/quality_lite.png"
  "${CMAKE_SOURCE_DIR}/assets/embedded/quality_pro.png"
  "${CMAKE_SOURCE_DIR}/assets/embedded/about_logo.png"
  "${CMAKE_SOURCE_DIR}/assets/embedded/PowerButton.svg"
  "${CMAKE_SOURCE_DIR}/assets/embedded/PowerButtonOver.svg"
  "${CMAKE_SOURCE_DIR}/assets/embedded/PowerButtonOn.svg"
  "${CMAKE_SOURCE_DIR}/assets/embedded/PowerButtonOnOver.svg"
  "${CMAKE_SOURCE_DIR}/assets/embedded/ConfigButton.svg"
  "${CMAKE_SOURCE_DIR}/assets/embedded/ConfigButtonOver.svg"
  "${AURELINE_INTER_DIR}/Inter-Regular.otf"
  "${AURELINE_INTER_DIR}/Inter-Medium.otf"
  "${AURELINE_INTER_DIR}/Inter-Bold.otf")
foreach(asset IN LISTS AURELINE_EMBEDDED_ASSETS)
  if(NOT EXISTS "${asset}")
    message(FATAL_ERROR "embedded asset missing: ${asset} (Inter comes from fonts-inter: run tools/install-deps.sh)")
  endif()
endforeach()
juce_add_binary_data(aureline_assets HEADER_NAME AurelineAssets.h NAMESPACE AurelineAssets
  SOURCES ${AURELINE_EMBEDDED_ASSETS})
# JUCE regenerates the arrays only when the list of files changes; make a changed file count too.
add_custom_command(OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/juce_binarydata_aureline_assets/JuceLibraryCode/AurelineAssets.h"
  DEPENDS ${AURELINE_EMBEDDED_ASSETS} APPEND)
target_link_libraries(AURELINE PUBLIC aureline_assets)
