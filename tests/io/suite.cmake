# The byte-buffer framing under the connection layer: FastCGI records and
# SCGI headers against the plain references of tests/support; and the TCP
# peers a listener serves.
add_executable(framing_tests
  ${CMAKE_CURRENT_LIST_DIR}/fcgi_records_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scgi_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/listeners_test.cpp)
target_link_libraries(framing_tests PRIVATE test_support GTest::gtest_main)
cgi_gtest(framing_tests 120)
