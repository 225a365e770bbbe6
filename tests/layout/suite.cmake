# The README's Layout table against the tree: every folder of cgi/ and its
# units, no include of a layer above the file's own, no named path that is gone.
add_test(NAME layout.layers COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/layers_test.py)
set_tests_properties(layout.layers PROPERTIES ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1" TIMEOUT 60)
