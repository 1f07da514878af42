/*
 * Converts and checks the text that crosses the server's edges: UTF-8 to and from JSON arrays of
 * UTF-16 code units, decimal numbers, byte counts, timestamps, file names and log lines. The
 * functions are independent and share no state, though some build on others: ParseByteCount on
 * ParseDecimal, CheckNewBaseName on CheckBaseName, Warn on EscapeForLog. The parsers return false
 * on bad input and set their result only on success, so a caller's earlier value survives a
 * failure. Broken UTF-8 is replaced on the way out, while broken UTF-16 is refused on the way in.
 */
#include "text/Text.h"
#include "velqel/WireText.h"

#include <algorithm>
#include <cstdio>
#include <charconv>
#include <ctime>
#include <limits>
#include <random>

namespace velqel {

namespace {

// A code point above U+FFFF becomes a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper
// ten bits give 0xD83D and lower ten 0xDE00.
void AppendUnit(nlohmann::json& units, uint32_t codePoint) {
  if (codePoint >= 0x10000) {
    codePoint -= 0x10000;
    units.push_back(0xD800 + (codePoint >> 10));
    units.push_back(0xDC00 + (codePoint & 0x3FF));
  } else {
    units.push_back(codePoint);
  }
}

// Does not check for surrogates or values above U+10FFFF; FromCodeUnits pairs or refuses
// surrogates before it calls this.
void AppendUtf8(std::string& out, uint32_t codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

}  // namespace

std::string PercentEncode(std::string_view text) { return wire::PercentEncode(text); }

// Never fails: bytes that are not valid UTF-8 turn into U+FFFD, so such text does not come back
// unchanged through FromCodeUnits. The lead byte gives the number of continuation bytes and the
// smallest code point that needs that length.
nlohmann::json ToCodeUnits(std::string_view utf8) {
  nlohmann::json units = nlohmann::json::array();
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const auto* end = p + utf8.size();
  while (p < end) {
    const unsigned char lead = *p;
    int extra = 0;
    uint32_t codePoint = 0;
    uint32_t minimum = 0;
    if (lead < 0x80) {
      codePoint = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, codePoint = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, codePoint = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, codePoint = lead & 0x07, minimum = 0x10000;
    } else {
      extra = -1;
    }
    // Needs the lead and all its continuation bytes before the end, so the loop below never reads
    // past the text. E2 82 AC builds up 0x2, 0x82, then 0x20AC.
    bool valid = extra >= 0 && end - p > extra;
    for (int i = 1; valid && i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) {
        valid = false;
      } else {
        codePoint = (codePoint << 6) | (p[i] & 0x3F);
      }
    }
    // Refuses overlong forms (C0 AF would be 0x2F, below the minimum 0x80), encoded surrogates and
    // values beyond Unicode.
    if (valid && (codePoint < minimum || codePoint > 0x10FFFF ||
                  (codePoint >= 0xD800 && codePoint <= 0xDFFF))) {
      valid = false;
    }
    if (valid) {
      AppendUnit(units, codePoint);
      p += extra + 1;
    } else {
      // Skips one byte only, so a valid character right after a bad lead is still decoded; C0 AF
      // gives two U+FFFD.
      AppendUnit(units, 0xFFFD);
      ++p;
    }
  }
  return units;
}

// The strict inverse of ToCodeUnits. `high` holds a high surrogate until the next element, which
// must be its low half; `why` is set only on failure.
bool FromCodeUnits(const nlohmann::json& value, std::string& utf8, std::string& why) {
  if (!value.is_array()) {
    why = "not an array of UTF-16 code units";
    return false;
  }
  std::string out;
  uint32_t high = 0;
  for (const auto& element : value) {
    // The integer test comes first because get would convert a float too. An unsigned value too
    // large for int64_t turns negative here and is refused as well.
    if (!element.is_number_integer() || element.get<int64_t>() < 0 ||
        element.get<int64_t>() > 0xFFFF) {
      why = "holds an element that is not a UTF-16 code unit";
      return false;
    }
    const auto unit = element.get<uint32_t>();
    if (high != 0) {
      if (unit < 0xDC00 || unit > 0xDFFF) {
        why = "holds an unpaired surrogate";
        return false;
      }
      AppendUtf8(out, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
      high = 0;
    } else if (unit >= 0xD800 && unit <= 0xDBFF) {
      high = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      why = "holds an unpaired surrogate";
      return false;
    } else {
      AppendUtf8(out, unit);
    }
  }
  // A high surrogate as the last element has no partner left to meet it in the loop.
  if (high != 0) {
    why = "holds an unpaired surrogate";
    return false;
  }
  utf8 = std::move(out);
  return true;
}

// Digits only: no sign, space or empty text, though leading zeros pass.
bool ParseDecimal(std::string_view text, uint64_t& value) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  uint64_t parsed = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // With digits alone left, this catches overflow: 18446744073709551616 is one too many for 64
  // bits.
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return false;
  value = parsed;
  return true;
}

// Accepts one binary suffix in either case: "4K" is 4 << 10, 4096. A lone "K" leaves empty text,
// which ParseDecimal refuses.
bool ParseByteCount(std::string_view text, uint64_t& value) {
  unsigned shift = 0;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K': case 'k': shift = 10; break;
      case 'M': case 'm': shift = 20; break;
      case 'G': case 'g': shift = 30; break;
      default: break;
    }
    if (shift != 0) text.remove_suffix(1);
  }
  uint64_t number = 0;
  if (!ParseDecimal(text, number)) return false;
  // Checked before the shift, which would silently drop high bits: "17179869184G" is 2^34 << 30,
  // or 2^64, and is refused.
  if (number > (std::numeric_limits<uint64_t>::max() >> shift)) return false;
  value = number << shift;
  return true;
}

