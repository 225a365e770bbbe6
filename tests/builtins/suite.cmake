# Built-ins over the platform (cgi/builtins/): FSAVE's whole writes and its
# failures, each run in a child whose failure handler reports the record.
add_executable(builtins_tests ${CMAKE_CURRENT_LIST_DIR}/platform_test.cpp)
target_link_libraries(builtins_tests PRIVATE test_support GTest::gtest_main)
cgi_gtest(builtins_tests 60)
