# The library's sources and installed headers, listed once for every build
# that compiles them (the library itself, the fuzz targets' instrumented copy).
set(_cgi_dir ${CMAKE_CURRENT_LIST_DIR})
set(CGI_SOURCES
  ${_cgi_dir}/bytes.cpp
  ${_cgi_dir}/decode.cpp
  ${_cgi_dir}/errorpage.cpp
  ${_cgi_dir}/failure.cpp
  ${_cgi_dir}/os.cpp
  ${_cgi_dir}/output.cpp
  ${_cgi_dir}/pairs.cpp
  ${_cgi_dir}/platform.cpp
  ${_cgi_dir}/response.cpp
  ${_cgi_dir}/table.cpp
  ${_cgi_dir}/text.cpp
  ${_cgi_dir}/trace.cpp)
# The public interface and the headers it includes; the rest stays private.
set(CGI_PUBLIC_HEADERS
  ${_cgi_dir}/cgi.h
  ${_cgi_dir}/bytes.h
  ${_cgi_dir}/decode.h
  ${_cgi_dir}/errorpage.h
  ${_cgi_dir}/failure.h
  ${_cgi_dir}/platform.h
  ${_cgi_dir}/response.h
  ${_cgi_dir}/text.h
  ${_cgi_dir}/trace.h)
