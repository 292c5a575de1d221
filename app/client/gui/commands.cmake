# The desktop program's native command layer (no GTK): the library
# qv_gui_commands (src/commands, src/client, src/views) and its tests.
set(QV_GUI_DIR ${CMAKE_CURRENT_LIST_DIR})
file(GLOB QV_GUI_COMMANDS_SOURCES CONFIGURE_DEPENDS
  ${QV_GUI_DIR}/src/commands/*.cpp ${QV_GUI_DIR}/src/client/*.cpp ${QV_GUI_DIR}/src/views/*.cpp)
add_library(qv_gui_commands STATIC ${QV_GUI_COMMANDS_SOURCES})
target_include_directories(qv_gui_commands PUBLIC ${QV_GUI_DIR}/include PRIVATE ${QV_GUI_DIR}/src)
target_link_libraries(qv_gui_commands
  PUBLIC qv_proto
  PRIVATE qv_sdk qv_stubs qv_rpc qv_platform qv_common nlohmann_json::nlohmann_json fmt::fmt)
qv_warnings(qv_gui_commands)
qv_use_asio(qv_gui_commands)
qv_unity(qv_gui_commands LIBRARY FILE_LOCAL kLog)

file(GLOB QV_GUI_COMMANDS_TESTS CONFIGURE_DEPENDS ${QV_GUI_DIR}/tests/commands/*_test.cpp)
# The runs against the real daemon need its harness, its program and the stand-in provider.
set(QV_GUI_REAL_DAEMON OFF)
if(TARGET qv_testing_daemon AND TARGET qorvane_clientd AND EXISTS ${PROJECT_SOURCE_DIR}/testing/provider/CMakeLists.txt)
  set(QV_GUI_REAL_DAEMON ON)
else()
  list(FILTER QV_GUI_COMMANDS_TESTS EXCLUDE REGEX "/real_daemon_test\\.cpp$")
endif()
file(GLOB QV_GUI_COMMANDS_TEST_SUPPORT CONFIGURE_DEPENDS ${QV_GUI_DIR}/tests/commands/support/*.cpp)
if(QV_GUI_COMMANDS_TESTS)
  qv_add_gtest(NAME gui_commands_tests TIMEOUT 300 SOURCES ${QV_GUI_COMMANDS_TESTS} ${QV_GUI_COMMANDS_TEST_SUPPORT}
    LIBS qv_gui_commands qv_sdk qv_stubs qv_rpc qv_platform qv_common qv_testing nlohmann_json::nlohmann_json)
  if(TARGET gui_commands_tests)
    qv_use_asio(gui_commands_tests)
    target_include_directories(gui_commands_tests PRIVATE ${QV_GUI_DIR}/src ${QV_GUI_DIR}/tests/commands)
    if(QV_GUI_REAL_DAEMON)
      target_link_libraries(gui_commands_tests PRIVATE qv_testing_daemon qv_test_provider)
      qv_runs(gui_commands_tests qorvane_clientd)
    endif()
  endif()
endif()
