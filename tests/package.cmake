# The package as a till installs it: package.deb builds the .deb of this build tree with cpack
# (a few seconds: the programs are already built); package.check looks at it with Debian's
# tools; package_e2e_test unpacks it into a throwaway root and runs the launcher from there as a
# normal user on a private virtual LAN. The last needs root (namespaces, another user); without
# it the executable exits 77 (skipped).
# Run them alone with: ctest -R "^package\\."
# Build trees for tests point the packaged self-test's echo endpoint at the demo server
# (TROVELA_SELF_TEST_ECHO_URL in CMakePresets.json); tills get the release preset's package.
if(TARGET trovela AND TARGET trovela-demo-server)
  set(TROVELA_TEST_PACKAGE_DIR "${PROJECT_BINARY_DIR}/package-test")
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE deb_arch
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT deb_arch)
    set(deb_arch amd64)
  endif()
  set(TROVELA_TEST_DEB "${TROVELA_TEST_PACKAGE_DIR}/trovela_${PROJECT_VERSION}_${deb_arch}.deb")
  add_test(NAME package.deb
    COMMAND ${CMAKE_CPACK_COMMAND} -G DEB -B "${TROVELA_TEST_PACKAGE_DIR}"
            -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip  # quicker than xz for a throwaway package
            --config "${PROJECT_BINARY_DIR}/CPackConfig.cmake")
  set_tests_properties(package.deb PROPERTIES
    LABELS "package" TIMEOUT 300 RUN_SERIAL TRUE FIXTURES_SETUP trovela_deb)
  # Contents, desktop entry, systemd unit and lintian (no root needed).
  add_test(NAME package.check
    COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/package/check_deb.sh"
            "${TROVELA_TEST_DEB}")
  set_tests_properties(package.check PROPERTIES
    LABELS "package" TIMEOUT 300 FIXTURES_REQUIRED trovela_deb)

  add_executable(package_e2e_test e2e/package_e2e_test.cpp)
  target_link_libraries(package_e2e_test PRIVATE trovela_test_support GTest::gtest trovela_warnings)
  target_compile_definitions(package_e2e_test PRIVATE
    TROVELA_PACKAGE_DEB="${TROVELA_TEST_DEB}"
    TROVELA_E2E_SERVER="$<TARGET_FILE:trovela-demo-server>"
    TROVELA_SELF_TEST_ECHO_URL="${TROVELA_SELF_TEST_ECHO_URL}")
  add_dependencies(package_e2e_test trovela trovela-demo-server)

  include(GoogleTest)
  gtest_discover_tests(package_e2e_test
    TEST_PREFIX "package."
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "e2e" TIMEOUT 300 SKIP_RETURN_CODE 77 RUN_SERIAL TRUE
               FIXTURES_REQUIRED trovela_deb)
endif()
