# Decoding below the request API: the word-at-a-time scans and the name index
# on their own, lookups before and after the table is built, multipart/form-data
# bodies, and a process in which INITCGI never ran.
add_executable(decode_unit_tests
  ${CMAKE_CURRENT_LIST_DIR}/scan_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/table_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lookup_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/multipart_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fields_test.cpp)
target_link_libraries(decode_unit_tests PRIVATE test_support GTest::gtest_main)
cgi_gtest(decode_unit_tests 120)

add_executable(fresh_process_test ${CMAKE_CURRENT_LIST_DIR}/fresh_test.cpp)
target_link_libraries(fresh_process_test PRIVATE cgi GTest::gtest_main)
add_test(NAME FreshProcess.LookupsBeforeInitYieldEmptyText COMMAND fresh_process_test)
set_tests_properties(FreshProcess.LookupsBeforeInitYieldEmptyText PROPERTIES
  ENVIRONMENT "QUERY_STRING=a=1;HTTP_COOKIE=a=1" TIMEOUT 60)
