# The Windows build's tests that put packets on a network: each runs under Wine inside the
# client namespace of a private virtual LAN (tests/platform/windows/wine_lan.sh), with a
# wineserver of its own started in that namespace, and skips (77) when not run as root. The
# demo server they talk to is the Linux one, from the dev build tree. They share one Wine
# prefix, whose server lives in one namespace at a time, so they never run side by side.
set(TROVELA_WINE_LAN "${CMAKE_CURRENT_SOURCE_DIR}/platform/windows/wine_lan.sh")
set(TROVELA_LAN_DEMO_SERVER "${PROJECT_SOURCE_DIR}/build/dev/tools/demo-server/trovela-demo-server"
    CACHE FILEPATH "The (Linux) demo server the Windows LAN tests talk to")

# trovela_add_lan_test(NAME TARGET SCENE [gtest arguments...])
function(trovela_add_lan_test name target scene)
  add_test(NAME ${name}
           COMMAND "${TROVELA_WINE_LAN}" --scene ${scene} --demo-server "${TROVELA_LAN_DEMO_SERVER}"
                   "${PROJECT_BINARY_DIR}" $<TARGET_FILE:${target}> ${ARGN})
  set_tests_properties(${name} PROPERTIES LABELS "netns;windows" TIMEOUT 600 SKIP_RETURN_CODE 77
                       RESOURCE_LOCK trovela_wine_lan)
endfunction()

# The set-up itself: adapters, broadcast and HTTP as a program sees them from inside, in each
# scene.
add_executable(wine_lan_test "${CMAKE_CURRENT_SOURCE_DIR}/platform/windows/wine_lan_test.cpp")
target_link_libraries(wine_lan_test PRIVATE trovela_platform trovela_test_support GTest::gtest_main
                      iphlpapi ws2_32 trovela_warnings)
foreach(_scene udp scan empty)
  trovela_add_lan_test(wine_lan_${_scene}_test wine_lan_test ${_scene})
endforeach()

# The tests that the Linux build runs in its virtual LAN (tests/discovery.cmake), once their
# units build for Windows: the same programs, whole as on Linux, run from inside the LAN. On
# Windows a test program cannot make namespaces itself; it finds the LAN the script made in
# its environment (TROVELA_LAN_SCENE, TROVELA_LAN_CLIENT, TROVELA_LAN_SERVER).
foreach(_lan_test discovery_test ip_monitor_test self_test_test network_test)
  if(TARGET ${_lan_test})
    string(REGEX REPLACE "_test$" "_lan_test" _name "${_lan_test}")
    trovela_add_lan_test(${_name} ${_lan_test} udp)
  endif()
endforeach()
# The scan alone finds the server, and nothing at all is found.
if(TARGET discovery_test)
  trovela_add_lan_test(discovery_scan_lan_test discovery_test scan)
  trovela_add_lan_test(discovery_empty_lan_test discovery_test empty)
endif()
