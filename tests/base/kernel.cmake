zel_test(test_base_kernel SOURCES intr_test.cpp LABELS unit thread TIMEOUT 120)
zel_test(test_base_kernel SOURCES mqueue_test.cpp LABELS unit thread TIMEOUT 120)

# The library's mq_send/mq_receive beside the C library's POSIX message
# queues: a program that does not link the static archive (whose mq_send would
# replace the C library's in it) loads the built libzel.so as the host does.
if(ZEL_BUILD_UNIT)
  add_executable(test_base_mq_clash ${ZEL_TEST_DIR}/mq_clash_test.cpp)
  target_link_libraries(test_base_mq_clash PRIVATE GTest::gtest GTest::gtest_main rt ${CMAKE_DL_LIBS} Threads::Threads)
  target_compile_definitions(test_base_mq_clash PRIVATE ZEL_LIB_PATH="$<TARGET_FILE:zel>")
  add_dependencies(test_base_mq_clash zel)
  gtest_discover_tests(test_base_mq_clash DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "unit" TIMEOUT 60)
endif()

zel_test(test_base SOURCES common_test.cpp LABELS unit)
zel_test(test_base_keyring SOURCES keyring_test.cpp LABELS integration
  WRAPPER ${CMAKE_SOURCE_DIR}/tests/tools/with-keyring.sh TIMEOUT 120)
zel_test(test_base_profile_lock SOURCES profile_lock_test.cpp LABELS integration TIMEOUT 60)
