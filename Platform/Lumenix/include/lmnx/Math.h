// Small value types of the renderer SDK: a 4x4 transformation and a linear sRGB colour.
#pragma once

#include <algorithm>
#include <cstring>

namespace lmnx {

// A 4x4 transformation of 16 floats in the order they were given. Elements 12, 13 and 14 hold
// the translation, in metres.
struct Matrix {
  float m[16];

  Matrix() noexcept : m{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1} {}
  explicit Matrix(const float (&values)[16]) noexcept { std::copy(values, values + 16, m); }
  // Reads 16 floats from `values`.
  explicit Matrix(const float* values) noexcept { std::copy(values, values + 16, m); }

  float operator[](int index) const noexcept { return m[index]; }
  float& operator[](int index) noexcept { return m[index]; }
  const float* data() const noexcept { return m; }

  // Bit-for-bit comparison.
  bool operator==(const Matrix& other) const noexcept { return std::memcmp(m, other.m, sizeof m) == 0; }
  bool operator!=(const Matrix& other) const noexcept { return !(*this == other); }
};

// A colour in linear sRGB primaries.
struct SRGB {
  float r = 0.0f;
  float g = 0.0f;
  float b = 0.0f;

  SRGB() noexcept = default;
  SRGB(float red, float green, float blue) noexcept : r(red), g(green), b(blue) {}
  bool operator==(const SRGB& o) const noexcept { return r == o.r && g == o.g && b == o.b; }
  bool operator!=(const SRGB& o) const noexcept { return !(*this == o); }
};

}  // namespace lmnx
