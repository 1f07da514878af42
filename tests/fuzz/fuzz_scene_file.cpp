// The viewer's scene file loader: the input is a scene file. A file that loads gives a drawing
// support that can be asked for what it holds and released; one that does not gives an error
// message. Nothing raises or crashes either way.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "Visualization/VELRefPtr.h"
#include "Visualization/VELSupport.h"
#include "Visualization/VELViewpoint.h"
#include "Visualization/VELVisSceneFile.h"
#include "Visualization/VisImageShooter.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rdgfuzz::ReportDescriptor();
  rdgfuzz::SilenceStandardOutput();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const VELRefPtr<VELSupport> support = VELRefPtr<VELSupport>::Adopt(VELVisLoadSceneText(text, "fuzz scene", error));
  if (!support) {
    if (error.empty()) rdgfuzz::Broken("a scene that does not load without a message");
    return 0;
  }
  // What a loaded viewer is used for: its viewpoints are asked for, and a small thumbnail is
  // drawn from the one shown, whatever the file's numbers.
  for (int i = 0; i < support->GetViewpointCount(); ++i) {
    if (support->GetViewpoint(i) == nullptr) rdgfuzz::Broken("a listed viewpoint is missing");
  }
  VisImageShooter::Parameters shot;
  shot.width = 24;
  shot.height = 16;
  shot.support = support.get();
  shot.fileName = VELUnicodeString(rdgfuzz::ScratchFolder() + "/thumbnail.jpg");
  VisImageShooter shooter(shot);
  if (shooter.ShootImage() != 0 && *shooter.GetLastError() == '\0') rdgfuzz::Broken("a failed shot without a reason");
  return 0;
}
