# The connection layer (cgi/io/fastcgi.cpp) through its sockets: kept
# connections and their cap, records cut anywhere, large bodies, the idle
# timeout, get-values, SCGI, LISTEN_FDS, FCGI_WEB_SERVER_ADDRS, signals.
add_test(NAME connection.sockets COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/connection_test.py)
set_tests_properties(connection.sockets PROPERTIES
  ENVIRONMENT "REQUEST_ECHO_BIN=$<TARGET_FILE:request-echo>;COOKIE_REPORT_BIN=$<TARGET_FILE:cookie-report>;PYTHONDONTWRITEBYTECODE=1"
  SKIP_RETURN_CODE 77 TIMEOUT 180)
