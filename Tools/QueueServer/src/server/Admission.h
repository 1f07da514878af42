// What the admission of requests (server/Admission.cpp) shares with the rest of the server.
#pragma once

#include <string>

namespace velqel {

// `text` in ASCII lower case.
std::string Lower(std::string text);
// Whether `address` listens on every address of the machine: empty, "0.0.0.0" or "::".
bool IsWildcard(const std::string& address);

}  // namespace velqel
