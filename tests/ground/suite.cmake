# The ground layer: HTTP's small grammar rules (cgi/ground/http.h), their case
# tables, their byte tables against plain rules, and the parsers built on them
# where they read one text differently; the word-at-a-time scans against
# byte-at-a-time loops (cgi/ground/scan.h); the URL and JSON escapes'
# bytes (cgi/ground/encode.h, through URLENCODE and JSONESCAPE), read back by
# Python; the request lifecycle's list (cgi/ground/lifecycle.h).
add_executable(ground_tests
  ${CMAKE_CURRENT_LIST_DIR}/http_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scan_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/encode_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lifecycle_test.cpp)
target_link_libraries(ground_tests PRIVATE test_support GTest::gtest_main)
target_compile_definitions(ground_tests PRIVATE
  CGI_TEST_READBACK_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/../support/readback.py")
cgi_gtest(ground_tests 120)
