# The fake system tool is a program of its own, not part of the shared support library (its
# main() would otherwise be picked up by every test executable that links that library).
get_target_property(_support_sources trovela_test_support SOURCES)
list(FILTER _support_sources EXCLUDE REGEX "/support/fake_tool\\.cpp$")
set_property(TARGET trovela_test_support PROPERTY SOURCES ${_support_sources})

add_executable(trovela_fake_tool "${CMAKE_CURRENT_SOURCE_DIR}/support/fake_tool.cpp")
target_link_libraries(trovela_fake_tool PRIVATE trovela_warnings)

# The store, the installers and the worker run real child processes and a real loopback server.
foreach(_cert_test certificate_store_test certificate_installers_test certificate_worker_test)
  if(TARGET ${_cert_test})
    add_dependencies(${_cert_test} trovela_fake_tool)
    target_compile_definitions(${_cert_test} PRIVATE
      TROVELA_FAKE_TOOL="$<TARGET_FILE:trovela_fake_tool>")
    set_tests_properties(${_cert_test} PROPERTIES TIMEOUT 120)
  endif()
endforeach()
