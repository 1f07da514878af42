/*
 * Looks up one parameter in the query of a request target by walking the pieces between "&" signs;
 * the first match wins.
 */
#include "rdgtest/Query.h"

namespace rdgtest {

std::string QueryValue(const std::string& target, const std::string& name) {
  const size_t query = target.find('?');
  if (query == std::string::npos) return "<absent>";
  size_t start = query + 1;
  while (start <= target.size()) {
    size_t end = target.find('&', start);
    if (end == std::string::npos) end = target.size();
    const std::string pair = target.substr(start, end - start);
    const size_t eq = pair.find('=');
    // Without "=", eq is npos and the whole piece is the name.
    if (pair.substr(0, eq) == name) return eq == std::string::npos ? "" : pair.substr(eq + 1);
    start = end + 1;
  }
  return "<absent>";
}

}  // namespace rdgtest
