# The answer's content: its type chosen from Accept (against the plain
# reference chooser) and the escapes of body texts, read back by Python.
add_executable(content_tests
  ${CMAKE_CURRENT_LIST_DIR}/negotiate_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/encode_test.cpp)
target_link_libraries(content_tests PRIVATE test_support GTest::gtest_main)
target_compile_definitions(content_tests PRIVATE
  CGI_TEST_READBACK_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/../support/readback.py")
cgi_gtest(content_tests 120)
