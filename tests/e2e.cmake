# End-to-end tests: the real trovela program and the demo server on a private virtual LAN
# (tests/support/vlan.sh). They need root (the namespaces, the demo server's port 443); the
# launcher itself runs as the unprivileged user nobody with a normal user's PATH, on an X display
# (Xvfb + openbox) or in a headless Weston session of that user. Without root the executable
# exits 77 and CTest reports them as skipped. Their deadlines follow this build's TROVELA_MONITOR_INTERVAL and
# TROVELA_DISCOVERY_TIMEOUT; a build configured with shorter values (e.g. 2 and 1) runs them
# in about half the time.
if(TARGET trovela AND TARGET trovela-demo-server)
  add_executable(launcher_e2e_test e2e/launcher_e2e_test.cpp)
  target_link_libraries(launcher_e2e_test PRIVATE trovela_test_support GTest::gtest trovela_warnings)
  target_compile_definitions(launcher_e2e_test PRIVATE
    TROVELA_E2E_LAUNCHER="$<TARGET_FILE:trovela>"
    TROVELA_E2E_SERVER="$<TARGET_FILE:trovela-demo-server>"
    TROVELA_E2E_MONITOR_INTERVAL=${TROVELA_MONITOR_INTERVAL}
    TROVELA_E2E_DISCOVERY_TIMEOUT=${TROVELA_DISCOVERY_TIMEOUT})
  # The program and the server under test are built with the tests.
  add_dependencies(launcher_e2e_test trovela trovela-demo-server)

  # A till at a sale: printing through a print service of the test's own, sound, downloads.
  add_executable(till_e2e_test e2e/till_e2e_test.cpp)
  target_link_libraries(till_e2e_test PRIVATE trovela_test_support GTest::gtest trovela_warnings)
  target_compile_definitions(till_e2e_test PRIVATE
    TROVELA_E2E_LAUNCHER="$<TARGET_FILE:trovela>"
    TROVELA_E2E_SERVER="$<TARGET_FILE:trovela-demo-server>"
    TROVELA_E2E_DISCOVERY_TIMEOUT=${TROVELA_DISCOVERY_TIMEOUT})
  add_dependencies(till_e2e_test trovela trovela-demo-server)

  include(GoogleTest)
  # One CTest entry per case; they run one at a time (each owns a display and a LAN).
  gtest_discover_tests(launcher_e2e_test
    TEST_PREFIX "e2e."
    DISCOVERY_TIMEOUT 60
    NO_PRETTY_VALUES
    PROPERTIES LABELS "e2e" TIMEOUT 300 SKIP_RETURN_CODE 77 RUN_SERIAL TRUE)
  gtest_discover_tests(till_e2e_test
    TEST_PREFIX "e2e."
    DISCOVERY_TIMEOUT 60
    NO_PRETTY_VALUES
    PROPERTIES LABELS "e2e" TIMEOUT 300 SKIP_RETURN_CODE 77 RUN_SERIAL TRUE)
endif()
