# The test harness (cgi/harness/harness.h): it reports each fault of the
# fixture programs, and runs the cookie page in-process, as a CGI child and
# as a FastCGI application.
add_executable(harness_fixture_cgi ${CMAKE_CURRENT_LIST_DIR}/fixture_cgi.cpp)
add_executable(harness_fixture_fastcgi ${CMAKE_CURRENT_LIST_DIR}/fixture_fastcgi.cpp)
add_executable(harness_tests ${CMAKE_CURRENT_LIST_DIR}/harness_test.cpp ${PROJECT_SOURCE_DIR}/app/page.cpp)
target_link_libraries(harness_tests PRIVATE cgi_harness test_support GTest::gtest_main)
target_compile_definitions(harness_tests PRIVATE
  FIXTURE_CGI_BIN="$<TARGET_FILE:harness_fixture_cgi>"
  FIXTURE_FASTCGI_BIN="$<TARGET_FILE:harness_fixture_fastcgi>"
  COOKIE_REPORT_BIN="$<TARGET_FILE:cookie-report>"
  HELLO_BIN="$<TARGET_FILE:hello>"
  COOKIE_REPORT_CONTACT="${COOKIE_REPORT_CONTACT}")
add_dependencies(harness_tests harness_fixture_cgi harness_fixture_fastcgi cookie-report hello)
cgi_gtest(harness_tests 120)
