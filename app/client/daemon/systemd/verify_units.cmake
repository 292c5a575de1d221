# Installs the daemon and its units under STAGE and checks the units with
# `systemd-analyze verify`. Prints "skipped: <reason>" (the test counts as
# skipped) when the tool is missing or cannot check even a plain unit here.
# -DBUILD_DIR=<build tree> -DSTAGE=<folder> -DANALYZE=<systemd-analyze> -DUNITS=<a;b>
macro(skip reason)
  message("skipped: ${reason}")
  return()
endmacro()

if(NOT ANALYZE)
  skip("systemd-analyze is not installed (Debian package systemd)")
endif()
file(REMOVE_RECURSE "${STAGE}")
file(MAKE_DIRECTORY "${STAGE}")

# A plain unit first: where that fails, the tool cannot work here at all.
file(WRITE "${STAGE}/qv-verify-probe.service" "[Unit]\nDescription=probe\n\n[Service]\nType=oneshot\nExecStart=/bin/true\n")
execute_process(COMMAND "${ANALYZE}" verify "${STAGE}/qv-verify-probe.service"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  skip("systemd-analyze verify cannot check a plain unit on this machine: ${out}")
endif()
file(REMOVE "${STAGE}/qv-verify-probe.service")

execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${STAGE}" --component daemon
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${out}")
endif()

set(paths "")
foreach(unit ${UNITS})
  set(path "${STAGE}/lib/systemd/system/${unit}")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "not installed: ${path}")
  endif()
  file(READ "${path}" text)
  if(NOT text MATCHES "\nExecStart=${STAGE}/[^\n]*/qorvane_clientd")
    message(FATAL_ERROR "${unit}: ExecStart does not name the installed daemon:\n${text}")
  endif()
  # Enabling the daemon alone also gives the boot-time policy.
  if(unit STREQUAL "qorvane-clientd.service" AND NOT text MATCHES "\nWants=[^\n]*qorvane-early-boot-firewall[.]service")
    message(FATAL_ERROR "${unit} does not pull in qorvane-early-boot-firewall.service (Wants=):\n${text}")
  endif()
  list(APPEND paths "${path}")
endforeach()

execute_process(COMMAND "${ANALYZE}" verify ${paths} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
# Only what concerns our units counts; the machine's own units may draw remarks.
string(REPLACE ";" "|" names "${UNITS}")
string(REGEX MATCHALL "[^\n]*(${names})[^\n]*" ours "${out}")
if(NOT rc EQUAL 0 OR ours)
  message(FATAL_ERROR "systemd-analyze verify (exit ${rc}):\n${out}")
endif()
message("verified: ${UNITS}")
