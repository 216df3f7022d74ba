# trovela.exe as Windows reads it: its subsystem, manifest, icon and version, from the file.
add_executable(program_file_test "${_windows_support}/program_file_test.cpp")
target_link_libraries(program_file_test PRIVATE GTest::gtest_main version trovela_warnings)
add_dependencies(program_file_test trovela)
target_compile_definitions(program_file_test PRIVATE
  TROVELA_EXECUTABLE="${TROVELA_TEST_DRIVE}$<TARGET_FILE:trovela>"
  TROVELA_PROJECT_VERSION="${PROJECT_VERSION}" TROVELA_PROJECT_VERSION_W=L"${PROJECT_VERSION}")
trovela_add_wine_test(program_file_test)
set_tests_properties(program_file_test PROPERTIES LABELS "unit;windows" TIMEOUT 300
                     ENVIRONMENT "${_wine_environment}")

# The setup program: a silent install into a fresh Wine prefix of the test's own, the installed
# program started from there, and the uninstaller (installer_test.sh). It shows the program's
# message box on an X display of its own.
if(TARGET trovela_setup AND TARGET trovela_windows_output_test)
  add_test(NAME windows_installer_test
           COMMAND "${_windows_support}/installer_test.sh" "${PROJECT_BINARY_DIR}"
                   "${PROJECT_BINARY_DIR}/trovela-setup.exe" $<TARGET_FILE:trovela_windows_output_test>)
  set_tests_properties(windows_installer_test PROPERTIES LABELS "window;windows" TIMEOUT 900
                       SKIP_RETURN_CODE 77 ENVIRONMENT "TROVELA_VERSION=${PROJECT_VERSION}")
endif()
