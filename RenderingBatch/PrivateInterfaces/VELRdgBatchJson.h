// JSON helpers shared by every class that writes or reads a document: code-unit arrays,
// embedding one object's document into another's, and the one way to show a document in a
// log line. Not installed.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "HostFramework/VELUnicodeString.h"

namespace lre {
namespace utilities {
namespace client {

// The code-unit array of `text`: one unsigned integer (0 to 65535) per UTF-16 code unit of its
// wide form, in order, without terminator, cut at the first code unit 0. An empty text gives an
// empty array. This is how every VELUnicodeString is written in a document.
nlohmann::json CodeUnitArray(const VELUnicodeString& text);

// The text of a code-unit array (the reverse of CodeUnitArray; surrogate pairs are joined, lone
// surrogates become U+FFFD). Raises the JSON library's type error when `units` is not an array
// or an element is not an integer from 0 to 65535.
VELUnicodeString TextFromCodeUnits(const nlohmann::json& units);

// Writes an object's document into `stream` and returns the stream: in practice a lambda that
// calls the object's Serialize through a VELRdgBatchSerializable reference, from within a
// class that may call it.
using DocumentWriter = std::function<std::ostream&(std::ostream& stream)>;

// The document of another object, for storing in an outer document: `write` fills a fresh
// string stream (field width 0), whose whole text is parsed back (exceptions on, comments not
// accepted). Only the values survive; the layout is the outer document's. The JSON library's
// parse error and whatever `write` raises propagate.
//
//   document["recording"] = EmbedDocument([&](std::ostream& s) -> std::ostream& {
//     return static_cast<const VELRdgBatchSerializable&>(recording).Serialize(s);
//   });
nlohmann::json EmbedDocument(const DocumentWriter& write);

// The text of `document` for a log line: indented by 2 spaces, characters outside ASCII written
// as UTF-8, invalid UTF-8 replaced by U+FFFD, and the value of every member named "tokens" that
// holds a non-empty string, at any depth, written as "***". An array or object nested deeper than
// 128 levels is written as the string "<nested deeper than 128 levels>", so that any document,
// however deep, is shown without exhausting the stack. `document` itself is not changed: what
// is written to streams and sent to the server keeps the tokens. Never raises the JSON
// library's errors.
std::string DumpForLog(const nlohmann::json& document);

// Logs `heading`, a line end and `document` through DumpForLog as one message (for example
// heading "Job json:"). The text is made only when the logger shows `level`. Every dump of a
// document in a log line goes through here.
void LogDocument(int level, const char* heading, const nlohmann::json& document);

}  // namespace client
}  // namespace utilities
}  // namespace lre
