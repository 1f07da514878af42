// A viewpoint of the viewer: where the eye stands, how it looks, and what it looks at.
//
// The matrix maps eye coordinates to scene coordinates (millimetres). Its columns are the
// horizontal axis (eye x, to the right), the up direction (eye y), the eye's back direction
// (eye z; the eye looks along -z, so the sight direction is minus this column) and the
// position (elements 12, 13 and 14).
//
// Camera values: the film has a fixed height; its width follows the aspect ratio asked for.
// The field angle is the angle between the sight direction and the top edge of the view, so
// focal length = film height / (2 × tan(field angle)). A parallel viewpoint shows a view
// parallel scale × film height high.
#pragma once

#include <HostFramework/VELBaseUnknown.h>
#include <Visualization/VELVisMath.h>

#include <array>
#include <cstdint>

class VEL3DRep;
class VisVizViewer;

class VELViewpoint : public VELBaseUnknown {
 public:
  enum Kind : std::int32_t {
    k3D = 0,  // a view of the 3D scene
    k2D = 1,  // a flat overlay view (sketches, annotations); never captured
  };

  // A new 3D perspective viewpoint with one reference, looking from (0, -5000, 1700) at the
  // origin. It holds a reference on the scene representation and on the viewer (either may
  // be null).
  static VELViewpoint* Create(VEL3DRep* scene, VisVizViewer* viewer);

  VELViewpoint& operator=(const VELViewpoint&) = delete;

  // A new viewpoint with one reference showing the same view: same kind, scene, viewer,
  // matrix and camera values, with the current-view flag 0. Null when none can be made.
  VELViewpoint* CreateViewpointForSameView() const;

  // Integer fields. Perspective flag: not 0 for a perspective projection, 0 for a parallel
  // one. Current-view flag: not 0 on the viewpoint the viewer shows.
  std::int32_t perspective = 1;
  std::int32_t currentView = 0;

  // The kind query: true for a 3D viewpoint.
  bool Is3DViewpoint() const { return kind_ == k3D; }
  Kind GetKind() const { return kind_; }
  void SetKind(Kind kind) { kind_ = kind; }

  const VEL4x4Matrix& GetMatrix() const { return matrix_; }
  void SetMatrix(const VEL4x4Matrix& matrix) { matrix_ = matrix; }
  // Places the eye at `position` looking at `target`, with `up` giving the upward direction
  // (the scene's z axis when up is parallel to the sight). Sets the subject distance to the
  // distance to the target. Returns false, changing nothing, when position equals target.
  bool LookAt(const std::array<double, 3>& position, const std::array<double, 3>& target,
              const std::array<double, 3>& up = {{0.0, 0.0, 1.0}});

  std::array<float, 3> GetPosition() const;
  // Unit vectors taken from the matrix's columns (see above).
  std::array<float, 3> GetSightDirection() const;
  std::array<float, 3> GetHorizontalAxis() const;
  std::array<float, 3> GetUpDirection() const;

  // Degrees, see above.
  float GetFieldAngle() const { return fieldAngle_; }
  void SetFieldAngle(float degrees) { fieldAngle_ = degrees; }

  // Film width and height in millimetres for an aspect ratio (width / height); a ratio that
  // is not a positive finite number is taken as 1.
  void GetFilmSize(float aspectRatio, double& width, double& height) const;
  double GetFilmHeight() const { return filmHeight_; }
  void SetFilmHeight(double millimetres) { filmHeight_ = millimetres; }

  // Distance to the subject in focus, millimetres.
  float GetSubjectDistance() const { return subjectDistance_; }
  void SetSubjectDistance(float millimetres) { subjectDistance_ = millimetres; }

  // The lens's f-number; 0 or less means a pinhole (everything in focus).
  float GetFNumber() const { return fNumber_; }
  void SetFNumber(float fNumber) { fNumber_ = fNumber; }

  // Camera integer value: the number of aperture blades (0: a round aperture).
  std::int32_t GetCameraIntegerValue() const { return cameraIntegerValue_; }
  void SetCameraIntegerValue(std::int32_t value) { cameraIntegerValue_ = value; }

  // Camera angle: rotation of the aperture blades, degrees.
  float GetCameraAngle() const { return cameraAngle_; }
  void SetCameraAngle(float degrees) { cameraAngle_ = degrees; }

  // Scene millimetres per film millimetre of a parallel view.
  float GetParallelScale() const { return parallelScale_; }
  void SetParallelScale(float scale) { parallelScale_ = scale; }

  // The viewer whose render quality applies to this viewpoint, and the scene it shows.
  // Borrowed: valid while the viewpoint lives. Either may be null.
  VisVizViewer* GetVizViewer() const { return viewer_; }
  VEL3DRep* GetSceneRepresentation() const { return scene_; }

 protected:
  VELViewpoint(VEL3DRep* scene, VisVizViewer* viewer);
  VELViewpoint(const VELViewpoint& other);
  ~VELViewpoint() override;

 private:
  friend class VELSupport;  // copies its viewpoints when it is copied
  std::array<float, 3> Column(int column) const;

  VEL3DRep* scene_ = nullptr;      // one reference held
  VisVizViewer* viewer_ = nullptr;  // one reference held
  Kind kind_ = k3D;
  VEL4x4Matrix matrix_;
  float fieldAngle_ = 20.0f;
  double filmHeight_ = 24.0;
  float subjectDistance_ = 5000.0f;
  float fNumber_ = 0.0f;
  std::int32_t cameraIntegerValue_ = 0;
  float cameraAngle_ = 0.0f;
  float parallelScale_ = 100.0f;
};
