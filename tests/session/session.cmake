zel_test(test_session SOURCES session_record_test.cpp session_messages_test.cpp session_pace_test.cpp LABELS unit)
zel_test(test_session_peer SOURCES session_peer_test.cpp LABELS integration
  WRAPPER ${CMAKE_SOURCE_DIR}/tests/tools/netns.sh TIMEOUT 600)
zel_test(test_session SOURCES dhcp_test.cpp LABELS unit)
zel_test(test_session_tftp SOURCES tftp_test.cpp LABELS integration
  WRAPPER ${CMAKE_SOURCE_DIR}/tests/tools/with-discovery.sh TIMEOUT 300)
zel_test(test_session_discovery SOURCES discovery_peer_test.cpp LABELS integration
  WRAPPER ${CMAKE_SOURCE_DIR}/tests/tools/with-discovery.sh TIMEOUT 300)
zel_test(test_session SOURCES mtu_test.cpp LABELS unit)
zel_test(test_session_mtu_peer SOURCES mtu_peer_test.cpp LABELS integration thread
  WRAPPER ${CMAKE_SOURCE_DIR}/tests/tools/with-veth.sh TIMEOUT 300)
zel_test(test_session SOURCES dhcp_init_test.cpp LIBS ${CMAKE_DL_LIBS} LABELS unit)
if(TARGET test_session)
  target_compile_definitions(test_session PRIVATE ZEL_LIB_PATH="$<TARGET_FILE:zel>")
  add_dependencies(test_session zel)
endif()
