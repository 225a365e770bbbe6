# The library's sources and installed headers, listed once for every build
# that compiles them (the library itself, the fuzz targets' instrumented copy).
set(_cgi_dir ${CMAKE_CURRENT_LIST_DIR})
set(CGI_SOURCES
  ${_cgi_dir}/ground/bytes.cpp
  ${_cgi_dir}/ground/lifecycle.cpp
  ${_cgi_dir}/io/channel.cpp
  ${_cgi_dir}/request/decode.cpp
  ${_cgi_dir}/ground/encode.cpp
  ${_cgi_dir}/ground/http.cpp
  ${_cgi_dir}/request/body.cpp
  ${_cgi_dir}/request/auth.cpp
  ${_cgi_dir}/request/limits.cpp
  ${_cgi_dir}/request/fields.cpp
  ${_cgi_dir}/request/variables.cpp
  ${_cgi_dir}/errorpage/errorpage.cpp
  ${_cgi_dir}/failure/failure.cpp
  ${_cgi_dir}/failure/errorlog.cpp
  ${_cgi_dir}/io/connections.cpp
  ${_cgi_dir}/io/protocols.cpp
  ${_cgi_dir}/io/request_channel.cpp
  ${_cgi_dir}/io/status.cpp
  ${_cgi_dir}/io/fcgi_records.cpp
  ${_cgi_dir}/io/listeners.cpp
  ${_cgi_dir}/io/scgi.cpp
  ${_cgi_dir}/ground/sock.cpp
  ${_cgi_dir}/sandbox/landlock.cpp
  ${_cgi_dir}/sandbox/preopened.cpp
  ${_cgi_dir}/sandbox/net.cpp
  ${_cgi_dir}/request/multipart.cpp
  ${_cgi_dir}/response/negotiate.cpp
  ${_cgi_dir}/ground/os.cpp
  ${_cgi_dir}/io/output.cpp
  ${_cgi_dir}/request/pairs.cpp
  ${_cgi_dir}/builtins/platform.cpp
  ${_cgi_dir}/response/response.cpp
  ${_cgi_dir}/response/header.cpp
  ${_cgi_dir}/response/headercheck.cpp
  ${_cgi_dir}/response/routes.cpp
  ${_cgi_dir}/response/crossorigin.cpp
  ${_cgi_dir}/response/cookie.cpp
  ${_cgi_dir}/response/validate.cpp
  ${_cgi_dir}/response/compress.cpp
  ${_cgi_dir}/request/acceptencoding.cpp
  ${_cgi_dir}/startup/run.cpp
  ${_cgi_dir}/startup/serve.cpp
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
  ${_cgi_dir}/request/fields.h
  ${_cgi_dir}/request/variables.h
  ${_cgi_dir}/errorpage/errorpage.h
  ${_cgi_dir}/failure/failure.h
  ${_cgi_dir}/failure/errorlog.h
  ${_cgi_dir}/response/negotiate.h
  ${_cgi_dir}/builtins/platform.h
  ${_cgi_dir}/response/response.h
  ${_cgi_dir}/response/header.h
  ${_cgi_dir}/response/routes.h
  ${_cgi_dir}/response/crossorigin.h
  ${_cgi_dir}/response/cookie.h
  ${_cgi_dir}/response/validate.h
  ${_cgi_dir}/response/compress.h
  ${_cgi_dir}/request/acceptencoding.h
  ${_cgi_dir}/startup/run.h
  ${_cgi_dir}/builtins/text.h
  ${_cgi_dir}/ground/trace.h
  ${_cgi_dir}/harness/harness.h)
# The test harness, a library of its own (CookieCgi::Harness) that programs do not link.
set(CGI_HARNESS_SOURCES ${_cgi_dir}/harness/harness.cpp)

# Gives `target` (a build of CGI_SOURCES) the sandbox setting: CGI_SANDBOX
# off leaves Landlock and the system-call filter out (memcheck, for one,
# makes calls of its own that the filter forbids). Sanitizer builds leave
# them out by themselves.
function(cgi_use_sandbox_setting target)
  if(NOT CGI_SANDBOX)
    target_compile_definitions(${target} PRIVATE CGI_NO_SANDBOX=1)
  endif()
  if(CGI_SANDBOX_QUIET)
    target_compile_definitions(${target} PRIVATE CGI_SANDBOX_QUIET=1)
  endif()
endfunction()

