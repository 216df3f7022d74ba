# trovela-setup.exe: the Windows setup program, made by Debian's makensis from
# trovela-setup.nsi, versioned like the .deb (the project's version). It ships trovela.exe, the
# local pages, and WebView2Loader.dll when the build has the WebView2 SDK
# (TROVELA_WEBVIEW2_LOADER_DLL, cmake/WebView2.cmake). Without makensis the target is left out
# with a line saying so.
find_program(TROVELA_MAKENSIS makensis)
if(NOT TROVELA_MAKENSIS)
  message(STATUS "makensis not found (Debian package nsis): trovela-setup.exe is not built")
  return()
endif()

set(_setup "${PROJECT_BINARY_DIR}/trovela-setup.exe")
set(_setup_stage "${PROJECT_BINARY_DIR}/packaging/windows")
# The program ships without its debugging symbols (a Debug build's are most of its size).
set(_shipped_program "${_setup_stage}/bin/trovela.exe")
add_custom_command(OUTPUT "${_shipped_program}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${_setup_stage}/bin"
  COMMAND "${CMAKE_STRIP}" -o "${_shipped_program}" "$<TARGET_FILE:trovela>"
  DEPENDS trovela VERBATIM)
set(_setup_defines
  "-DVERSION=${PROJECT_VERSION}" "-DOUTFILE=${_setup}" "-DPROGRAM=${_shipped_program}"
  "-DUI_DIR=${PROJECT_SOURCE_DIR}/src/ui")
set(_setup_deps "${_shipped_program}" "${CMAKE_CURRENT_LIST_DIR}/trovela-setup.nsi")
if(_icon_deps)  # program.cmake made the logo's .ico
  list(APPEND _setup_defines "-DICON=${_icon_deps}")
  list(APPEND _setup_deps ${_icon_deps})
endif()
if(TROVELA_WEBVIEW2_LOADER_DLL)
  list(APPEND _setup_defines "-DWEBVIEW2_LOADER=${TROVELA_WEBVIEW2_LOADER_DLL}")
  list(APPEND _setup_deps "${TROVELA_WEBVIEW2_LOADER_DLL}")
endif()
file(GLOB_RECURSE _ui_files CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/ui/*")
add_custom_command(OUTPUT "${_setup}"
  COMMAND "${TROVELA_MAKENSIS}" -V2 -NOCD ${_setup_defines}
          "${CMAKE_CURRENT_LIST_DIR}/trovela-setup.nsi"
  DEPENDS ${_setup_deps} ${_ui_files}
  COMMENT "Making trovela-setup.exe" VERBATIM)
add_custom_target(trovela_setup ALL DEPENDS "${_setup}")
