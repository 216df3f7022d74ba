# Fault tests: the launcher's units against a server and a network that misbehave (a server
# killed mid-answer, trickling or endless bodies, packet loss, answer floods, a flapping port,
# the launcher itself killed mid-write), plus the flap soak (built, never registered: it runs
# for as long as it is told). The cases that need a network run on the virtual LAN of
# tests/support/vlan.sh, label "netns", and skip with a message when not run as root.
set(_faults "${CMAKE_CURRENT_LIST_DIR}/faults")

add_library(trovela_faults_support STATIC "${_faults}/fault_support.cpp")
target_include_directories(trovela_faults_support PUBLIC "${CMAKE_CURRENT_LIST_DIR}")
target_link_libraries(trovela_faults_support PRIVATE trovela_warnings)

add_executable(trovela_fault_server "${_faults}/fault_server.cpp")
target_link_libraries(trovela_fault_server PRIVATE trovela_faults_support Threads::Threads
                      trovela_warnings)

add_executable(trovela_fault_fetch "${_faults}/fault_fetch.cpp")
target_link_libraries(trovela_fault_fetch PRIVATE trovela_certificate trovela_faults_support
                      trovela_warnings)

# The flapping-port run, shared by its test and the soak.
add_library(trovela_faults_flap STATIC "${_faults}/flap_run.cpp")
target_link_libraries(trovela_faults_flap PUBLIC trovela_ip_monitor trovela_faults_support
                      trovela_test_support PRIVATE trovela_warnings)
target_compile_definitions(trovela_faults_flap PRIVATE
  TROVELA_FAULT_SERVER="$<TARGET_FILE:trovela_fault_server>")

function(trovela_add_fault_test name)
  cmake_parse_arguments(F "" "TIMEOUT" "LIBS;LABELS" ${ARGN})
  add_executable(${name} "${_faults}/${name}.cpp")
  target_link_libraries(${name} PRIVATE ${F_LIBS} trovela_faults_support trovela_test_support
                        GTest::gtest_main trovela_warnings)
  add_dependencies(${name} trovela_fault_server trovela_fault_fetch)
  target_compile_definitions(${name} PRIVATE
    TROVELA_FAULT_SERVER="$<TARGET_FILE:trovela_fault_server>"
    TROVELA_FAULT_FETCH="$<TARGET_FILE:trovela_fault_fetch>")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${F_LABELS}" TIMEOUT ${F_TIMEOUT})
endfunction()

trovela_add_fault_test(cert_faults_test LIBS trovela_certificate LABELS "faults" TIMEOUT 150)
trovela_add_fault_test(lan_faults_test LIBS trovela_discovery trovela_certificate
                       LABELS "faults;netns" TIMEOUT 180)
trovela_add_fault_test(flap_faults_test LIBS trovela_faults_flap LABELS "faults;netns" TIMEOUT 150)

add_executable(flap_soak "${PROJECT_SOURCE_DIR}/bench/flap_soak.cpp")
target_link_libraries(flap_soak PRIVATE trovela_faults_flap trovela_warnings)
add_dependencies(flap_soak trovela_fault_server)
