# The network area: the child program of the process runner's tests, and the scan benchmark
# (built, never registered as a test: it sweeps a /24 and refuses to run outside a network
# namespace of its own).
add_executable(trovela_process_child "${CMAKE_CURRENT_SOURCE_DIR}/programs/process_child.cpp"
                                     "${CMAKE_CURRENT_SOURCE_DIR}/programs/process_child_posix.cpp")
target_include_directories(trovela_process_child PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
target_link_libraries(trovela_process_child PRIVATE trovela_warnings)
if(TARGET process_test)
  add_dependencies(process_test trovela_process_child)
  target_compile_definitions(process_test PRIVATE
    TROVELA_PROCESS_CHILD="$<TARGET_FILE:trovela_process_child>")
endif()

add_executable(scan_bench "${PROJECT_SOURCE_DIR}/bench/scan_bench.cpp")
target_link_libraries(scan_bench PRIVATE trovela_network trovela_warnings)
