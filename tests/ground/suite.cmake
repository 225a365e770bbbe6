# The ground layer's HTTP grammar rules (cgi/ground/http.h): their case tables,
# their tables against plain rules, and the parsers built on them where their
# readings of one text part. The request lifecycle's list (lifecycle.h).
add_executable(ground_unit_tests ${CMAKE_CURRENT_LIST_DIR}/http_test.cpp ${CMAKE_CURRENT_LIST_DIR}/lifecycle_test.cpp)
target_link_libraries(ground_unit_tests PRIVATE test_support GTest::gtest_main)
cgi_gtest(ground_unit_tests 120)
