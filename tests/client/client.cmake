zel_test(test_client SOURCES settings_test.cpp LABELS unit)
zel_test(test_client_threads SOURCES ctx_test.cpp LABELS unit thread)
zel_test(test_client SOURCES profile_test.cpp LABELS unit)
zel_test(test_client_keyring SOURCES keyring_test.cpp LABELS integration
  WRAPPER ${CMAKE_SOURCE_DIR}/tests/tools/with-keyring.sh)
zel_test(test_client SOURCES apply_test.cpp LABELS unit)
zel_test(test_client_threads SOURCES settings_race_test.cpp LABELS unit thread)
