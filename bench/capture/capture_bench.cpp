// rdg-bench-capture: VELRdgBatchRecording::Capture on a viewer scene of one million triangles.
// See bench/README.md.
//
// The scene is 1000 objects of 1000 triangles each (grids of 10 × 50 cells), as in the scene
// benchmark. Every capture is 1280 × 720 pixels with the default layer ("beauty"), so it binds
// "quality" and "beauty" and goes through the viewer's default post effects.
//
//   BM_FirstCapture           Capture on a fresh recording: scene translation, thumbnail (a
//                             JPEG of the capture's size drawn from the million triangles),
//                             graph, camera, configuration and the first render step, which
//                             writes the scene into the batch file
//   BM_LaterCaptureOneMoved   Capture after one object moved: translation update, and the new
//                             scene revision written with the step
//   BM_LaterCaptureNoChange   Capture with nothing changed: the step alone
//   BM_Thumbnail              the thumbnail of the first capture alone, for the split
//
// Counter "batch_bytes": the batch file's growth per capture.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "VELRdgBatchCapture.h"
#include "VELRdgBatchOverload.h"
#include "VELRdgBatchRecording.h"
#include "VELRdgBatchRecordingImpl.h"
#include "Visualization/VEL3DRep.h"
#include "Visualization/VELRefPtr.h"
#include "Visualization/VELSupport.h"
#include "Visualization/VELViewpoint.h"
#include "Visualization/VisVizViewer.h"

namespace {

constexpr int kObjects = 1000;
constexpr int kCellsX = 10;
constexpr int kCellsY = 50;  // 2 × 10 × 50 = 1000 triangles per object

std::shared_ptr<const VEL3DMesh> Grid() {
  auto mesh = std::make_shared<VEL3DMesh>();
  for (int y = 0; y <= kCellsY; ++y) {
    for (int x = 0; x <= kCellsX; ++x) {
      mesh->positions.insert(mesh->positions.end(), {10.0f * x, 10.0f * y, 0.01f * x * y});
    }
  }
  const uint32_t row = kCellsX + 1;
  for (uint32_t y = 0; y < kCellsY; ++y) {
    for (uint32_t x = 0; x < kCellsX; ++x) {
      const uint32_t a = y * row + x;
      mesh->indices.insert(mesh->indices.end(), {a, a + 1, a + row, a + 1, a + row + 1, a + row});
    }
  }
  return mesh;
}

struct Viewer {
  VELRefPtr<VEL3DRep> scene = VELRefPtr<VEL3DRep>::Adopt(VEL3DRep::Create());
  VELRefPtr<VisVizViewer> viz = VELRefPtr<VisVizViewer>::Adopt(VisVizViewer::Create());
  VELRefPtr<VELSupport> support = VELRefPtr<VELSupport>::Adopt(VELSupport::Create());
  std::vector<VEL3DRepObjectId> ids;

  Viewer() {
    for (int i = 0; i < kObjects; ++i) {
      VEL3DTransform t = VEL3DIdentityTransform();
      t[3] = 200.0f * (i % 40);
      t[7] = 600.0f * (i / 40);
      ids.push_back(scene->AddObject(Grid(), t, VEL3DColor{}, "part"));
    }
    VELViewpoint* viewpoint = VELViewpoint::Create(scene.get(), viz.get());
    viewpoint->LookAt({{4000.0, -6000.0, 5000.0}}, {{4000.0, 7500.0, 0.0}});
    support->AddViewpoint(viewpoint, 1);
    viewpoint->Release();
    support->SetCurrentSize(1280.0f, 720.0f);
  }

  // Moves one object a little, a different one each time.
  void MoveOne(size_t step) {
    const VEL3DRepObjectId id = ids[step % ids.size()];
    VEL3DTransform t = scene->FindObject(id)->transform;
    t[11] += 1.0f;
    scene->SetObjectTransform(id, t);
  }
};

Viewer& SharedViewer() {
  static Viewer viewer;
  return viewer;
}

lre::VELRdgBatchOverload Overload() {
  lre::VELRdgBatchOverload overload(nullptr);
  overload.width = 1280;
  overload.height = 720;
  return overload;
}

uintmax_t BatchSize(const lre::VELRdgBatchRecording& recording) {
  std::error_code error;
  const uintmax_t size =
      std::filesystem::file_size(lre::VELRdgBatchRecordingAccess::State(recording).recordingFile.str(), error);
  return error ? 0 : size;
}

void BM_FirstCapture(benchmark::State& state) {
  Viewer& viewer = SharedViewer();
  const lre::VELRdgBatchOverload overload = Overload();
  uintmax_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto recording = std::make_unique<lre::VELRdgBatchRecording>(*viewer.support);
    recording->Start();
    const uintmax_t before = BatchSize(*recording);
    state.ResumeTiming();
    if (recording->Capture(overload) != S_OK) state.SkipWithError("capture failed");
    state.PauseTiming();
    bytes += BatchSize(*recording) - before;
    recording->Stop();
    recording.reset();  // its files go
    state.ResumeTiming();
  }
  state.counters["batch_bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}

void LaterCaptures(benchmark::State& state, bool moveOne) {
  Viewer& viewer = SharedViewer();
  const lre::VELRdgBatchOverload overload = Overload();
  lre::VELRdgBatchRecording recording(*viewer.support);
  recording.Start();
  recording.Capture(overload);  // the first capture: translation and thumbnail
  const uintmax_t before = BatchSize(recording);
  size_t step = 0;
  for (auto _ : state) {
    if (moveOne) {
      state.PauseTiming();
      viewer.MoveOne(step++);
      state.ResumeTiming();
    }
    if (recording.Capture(overload) != S_OK) state.SkipWithError("capture failed");
  }
  state.counters["batch_bytes"] = benchmark::Counter(static_cast<double>(BatchSize(recording) - before),
                                                     benchmark::Counter::kAvgIterations);
  recording.Stop();
}

void BM_LaterCaptureOneMoved(benchmark::State& state) { LaterCaptures(state, true); }
void BM_LaterCaptureNoChange(benchmark::State& state) { LaterCaptures(state, false); }

void BM_Thumbnail(benchmark::State& state) {
  Viewer& viewer = SharedViewer();
  for (auto _ : state) {
    const VELUnicodeString path = lre::capture::MakeThumbnail(*viewer.support, *viewer.support->GetViewpoint(0),
                                                              nullptr, nullptr, 1280, 720, false);
    state.PauseTiming();
    if (path.IsEmpty()) state.SkipWithError("no thumbnail");
    std::error_code error;
    std::filesystem::remove(path.str(), error);
    state.ResumeTiming();
  }
}

BENCHMARK(BM_FirstCapture)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LaterCaptureOneMoved)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LaterCaptureNoChange)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Thumbnail)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
