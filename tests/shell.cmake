# The shell's tests: window tests with helpers that stand up a real window (web servers and
# certificates come from tests/support), and unit tests of its pure rules.
if(TROVELA_BUILD_SHELL)
  file(GLOB SHELL_FIXTURE_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/shell/fixtures/*.cpp")
  add_library(trovela_shell_test_fixtures STATIC ${SHELL_FIXTURE_SOURCES})
  target_include_directories(trovela_shell_test_fixtures PUBLIC "${CMAKE_CURRENT_LIST_DIR}")
  # SQLite reads the page storage WebKit wrote, as the next run of the program would.
  pkg_check_modules(SHELL_FIXTURE_SQLITE REQUIRED IMPORTED_TARGET sqlite3)
  target_link_libraries(trovela_shell_test_fixtures PUBLIC trovela_shell_gtk trovela_test_support
                        GTest::gtest Threads::Threads PRIVATE PkgConfig::SHELL_FIXTURE_SQLITE
                        trovela_warnings)
  # Another desktop program that the kiosk test drags a file from.
  add_executable(shell_drag_source "${CMAKE_CURRENT_LIST_DIR}/shell/tools/drag_source.cpp")
  pkg_check_modules(DRAG_SOURCE_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
  target_link_libraries(shell_drag_source PRIVATE PkgConfig::DRAG_SOURCE_GTK trovela_warnings)
  target_compile_definitions(trovela_shell_test_fixtures PUBLIC
    TROVELA_DRAG_SOURCE="$<TARGET_FILE:shell_drag_source>")
  file(GLOB SHELL_TESTS CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/shell/*_test.cpp")
  foreach(source IN LISTS SHELL_TESTS)
    get_filename_component(name "${source}" NAME_WE)
    target_link_libraries(${name} PRIVATE trovela_shell_test_fixtures)
    add_dependencies(${name} shell_drag_source)
    set_tests_properties(${name} PROPERTIES TIMEOUT 180)
  endforeach()
  # The same window tests again in a headless Wayland session (Weston), where GTK speaks
  # Wayland: what only an X window manager has (keep-above, its state flags) is skipped there.
  # The kiosk test types, clicks and drags through xdotool and an X drag source: X11 only.
  foreach(source IN LISTS SHELL_TESTS)
    get_filename_component(name "${source}" NAME_WE)
    if(name STREQUAL "shell_gtk_kiosk_test")
      continue()
    endif()
    add_test(NAME ${name}_wayland
             COMMAND "${CMAKE_CURRENT_LIST_DIR}/support/with_wayland.sh" $<TARGET_FILE:${name}>)
    set_tests_properties(${name}_wayland PROPERTIES LABELS "window;wayland" TIMEOUT 180)
  endforeach()
endif()
# The shell's pure rules: unit tests that need no window (tests/shell/unit/, outside the window
# tests' glob).
if(TROVELA_BUILD_SHELL)
  trovela_add_test("${CMAKE_CURRENT_LIST_DIR}/shell/unit/bridge_request_test.cpp" LABELS shell)
  trovela_add_test("${CMAKE_CURRENT_LIST_DIR}/shell/unit/page_recovery_test.cpp" LABELS shell)
  trovela_add_test("${CMAKE_CURRENT_LIST_DIR}/shell/unit/sandbox_probe_test.cpp" LABELS shell)
  trovela_add_test("${CMAKE_CURRENT_LIST_DIR}/shell/unit/page_size_test.cpp" LABELS shell)
  trovela_add_test("${CMAKE_CURRENT_LIST_DIR}/shell/unit/fullscreen_requests_test.cpp" LABELS shell)
  trovela_add_test("${CMAKE_CURRENT_LIST_DIR}/shell/unit/signal_guard_test.cpp" LABELS shell)
endif()
