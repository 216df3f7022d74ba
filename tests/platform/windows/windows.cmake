# The Windows build's tests: the platform library's tests and helper programs, the unit tests of
# the core units (their POSIX-only cases live in *_posix_test.cpp beside them), and the Win32
# window shell's tests, built with MinGW-w64 and run under Wine through
# CMAKE_CROSSCOMPILING_EMULATOR.
#
# Wine must be running before ctest starts (tests/platform/windows/wine_session.sh start): a
# test that starts the first Wine process would leave wineserver and Wine's service processes
# holding ctest's output pipes, and ctest would wait for them.

# GoogleTest from the sources of Debian's googletest package, built by the cross compiler.
set(TROVELA_GOOGLETEST_SOURCE "/usr/src/googletest" CACHE PATH "GoogleTest sources to build")
if(NOT EXISTS "${TROVELA_GOOGLETEST_SOURCE}/CMakeLists.txt")
  message(FATAL_ERROR "GoogleTest sources not found in ${TROVELA_GOOGLETEST_SOURCE} "
                      "(Debian package googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
# Its CMake files name the targets GTest::gtest, GTest::gtest_main, GTest::gmock, ...
add_subdirectory("${TROVELA_GOOGLETEST_SOURCE}" "${PROJECT_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)

# Where the test programs see the build tree: Wine maps the build machine's / to drive Z:.
set(TROVELA_TEST_DRIVE "${TROVELA_HOST_DRIVE}" CACHE STRING
    "Drive under which the test programs see the build tree")
set(TROVELA_WINEPREFIX "${PROJECT_BINARY_DIR}/wine-prefix" CACHE PATH "Wine prefix of the tests")
set(_wine_environment "WINEPREFIX=${TROVELA_WINEPREFIX}" "WINEDEBUG=-all"
                      "WINEDLLOVERRIDES=mscoree,mshtml=")
# The tests run inside the virtual LAN, registered once every test program here is defined.
cmake_language(DEFER CALL include "${CMAKE_CURRENT_SOURCE_DIR}/platform/windows/windows_lan.cmake")

set(_windows_support "${CMAKE_CURRENT_SOURCE_DIR}/platform/windows")

# Every test program runs on the Wine session's X display when it has one (see
# tests/shell/win32/with_wine_display.sh --if-any).
function(trovela_add_wine_test name)
  add_test(NAME ${name}
           COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/shell/win32/with_wine_display.sh" --if-any
                   "${PROJECT_BINARY_DIR}" ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${name}>)
endfunction()
add_library(trovela_test_support STATIC "${CMAKE_CURRENT_SOURCE_DIR}/support/http_test_server.cpp"
            "${CMAKE_CURRENT_SOURCE_DIR}/support/http_test_server_windows.cpp"
            "${CMAKE_CURRENT_SOURCE_DIR}/support/loopback_ports_windows.cpp")
target_include_directories(trovela_test_support PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}")
target_link_libraries(trovela_test_support PUBLIC trovela_platform GTest::gtest GTest::gmock ws2_32
                      PRIVATE trovela_warnings)
target_compile_definitions(trovela_test_support PUBLIC
  TROVELA_SOURCE_DIR="${TROVELA_TEST_DRIVE}${PROJECT_SOURCE_DIR}"
  TROVELA_BINARY_DIR="${TROVELA_TEST_DRIVE}${PROJECT_BINARY_DIR}" TROVELA_TEST_PLATFORM_ID="win32")
# The fake window, shell and workers the controller's and the entry's tests drive.
if(TARGET trovela_app)
  set(_fakes "${CMAKE_CURRENT_SOURCE_DIR}/support")
  add_library(trovela_test_fakes STATIC "${_fakes}/recorder.cpp" "${_fakes}/fake_window.cpp"
              "${_fakes}/fake_window_shell.cpp" "${_fakes}/fake_server_discovery.cpp"
              "${_fakes}/fake_server_watch.cpp" "${_fakes}/fake_app_services.cpp")
  target_link_libraries(trovela_test_fakes PUBLIC trovela_app trovela_test_support
                        PRIVATE trovela_warnings)
endif()

add_executable(trovela_process_child "${CMAKE_CURRENT_SOURCE_DIR}/programs/process_child.cpp"
                                     "${CMAKE_CURRENT_SOURCE_DIR}/programs/process_child_windows.cpp")
target_include_directories(trovela_process_child PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
target_link_libraries(trovela_process_child PRIVATE shell32 trovela_warnings)

file(GLOB _platform_tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/platform/*_test.cpp")
list(FILTER _platform_tests EXCLUDE REGEX "_posix_test\\.cpp$")
foreach(source IN LISTS _platform_tests)
  get_filename_component(name "${source}" NAME_WE)
  add_executable(${name} "${source}")
  target_link_libraries(${name} PRIVATE trovela_platform trovela_test_support GTest::gtest_main advapi32
                        trovela_warnings)
  add_dependencies(${name} trovela_process_child)
  target_compile_definitions(${name} PRIVATE
    TROVELA_PROCESS_CHILD="${TROVELA_TEST_DRIVE}$<TARGET_FILE:trovela_process_child>")
  trovela_add_wine_test(${name})
  set_tests_properties(${name} PROPERTIES LABELS "unit;windows" TIMEOUT 300
                       ENVIRONMENT "${_wine_environment}")
endforeach()

# Unit tests of the core units, each linked to its unit's library.
function(trovela_windows_unit_test name unit)
  add_executable(${name} "${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp")
  target_link_libraries(${name} PRIVATE trovela_${unit} trovela_test_support GTest::gtest_main
                        ${ARGN} trovela_warnings)
  trovela_add_wine_test(${name})
  set_tests_properties(${name} PROPERTIES LABELS "unit;windows" TIMEOUT 300
                       ENVIRONMENT "${_wine_environment}")
endfunction()
trovela_windows_unit_test(config_test config)
trovela_windows_unit_test(network_address_test network)
trovela_windows_unit_test(network_scan_test network)
trovela_windows_unit_test(discovery_run_test discovery)
trovela_windows_unit_test(remembered_server_test discovery)
trovela_windows_unit_test(ip_monitor_run_test ip_monitor)
if(TARGET trovela_entry)
  trovela_windows_unit_test(setup_state_test app)
  trovela_windows_unit_test(app_test app trovela_test_fakes)
  trovela_windows_unit_test(api_test app trovela_test_fakes)
  trovela_windows_unit_test(retry_timer_test app)
  trovela_windows_unit_test(main_test entry trovela_test_fakes)
  # A start of the launcher that fails, for the entry's tests of the fatal path.
  add_executable(trovela_entry_child "${CMAKE_CURRENT_SOURCE_DIR}/programs/entry_child.cpp")
  target_link_libraries(trovela_entry_child PRIVATE trovela_entry trovela_test_fakes
                        trovela_warnings)
  add_dependencies(main_test trovela_entry_child)
  target_compile_definitions(main_test PRIVATE
    TROVELA_ENTRY_CHILD="${TROVELA_TEST_DRIVE}$<TARGET_FILE:trovela_entry_child>")
  trovela_windows_unit_test(self_test_test entry)
endif()

# The certificate unit, once the core units are part of this build: its installer runs a fake
# certutil.exe (the same fake tool as on Linux), found before Wine's own stub.
if(TARGET trovela_certificate)
  add_executable(trovela_fake_tool "${CMAKE_CURRENT_SOURCE_DIR}/support/fake_tool.cpp")
  target_link_libraries(trovela_fake_tool PRIVATE trovela_warnings)
  # certificate_oem_windows_test runs under a German locale: Wine's OEM code page is then 850.
  foreach(name certificate_windows_test certificate_oem_windows_test)
    add_executable(${name} "${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp")
    target_link_libraries(${name} PRIVATE trovela_certificate trovela_test_support
                          GTest::gtest_main trovela_warnings)
    add_dependencies(${name} trovela_fake_tool)
    target_compile_definitions(${name} PRIVATE
      TROVELA_FAKE_TOOL="${TROVELA_TEST_DRIVE}$<TARGET_FILE:trovela_fake_tool>")
    trovela_add_wine_test(${name})
    set_tests_properties(${name} PROPERTIES LABELS "unit;windows" TIMEOUT 300
                         ENVIRONMENT "${_wine_environment}")
  endforeach()
  set_property(TEST certificate_oem_windows_test APPEND PROPERTY ENVIRONMENT
               "LC_ALL=de_DE.UTF-8" "LANG=de_DE.UTF-8")
endif()

# The Win32 window shell's tests (tests/shell/win32/). The queue's test needs no display; the
# window tests and the executable's test run on the X display of the Wine session (started by
# wine_session.sh) and skip, with a line saying so, when there is none.
if(TROVELA_BUILD_SHELL)
  set(_win32_tests "${CMAKE_CURRENT_SOURCE_DIR}/shell/win32")
  file(GLOB _win32_shell_tests CONFIGURE_DEPENDS "${_win32_tests}/*_test.cpp")
  # The operation queue under the Windows threads too (tests/shell/unit/).
  list(APPEND _win32_shell_tests "${CMAKE_CURRENT_SOURCE_DIR}/shell/unit/operation_queue_test.cpp")
  foreach(source IN LISTS _win32_shell_tests)
    get_filename_component(name "${source}" NAME_WE)
    add_executable(${name} "${source}")
    target_include_directories(${name} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
    target_link_libraries(${name} PRIVATE trovela_shell_win32 trovela_test_support
                          GTest::gtest_main user32 gdi32 trovela_warnings)
    # shell_win32_*_test and trovela_windows_test show windows; the others are plain unit tests.
    if(NOT name MATCHES "^(shell_win32_|trovela_windows_)")
      trovela_add_wine_test(${name})
      set_tests_properties(${name} PROPERTIES LABELS "unit;windows" TIMEOUT 300
                           ENVIRONMENT "${_wine_environment}")
      continue()
    endif()
    add_test(NAME ${name}
             COMMAND "${_win32_tests}/with_wine_display.sh" "${PROJECT_BINARY_DIR}"
                     ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES LABELS "window;windows" TIMEOUT 300
                         SKIP_RETURN_CODE 77 ENVIRONMENT "${_wine_environment}")
  endforeach()
  # The WebView2 half's tests, against doubles of the SDK's own interfaces and its real loader.
  if(TARGET trovela_shell_webview2)
    # Stubs of the SDK's interfaces for the doubles, generated from its own header.
    set(_webview2_stubs "${PROJECT_BINARY_DIR}/tests/webview2-stubs")
    add_custom_command(OUTPUT "${_webview2_stubs}/webview2_sdk_stubs.h"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${_webview2_stubs}"
      COMMAND "${_win32_tests}/webview2/make_sdk_stubs.sh"
              "${TROVELA_WEBVIEW2_SDK}/build/native/include/WebView2.h"
              "${_webview2_stubs}/webview2_sdk_stubs.h"
              ICoreWebView2Environment ICoreWebView2Controller ICoreWebView2
      DEPENDS "${_win32_tests}/webview2/make_sdk_stubs.sh"
              "${TROVELA_WEBVIEW2_SDK}/build/native/include/WebView2.h" VERBATIM)
    add_custom_target(trovela_webview2_stubs DEPENDS "${_webview2_stubs}/webview2_sdk_stubs.h")
    file(GLOB _webview2_tests CONFIGURE_DEPENDS "${_win32_tests}/webview2/*_test.cpp")
    foreach(source IN LISTS _webview2_tests)
      get_filename_component(name "${source}" NAME_WE)
      add_executable(${name} "${source}")
      add_dependencies(${name} trovela_webview2_stubs)
      target_include_directories(${name} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
      target_include_directories(${name} SYSTEM PRIVATE "${_webview2_stubs}")
      target_link_libraries(${name} PRIVATE trovela_shell_webview2 trovela_test_support
                            GTest::gtest_main trovela_warnings)
      if(name MATCHES "^shell_win32_")
        # It shows a window: on the Wine session's display, skipped without one.
        add_test(NAME ${name}
                 COMMAND "${_win32_tests}/with_wine_display.sh" "${PROJECT_BINARY_DIR}"
                         ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${name}>)
        # Its box has the title of trovela_windows_test's, which finds boxes by title.
        set_tests_properties(${name} PROPERTIES LABELS "window;windows" TIMEOUT 300
                             SKIP_RETURN_CODE 77 ENVIRONMENT "${_wine_environment}"
                             RESOURCE_LOCK trovela_message_box)
      else()
        trovela_add_wine_test(${name})
        set_tests_properties(${name} PROPERTIES LABELS "unit;windows" TIMEOUT 300
                             ENVIRONMENT "${_wine_environment}")
      endif()
      list(APPEND _certificate_tests ${name})
    endforeach()
  endif()
  # The server-trust test's certificates, made by the build machine's openssl tool.
  set(_trust_certificates "${PROJECT_BINARY_DIR}/tests/trust-certificates")
  add_custom_command(OUTPUT "${_trust_certificates}/server-ip.pem"
    COMMAND "${_win32_tests}/make_trust_certificates.sh" "${_trust_certificates}"
    DEPENDS "${_win32_tests}/make_trust_certificates.sh" VERBATIM)
  add_custom_target(trovela_trust_certificates DEPENDS "${_trust_certificates}/server-ip.pem")
  foreach(name IN ITEMS server_trust_test ${_certificate_tests})
    add_dependencies(${name} trovela_trust_certificates)
    target_compile_definitions(${name} PRIVATE
      TROVELA_TRUST_CERTIFICATES="${TROVELA_TEST_DRIVE}${_trust_certificates}")
  endforeach()
  foreach(name trovela_windows_test trovela_windows_output_test)
    if(TARGET ${name})
      add_dependencies(${name} trovela)
      target_compile_definitions(${name} PRIVATE
        TROVELA_EXECUTABLE="${TROVELA_TEST_DRIVE}$<TARGET_FILE:trovela>"
        $<$<BOOL:${TROVELA_WEBVIEW2}>:TROVELA_WEBVIEW2_BUILD>)
      # Each answers a box titled "Trovela": one at a time, so that none answers another's.
      set_tests_properties(${name} PROPERTIES RESOURCE_LOCK trovela_message_box)
    endif()
  endforeach()
  # The program file, its installer and the installed program (tests/platform/windows/).
  include("${_windows_support}/windows_program.cmake")
endif()
