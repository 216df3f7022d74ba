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
