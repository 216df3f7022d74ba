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

# The set-up itself: adapters, broadcast and HTTP as a program sees them from inside.
add_executable(wine_lan_test "${CMAKE_CURRENT_SOURCE_DIR}/platform/windows/wine_lan_test.cpp")
target_link_libraries(wine_lan_test PRIVATE trovela_platform trovela_test_support GTest::gtest_main
                      iphlpapi ws2_32 trovela_warnings)
trovela_add_lan_test(wine_lan_test wine_lan_test udp)

# The discovery and scan tests, once their units build for Windows: the same test programs as
# on Linux, their LAN cases run from inside the LAN in the scene each case needs.
if(TARGET discovery_test)
  trovela_add_lan_test(discovery_lan_udp_test discovery_test udp)
  trovela_add_lan_test(discovery_lan_scan_test discovery_test scan)
  trovela_add_lan_test(discovery_lan_empty_test discovery_test empty)
endif()
if(TARGET network_test)
  trovela_add_lan_test(network_lan_test network_test scan)
endif()
