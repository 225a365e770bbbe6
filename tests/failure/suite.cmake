# The failure mechanism (cgi/failure/): the message text, the error page's
# trace, the handler slot, the default handler's answer, nested failures and
# the ends of the process; the log line (LOGLINE) and its escapes.
add_executable(failure_tests
  ${CMAKE_CURRENT_LIST_DIR}/failure_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/errorlog_test.cpp)
target_link_libraries(failure_tests PRIVATE test_support GTest::gtest_main)
cgi_gtest(failure_tests 120)
