/*
 * Keeps one quality record per render mode in an array indexed by the mode, and reads or replaces
 * records by mode. The range check comes before the indexing; an unknown mode yields default data
 * on reading and is refused on writing.
 */
#include <Visualization/VisQualityServices.h>
#include <Visualization/VisVizViewer.h>

#include <new>

namespace {
bool KnownMode(VisQuality::RenderMode mode) {
  return mode >= 0 && mode < VisQuality::kRenderModeCount;
}
}  // namespace

VisVizViewer::VisVizViewer() {
  for (int mode = 0; mode < VisQuality::kRenderModeCount; ++mode) {
    qualities_[static_cast<std::size_t>(mode)].renderMode = static_cast<VisQuality::RenderMode>(mode);
  }
}

VisVizViewer* VisVizViewer::Create() { return new (std::nothrow) VisVizViewer(); }

VisQualityData VisVizViewer::GetQuality(VisQuality::RenderMode mode) const {
  if (!KnownMode(mode)) {
    VisQualityData defaults;
    defaults.renderMode = mode;
    return defaults;
  }
  return qualities_[static_cast<std::size_t>(mode)];
}

bool VisVizViewer::SetQuality(VisQuality::RenderMode mode, const VisQualityData& quality) {
  if (!KnownMode(mode)) return false;
  VisQualityData& stored = qualities_[static_cast<std::size_t>(mode)];
  stored = quality;
  // The caller's record may name another mode; overwriting it keeps the slot and its record in
  // agreement.
  stored.renderMode = mode;
  return true;
}

int VisQualityServices::GetCurrentQuality(const VisVizViewer* viewer, VisQuality::RenderMode mode,
                                          VisQualityData& data) {
  // Fills the output on failure too, so the caller never reads stale data.
  if (!viewer || !KnownMode(mode)) {
    data = VisQualityData();
    data.renderMode = mode;
    return -1;
  }
  data = viewer->GetQuality(mode);
  return data.preset;
}
