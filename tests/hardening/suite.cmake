# The hardening the build applies (COOKIE_REPORT_HARDEN, COOKIE_REPORT_HARDENING)
# is in the program's binary, as readelf shows it.
if(COOKIE_REPORT_HARDEN AND NOT CGI_SANITIZE)
  set(_kept ${COOKIE_REPORT_HARDENING})
else()
  set(_kept "")
endif()
string(REPLACE ";" "," _kept "${_kept}")
add_test(NAME hardening.binary
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/hardening_test.sh $<TARGET_FILE:cookie-report>)
set_tests_properties(hardening.binary PROPERTIES
  ENVIRONMENT "HARDENING_KEPT=${_kept};HARDENING_STATIC=$<BOOL:${COOKIE_REPORT_STATIC}>"
  SKIP_RETURN_CODE 77
  TIMEOUT 60
  LABELS hardening)
