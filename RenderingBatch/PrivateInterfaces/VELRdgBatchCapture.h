// The capture pipeline: the pieces that turn one capture of the viewer into a recorded render
// step. VELRdgBatchRecording::Capture calls them in a fixed order; they are declared here so
// that each can be driven on its own. Not installed.
//
// Units: the viewer gives lengths in millimetres and angles in degrees; everything handed to
// the renderer is in metres (× 0.001, single precision) and radians. Where a value is computed
// in double precision and then rounded to a float, or kept in single precision throughout,
// the operation's comment says so: the recorded values depend on it bit for bit.
//
// None of these operations catches anything: a failed inline check of the renderer SDK leaves
// as lmnx::detail::AssertionFailure, a refused lookup-table buffer as lmnx::Exception.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "HostFramework/VELUnicodeString.h"
#include "Visualization/IVisTexture.h"
#include "Visualization/VisQualityData.h"
#include "lmnx/Bindings.h"
#include "lmnx/Camera.h"
#include "lmnx/Flags.h"
#include "lmnx/RenderConfig.h"
#include "lmnx/RenderGraph.h"
#include "lmnx/Scene.h"

class VELSupport;
class VELViewpoint;
class VELVisAmbiance;
class VELVisPostEffects;

namespace lre {

struct VELRdgBatchOverload;

namespace capture {

// ---- Render graph and layers ----

// Adds the branch of one layer to the graph and declares its output file (named after the
// layer) in the bindings; returns the branch's final buffer sink, or a null step when the layer
// gives none (logged as an error, except for an "alpha" layer whose output is already bound).
//
//   "beauty"              path tracing of every light path; binds "alpha" first while
//                         `alphaPending`, then "quality" (simple tone mapping and gamma 2.2 of
//                         the raw render), then, after the denoiser (when `denoise`) and the
//                         post-effect chain, "beauty"
//   "alpha"               while `alphaPending`: a beauty render swizzled "aaa0"; else nothing
//   "depth", "distance"   distance of the first hit (from the camera plane, from its centre)
//   "normal", "material_id"  a property of the first hit
//   "ambient_occlusion", "irradiance"  their render techniques
//   any other name        path tracing through LightPathForLayer(name), no extra outputs
//
// `alphaPending` is true while an "alpha" layer is requested and no alpha output is bound yet;
// binding the alpha output clears it. Names are compared exactly (case-sensitive).
lmnx::Step AddLayerSteps(lmnx::RenderGraph& graph, lmnx::FileBindings& bindings, const std::string& layerName,
                         bool denoise, bool& alphaPending, const VELVisPostEffects& postEffects,
                         const VELViewpoint& viewpoint);

// The common light path of a light-path layer ("diffuse" 1, "specular" 2, ... "albedo" 9), the
// expression "lpexpr" when the renderer accepts it, and the path of every light (0) for any
// other name.
lmnx::LightPath LightPathForLayer(const std::string& layerName);

// Declares the step as the output file `fileName` (OpenEXR, in the step's buffer format and
// channel count). False, and nothing declared or logged, when the step is not a buffer sink or
// is an accumulation output.
bool BindStepToFile(const lmnx::Step& step, lmnx::FileBindings& bindings, const std::string& fileName);

// ---- Post-effect chain ----

// The guided denoiser (mode 4) on the beauty step, with an albedo and a shading-normal guide;
// the beauty step unchanged, with an error logged, when this system cannot denoise.
lmnx::Step AddDenoiserSteps(lmnx::RenderGraph& graph, const lmnx::Step& beauty);

// The viewer's post effects after `step`, each on the result of the one before: bloom (basic
// bloom only), then, only with photographic tone mapping, vignetting (when its amount and the
// viewpoint's field angle are not 0), photographic tone mapping towards the white point (1/r,
// 1/g, 1/b; a 0 component gives the largest float), gamma correction and the colour lookup
// table. Returns the last step of the chain.
lmnx::Step AddPostEffectSteps(lmnx::RenderGraph& graph, const lmnx::Step& step, lmnx::FileBindings& bindings,
                              const VELVisPostEffects& postEffects, const VELViewpoint& viewpoint);

// The colour lookup of `step` through the table `texture` of `size` (N) entries per axis, laid
// out N × N pixels wide and N high. The texture's pixels are copied into a shared buffer bound
// as the graph's input. Returns the lookup step, or `step` unchanged when there is no texture,
// when the texture's format or size does not fit (logged) or the buffer is not valid (logged).
// Throws lmnx::Exception when the renderer refuses the buffer.
lmnx::Step AddLutSteps(lmnx::RenderGraph& graph, const lmnx::Step& step, lmnx::FileBindings& bindings,
                       const IVisTexturePtr& texture, int32_t size);

// ---- Cameras and stereo views ----

// A camera on the scene where the viewpoint stands: latlong when `spherical`, else thin lens
// for a perspective viewpoint and telecentric for a parallel one, with its parameters and
// transformation set. `sceneExtent` (millimetres) moves a parallel camera back out of the scene.
lmnx::Camera MakeCamera(lmnx::Scene& scene, const VELViewpoint& viewpoint, float aspectRatio, float sceneExtent,
                        bool spherical);

// Thin-lens record from the viewpoint (focal length and film size for the aspect ratio,
// subject distance, aperture radius focal length / (2 × f-number), blades and their rotation),
// written when it differs from the camera's, then the viewpoint's placement in metres.
void SetThinLensParameters(const lmnx::ThinLensCamera& camera, const VELViewpoint& viewpoint, float aspectRatio);

// Telecentric record (view half height parallel scale × film height / 2, subject distance,
// blades and their rotation, film size), then the placement moved back by `sceneExtent` along
// the sight direction.
void SetTelecentricParameters(const lmnx::TelecentricCamera& camera, const VELViewpoint& viewpoint,
                              float aspectRatio, float sceneExtent);

// Places the camera for view `view` of the capture. A parallel viewpoint stands back by the
// scene extent. A perspective viewpoint of a stereo capture (overload stereoViews n not 0, not
// spherical) is moved along its horizontal axis so that the n views are centred on it, and the
// view's sensor shift and the screen height are written into the thin-lens record.
void PlaceView(const lmnx::Camera& camera, const VELViewpoint& viewpoint, uint32_t width, uint32_t height,
               float sceneExtent, const VELRdgBatchOverload& overload, int32_t view);

// ---- Render configuration ----

// Copies the viewer's render quality into the configuration's render options and sampling
// values, in a fixed order. Values the renderer refuses fail its inline checks.
void ConfigureRendering(const lmnx::RenderConfigInterface& config, const VisQualityRecord& quality);

// Sets (`on`) or clears the option bits and writes the options back; every other bit keeps its
// value. A forbidden pair of options fails the renderer's inline check and nothing is written.
void SetRenderOption(const lmnx::RenderConfigInterface& config, lmnx::Flags<lmnx::RenderOption> bits, bool on);

// ---- Image metadata ----

// The "exif" object of a frame entry: "FNumber", "FocalLength" (metres), "SubjectDistance"
// (millimetres); with photographic tone mapping also "DeviceSettingDescription", "Gamma" and
// "Exposure"; with an image environment light "MakerNote" ("Ambiance: " and the image's file
// name). Reads only.
nlohmann::json MakeImageMetadata(const VELViewpoint& viewpoint, float aspectRatio, const VELVisAmbiance& ambiance,
                                 const VELVisPostEffects& postEffects);

// ---- Thumbnail ----

// Shoots the thumbnail of a capture into a new "jpg" file of the working directory: the
// viewpoint's view at width × height, rendered with the ambiance and post effects, on a private
// copy of the drawing support (the viewer is left as it is). Returns the file's path, or the
// empty text when no image was made (an error is logged when the shot wrote no file).
VELUnicodeString MakeThumbnail(const VELSupport& support, const VELViewpoint& viewpoint,
                               const VELVisPostEffects* postEffects, const VELVisAmbiance* ambiance, uint32_t width,
                               uint32_t height, bool spherical);

}  // namespace capture
}  // namespace lre