// Returns two digits per byte. Each 32-bit word of the device supplies up to four bytes, so six
// bytes take two words and drop half of the second.
std::string RandomHex(size_t bytes) {
  std::random_device device;
  std::string out;
  out.reserve(bytes * 2);
  while (out.size() < bytes * 2) {
    auto word = device();
    for (int i = 0; i < 4 && out.size() < bytes * 2; ++i, word >>= 8) {
      wire::AppendHex(out, static_cast<unsigned char>(word & 0xFF));
    }
  }
  return out;
}

bool IsLowerHex(std::string_view text, size_t digits) {
  if (text.size() != digits) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Always UTC with three millisecond digits, a form ParseUtcTimestamp reads back: 1500 ms after the
// epoch is 1970-01-01T00:00:01.500Z.
std::string UtcTimestamp(std::chrono::system_clock::time_point time) {
  const auto sinceEpoch = time.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds).count();
  // Before the epoch the cast to seconds rounds toward zero and leaves a negative remainder, which
  // would put a minus sign in the fraction.
  if (millis < 0) millis = 0;
  const std::time_t clock = static_cast<std::time_t>(seconds.count());
  std::tm parts{};
  gmtime_r(&clock, &parts);
  char text[40];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(millis));
  return text;
}

bool ParseUtcTimestamp(std::string_view text, std::chrono::system_clock::time_point& time) {
  // YYYY-MM-DDTHH:MM:SS[.mmm]Z
  auto digits = [&](size_t at, size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      value = value * 10 + (text[i] - '0');
    }
    return true;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
  // The shortest form has 20 characters, so the fixed positions here and text[19] below exist.
  if (text.size() < 20 || !digits(0, 4, year) || text[4] != '-' || !digits(5, 2, month) || text[7] != '-' ||
      !digits(8, 2, day) || text[10] != 'T' || !digits(11, 2, hour) || text[13] != ':' ||
      !digits(14, 2, minute) || text[16] != ':' || !digits(17, 2, second)) {
    return false;
  }
  size_t at = 19;
  if (text[at] == '.') {
    if (!digits(at + 1, 3, millis)) return false;
    at += 4;
  }
  // The Z must be the very last character: at index 19 without a fraction, at 23 with one. A
  // fraction has exactly three digits.
  if (at + 1 != text.size() || text[at] != 'Z') return false;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // timegm reads the fields as UTC whatever the server's time zone, and carries second 60 into the
  // next minute.
  const std::time_t clock = ::timegm(&parts);
  time = std::chrono::system_clock::from_time_t(clock) + std::chrono::milliseconds(millis);
  return true;
}

}  // namespace velqel

namespace velqel {

// The limit counts bytes, not characters. The first rule broken gives the reason, so "../x" is
// reported for its separator. Names that merely contain two dots, such as "a..b", are refused too,
// while ".txt" passes.
bool CheckBaseName(std::string_view name, std::string& why) {
  if (name.empty()) {
    why = "the file name is empty";
  } else if (name.size() > 255) {
    why = "the file name is longer than 255 bytes";
  } else if (name == ".") {
    why = "the file name is not a plain base name";
  } else if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    why = "the file name holds a path separator";
  } else if (name.find("..") != std::string_view::npos) {
    why = "the file name holds \"..\"";
  } else if (name.find('\0') != std::string_view::npos) {
    why = "the file name holds a NUL character";
  } else {
    return true;
  }
  return false;
}

bool CheckNewBaseName(std::string_view name, std::string& why) {
  if (!CheckBaseName(name, why)) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    // U+0080 to U+009F are C2 followed by 80 to 9F in UTF-8. Those second bytes cannot be refused
    // alone, since they also end ordinary letters, such as C3 80 for U+00C0.
    const bool c1 = c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(name[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) {
      why = "the file name holds a control character";
      return false;
    }
  }
  return true;
}

// Copies printable ASCII as it is and escapes each other byte singly, including those of valid
// UTF-8. The backslash is escaped too, so that one in the input cannot pass for the start of an
// escape.
std::string EscapeForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F || c == '\\') {
      wire::AppendEscapedByte(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

// Scans once without recursion or parsing, so deep nesting costs no stack. Brackets inside strings
// do not count: [{"a":"]"}] has depth 2. It does not check that brackets match, and a closer at
// depth 0 is ignored, which keeps the unsigned counter from wrapping.
size_t JsonNestingDepth(std::string_view text) {
  size_t depth = 0;
  size_t deepest = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        // The character after a backslash is skipped whatever it is, so an escaped quote does not
        // end the string.
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// Escaping happens here, so callers pass the raw message; one already escaped would have its
// backslashes escaped again.
void Warn(std::string_view message) {
  std::fprintf(stderr, "VELQelServer: %s\n", EscapeForLog(message).c_str());
}

}  // namespace velqel
