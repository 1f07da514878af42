# The installed systemd unit of the queue server: its ExecStart names the installed program,
# systemd-analyze verify (when this machine has it) finds nothing to say about it, and the
# program started with the unit's own command line, its folders moved into WORK_DIR, serves.
include(${CMAKE_CURRENT_LIST_DIR}/install.cmake)
set(unit ${prefix}/share/VELRdgBatchClient/VELQelServer.service)
if(NOT EXISTS ${unit})
  message(FATAL_ERROR "The installation has no share/VELRdgBatchClient/VELQelServer.service")
endif()
file(READ ${unit} text)

# The command line: ExecStart with its continuation lines joined.
string(REPLACE "\\\n" " " joined "${text}")
if(NOT joined MATCHES "\nExecStart=([^\n]*)")
  message(FATAL_ERROR "The unit has no ExecStart:\n${text}")
endif()
separate_arguments(command UNIX_COMMAND "${CMAKE_MATCH_1}")
list(GET command 0 program)
if(NOT program STREQUAL "${prefix}/bin/VELQelServer.exe")
  message(FATAL_ERROR "ExecStart names ${program}, not the installed ${prefix}/bin/VELQelServer.exe")
endif()

find_program(SYSTEMD_ANALYZE systemd-analyze)
if(SYSTEMD_ANALYZE)
  execute_process(COMMAND ${SYSTEMD_ANALYZE} verify ${unit} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # Only what it says about this unit counts: the machine's own units are not under test.
  if(NOT rc EQUAL 0 OR "${out}${err}" MATCHES "VELQelServer")
    message(FATAL_ERROR "systemd-analyze verify (exit ${rc}):\n${out}\n${err}")
  endif()
  message(STATUS "systemd-analyze verify: no remark")
else()
  message(STATUS "no systemd-analyze: the unit is not verified")
endif()

# The unit's defaults of its variables, with any free port and the folders in WORK_DIR.
set(arguments "")
foreach(argument IN LISTS command)
  string(REPLACE "\${VELQEL_BIND}" "127.0.0.1" argument "${argument}")
  string(REPLACE "\${VELQEL_PORT}" "0" argument "${argument}")
  string(REPLACE "/var/lib/velqel" "${WORK_DIR}/var/lib/velqel" argument "${argument}")
  list(APPEND arguments "${argument}")
endforeach()
list(REMOVE_AT arguments 0)
if(NOT text MATCHES "\nEnvironment=VELQEL_BIND=127.0.0.1\n" OR NOT text MATCHES "\nEnvironment=VELQEL_PORT=10001\n")
  message(FATAL_ERROR "The unit's defaults are not VELQEL_BIND=127.0.0.1 and VELQEL_PORT=10001:\n${text}")
endif()
# The server runs until the timeout ends it; by then it has said where it listens.
execute_process(COMMAND ${program} ${arguments} TIMEOUT 3 OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
string(FIND "${out}" " (cache ${WORK_DIR}/var/lib/velqel/Cache, out ${WORK_DIR}/var/lib/velqel/Images)" folders)
if(NOT out MATCHES "^VELQelServer listening on http://127.0.0.1:[0-9]+ " OR folders EQUAL -1)
  message(FATAL_ERROR "The unit's command line did not start the server (${rc}):\n${out}\n${err}")
endif()
message(STATUS "service unit ok")
