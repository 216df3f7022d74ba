# Broadcast discovery and the server address monitor: their tests build a virtual LAN of
# network namespaces (tests/support/vlan.sh) for the cases that put packets on a network, and
# skip those cases when not run as root. Broadcasts and scans never leave those namespaces.
foreach(_lan_test discovery_test ip_monitor_test self_test_test self_test_posix_test)
  if(TARGET ${_lan_test})
    set_tests_properties(${_lan_test} PROPERTIES LABELS "unit;netns" TIMEOUT 300)
  endif()
endforeach()
