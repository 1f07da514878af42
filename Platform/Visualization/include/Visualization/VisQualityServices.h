// Quality service of the viewer.
#pragma once

#include <Visualization/VisQualityData.h>
#include <Visualization/VisVizViewer.h>

class VisQualityServices {
 public:
  // Fills `data` with the viewer's current quality for the render mode and returns its preset
  // index. With a null viewer or an unknown mode `data` gets the defaults for the mode and the
  // result is -1.
  static int GetCurrentQuality(const VisVizViewer* viewer, VisQuality::RenderMode mode,
                               VisQualityData& data);
};
