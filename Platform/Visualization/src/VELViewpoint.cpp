/*
 * Describes a camera by a 4 × 4 matrix and lens values, and shares a scene and a viewer by
 * reference. The matrix is stored column by column: right, up, back and position, each in four
 * elements. LookAt writes it, and the direction getters read it back through Column. The sight
 * direction is the negated back axis.
 */
#include <Visualization/VELViewpoint.h>

#include <Visualization/VEL3DRep.h>
#include <Visualization/VisVizViewer.h>

#include <cmath>
#include <new>

#include "VisTestHooks.h"

namespace {

using Vec3 = std::array<double, 3>;

Vec3 Sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 Cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double Length(const Vec3& a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }
Vec3 Scale(const Vec3& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }

}  // namespace

VELViewpoint::VELViewpoint(VEL3DRep* scene, VisVizViewer* viewer)
    : scene_(scene), viewer_(viewer) {
  if (scene_) scene_->AddRef();
  if (viewer_) viewer_->AddRef();
  // The starting view also sets the subject distance, here about 5281.
  LookAt({{0.0, -5000.0, 1700.0}}, {{0.0, 0.0, 0.0}});
}

// Members are listed by hand, so a new one must be added here as well. The copy shares the scene
// and viewer and takes its own references, which the destructor gives back.
VELViewpoint::VELViewpoint(const VELViewpoint& other)
    : VELBaseUnknown(other),
      perspective(other.perspective),
      currentView(other.currentView),
      scene_(other.scene_),
      viewer_(other.viewer_),
      kind_(other.kind_),
      matrix_(other.matrix_),
      fieldAngle_(other.fieldAngle_),
      filmHeight_(other.filmHeight_),
      subjectDistance_(other.subjectDistance_),
      fNumber_(other.fNumber_),
      cameraIntegerValue_(other.cameraIntegerValue_),
      cameraAngle_(other.cameraAngle_),
      parallelScale_(other.parallelScale_) {
  if (scene_) scene_->AddRef();
  if (viewer_) viewer_->AddRef();
}

VELViewpoint::~VELViewpoint() {
  if (scene_) scene_->Release();
  if (viewer_) viewer_->Release();
}

VELViewpoint* VELViewpoint::Create(VEL3DRep* scene, VisVizViewer* viewer) {
  return new (std::nothrow) VELViewpoint(scene, viewer);
}

VELViewpoint* VELViewpoint::CreateViewpointForSameView() const {
  if (velvis::detail::Hooks().failSameViewpoint) return nullptr;
  VELViewpoint* viewpoint = new (std::nothrow) VELViewpoint(*this);
  // The copy starts unmarked, so adding it to a support does not leave two viewpoints marked as
  // shown.
  if (viewpoint) viewpoint->currentView = 0;
  return viewpoint;
}

// Returns false, with matrix and subject distance unchanged, when position and target coincide or
// their distance is not finite.
bool VELViewpoint::LookAt(const Vec3& position, const Vec3& target, const Vec3& up) {
  const Vec3 toTarget = Sub(target, position);
  const double distance = Length(toTarget);
  // Written as a negation so that NaN fails too.
  if (!(distance > 0.0) || !std::isfinite(distance)) return false;
  const Vec3 back = Scale(toTarget, -1.0 / distance);
  Vec3 right = Cross(up, back);
  // The cross product has length |up| · sin(angle), so comparing with |up| makes the test
  // independent of how long up is. A zero up vector ends here too. Looking straight down, back is
  // (0, 0, 1), right becomes (1, 0, 0) and the up axis (0, 1, 0).
  if (Length(right) < 1e-9 * Length(up) || Length(right) == 0.0) {
    // Looking along the up direction: take the scene's y axis as the upward hint instead.
    right = Cross(Vec3{{0.0, 1.0, 0.0}}, back);
    // The y axis can itself be the line of sight when up was zero; x is then perpendicular to it.
    if (Length(right) == 0.0) right = Cross(Vec3{{1.0, 0.0, 0.0}}, back);
  }
  right = Scale(right, 1.0 / Length(right));
  // Both factors are perpendicular unit vectors, so the result needs no scaling.
  const Vec3 upAxis = Cross(back, right);
  matrix_ = VEL4x4Matrix(std::array<double, 16>{{right[0], right[1], right[2], 0.0, upAxis[0], upAxis[1], upAxis[2],
                           0.0, back[0], back[1], back[2], 0.0, position[0], position[1],
                           position[2], 1.0}});
  // Overwrites an earlier subject distance; a value of one's own must be set after LookAt.
  subjectDistance_ = static_cast<float>(distance);
  return true;
}

// Scales the column to length 1, so a scaled matrix still gives unit directions; a zero column
// gives zeros.
std::array<float, 3> VELViewpoint::Column(int column) const {
  const double x = matrix_[column * 4], y = matrix_[column * 4 + 1], z = matrix_[column * 4 + 2];
  const double length = std::sqrt(x * x + y * y + z * z);
  if (!(length > 0.0)) return {{0.0f, 0.0f, 0.0f}};
  return {{static_cast<float>(x / length), static_cast<float>(y / length),
           static_cast<float>(z / length)}};
}

std::array<float, 3> VELViewpoint::GetPosition() const {
  return {{static_cast<float>(matrix_[12]), static_cast<float>(matrix_[13]),
           static_cast<float>(matrix_[14])}};
}

std::array<float, 3> VELViewpoint::GetSightDirection() const {
  std::array<float, 3> back = Column(2);
  return {{-back[0], -back[1], -back[2]}};
}

std::array<float, 3> VELViewpoint::GetHorizontalAxis() const { return Column(0); }
std::array<float, 3> VELViewpoint::GetUpDirection() const { return Column(1); }

// The film height is fixed and the width follows the ratio: 24 high at 1.5 gives 36 wide. A ratio
// that is not positive and finite counts as 1.
void VELViewpoint::GetFilmSize(float aspectRatio, double& width, double& height) const {
  const double ratio =
      aspectRatio > 0.0f && std::isfinite(aspectRatio) ? static_cast<double>(aspectRatio) : 1.0;
  height = filmHeight_;
  width = filmHeight_ * ratio;
}
