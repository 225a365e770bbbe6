# What a request may make a program hold: the body limit and the limits a
# program sets, each at, below and above its value, as a CGI and in a
# process that serves many requests; the raw body of every method that has
# one; HTTP_PROXY kept from the program; the request zeroed when it ends;
# the Authorization header and the comparison of secrets.
add_executable(limits_unit_tests
  ${CMAKE_CURRENT_LIST_DIR}/limits_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/auth_test.cpp)
target_link_libraries(limits_unit_tests PRIVATE test_support cgi_harness GTest::gtest_main)
cgi_gtest(limits_unit_tests 120)

# Replaces operator delete to look at what is freed: a program of its own.
add_executable(wipe_test ${CMAKE_CURRENT_LIST_DIR}/wipe_test.cpp)
target_link_libraries(wipe_test PRIVATE test_support GTest::gtest_main)
# Its operator new and delete are malloc and free, which GCC cannot see match.
target_compile_options(wipe_test PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
cgi_gtest(wipe_test 120)

# The web tests' program (tests/web/limits_test.py): the raw body and what it
# saw of HTTP_PROXY.
add_executable(limits_probe ${CMAKE_CURRENT_LIST_DIR}/probe.cpp)
target_link_libraries(limits_probe PRIVATE cgi)
