# The input and output layer. The byte-buffer framing under the connection
# layer: FastCGI records and SCGI headers against the plain references of
# tests/support; and the TCP peers a listener serves.
add_executable(io_tests
  ${CMAKE_CURRENT_LIST_DIR}/fcgi_records_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scgi_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/listeners_test.cpp)
target_link_libraries(io_tests PRIVATE test_support GTest::gtest_main)
cgi_gtest(io_tests 120)

# The connection layer (cgi/io/connections.cpp) through its sockets: kept
# connections and their cap, records cut anywhere, large bodies, the idle
# timeout, get-values, SCGI, LISTEN_FDS, FCGI_WEB_SERVER_ADDRS, signals.
add_test(NAME connection.sockets COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/connection_test.py)
set_tests_properties(connection.sockets PROPERTIES
  ENVIRONMENT "REQUEST_ECHO_BIN=$<TARGET_FILE:request-echo>;COOKIE_REPORT_BIN=$<TARGET_FILE:cookie-report>;PYTHONDONTWRITEBYTECODE=1"
  SKIP_RETURN_CODE 77 TIMEOUT 180)

# The connection layer under slow peers: trickled bodies, answers never read,
# the receive and send deadlines, the receive budget, CONTENT_LENGTH in both
# modes, the status page and the slow-request log.
add_test(NAME connection.slow_peers COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/slow_peer_test.py)
set_tests_properties(connection.slow_peers PROPERTIES
  ENVIRONMENT "REQUEST_ECHO_BIN=$<TARGET_FILE:request-echo>;PYTHONDONTWRITEBYTECODE=1"
  SKIP_RETURN_CODE 77 TIMEOUT 180)
