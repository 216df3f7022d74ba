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

# Discovery, the scan and the port check of the launcher's own units, run whole from inside
# the LAN in each scene: udp (the broadcast answer confirmed), scan (only the sweep finds the
# server) and empty (no server; the port check finds the ports closed). The unit tests of
# these units (discovery_run_test, network_scan_test, ...) use fakes and need no LAN.
add_executable(discovery_lan_windows_test "${CMAKE_CURRENT_SOURCE_DIR}/discovery_lan_windows_test.cpp")
target_link_libraries(discovery_lan_windows_test PRIVATE trovela_discovery trovela_network
                      GTest::gtest_main trovela_warnings)
foreach(_scene udp scan empty)
  trovela_add_lan_test(discovery_lan_${_scene}_windows_test discovery_lan_windows_test ${_scene})
endforeach()
