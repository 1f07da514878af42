// The viewer behind a viewpoint: it holds the render quality of each render mode.
#pragma once

#include <HostFramework/VELBaseUnknown.h>
#include <Visualization/VisQualityData.h>

#include <array>

class VisVizViewer : public VELBaseUnknown {
 public:
  // A new viewer with one reference and the default quality in every render mode.
  static VisVizViewer* Create();

  // The quality of a render mode; an unknown mode reads as the defaults and is not stored.
  VisQualityData GetQuality(VisQuality::RenderMode mode) const;
  // Returns false, changing nothing, for an unknown mode.
  bool SetQuality(VisQuality::RenderMode mode, const VisQualityData& quality);

 protected:
  VisVizViewer();
  ~VisVizViewer() override = default;

 private:
  std::array<VisQualityData, VisQuality::kRenderModeCount> qualities_;
};
