// Angles and matrices of the viewer.
#pragma once

#include <array>

// Multiply an angle in degrees by this to get radians.
constexpr double VELDegreeToRadian = 0.017453292519943295769;

// 4x4 matrix of doubles stored column by column: element (row r, column c) is at index
// c * 4 + r, so the translation sits in elements 12, 13 and 14. It maps local coordinates to
// scene coordinates as column vectors.
class VEL4x4Matrix {
 public:
  VEL4x4Matrix() : m_{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}} {}
  explicit VEL4x4Matrix(const std::array<double, 16>& elements) : m_(elements) {}

  double operator[](int index) const { return m_[index]; }
  double& operator[](int index) { return m_[index]; }
  const std::array<double, 16>& GetElements() const { return m_; }

  // The 16 elements, in storage order, each rounded to a float.
  void GetMatrixInFloat(float out[16]) const {
    for (int i = 0; i < 16; ++i) out[i] = static_cast<float>(m_[i]);
  }

  bool operator==(const VEL4x4Matrix& other) const { return m_ == other.m_; }
  bool operator!=(const VEL4x4Matrix& other) const { return m_ != other.m_; }

 private:
  std::array<double, 16> m_;
};
