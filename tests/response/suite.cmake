# Response writing (cgi/response/): the exact bytes of every writer and the
# file copy; the header block built by routines, every refusal and the rule
# that mixes them with the writers; the answer's type chosen from Accept
# (against the plain reference chooser); the held response put to use:
# VALIDATE, COMPRESS, Accept-Encoding; routes against the case table of Go's
# ServeMux rules, and ROUTE answering through the harness; cross-origin
# protection against the case table of Go's CrossOriginProtection. Coded bodies are read back through the
# codecs' own decoders (tests/support/codings.h), each when found.
add_executable(response_tests
  ${CMAKE_CURRENT_LIST_DIR}/response_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/header_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/negotiate_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/held_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/servecontent_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/routes_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crossorigin_test.cpp)
target_link_libraries(response_tests PRIVATE test_support cgi_harness GTest::gtest_main)
find_library(CGI_TEST_BROTLIDEC_LIBRARY NAMES libbrotlidec.a brotlidec)
if(gzip IN_LIST CGI_CODINGS)
  target_compile_definitions(response_tests PRIVATE CGI_TEST_ZLIB=1)
  target_include_directories(response_tests PRIVATE ${CGI_ZLIB_INCLUDE_DIR})
endif()
if(br IN_LIST CGI_CODINGS AND CGI_TEST_BROTLIDEC_LIBRARY)
  target_compile_definitions(response_tests PRIVATE CGI_TEST_BROTLI=1)
  target_link_libraries(response_tests PRIVATE ${CGI_TEST_BROTLIDEC_LIBRARY} ${CGI_BROTLICOMMON_LIBRARY})
endif()
if(zstd IN_LIST CGI_CODINGS)
  target_compile_definitions(response_tests PRIVATE CGI_TEST_ZSTD=1)
endif()
# Go's net/http ServeContent, the conditional requests' and ranges' other
# implementation (servecontent_test.cpp); without go that test skips.
find_program(CGI_TEST_GO go)
if(CGI_TEST_GO)
  set(_servecontent ${CMAKE_CURRENT_BINARY_DIR}/servecontent)
  add_custom_command(OUTPUT ${_servecontent}
    COMMAND ${CMAKE_COMMAND} -E env GOCACHE=${CMAKE_BINARY_DIR}/go-cache GOPATH=${CMAKE_BINARY_DIR}/go-path
            GO111MODULE=off GOFLAGS= GOTOOLCHAIN=local ${CGI_TEST_GO} build -o ${_servecontent}
            ${CMAKE_CURRENT_LIST_DIR}/servecontent.go
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/servecontent.go
    COMMENT "Building Go's ServeContent for the comparison test")
  add_custom_target(servecontent DEPENDS ${_servecontent})
  add_dependencies(response_tests servecontent)
  target_compile_definitions(response_tests PRIVATE CGI_TEST_SERVECONTENT="${_servecontent}")
endif()
cgi_gtest(response_tests 120)
