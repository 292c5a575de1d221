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

# Test code in the optimised presets compiles at -Og: most of a cold build is
# test sources, and the code under test (the product's libraries) keeps its
# -O2. -Og still runs the flow analyses the warnings need, and a test unit took
# 25 to 40 % less compile time than at -O1 (a fifth less than at -O0, whose
# larger output costs more to write out; -O2 costs a third more than -O1).
# QV_TEST_CODE_FLAGS, when set, replaces that choice: the sanitizer presets
# compile test code at -O0, where instrumenting it costs least
# (ThreadSanitizer: a quarter less than at -O1 or -Og), and the code under
# test at the preset's -Og.
function(qv_test_code target)
  if(QV_TEST_CODE_FLAGS)
    target_compile_options(${target} PRIVATE ${QV_TEST_CODE_FLAGS})
  else()
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release,RelWithDebInfo>:-Og>)
  endif()
endfunction()

# Compiles a target's own .cpp files in a few units (a unity build): most of a
# source's compile time is the headers it shares with the others (Asio,
# GoogleTest, our fixtures) and the templates they instantiate, which a unit
# then parses and instantiates once. Each unit is a generated file in the build
# folder that includes the sources by paths relative to itself, so it reads the
# same in every clone and the compiler cache hits across folders. Sources
# merged into one unit share a translation unit: file-local names (anonymous
# namespaces, static functions) must differ between them, except the names
# given after FILE_LOCAL, which the unit renames for each source with a macro
# (each of the product's sources names its log module kLog; such a name must
# not appear in a header). At most QV_UNITY_BATCH files go into one unit;
# QV_UNITY=OFF compiles each on its own. Test programs always use it (when
# QV_UNITY is on); a library of the product passes LIBRARY and is merged only
# when QV_UNITY_LIBS is on (the default; optimised builds then drop at link the
# functions and data a program does not use, QV_GC_SECTIONS, so a lean program
# still links only the parts it calls). EXCLUDE names sources (file names) that
# compile on their own.
#   qv_unity(<target> [LIBRARY] [EXCLUDE file...] [FILE_LOCAL name...])
function(qv_unity target)
  cmake_parse_arguments(U "LIBRARY" "" "EXCLUDE;FILE_LOCAL" ${ARGN})
  if(NOT QV_UNITY OR (U_LIBRARY AND NOT QV_UNITY_LIBS))
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(merged)
  set(kept)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${path}" NORMALIZE generated)
    cmake_path(GET path FILENAME name)
    if(path MATCHES "\\.cpp$" AND NOT generated AND NOT name IN_LIST U_EXCLUDE)
      list(APPEND merged ${path})
    else()
      list(APPEND kept ${source})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES merged)
  list(LENGTH merged count)
  if(count LESS 2)
    return()
  endif()
  math(EXPR units "(${count} + ${QV_UNITY_BATCH} - 1) / ${QV_UNITY_BATCH}")
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(dir ${binary_dir}/unity)
  set(unit_files)
  math(EXPR last "${units} - 1")
  foreach(unit RANGE ${last})
    # Even shares of the list, in its order.
    math(EXPR first "${unit} * ${count} / ${units}")
    math(EXPR end "(${unit} + 1) * ${count} / ${units}")
    set(content "// Generated by qv_unity(): sources of ${target} compiled as one unit.\n")
    set(i ${first})
    while(i LESS end)
      list(GET merged ${i} path)
      file(RELATIVE_PATH relative ${dir} ${path})
      foreach(name IN LISTS U_FILE_LOCAL)
        string(APPEND content "#define ${name} ${name}_unity_${i}\n")
      endforeach()
      string(APPEND content "#include \"${relative}\"\n")
      foreach(name IN LISTS U_FILE_LOCAL)
        string(APPEND content "#undef ${name}\n")
      endforeach()
      math(EXPR i "${i} + 1")
    endwhile()
    set(file ${dir}/${target}_${unit}.cpp)
    # Rewritten only when it changes, so a new configure rebuilds nothing.
    set(old "")
    if(EXISTS ${file})
      file(READ ${file} old)
    endif()
    if(NOT old STREQUAL content)
      file(WRITE ${file} "${content}")
    endif()
    list(APPEND unit_files ${file})
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${unit_files} ${kept})
  # GCC checks that types of a header use no anonymous namespace; the merged
  # sources count as headers of their unit, where that is no fault.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

# The programs (or the shared library) a target runs or loads: built before the
# target is linked, and relinked with them. Unlike add_dependencies(), this does
# not hold back the compiles of the target's own sources until the programs are
# linked, so on two cores the test programs' units need not wait for the daemon
# and its library. A custom target (the platform stand-ins) stands for the
# targets it depends on. A program may be defined after the target (its file is
# named when the build is generated).
#   qv_runs(<target> <program target>...)
function(qv_runs target)
  foreach(program IN LISTS ARGN)
    set(type "")
    if(TARGET ${program})
      get_target_property(type ${program} TYPE)
    endif()
    if(type STREQUAL "UTILITY")
      get_target_property(parts ${program} MANUALLY_ADDED_DEPENDENCIES)
      qv_runs(${target} ${parts})
    else()
      set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${program}>)
    endif()
  endforeach()
endfunction()

# A GoogleTest executable registered with CTest, one CTest test per test case.
#   qv_add_gtest(NAME name SOURCES ... LIBS ... [TIMEOUT seconds] [PROPERTIES ctest properties...]
#                [SERIAL gtest filter])
# The cases SERIAL matches (a --gtest_filter pattern) run alone (RUN_SERIAL).
function(qv_add_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;SERIAL" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(NOT QV_BUILD_TESTS OR QV_FUZZ)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  qv_warnings(${T_NAME})
  qv_test_code(${T_NAME})
  qv_unity(${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(filter "")
  if(T_SERIAL)
    set(filter TEST_FILTER "-${T_SERIAL}")
    gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST TEST_FILTER "${T_SERIAL}"
      PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS ${T_NAME} ${T_PROPERTIES} RUN_SERIAL TRUE
      ENVIRONMENT "QV_SOURCE_DIR=${PROJECT_SOURCE_DIR};QV_BINARY_DIR=${PROJECT_BINARY_DIR}")
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST ${filter}
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS ${T_NAME} ${T_PROPERTIES}
    ENVIRONMENT "QV_SOURCE_DIR=${PROJECT_SOURCE_DIR};QV_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
