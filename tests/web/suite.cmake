# The cookie page under a real lighttpd: driven by curl, by headless Chromium,
# and by a concurrent load; and the fault variant's error page through it. The
# FastCGI mode under lighttpd's mod_fastcgi and under nginx with spawn-fcgi
# (many requests, containment of failures), and its memory over many requests.
# FastCGI processes killed under load (lighttpd; nginx with spawn-fcgi and
# multiwatch), and the CGI while UNO and the process's limits go wrong.
# The CGI deployed under Apache (mod_cgid), nginx (fcgiwrap) and lighttpd as the
# README's Deploy section sets them up. The upload example's form in Chromium
# and through curl (as a CGI and through mod_fastcgi). Hostile FastCGI and SCGI
# peers on the program's own socket; the program under nginx's kept FastCGI
# pool, scgi_pass, mod_scgi, Apache's proxy modules and mod_fcgid, multiwatch
# and systemd-socket-activate; the systemd units of dist/. Slow peers (bodies
# trickled, answers unread, requests half sent) beside ordinary visitors,
# through Apache mod_proxy_fcgi, unbuffered nginx, and nginx and lighttpd as
# deployed, and on the program's socket with its status page and cap. Downloads
# and cookie paths in Chromium and Python's email (downloads_test.py). Each test starts its own
# server on a free loopback port. Debian's Python runs them: it holds python3-selenium,
# which the first python3 on the PATH may not.
set(WEB_TEST_PYTHON /usr/bin/python3 CACHE FILEPATH "Python that runs the web tests (Debian's, with python3-selenium)")

# The header routines' test program (response_test.py).
add_executable(response-app ${CMAKE_CURRENT_LIST_DIR}/response_app.cpp)
target_link_libraries(response-app PRIVATE cgi)
# The held response's test program (held_test.py).
add_executable(held-app ${CMAKE_CURRENT_LIST_DIR}/held_app.cpp)
target_link_libraries(held-app PRIVATE cgi)

# The request limits' test program (limits_test.py): the raw body and what it
# saw of HTTP_PROXY.
add_executable(limits_probe ${CMAKE_CURRENT_LIST_DIR}/limits_probe.cpp)
target_link_libraries(limits_probe PRIVATE cgi)

# The program that tells how scripts/lighttpd-conf had it run (lighttpd_conf_test.py).
add_executable(pathinfo-app ${CMAKE_CURRENT_LIST_DIR}/pathinfo_app.cpp)
target_link_libraries(pathinfo-app PRIVATE cgi)

# Each entry: a test name, its file, and optionally the cases it runs (-k).
foreach(_web_test curl browser load fault deploy fastcgi fastcgi_memory upload response downloads limits held cgi_uno lighttpd_conf site
                  fastcgi_kill_lighttpd:fastcgi_kill:lighttpd fastcgi_kill_nginx:fastcgi_kill:nginx
                  hostile peers systemd_units slow_peer slow_socket)
  string(REPLACE ":" ";" _parts ${_web_test})
  list(GET _parts 0 _web_test)
  list(LENGTH _parts _n)
  if(_n EQUAL 3)
    list(GET _parts 1 _file)
    list(GET _parts 2 _cases)
    set(_args -k ${_cases})
  else()
    set(_file ${_web_test})
    set(_args "")
  endif()
  add_test(NAME web.${_web_test}
           COMMAND ${WEB_TEST_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/${_file}_test.py ${_args})
  set_tests_properties(web.${_web_test} PROPERTIES
    ENVIRONMENT "COOKIE_REPORT_BIN=$<TARGET_FILE:cookie-report>;COOKIE_REPORT_FAULT_BIN=$<TARGET_FILE:cookie-report-fault>;UPLOAD_EXAMPLE_BIN=$<TARGET_FILE:upload>;SITE_EXAMPLE_BIN=$<TARGET_FILE:site>;RESPONSE_APP_BIN=$<TARGET_FILE:response-app>;PATHINFO_APP_BIN=$<TARGET_FILE:pathinfo-app>;LIMITS_PROBE_BIN=$<TARGET_FILE:limits_probe>;HELD_APP_BIN=$<TARGET_FILE:held-app>;CGI_SANITIZE=$<BOOL:${CGI_SANITIZE}>;WEB_SCREENSHOTS=${CMAKE_BINARY_DIR}/screenshots;WEB_LOAD_REPORT=${CMAKE_BINARY_DIR}/web-load.json;PYTHONDONTWRITEBYTECODE=1"
    SKIP_RETURN_CODE 77
    TIMEOUT 180
    LABELS web)
endforeach()
# Alone, so that the load it measures is its own.
set_tests_properties(web.load PROPERTIES RUN_SERIAL TRUE TIMEOUT 300)
# 200,000 requests: alone, and bounded by its own deadline (240 s) within this.
set_tests_properties(web.fastcgi_memory PROPERTIES RUN_SERIAL TRUE TIMEOUT 300)
set_tests_properties(web.fastcgi PROPERTIES TIMEOUT 420)
# Hostile peers wait out the idle timeout many times; nine servers with a load each.
set_tests_properties(web.hostile web.peers PROPERTIES TIMEOUT 600)
# Slow peers wait out the program's short deadlines: twelve cases of four
# servers, and three kinds of peer, a thousand connections, the cap and the
# status page on the program's own socket.
set_tests_properties(web.slow_peer web.slow_socket PROPERTIES TIMEOUT 400)
# Processes killed under load (three runs of 20 s per server); the share of
# requests lost is a fraction, which holds on a busy machine too.
set_tests_properties(web.fastcgi_kill_lighttpd web.fastcgi_kill_nginx PROPERTIES TIMEOUT 300)
if(CGI_SANITIZE)
  set_property(TEST web.load APPEND PROPERTY ENVIRONMENT "WEB_LOAD_REQUESTS=240")
endif()

# request-echo (tests/echo/): everything the request routines give, as JSON;
# web.request_echo serves it under lighttpd (mod_cgi and mod_fastcgi), nginx
# and Apache and holds it against a reference built from the raw request.
add_executable(request-echo ${PROJECT_SOURCE_DIR}/tests/echo/echo.cpp)
target_link_libraries(request-echo PRIVATE cgi)
add_test(NAME web.request_echo COMMAND ${WEB_TEST_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/request_echo_test.py)
set_tests_properties(web.request_echo PROPERTIES
  ENVIRONMENT "REQUEST_ECHO_BIN=$<TARGET_FILE:request-echo>;COOKIE_REPORT_BIN=$<TARGET_FILE:cookie-report>;COOKIE_REPORT_FAULT_BIN=$<TARGET_FILE:cookie-report-fault>;CGI_SANITIZE=$<BOOL:${CGI_SANITIZE}>;PYTHONDONTWRITEBYTECODE=1"
  SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS web)
