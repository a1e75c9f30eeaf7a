zel_test(test_client_settings SOURCES settings_test.cpp LABELS unit)
zel_test(test_client_ctx SOURCES ctx_test.cpp LABELS unit thread)
zel_test(test_client_profile SOURCES profile_test.cpp LABELS unit)
zel_test(test_client_keyring SOURCES keyring_test.cpp LABELS integration
  WRAPPER ${CMAKE_SOURCE_DIR}/tests/tools/with-keyring.sh)
zel_test(test_client_apply SOURCES apply_test.cpp LABELS unit)
zel_test(test_client_settings_race SOURCES settings_race_test.cpp LABELS unit thread)
