// Software rasterizer and JPEG writer behind VisImageShooter.
#pragma once

#include <string>
#include <vector>

class VELViewpoint;
class VELVisAmbiance;
class VELVisPostEffects;

namespace velvis {
namespace detail {

// Draws the viewpoint's scene into `rgb` (width × height pixels, 3 bytes each, top row
// first). Throws std::bad_alloc when the buffers cannot be made.
void RasterizeView(const VELViewpoint& viewpoint, const VELVisAmbiance& ambiance,
                   const VELVisPostEffects& postEffects, unsigned width, unsigned height,
                   std::vector<unsigned char>& rgb);

// Writes an RGB image as a baseline JPEG. On failure returns false with `error` set and
// leaves no file at `path`.
bool WriteJpeg(const std::string& path, unsigned width, unsigned height,
               const std::vector<unsigned char>& rgb, int quality, std::string& error);

}  // namespace detail
}  // namespace velvis
