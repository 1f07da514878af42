// Finding and starting the local queue server and the queue monitor among the machine's
// processes. A server that could not be started is told in a warning that says why and what to
// do; the uploader does not act on the outcome.
#pragma once

#include "HostFramework/VELUnicodeString.h"

namespace lre {
namespace utilities {
namespace client {

// The base name of the process's executable, or "<unknown>" when it cannot be read.
VELUnicodeString GetProcessName(unsigned int processId);

// Whether one of the first 1024 listed processes has the executable base name `name`.
bool IsProcessRunning(const VELUnicodeString& name);

// 1 when "VELQelServer.exe" already runs, 0 when it runs after being started through
// "VELQelServer.bat" found on the command path, E_FAIL after a warning otherwise (no command
// path, no script, or the server not seen within 11 checks 500 ms apart). A `port` other than
// 10001 is passed to the script as "-port <port>", so that the server listens where the
// uploader sends.
long StartLocalQueueServer(unsigned int port = 10001);

// Starts "VELQelMonitor.exe" (found on PATH, with no arguments) when no process of that name
// runs, except in test mode. It is told the queue to watch in its environment,
// VELQelMonitorQueue=<address>:<port> (an IPv6 address in brackets). A monitor that runs
// already is left alone, whatever queue it watches: the check is by name only.
void StartQueueMonitor(const VELUnicodeString& address, unsigned int port);

}  // namespace client
}  // namespace utilities
}  // namespace lre
