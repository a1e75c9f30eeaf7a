zel_test(test_control SOURCES control_test.cpp LABELS unit thread)
zel_test(test_control_connect SOURCES control_connect_test.cpp LABELS integration thread
  WRAPPER ${CMAKE_SOURCE_DIR}/tests/tools/netns.sh TIMEOUT 120)

if(ZEL_BUILD_UNIT)
  add_executable(test_control_exports ${ZEL_TEST_DIR}/exports_test.cpp)
  target_link_libraries(test_control_exports PRIVATE GTest::gtest GTest::gtest_main ${CMAKE_DL_LIBS})
  target_compile_definitions(test_control_exports PRIVATE ZEL_LIB_PATH="$<TARGET_FILE:zel>")
  add_dependencies(test_control_exports zel)
  gtest_discover_tests(test_control_exports DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "unit" TIMEOUT 60)
endif()

# A front end in C: the headers it includes compile as C11 with every warning
# an error, and the program links libzel.so itself.
if(ZEL_BUILD_UNIT)
  add_executable(control_c_frontend ${ZEL_TEST_DIR}/frontend_c.c)
  set_target_properties(control_c_frontend PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON
                                                      C_EXTENSIONS OFF)
  target_compile_options(control_c_frontend PRIVATE -Wall -Wextra -Werror -pedantic)
  target_link_libraries(control_c_frontend PRIVATE zel)
  add_test(NAME control_c_frontend COMMAND control_c_frontend)
  set_tests_properties(control_c_frontend PROPERTIES LABELS "unit" TIMEOUT 60)
endif()

# The C program of the README, built with the README's own command line and
# run against the test session server; the README's table of natives checked
# against the natives. The command line is the host's cc, so only the main
# native tree runs it.
if(ZEL_BUILD_UNIT AND NOT ZEL_SANITIZE AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME control_readme_c
    COMMAND ${CMAKE_SOURCE_DIR}/tests/tools/netns.sh ${ZEL_TEST_DIR}/readme_c.sh
            ${CMAKE_SOURCE_DIR} $<TARGET_FILE_DIR:zel>)
  set_tests_properties(control_readme_c PROPERTIES LABELS "integration" TIMEOUT 120)
endif()
