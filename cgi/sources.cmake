# The library's sources and installed headers, listed once for every build
# that compiles them (the library itself, the fuzz targets' instrumented copy).
set(_cgi_dir ${CMAKE_CURRENT_LIST_DIR})
set(CGI_SOURCES
  ${_cgi_dir}/ground/bytes.cpp
  ${_cgi_dir}/io/channel.cpp
  ${_cgi_dir}/request/decode.cpp
  ${_cgi_dir}/ground/encode.cpp
  ${_cgi_dir}/request/body.cpp
  ${_cgi_dir}/request/auth.cpp
  ${_cgi_dir}/request/limits.cpp
  ${_cgi_dir}/errorpage/errorpage.cpp
  ${_cgi_dir}/failure/failure.cpp
  ${_cgi_dir}/failure/logline.cpp
  ${_cgi_dir}/io/fastcgi.cpp
  ${_cgi_dir}/sandbox/landlock.cpp
  ${_cgi_dir}/sandbox/held.cpp
  ${_cgi_dir}/sandbox/net.cpp
  ${_cgi_dir}/request/multipart.cpp
  ${_cgi_dir}/response/negotiate.cpp
  ${_cgi_dir}/ground/os.cpp
  ${_cgi_dir}/io/output.cpp
  ${_cgi_dir}/request/pairs.cpp
  ${_cgi_dir}/builtins/platform.cpp
  ${_cgi_dir}/response/response.cpp
  ${_cgi_dir}/response/header.cpp
  ${_cgi_dir}/response/cookie.cpp
  ${_cgi_dir}/startup/run.cpp
  ${_cgi_dir}/sandbox/seccomp.cpp
  ${_cgi_dir}/request/table.cpp
  ${_cgi_dir}/builtins/text.cpp
  ${_cgi_dir}/ground/trace.cpp)
# The public interface and the headers it includes; the rest stays private.
set(CGI_PUBLIC_HEADERS
  ${_cgi_dir}/cgi.h
  ${_cgi_dir}/ground/bytes.h
  ${_cgi_dir}/request/decode.h
  ${_cgi_dir}/request/body.h
  ${_cgi_dir}/request/auth.h
  ${_cgi_dir}/request/limits.h
  ${_cgi_dir}/errorpage/errorpage.h
  ${_cgi_dir}/failure/failure.h
  ${_cgi_dir}/failure/logline.h
  ${_cgi_dir}/response/negotiate.h
  ${_cgi_dir}/builtins/platform.h
  ${_cgi_dir}/response/response.h
  ${_cgi_dir}/response/header.h
  ${_cgi_dir}/response/cookie.h
  ${_cgi_dir}/startup/run.h
  ${_cgi_dir}/builtins/text.h
  ${_cgi_dir}/ground/trace.h
  ${_cgi_dir}/harness/harness.h)
# The test harness, a library of its own (CookieCgi::Harness) that programs do not link.
set(CGI_HARNESS_SOURCES ${_cgi_dir}/harness/harness.cpp)

# FastCGI mode needs libfcgi (Debian: libfcgi-dev); the static archive keeps
# the program one static file. Without it, RUN serves as a CGI only.
find_path(CGI_FCGI_INCLUDE_DIR fcgiapp.h)
find_library(CGI_FCGI_LIBRARY NAMES libfcgi.a fcgi)
if(CGI_FCGI_INCLUDE_DIR AND CGI_FCGI_LIBRARY)
  set(CGI_WITH_FASTCGI ON)
else()
  set(CGI_WITH_FASTCGI OFF)
  message(STATUS "libfcgi not found (Debian: libfcgi-dev): the library is built without FastCGI mode")
endif()

# Gives `target` (a build of CGI_SOURCES) what FastCGI mode needs, and the
# sandbox setting: CGI_SANDBOX off leaves Landlock and the system-call filter
# out (memcheck, for one, makes calls of its own that the filter forbids).
# Sanitizer builds leave them out by themselves.
function(cgi_use_fastcgi target)
  if(CGI_WITH_FASTCGI)
    target_include_directories(${target} PRIVATE ${CGI_FCGI_INCLUDE_DIR})
    # The installed package finds libfcgi again as CookieCgi::fcgi
    # (cmake/CookieCgiConfig.cmake.in) instead of keeping this build's path.
    target_link_libraries(${target} PUBLIC
      $<BUILD_INTERFACE:${CGI_FCGI_LIBRARY}> $<INSTALL_INTERFACE:CookieCgi::fcgi>)
  else()
    target_compile_definitions(${target} PRIVATE CGI_NO_FASTCGI=1)
  endif()
  if(NOT CGI_SANDBOX)
    target_compile_definitions(${target} PRIVATE CGI_NO_SANDBOX=1)
  endif()
  if(CGI_SANDBOX_QUIET)
    target_compile_definitions(${target} PRIVATE CGI_SANDBOX_QUIET=1)
  endif()
endfunction()
