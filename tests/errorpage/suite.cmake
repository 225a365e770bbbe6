# The error page (cgi/errorpage/): a program's own page (ERRORPAGE) in place
# of the response and of the program's headers, and the library's page when
# the program's own fails.
add_executable(errorpage_tests ${CMAKE_CURRENT_LIST_DIR}/errorpage_test.cpp)
target_link_libraries(errorpage_tests PRIVATE test_support GTest::gtest_main)
cgi_gtest(errorpage_tests 120)
