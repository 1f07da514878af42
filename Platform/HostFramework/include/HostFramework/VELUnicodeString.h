// Text types of the host framework.
//
// VELUnicodeString holds text as UTF-8 (its narrow form) and hands out a UTF-16 form on
// request. Invalid UTF-8 is kept byte for byte in the narrow form; the UTF-16 form replaces
// each invalid byte with U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <type_traits>

class VELUnicodeString {
 public:
  VELUnicodeString() = default;
  VELUnicodeString(const char* text);  // NOLINT(google-explicit-constructor): host strings convert
  VELUnicodeString(const std::string& text);  // NOLINT(google-explicit-constructor)
  VELUnicodeString(const VELUnicodeString&) = default;
  VELUnicodeString(VELUnicodeString&&) noexcept = default;
  ~VELUnicodeString() = default;

  VELUnicodeString& operator=(const VELUnicodeString&) = default;
  VELUnicodeString& operator=(VELUnicodeString&&) noexcept = default;
  VELUnicodeString& operator=(const char* text);

  VELUnicodeString& operator+=(const VELUnicodeString& other);
  VELUnicodeString& operator+=(const char* text);

  bool operator==(const VELUnicodeString& other) const { return text_ == other.text_; }
  bool operator==(const char* text) const;
  bool operator!=(const VELUnicodeString& other) const { return !(*this == other); }
  bool operator!=(const char* text) const { return !(*this == text); }

  bool IsEmpty() const { return text_.empty(); }
  size_t GetLength() const { return text_.size(); }  // in bytes of the narrow form

  // Narrow (UTF-8) form, NUL-terminated, valid until the string changes.
  const char* CastToCharPtr() const { return text_.c_str(); }
  operator const char*() const { return text_.c_str(); }  // NOLINT(google-explicit-constructor)
  const std::string& str() const { return text_; }

  // UTF-16 form. With a null buffer: the number of code units, without terminator. With a
  // buffer of `capacity` code units: copies at most capacity - 1 code units, terminates with
  // 0 and returns the number copied.
  int ConvertToWChar(char16_t* buffer = nullptr, int capacity = 0) const;
  // The UTF-16 form, NUL-terminated, valid until the string changes.
  const char16_t* ConvertToUCChar() const;
  std::u16string ToUtf16() const;

  // Replaces the text by UTF-16 text (length in code units; -1: up to the first 0).
  // Surrogate pairs become one character; lone surrogates become U+FFFD.
  VELUnicodeString& BuildFromWChar(const char16_t* text, int length = -1);
  VELUnicodeString& BuildFromWChar(const std::u16string& text);

  // Replaces the text by the number formatted with a printf format that matches its type
  // (for example "%d" for an int, "%u" for an unsigned int, "%.2f" for a double).
  template <typename Number, typename = std::enable_if_t<std::is_arithmetic<Number>::value>>
  VELUnicodeString& BuildFromNum(Number value, const char* format) {
    return BuildFromFormat(format, value);
  }

  // Removes count bytes of the narrow form starting at byte start (clamped to the text).
  VELUnicodeString& Remove(size_t start, size_t count);
  // Replaces every occurrence of what (non-empty) by replacement; returns the number replaced.
  int ReplaceAll(const char* what, const char* replacement);
  void Reset();

 private:
  VELUnicodeString& BuildFromFormat(const char* format, ...);

  std::string text_;
  mutable std::u16string wide_;  // cache of the UTF-16 form
  mutable bool wideValid_ = false;
};

inline bool operator==(const char* text, const VELUnicodeString& s) { return s == text; }
inline bool operator!=(const char* text, const VELUnicodeString& s) { return !(s == text); }

// Narrow text of the host framework (settings texts).
class VELString {
 public:
  VELString() = default;
  VELString(const char* text);  // NOLINT(google-explicit-constructor)
  VELString(const std::string& text) : text_(text) {}  // NOLINT(google-explicit-constructor)

  VELString& operator=(const char* text);
  bool operator==(const char* text) const;
  bool operator==(const VELString& other) const { return text_ == other.text_; }
  bool operator!=(const char* text) const { return !(*this == text); }

  bool IsEmpty() const { return text_.empty(); }
  const char* CastToCharPtr() const { return text_.c_str(); }
  operator const char*() const { return text_.c_str(); }  // NOLINT(google-explicit-constructor)
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

// UTF-8 <-> UTF-16 conversions used by the string types.
namespace vel {
std::u16string Utf8ToUtf16(const std::string& utf8);
std::string Utf16ToUtf8(const char16_t* text, size_t length);
}  // namespace vel
