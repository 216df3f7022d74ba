# The fake system tool is a program of its own, not part of the shared support library (its
# main() would otherwise be picked up by every test executable that links that library).
get_target_property(_support_sources trovela_test_support SOURCES)
list(FILTER _support_sources EXCLUDE REGEX "/support/fake_tool\\.cpp$")
set_property(TARGET trovela_test_support PROPERTY SOURCES ${_support_sources})

add_executable(trovela_fake_tool "${CMAKE_CURRENT_SOURCE_DIR}/support/fake_tool.cpp")
target_link_libraries(trovela_fake_tool PRIVATE trovela_warnings)

if(TARGET certificate_test)
  add_dependencies(certificate_test trovela_fake_tool)
  target_compile_definitions(certificate_test PRIVATE
    TROVELA_FAKE_TOOL="$<TARGET_FILE:trovela_fake_tool>")
  # The worker and the installers run real child processes and a real loopback server.
  set_tests_properties(certificate_test PROPERTIES TIMEOUT 120)
endif()
