// Ports of the loopback interface for tests that need a port nobody serves.
#pragma once

namespace rdgtest {

// A port of 127.0.0.1 that the system just handed out and that nothing listens on now (it was
// bound and closed at once, so a later bind by another program is unlikely but possible).
int UnusedPort();

}  // namespace rdgtest
