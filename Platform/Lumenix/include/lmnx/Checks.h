// Where the SDK's inline checks report themselves.
//
// Every inline check of the SDK raises lmnx::detail::RaiseAssertionFailure with an
// AssertionInfo whose file is one of the header names below, whose line is the fixed constant
// below, whose expression is the checked condition as written in the header, and whose message
// is the text given here (empty for most checks). The constants are the binary interface of the
// checks: a program may compare a caught AssertionFailure against them.
#pragma once

namespace lmnx {
namespace checks {

// lmnx/Error.h: a failed Result dropped without being examined.
constexpr const char* kErrorHeader = "lmnx/Error.h";
constexpr int kUncheckedErrorLine = 226;  // "checked_ || success()"
constexpr const char* kUncheckedErrorMessage = "Error should not be left unchecked.";

// lmnx/Optional.h: the value of an empty Optional (also the value of a successful Result that
// carries no value).
constexpr const char* kOptionalHeader = "lmnx/Optional.h";
constexpr int kOptionalValueLine = 34;  // "hasValue()"

// lmnx/Type.h: a type made from a null handle (for example the type of a null Value).
constexpr const char* kTypeHeader = "lmnx/Type.h";
constexpr int kTypeHandleLine = 181;  // "typeobj != nullptr"
constexpr const char* kTypeHandleMessage = "Type must be constructed with a valid handle.";

// lmnx/Camera.h
constexpr const char* kCameraHeader = "lmnx/Camera.h";
constexpr int kCameraParamTypeLine = 146;    // "value.type().isSubtypeOf(parameterType(type()))"
constexpr int kCameraWriteRangeLine = 160;   // "offset + size <= parameterSize(c.type())"
constexpr int kCameraHandleLine = 190;       // "!camera.isNull()"
constexpr int kThinLensCameraLine = 231;     // "c.type() == CameraType::ThinLens"
constexpr int kTelecentricCameraLine = 236;  // "c.type() == CameraType::Telecentric"
constexpr int kLatlongCameraLine = 241;      // "c.type() == CameraType::Latlong"

// lmnx/RenderConfig.h (every message is empty)
constexpr const char* kRenderConfigHeader = "lmnx/RenderConfig.h";
constexpr int kBrightnessLine = 222;             // "value > 0"
constexpr int kRayTerminationLine = 248;         // "startDepth >= 0 && maxBounces > 0"
constexpr int kGlossyThresholdLine = 258;        // "threshold >= 0 && threshold <= 1"
constexpr int kReconstructionRadiusLine = 270;   // "radius > 0.5f && radius <= 3.0f"
constexpr int kReconstructionAlphaLine = 271;    // "alpha > 0.1f && alpha <= 3.0f"
constexpr int kPhotonMapLine = 297;              // "photonPaths > 0 && maxBounces > 0 && radius > 0"
constexpr int kCausticPhotonsLine = 316;         // "photonPaths > 0 && maxBounces > 0 && radius > 0"
constexpr int kLightSamplingLine = 326;          // "meshlightRatio >= 0"
constexpr int kRenderConfigHandleLine = 402;     // "!image.isNull() && !bake.isNull()"
constexpr int kAccumulationFilterLine = 536;
// "!flags.all(RenderOption::NoAccumulation | RenderOption::ReconstructionFilter)"
constexpr int kPhotonCausticMapLine = 537;
// "!flags.all(RenderOption::VisualizePhotonMap | RenderOption::VisualizeCausticMap)"

// lmnx/Scene.h
constexpr const char* kSceneHeader = "lmnx/Scene.h";
constexpr int kSceneHandleLine = 88;           // "!isNull()"
constexpr int kRenderConfigCameraLine = 121;   // "owns(camera)"

}  // namespace checks
}  // namespace lmnx
