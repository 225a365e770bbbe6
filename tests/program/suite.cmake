# The program (app/) as a web server runs it: a child process with a
# controlled environment and working directory, the whole response byte for
# byte; and its test-only fault variant.
add_executable(program_tests ${CMAKE_CURRENT_LIST_DIR}/program_test.cpp)
target_link_libraries(program_tests PRIVATE test_support cgi_harness GTest::gtest_main)
target_compile_definitions(program_tests PRIVATE
  COOKIE_REPORT_BIN="$<TARGET_FILE:cookie-report>"
  COOKIE_REPORT_FAULT_BIN="$<TARGET_FILE:cookie-report-fault>")
add_dependencies(program_tests cookie-report cookie-report-fault)
cgi_gtest(program_tests 120)
