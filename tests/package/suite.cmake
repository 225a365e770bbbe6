# The installed package: cmake --install into a scratch prefix, then the README's
# example built against it through find_package and through pkg-config, and
# through add_subdirectory of the source tree; each build answers a request.
# The installed headers against the installed man pages. And a build with
# neither GoogleTest nor libfcgi. A sanitized build is left out: its archive
# needs the sanitizers' run time, which those builds do not link.
if(NOT CGI_SANITIZE)
  add_test(NAME package.install COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/package_test.sh)
  set_tests_properties(package.install PROPERTIES
    ENVIRONMENT "PACKAGE_BUILD_DIR=${PROJECT_BINARY_DIR};PACKAGE_VERSION=${PROJECT_VERSION};CMAKE=${CMAKE_COMMAND};CXX=${CMAKE_CXX_COMPILER}"
    TIMEOUT 600
    SKIP_RETURN_CODE 77
    LABELS package)
  # The installed headers and man pages name the same routines, each documented.
  add_test(NAME package.manpages COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/manpages_test.py)
  set_tests_properties(package.manpages PROPERTIES
    ENVIRONMENT "PACKAGE_BUILD_DIR=${PROJECT_BINARY_DIR};CMAKE=${CMAKE_COMMAND};PYTHONDONTWRITEBYTECODE=1"
    TIMEOUT 120
    LABELS package)
  add_test(NAME package.minimal_build COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/minimal_build_test.sh)
  set_tests_properties(package.minimal_build PROPERTIES
    ENVIRONMENT "CMAKE=${CMAKE_COMMAND};CXX=${CMAKE_CXX_COMPILER}"
    TIMEOUT 600
    LABELS package)
endif()
