// Text helpers of the queue server: percent-encoding, UTF-16 code-unit arrays, decimal
// numbers, identifiers and time stamps.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velqel {

// Percent-encodes every byte outside the unreserved characters (letters, digits, - . _ ~).
std::string PercentEncode(std::string_view text);

// A code-unit array (one JSON number per UTF-16 code unit) of the UTF-8 text; invalid UTF-8
// bytes become U+FFFD.
nlohmann::json ToCodeUnits(std::string_view utf8);

// Turns a code-unit array back into UTF-8. Fails, with the reason in `why`, when `value` is not
// an array of integers from 0 to 65535 or holds an unpaired surrogate.
bool FromCodeUnits(const nlohmann::json& value, std::string& utf8, std::string& why);

// A decimal number made of digits only (no sign, no blank), at most UINT64_MAX.
bool ParseDecimal(std::string_view text, uint64_t& value);

// A byte count for the command line: a decimal number with an optional K, M or G (binary)
// suffix.
bool ParseByteCount(std::string_view text, uint64_t& value);

// `bytes` random bytes from the system's generator, as lower-case hexadecimal.
std::string RandomHex(size_t bytes);

// Whether `text` is exactly `digits` lower-case hexadecimal characters.
bool IsLowerHex(std::string_view text, size_t digits);

// UTC time with milliseconds: 2024-05-01T10:15:30.123Z.
std::string UtcTimestamp(std::chrono::system_clock::time_point time);
// Reads a time that UtcTimestamp wrote (the milliseconds may be left out). False for any other
// text.
bool ParseUtcTimestamp(std::string_view text, std::chrono::system_clock::time_point& time);

}  // namespace velqel

namespace velqel {

// Whether `name` is a plain base name that can be stored as it is: not empty, not ".", at most
// 255 bytes, and without "/", "\", ".." or NUL. Gives the reason when it is not.
bool CheckBaseName(std::string_view name, std::string& why);

// CheckBaseName, and no control character either (U+0000 to U+001F, U+007F, and U+0080 to
// U+009F written in UTF-8): the name of a new upload, which ends up in logs, terminals and file
// listings. Files stored before this rule keep loading under CheckBaseName alone.
bool CheckNewBaseName(std::string_view name, std::string& why);

// `text` made safe for one line of a log or a terminal: every byte below 0x20, 0x7F, every byte
// from 0x80 on and the backslash itself are written as \xHH, so nothing in it can start an
// escape sequence, end the line, or be mistaken for such an escape.
std::string EscapeForLog(std::string_view text);

// Writes "VELQelServer: <message>" to standard error, escaped as EscapeForLog does: what the
// operator is told of the server's own doings (a file it removes, a state it cannot write).
void Warn(std::string_view message);

// The deepest nesting of arrays and objects in the JSON text (the top level counts 1), found
// by a scan of the bytes that keeps no stack: brackets inside strings do not count. For text
// that is no JSON the figure means nothing, but it is never below the depth that a parser
// would reach before it found the fault.
size_t JsonNestingDepth(std::string_view text);

}  // namespace velqel
