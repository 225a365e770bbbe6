# The bad-input and fault suite: the real program under hostile requests,
# broken standard streams, odd files and exhausted memory.
add_executable(fault_tests ${CMAKE_CURRENT_LIST_DIR}/fault_test.cpp)
target_link_libraries(fault_tests PRIVATE test_support GTest::gtest_main)
target_compile_definitions(fault_tests PRIVATE
  COOKIE_REPORT_BIN="$<TARGET_FILE:cookie-report>"
  COOKIE_REPORT_FAULT_BIN="$<TARGET_FILE:cookie-report-fault>")
add_dependencies(fault_tests cookie-report cookie-report-fault)
cgi_gtest(fault_tests 300 TEST_PREFIX "faults.")
