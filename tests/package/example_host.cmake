# Follows the guide's build section: installs the build into a fresh prefix, builds the guide's
# example host (docs/example-host) against it once with find_package and once with pkg-config,
# and runs each build the way the guide says (VELCommandPath and PATH naming <prefix>/bin).
# Each run records a capture, sends it to the queue server that the library starts from the
# installation on QUEUE_PORT, and cancels the upload of a large file; the threaded host of the
# CMake build does the same from a sending thread of its own. Run in namespaces of its
# own (rdg-isolated), so no other queue server is seen and whatever was started ends with it.
include(${CMAKE_CURRENT_LIST_DIR}/install.cmake)
foreach(installed bin/VELQelServer.bat bin/VELQelServer.exe bin/VELQelMonitor.exe bin/lmnx-inspect
        lib/cmake/VELRdgBatchClient/VELRdgBatchClientConfig.cmake lib/pkgconfig/VELRdgBatchClient.pc
        include/VELRdgBatchClient/VELRdgBatchUploader.h include/VELRdgBatchClient/Visualization/VELVisSceneFile.h)
  string(REGEX REPLACE "^lib/" "" in_libdir ${installed})
  file(GLOB found ${prefix}/${installed} ${prefix}/lib*/${in_libdir} ${prefix}/lib/*/${in_libdir})
  if(NOT found)
    message(FATAL_ERROR "The installation has no ${installed}")
  endif()
endforeach()
file(GLOB pc_dirs ${prefix}/lib*/pkgconfig ${prefix}/lib/*/pkgconfig)
if(NOT pc_dirs)
  message(FATAL_ERROR "The installation has no pkgconfig folder")
endif()

# With CMake, as the guide shows.
run(${CMAKE_COMMAND} -S ${HOST_DIR} -B ${WORK_DIR}/cmake-build -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
# With pkg-config, as the guide shows; the run path stands for an installation the loader knows.
set(ENV{PKG_CONFIG_PATH} "${pc_dirs}")
run(pkg-config --cflags --libs VELRdgBatchClient)
string(STRIP "${LAST_OUTPUT}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
file(MAKE_DIRECTORY ${WORK_DIR}/pc-build)
file(GLOB libdir ${prefix}/lib*/libVELRdgBatchClient.so ${prefix}/lib/*/libVELRdgBatchClient.so)
get_filename_component(libdir ${libdir} DIRECTORY)
run(${CXX} -std=c++17 ${HOST_DIR}/host.cpp -o ${WORK_DIR}/pc-build/example-host ${flags} -Wl,-rpath,${libdir})

# The large file: 256 MiB of varied bytes, so that its chunk takes a while to send (its pieces
# go with zstd's slowest level, below, for the same reason: a local server takes them faster than
# a frame otherwise).
run(dd if=/dev/urandom of=${WORK_DIR}/large.bin bs=1M count=256 status=none)

# A clean user: its own home, caches, state and settings; the queue on QUEUE_PORT.
set(ENV{HOME} ${WORK_DIR}/home)
set(ENV{XDG_CACHE_HOME} ${WORK_DIR}/home/.cache)
set(ENV{XDG_STATE_HOME} ${WORK_DIR}/home/.local/state)
set(ENV{XDG_CONFIG_HOME} ${WORK_DIR}/home/.config)
set(ENV{VELTemp} ${WORK_DIR}/tmp)
file(WRITE ${WORK_DIR}/home/.config/RenderingBatch/Settings/RenderingBatchSettings.json
     "{\"QueueAddress\": \"localhost\", \"QueuePort\": ${QUEUE_PORT}, \"QueueUploadCodec\": \"zstd\", \"QueueUploadZstdLevel\": 19}\n")
set(ENV{VELCommandPath} ${prefix}/bin)
set(ENV{PATH} "${prefix}/bin:$ENV{PATH}")
foreach(name http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy
        VELSettingsPath WEX_TSR_IN WEX_TSR_TMP VELRdgDebug VELRdgShowLog VELRdgChunkSize ReplayPurify ReplayPurcov)
  unset(ENV{${name}})
endforeach()

foreach(build cmake-build pc-build)
  execute_process(COMMAND ${WORK_DIR}/${build}/example-host ${SCENE} ${WORK_DIR}/large.bin
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
  set(context "${build}: exit ${rc}\n${out}\n${err}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "The example host failed. ${context}")
  endif()
  if(NOT out MATCHES "job id: ([^\n]+)")
    message(FATAL_ERROR "No job id printed. ${context}")
  endif()
  set(id ${CMAKE_MATCH_1})
  if(NOT out MATCHES "progress: sending [^\n]*\\.lmnx" OR NOT out MATCHES "progress: done ")
    message(FATAL_ERROR "No progress shown. ${context}")
  endif()
  if(NOT out MATCHES "Upload cancelled")
    message(FATAL_ERROR "The upload was not cancelled. ${context}")
  endif()
  if(NOT out MATCHES "second send: result (-?[0-9]+), cancel asked, returned ([0-9.]+) s")
    message(FATAL_ERROR "No second send. ${context}")
  endif()
  if(NOT CMAKE_MATCH_1 EQUAL -2147467259)
    message(FATAL_ERROR "The cancelled Send did not return E_FAIL. ${context}")
  endif()
  if(CMAKE_MATCH_2 GREATER_EQUAL 0.5)
    message(FATAL_ERROR "Send returned ${CMAKE_MATCH_2} s after the cancel was asked. ${context}")
  endif()
  message(STATUS "${build}: job ${id}; the cancelled Send returned ${CMAKE_MATCH_2} s after the cancel was asked")
  # The server started from the installation holds the job under the printed id.
  file(DOWNLOAD http://127.0.0.1:${QUEUE_PORT}/jobs/${id} ${WORK_DIR}/${build}-job.json STATUS status)
  list(GET status 0 code)
  file(READ ${WORK_DIR}/${build}-job.json job)
  if(NOT code EQUAL 0 OR NOT job MATCHES "Example host")
    message(FATAL_ERROR "The queue does not serve job ${id}: ${status}\n${job}\n${context}")
  endif()
  if(job MATCHES "large file")
    message(FATAL_ERROR "The cancelled job was posted. ${context}")
  endif()
endforeach()
# The threaded host of the CMake build, run as the guide shows: it sends from a thread of its
# own and its interface thread cancels the large file's upload.
execute_process(COMMAND ${WORK_DIR}/cmake-build/threaded-host ${SCENE} ${WORK_DIR}/large.bin
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
set(context "threaded-host: exit ${rc}\n${out}\n${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "The threaded host failed. ${context}")
endif()
if(NOT out MATCHES "job id: ([^\n]+)")
  message(FATAL_ERROR "No job id printed. ${context}")
endif()
set(id ${CMAKE_MATCH_1})
if(NOT out MATCHES "log: [^\n]*Upload cancelled" OR NOT out MATCHES "second send: result -2147467259, cancel asked")
  message(FATAL_ERROR "The threaded host's upload was not cancelled. ${context}")
endif()
file(DOWNLOAD http://127.0.0.1:${QUEUE_PORT}/jobs/${id} ${WORK_DIR}/threaded-job.json STATUS status)
list(GET status 0 code)
file(READ ${WORK_DIR}/threaded-job.json job)
if(NOT code EQUAL 0 OR NOT job MATCHES "Threaded host")
  message(FATAL_ERROR "The queue does not serve job ${id}: ${status}\n${job}\n${context}")
endif()
message(STATUS "example host ok")
