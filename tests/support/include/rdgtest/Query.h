// The query of a request target as a test server received it.
#pragma once

#include <string>

namespace rdgtest {

// The value of parameter `name` in the query of `target` ("/upload2?filename=a&chunk=1"), as
// sent (percent-decoding left undone); "" for a parameter without "=", "<absent>" when the
// query has no such parameter.
std::string QueryValue(const std::string& target, const std::string& name);

}  // namespace rdgtest
