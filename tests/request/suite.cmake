# Request decoding (cgi/request/): the form table, the cookie table, the body
# read and the number and escape rules as tables of cases; the name index on
# its own, lookups before and after the table is built, multipart/form-data
# bodies, every pair as sent, the typed CGI variables and values; the body
# limit and the limits a program sets, each at, below and above its value, as
# a CGI and in a process that serves many requests; the raw body of every
# method that has one; HTTP_PROXY kept from the program; the Authorization
# header and the comparison of secrets.
add_executable(request_tests
  ${CMAKE_CURRENT_LIST_DIR}/decode_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/table_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lookup_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/multipart_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fields_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/limits_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/auth_test.cpp)
target_link_libraries(request_tests PRIVATE test_support cgi_harness GTest::gtest_main)
cgi_gtest(request_tests 120)

# A process in which INITCGI never ran: a program of its own, started with a
# request in its environment.
add_executable(fresh_process_test ${CMAKE_CURRENT_LIST_DIR}/fresh_test.cpp)
target_link_libraries(fresh_process_test PRIVATE cgi GTest::gtest_main)
add_test(NAME FreshProcess.LookupsBeforeInitYieldEmptyText COMMAND fresh_process_test)
set_tests_properties(FreshProcess.LookupsBeforeInitYieldEmptyText PROPERTIES
  ENVIRONMENT "QUERY_STRING=a=1;HTTP_COOKIE=a=1" TIMEOUT 60)
