// The logo task's compositing: a logo image laid over each frame with its alpha.
//
// How the task's parameters map:
//   logo       the logo's name: a plain file name without folder or extension, looked up as
//              NAME.png in the worker's logo folder (logoFilePath). A name with a slash, a
//              backslash, a leading dot or a control character is refused, so that a job cannot
//              name a file outside that folder.
//   position   where the logo goes: 0 top left, 1 top right, 2 bottom left, 3 bottom right,
//              4 centre. Any other number is refused.
// and of the worker's settings:
//   size       the logo's width as a fraction of the frame's width, above 0 and at most 1
//              (0.2 by default); its height follows the logo's aspect. A logo that would be
//              taller than the frame is made smaller to fit.
//   margin     the gap to the frame's edges, as a fraction of the frame's width, 0 to 0.25
//              (0.02 by default); none at the centre.
// The logo is scaled with libswscale on premultiplied colours (so that transparent pixels do
// not bleed their colour into the edge) and composited "over": out = logo + frame × (1 − α).
// A frame with alpha keeps α_out = α_logo + α_frame × (1 − α_logo); a grey frame takes the
// logo's Rec. 709 luma. A logo without alpha is opaque.
#pragma once

#include <string>

#include "lmnx/Renderer.h"
#include "outputs/Status.h"

namespace qelworker {

struct LogoPlacement {
  int position = 0;
  double size = 0.2;
  double margin = 0.02;
};

// Why `placement` cannot be used, or success.
Status checkLogoPlacement(const LogoPlacement& placement);

// The logo file for `name` in `folder`, or the reason the name is refused.
Status logoFilePath(const std::string& folder, const std::string& name, std::string& path);

// The rectangle the logo takes in a frame of frameWidth × frameHeight for a logo of
// logoWidth × logoHeight.
struct LogoRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};
Status placeLogo(int frameWidth, int frameHeight, int logoWidth, int logoHeight, const LogoPlacement& placement,
                 LogoRect& rect);

// Composites `logo` onto `frame` in place.
Status compositeLogo(lmnx::SinkImage& frame, const lmnx::SinkImage& logo, const LogoPlacement& placement);

}  // namespace qelworker
