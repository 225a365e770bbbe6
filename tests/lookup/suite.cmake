# Lookups before and after the table is built.
add_executable(lookup_tests ${CMAKE_CURRENT_LIST_DIR}/lookup_test.cpp)
target_link_libraries(lookup_tests PRIVATE cgi GTest::gtest_main)
gtest_discover_tests(lookup_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
