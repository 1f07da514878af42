/*
 * Holds text as UTF-8 and converts it to and from UTF-16. In VELUnicodeString `text_` is the
 * authoritative value, and `wide_` is a copy that ConvertToUCChar builds on demand and reuses
 * while `wideValid_` is true. Any method that changes `text_` must therefore clear that flag, or
 * callers would get the old wide text. Conversion does not fail: input that cannot be decoded
 * becomes U+FFFD. VELString is the plain variant without a wide copy.
 */
#include "HostFramework/VELUnicodeString.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace vel {

namespace {
constexpr char16_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at s[i]; returns the code point or -1 for an invalid sequence,
// advancing i past what was consumed (one byte for an invalid lead or truncated sequence).
long DecodeOne(const std::string& s, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int extra;
  long cp;
  long min;
  // The lead byte gives the sequence length and the first payload bits. `min` is the smallest code
  // point that needs this length, used below to refuse overlong forms such as C0 80.
  if ((c & 0xE0) == 0xC0) {
    extra = 1, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3, cp = c & 0x07, min = 0x10000;
  } else {
    ++i;
    return -1;
  }
  if (i + extra >= s.size()) {
    ++i;
    return -1;
  }
  for (int k = 1; k <= extra; ++k) {
    const unsigned char cc = byte(i + k);
    // Only the lead byte is consumed on failure, so decoding resumes at the very next byte. E2 82
    // 41 yields two invalid results and then 'A', not a swallowed letter.
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    // Each continuation byte adds six bits: E2 82 AC builds 0x2, 0x82, then 0x20AC.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Surrogate values are refused as well, since they are halves of UTF-16 pairs and not
  // characters.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return -1;
  }
  i += extra + 1;
  return cp;
}

void AppendUtf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}
}  // namespace

std::u16string Utf8ToUtf16(const std::string& utf8) {
  std::u16string out;
  // Enough for any input, as no sequence yields more UTF-16 units than it has bytes.
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    const long cp = DecodeOne(utf8, i);
    if (cp < 0) {
      out += kReplacement;
    } else if (cp >= 0x10000) {
      // Splits the 20 bits above 0x10000 into two halves: U+1F600 leaves 0xF600, giving D83D and
      // DE00.
      const long v = cp - 0x10000;
      out += static_cast<char16_t>(0xD800 + (v >> 10));
      out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string Utf16ToUtf8(const char16_t* text, size_t length) {
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    const char16_t u = text[i];
    // The bound on i + 1 keeps a high surrogate at the very end from reading past the text; it
    // then falls to the next branch and becomes U+FFFD.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      const unsigned long cp = 0x10000 + ((static_cast<unsigned long>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      AppendUtf8(out, cp);
      // Skips the low half, which was already used for this code point.
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, u);
    }
  }
  return out;
}

}  // namespace vel

VELUnicodeString::VELUnicodeString(const char* text) : text_(text ? text : "") {}
VELUnicodeString::VELUnicodeString(const std::string& text) : text_(text) {}

VELUnicodeString& VELUnicodeString::operator=(const char* text) {
  text_ = text ? text : "";
  wideValid_ = false;
  return *this;
}

VELUnicodeString& VELUnicodeString::operator+=(const VELUnicodeString& other) {
  text_ += other.text_;
  wideValid_ = false;
  return *this;
}

VELUnicodeString& VELUnicodeString::operator+=(const char* text) {
  if (text) text_ += text;
  wideValid_ = false;
  return *this;
}

bool VELUnicodeString::operator==(const char* text) const { return text_ == (text ? text : ""); }

// Treat the returned pointer as good only until the string is changed, reset or destroyed, because
// the next conversion rewrites `wide_`.
const char16_t* VELUnicodeString::ConvertToUCChar() const {
  if (!wideValid_) {
    wide_ = vel::Utf8ToUtf16(text_);
    wideValid_ = true;
  }
  return wide_.c_str();
}

std::u16string VELUnicodeString::ToUtf16() const {
  ConvertToUCChar();
  return wide_;
}

int VELUnicodeString::ConvertToWChar(char16_t* buffer, int capacity) const {
  ConvertToUCChar();
  const int n = static_cast<int>(wide_.size());
  // A null buffer asks for the size: the result leaves out the terminator, so the caller must
  // allocate one unit more.
  if (!buffer) return n;
  if (capacity <= 0) return 0;
  // One unit is kept for the terminator: "hello" with a capacity of 4 stores "hel" and returns 3.
  const int copied = std::min(n, capacity - 1);
  std::copy(wide_.begin(), wide_.begin() + copied, buffer);
  buffer[copied] = 0;
  return copied;
}

VELUnicodeString& VELUnicodeString::BuildFromWChar(const char16_t* text, int length) {
  if (!text) {
    Reset();
    return *this;
  }
  size_t n = 0;
  // A negative length means zero-terminated text. Otherwise exactly `length` units are taken,
  // embedded zeros included.
  if (length < 0) {
    while (text[n] != 0) ++n;
  } else {
    n = static_cast<size_t>(length);
  }
  text_ = vel::Utf16ToUtf8(text, n);
  wideValid_ = false;
  return *this;
}

VELUnicodeString& VELUnicodeString::BuildFromWChar(const std::u16string& text) {
  return BuildFromWChar(text.data(), static_cast<int>(text.size()));
}

VELUnicodeString& VELUnicodeString::BuildFromFormat(const char* format, ...) {
  if (!format) {
    Reset();
    return *this;
  }
  va_list args;
  va_start(args, format);
  // The measuring pass uses up its argument list, so it works on a copy and leaves `args` for the
  // real one.
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) {
    va_end(args);
    Reset();
    return *this;
  }
  // Formatting into a separate buffer lets an argument point at this string's own text. For "%d
  // items" with 12, n is 8 and the buffer holds 9.
  std::vector<char> buffer(static_cast<size_t>(n) + 1);
  std::vsnprintf(buffer.data(), buffer.size(), format, args);
  va_end(args);
  text_.assign(buffer.data(), static_cast<size_t>(n));
  wideValid_ = false;
  return *this;
}

VELUnicodeString& VELUnicodeString::Remove(size_t start, size_t count) {
  // Positions count UTF-8 bytes, not characters. The test avoids the exception erase throws for a
  // start beyond the end; a count that is too large removes up to the end.
  if (start < text_.size()) text_.erase(start, count);
  wideValid_ = false;
  return *this;
}

int VELUnicodeString::ReplaceAll(const char* what, const char* replacement) {
  if (!what || !*what) return 0;
  // Copied before editing, so both arguments may point into this string's own text. A null
  // replacement deletes the matches.
  const std::string from(what);
  const std::string to(replacement ? replacement : "");
  int replaced = 0;
  size_t pos = 0;
  while ((pos = text_.find(from, pos)) != std::string::npos) {
    text_.replace(pos, from.size(), to);
    // Continues after the inserted text, so replacing "a" with "aa" ends. Matches do not overlap:
    // "aaa" with "aa" to "b" gives "ba" and returns 1.
    pos += to.size();
    ++replaced;
  }
  if (replaced) wideValid_ = false;
  return replaced;
}

void VELUnicodeString::Reset() {
  text_.clear();
  wide_.clear();
  wideValid_ = false;
}

VELString::VELString(const char* text) : text_(text ? text : "") {}

VELString& VELString::operator=(const char* text) {
  text_ = text ? text : "";
  return *this;
}

// Null compares equal to an empty string, in line with the constructor and assignment.
bool VELString::operator==(const char* text) const { return text_ == (text ? text : ""); }
