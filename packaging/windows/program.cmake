# trovela.exe as a Windows program: the GUI subsystem (MinGW's start-up code still calls main),
# and a resource object made by windres from trovela.rc: the manifest, the logo as the icon
# (made at build time with ImageMagick) and a version resource from the project's version.
set_target_properties(trovela PROPERTIES WIN32_EXECUTABLE ON)

set(_stage "${PROJECT_BINARY_DIR}/packaging/windows")
set(TROVELA_VERSION_QUAD "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
set(TROVELA_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
configure_file("${CMAKE_CURRENT_LIST_DIR}/trovela.manifest.in" "${_stage}/trovela.manifest" @ONLY)

find_program(TROVELA_CONVERT NAMES convert-im6.q16 convert)
set(_icon_deps)
if(TROVELA_CONVERT)
  set(TROVELA_ICON_LINE "1 ICON \"trovela.ico\"")
  add_custom_command(OUTPUT "${_stage}/trovela.ico"
    COMMAND "${TROVELA_CONVERT}" "${PROJECT_SOURCE_DIR}/src/ui/assets/logo.png" -strip
            -define icon:auto-resize=256,128,64,48,32,24,16 "${_stage}/trovela.ico"
    DEPENDS "${PROJECT_SOURCE_DIR}/src/ui/assets/logo.png" VERBATIM)
  set(_icon_deps "${_stage}/trovela.ico")
else()
  message(WARNING "ImageMagick's convert not found: trovela.exe is built without its icon")
  set(TROVELA_ICON_LINE "")
endif()
configure_file("${CMAKE_CURRENT_LIST_DIR}/trovela.rc.in" "${_stage}/trovela.rc" @ONLY)

find_program(TROVELA_WINDRES NAMES ${TROVELA_MINGW_TRIPLE}-windres x86_64-w64-mingw32-windres
             windres REQUIRED)
add_custom_command(OUTPUT "${_stage}/trovela_resources.o"
  COMMAND "${TROVELA_WINDRES}" --input-format=rc --output-format=coff
          -I "${_stage}" -i "${_stage}/trovela.rc" -o "${_stage}/trovela_resources.o"
  DEPENDS "${_stage}/trovela.rc" "${_stage}/trovela.manifest" ${_icon_deps}
  WORKING_DIRECTORY "${_stage}" VERBATIM)
set_source_files_properties("${_stage}/trovela_resources.o" PROPERTIES EXTERNAL_OBJECT ON
                            GENERATED ON)
target_sources(trovela PRIVATE "${_stage}/trovela_resources.o")

# The setup program around it.
include("${CMAKE_CURRENT_LIST_DIR}/installer.cmake")