# The codecs of COMPRESS (cgi/response/compress.cpp), each when found, their
# static archives first (Debian: zlib1g-dev, libbrotli-dev, libzstd-dev). Only
# a program that calls COMPRESS pulls that unit, and with it the codecs, out
# of the archives; the others link none of their code.
find_path(CGI_ZLIB_INCLUDE_DIR zlib.h)
find_library(CGI_ZLIB_LIBRARY NAMES libz.a z)
find_path(CGI_BROTLI_INCLUDE_DIR brotli/encode.h)
find_library(CGI_BROTLIENC_LIBRARY NAMES libbrotlienc.a brotlienc)
find_library(CGI_BROTLICOMMON_LIBRARY NAMES libbrotlicommon.a brotlicommon)
find_path(CGI_ZSTD_INCLUDE_DIR zstd.h)
find_library(CGI_ZSTD_LIBRARY NAMES libzstd.a zstd)
# libdeflate (Debian: libdeflate-dev) codes a held gzip body faster than zlib
# at an output no larger (bench/compress.cpp); streams stay with zlib.
find_path(CGI_LIBDEFLATE_INCLUDE_DIR libdeflate.h)
find_library(CGI_LIBDEFLATE_LIBRARY NAMES libdeflate.a deflate)
set(CGI_CODINGS "")
set(CGI_GZIP_LIBDEFLATE OFF)
if(CGI_ZLIB_INCLUDE_DIR AND CGI_ZLIB_LIBRARY)
  list(APPEND CGI_CODINGS gzip)
  if(CGI_LIBDEFLATE_INCLUDE_DIR AND CGI_LIBDEFLATE_LIBRARY)
    set(CGI_GZIP_LIBDEFLATE ON)
  else()
    message(STATUS "libdeflate not found (Debian: libdeflate-dev): held gzip bodies go through zlib")
  endif()
else()
  message(STATUS "zlib not found (Debian: zlib1g-dev): COMPRESS leaves gzip out")
endif()
if(CGI_BROTLI_INCLUDE_DIR AND CGI_BROTLIENC_LIBRARY AND CGI_BROTLICOMMON_LIBRARY)
  list(APPEND CGI_CODINGS br)
else()
  message(STATUS "libbrotli not found (Debian: libbrotli-dev): COMPRESS leaves br out")
endif()
if(CGI_ZSTD_INCLUDE_DIR AND CGI_ZSTD_LIBRARY)
  list(APPEND CGI_CODINGS zstd)
else()
  message(STATUS "libzstd not found (Debian: libzstd-dev): COMPRESS leaves zstd out")
endif()

# Gives `target` (a build of CGI_SOURCES) the codecs found. The installed
# package finds them again as CookieCgi::zlib, CookieCgi::deflate, CookieCgi::brotlienc,
# CookieCgi::brotlicommon and CookieCgi::zstd (cmake/CookieCgiConfig.cmake.in).
function(cgi_use_codecs target)
  if(gzip IN_LIST CGI_CODINGS)
    target_include_directories(${target} PRIVATE ${CGI_ZLIB_INCLUDE_DIR})
    target_compile_definitions(${target} PRIVATE CGI_WITH_ZLIB=1)
    target_link_libraries(${target} PUBLIC
      $<BUILD_INTERFACE:${CGI_ZLIB_LIBRARY}> $<INSTALL_INTERFACE:CookieCgi::zlib>)
    if(CGI_GZIP_LIBDEFLATE)
      target_include_directories(${target} PRIVATE ${CGI_LIBDEFLATE_INCLUDE_DIR})
      target_compile_definitions(${target} PRIVATE CGI_WITH_LIBDEFLATE=1)
      target_link_libraries(${target} PUBLIC
        $<BUILD_INTERFACE:${CGI_LIBDEFLATE_LIBRARY}> $<INSTALL_INTERFACE:CookieCgi::deflate>)
    endif()
  endif()
  if(br IN_LIST CGI_CODINGS)
    target_include_directories(${target} PRIVATE ${CGI_BROTLI_INCLUDE_DIR})
    target_compile_definitions(${target} PRIVATE CGI_WITH_BROTLI=1)
    target_link_libraries(${target} PUBLIC
      $<BUILD_INTERFACE:${CGI_BROTLIENC_LIBRARY}> $<INSTALL_INTERFACE:CookieCgi::brotlienc>
      $<BUILD_INTERFACE:${CGI_BROTLICOMMON_LIBRARY}> $<INSTALL_INTERFACE:CookieCgi::brotlicommon>)
  endif()
  if(zstd IN_LIST CGI_CODINGS)
    target_include_directories(${target} PRIVATE ${CGI_ZSTD_INCLUDE_DIR})
    target_compile_definitions(${target} PRIVATE CGI_WITH_ZSTD=1)
    target_link_libraries(${target} PUBLIC
      $<BUILD_INTERFACE:${CGI_ZSTD_LIBRARY}> $<INSTALL_INTERFACE:CookieCgi::zstd>)
  endif()
endfunction()
