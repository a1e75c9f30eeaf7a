zel_test(test_control SOURCES control_test.cpp LABELS unit thread)
zel_test(test_control_connect SOURCES control_connect_test.cpp LABELS integration thread
  WRAPPER ${CMAKE_SOURCE_DIR}/tests/tools/netns.sh TIMEOUT 120)
