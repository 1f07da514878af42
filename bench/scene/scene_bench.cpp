// rdg-bench-scene: translating a scene of one million triangles, updating it after one object
// changed, and cloning the translated scene. See bench/README.md.
//
// The scene is 1000 objects of 1000 triangles each (grids of 10 × 50 cells), the way a viewer
// holds a model of many parts.
#include <benchmark/benchmark.h>

#include <Visualization/VEL3DRep.h>
#include <Visualization/VELRefPtr.h>
#include <Visualization/VELVisAmbiance.h>

#include <memory>

#include "lmnx/SceneTranslator.h"

namespace {

constexpr int kObjects = 1000;
constexpr int kCellsX = 10;
constexpr int kCellsY = 50;  // 2 × 10 × 50 = 1000 triangles per object

// The offset shifts x alone, so grids with different offsets differ in their positions but share
// vertex count, indices and triangle count.
std::shared_ptr<const VEL3DMesh> Grid(float offset) {
  auto mesh = std::make_shared<VEL3DMesh>();
  for (int y = 0; y <= kCellsY; ++y) {
    for (int x = 0; x <= kCellsX; ++x) {
      mesh->positions.insert(mesh->positions.end(), {10.0f * x + offset, 10.0f * y, 0.01f * x * y});
    }
  }
  const uint32_t row = kCellsX + 1;
  for (uint32_t y = 0; y < kCellsY; ++y) {
    for (uint32_t x = 0; x < kCellsX; ++x) {
      // Vertices are stored row by row, 11 to a row, and a is the cell's corner at the smallest x
      // and y. For x = 2, y = 1 it is 13, giving the triangles 13, 14, 24 and 14, 25, 24, which
      // share the edge 14–24 and wind the same way.
      const uint32_t a = y * row + x;
      mesh->indices.insert(mesh->indices.end(), {a, a + 1, a + row, a + 1, a + row + 1, a + row});
    }
  }
  return mesh;
}

struct Fixture {
  VELRefPtr<VEL3DRep> rep = VELRefPtr<VEL3DRep>::Adopt(VEL3DRep::Create());
  VELRefPtr<VELVisAmbiance> ambiance = VELRefPtr<VELVisAmbiance>::Adopt(VELVisAmbiance::Create());
  std::vector<VEL3DRepObjectId> ids;
  // Built once up front, so that swapping an object's geometry costs no mesh building.
  std::shared_ptr<const VEL3DMesh> alternatives[2] = {Grid(0.5f), Grid(1.5f)};

  Fixture() {
    for (int i = 0; i < kObjects; ++i) {
      VEL3DTransform t = VEL3DIdentityTransform();
      // Objects stand in 25 rows of 40. A grid is 100 wide and 500 deep, so steps of 200 and 600
      // keep neighbours apart: object 41 lands at x = 200, y = 600.
      t[3] = 200.0f * (i % 40);
      t[7] = 600.0f * (i / 40);
      // Grid runs for each object, so no two objects share a mesh.
      ids.push_back(rep->AddObject(Grid(0.0f), t, VEL3DColor{}, "part"));
    }
  }
};

// Built on the first call, before that benchmark's timed loop. Changes made by one benchmark stay
// in the scene for those that run later.
Fixture& SharedFixture() {
  static Fixture fixture;
  return fixture;
}

void BM_Translate(benchmark::State& state) {
  Fixture& f = SharedFixture();
  for (auto _ : state) {
    // A new translator per iteration leaves nothing to reuse. Its destruction at the end of the
    // body is timed too.
    lmnx::SceneTranslator translator(f.rep.get(), f.ambiance.get(), nullptr);
    benchmark::DoNotOptimize(translator.scene().triangleCount());
  }
  state.counters["triangles"] = static_cast<double>(f.rep->GetTriangleCount());
}

// One object gets new geometry before every update: its 1000 triangles are translated again.
void BM_UpdateOneMeshChanged(benchmark::State& state) {
  Fixture& f = SharedFixture();
  lmnx::SceneTranslator translator(f.rep.get(), f.ambiance.get(), nullptr);
  size_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Alternating the two meshes gives successive iterations of a run different geometry.
    f.rep->SetObjectMesh(f.ids[kObjects / 2], f.alternatives[round++ % 2]);
    state.ResumeTiming();
    translator.update();
    benchmark::DoNotOptimize(translator.scene().revision());
  }
}

// One object is moved before every update: it keeps its translated geometry.
void BM_UpdateOneObjectMoved(benchmark::State& state) {
  Fixture& f = SharedFixture();
  lmnx::SceneTranslator translator(f.rep.get(), f.ambiance.get(), nullptr);
  float z = 0.0f;
  for (auto _ : state) {
    state.PauseTiming();
    VEL3DTransform t = VEL3DIdentityTransform();
    // z grows with each iteration, so the transform differs from the last one set.
    t[11] = (z += 1.0f);
    f.rep->SetObjectTransform(f.ids[kObjects / 3], t);
    state.ResumeTiming();
    translator.update();
    benchmark::DoNotOptimize(translator.scene().revision());
  }
}

void BM_UpdateNothingChanged(benchmark::State& state) {
  Fixture& f = SharedFixture();
  // Constructed outside the loop, so even the first update finds an unchanged scene.
  lmnx::SceneTranslator translator(f.rep.get(), f.ambiance.get(), nullptr);
  for (auto _ : state) {
    translator.update();
    benchmark::DoNotOptimize(translator.scene().revision());
  }
}

void BM_Clone(benchmark::State& state) {
  Fixture& f = SharedFixture();
  lmnx::SceneTranslator translator(f.rep.get(), f.ambiance.get(), nullptr);
  for (auto _ : state) {
    // The copy dies at the end of each iteration, so the time covers freeing it as well as
    // cloning.
    lmnx::Scene copy = translator.scene().clone();
    benchmark::DoNotOptimize(copy.triangleCount());
  }
}

BENCHMARK(BM_Translate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateOneMeshChanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdateOneObjectMoved)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdateNothingChanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Clone)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
