// Helpers of the renderer SDK tests.
#pragma once

#include <gtest/gtest.h>

#include <Visualization/VEL3DRep.h>
#include <Visualization/VELRefPtr.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lmnx/Lumenix.h"
#include "lmnx/Testing.h"

namespace lmnxtest {

// What a failed inline check reported, copied out of the AssertionFailure.
struct CaughtCheck {
  bool raised = false;
  std::string file;
  int line = 0;
  std::string expression;
  std::string message;
};

template <typename F>
CaughtCheck CatchCheck(F&& action) {
  CaughtCheck caught;
  try {
    action();
  } catch (const lmnx::detail::AssertionFailure& failure) {
    caught.raised = true;
    caught.file = failure.info.file ? failure.info.file : "";
    caught.line = failure.info.line;
    caught.expression = failure.info.expression ? failure.info.expression : "";
    caught.message = failure.info.message ? failure.info.message : "";
  }
  return caught;
}

// Every test starts and ends with the SDK's test controls in their normal state.
class SdkTest : public ::testing::Test {
 protected:
  void SetUp() override { lmnx::testing::reset(); }
  void TearDown() override { lmnx::testing::reset(); }
};

// A grid of 2 × cells × cells triangles in the z = 0 plane, `size` millimetres wide.
inline std::shared_ptr<const VEL3DMesh> GridMesh(int cells, float size) {
  auto mesh = std::make_shared<VEL3DMesh>();
  for (int y = 0; y <= cells; ++y) {
    for (int x = 0; x <= cells; ++x) {
      mesh->positions.insert(mesh->positions.end(), {size * x / cells, size * y / cells, 0.0f});
    }
  }
  const uint32_t row = static_cast<uint32_t>(cells + 1);
  for (uint32_t y = 0; y < static_cast<uint32_t>(cells); ++y) {
    for (uint32_t x = 0; x < static_cast<uint32_t>(cells); ++x) {
      const uint32_t a = y * row + x;
      mesh->indices.insert(mesh->indices.end(), {a, a + 1, a + row, a + 1, a + row + 1, a + row});
    }
  }
  return mesh;
}

// A row-major host transform that moves by (x, y, z) millimetres.
inline VEL3DTransform Translation(float x, float y, float z) {
  VEL3DTransform t = VEL3DIdentityTransform();
  t[3] = x;
  t[7] = y;
  t[11] = z;
  return t;
}

}  // namespace lmnxtest
