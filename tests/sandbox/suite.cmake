# The sandbox (cgi/sandbox/): forbidden acts of the test-only
# cookie-report-escape, the compiled filters, each permission kind and missing
# layer, and the protections of live CGI and FastCGI processes.
add_executable(sandbox_tests ${CMAKE_CURRENT_LIST_DIR}/sandbox_test.cpp)
target_link_libraries(sandbox_tests PRIVATE test_support GTest::gtest_main)
target_compile_definitions(sandbox_tests PRIVATE
  COOKIE_REPORT_BIN="$<TARGET_FILE:cookie-report>"
  COOKIE_REPORT_ESCAPE_BIN="$<TARGET_FILE:cookie-report-escape>"
  SANDBOX_README="${PROJECT_SOURCE_DIR}/README.md")
add_dependencies(sandbox_tests cookie-report cookie-report-escape)
# The SQLite cases, where the build has the SQLite program (libsqlite3 found).
if(TARGET cookie-report-sqlite)
  target_include_directories(sandbox_tests PRIVATE ${SQLITE3_INCLUDE_DIR})
  target_link_libraries(sandbox_tests PRIVATE ${SQLITE3_LIBRARY})
  target_compile_definitions(sandbox_tests PRIVATE COOKIE_REPORT_SQLITE_BIN="$<TARGET_FILE:cookie-report-sqlite>")
  add_dependencies(sandbox_tests cookie-report-sqlite)
endif()
cgi_gtest(sandbox_tests 120 TEST_PREFIX "sandbox.")
# The FastCGI sandbox checks (the forbidden call among them) again with the
# listening socket passed as systemd passes it: descriptor 3, LISTEN_FDS.
add_test(NAME sandbox.listen_fds.FastCgiSandbox COMMAND sandbox_tests --gtest_filter=*FastCgi*)
set_tests_properties(sandbox.listen_fds.FastCgiSandbox PROPERTIES
  TIMEOUT 300 ENVIRONMENT "SANDBOX_FASTCGI_START=listen_fds")
# The README's permission table, printed from the filter's lists (scripts/permission-table).
add_executable(sandbox-permission-table ${CMAKE_CURRENT_LIST_DIR}/permission_table_print.cpp)
target_link_libraries(sandbox-permission-table PRIVATE test_support)
