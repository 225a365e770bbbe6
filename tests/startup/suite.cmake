# Start-up (cgi/startup/): a process that serves many requests, in which
# nothing one request leaves behind reaches the next, whatever way the first
# one ended; and what a request left in memory (what INITCGI and the pair and
# cookie routines kept, a held page, a FastCGI response) zeroed when it ends.
add_executable(startup_tests ${CMAKE_CURRENT_LIST_DIR}/run_test.cpp)
target_link_libraries(startup_tests PRIVATE test_support GTest::gtest_main)
cgi_gtest(startup_tests 120)

# Replaces operator delete to look at what is freed: a program of its own.
add_executable(wipe_test ${CMAKE_CURRENT_LIST_DIR}/wipe_test.cpp)
target_link_libraries(wipe_test PRIVATE test_support GTest::gtest_main)
# Its operator new and delete are malloc and free, which GCC cannot see match.
target_compile_options(wipe_test PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
cgi_gtest(wipe_test 120)

# The sandbox description in every form the README shows, compiled with g++ 12
# and clang 14 under -Wall -Wextra.
add_test(NAME startup.readme_forms COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/readme_forms_test.py)
set_tests_properties(startup.readme_forms PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
