# The README's Layout table against the tree: every folder of cgi/ and its
# units, no include of a layer above the file's own, no named path that is gone.
add_test(NAME layout.layers COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/layers_test.py)
set_tests_properties(layout.layers PROPERTIES ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1" TIMEOUT 60)
# Every failure code (kSubNAME, kUnrecNAME) over cgi/'s headers and sources names one check.
add_test(NAME layout.failure_codes COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/failure_codes_test.py)
set_tests_properties(layout.failure_codes PROPERTIES ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1" TIMEOUT 60)
