# Shared helpers for the project's targets.

# Compiler warnings for our own code.
function(qv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic
    -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough
    $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>)
  if(QV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Boost.Asio is slow to compile: targets that use it share one precompiled header.
# Not its TLS part: that would put OpenSSL's initialisation (Asio's static
# initialiser, libcrypto's own start-up code) into every program, also the
# command-line client, which never makes a TLS connection. TLS users include it.
set(QV_ASIO_PCH_HEADERS
  <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp>
  <boost/asio/detached.hpp>
  <boost/asio/io_context.hpp>
  <boost/asio/thread_pool.hpp>
  <boost/asio/steady_timer.hpp>
  <boost/asio/use_awaitable.hpp>
  <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/experimental/channel.hpp>
  <boost/asio/local/stream_protocol.hpp>
  <boost/asio/ip/tcp.hpp>
  <boost/asio/strand.hpp>
  <boost/asio/bind_cancellation_slot.hpp>
  <fmt/format.h>
  <string>
  <vector>
  <memory>)

function(qv_use_asio target)
  target_link_libraries(${target} PRIVATE Boost::boost Threads::Threads)
  target_compile_definitions(${target} PRIVATE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_STD_INVOKE_RESULT)
  # GCC 12 mistakes the coroutine frames' own operator new/delete pair for a mismatch.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
  # Clang 14 cannot emit coroutines under the indirect-call check of UBSan
  # ("Cannot represent a difference across sections").
  if(QV_FUZZ)
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:Clang>:-fno-sanitize=function>)
  endif()
  if(QV_PCH AND NOT QV_FUZZ)
    target_precompile_headers(${target} PRIVATE ${QV_ASIO_PCH_HEADERS})
  endif()
endfunction()

# Test code in the optimised presets compiles at -O1: most of a cold build is
# test sources, -O2 costs them a third more compile time, and the code under
# test (the product's libraries) keeps its -O2. The sanitizer presets are -O1 already.
function(qv_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release,RelWithDebInfo>:-O1>)
endfunction()

# A GoogleTest executable registered with CTest, one CTest test per test case.
#   qv_add_gtest(NAME name SOURCES ... LIBS ... [TIMEOUT seconds] [PROPERTIES ctest properties...])
function(qv_add_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(NOT QV_BUILD_TESTS OR QV_FUZZ)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  qv_warnings(${T_NAME})
  qv_test_code(${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS ${T_NAME} ${T_PROPERTIES}
    ENVIRONMENT "QV_SOURCE_DIR=${PROJECT_SOURCE_DIR};QV_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
