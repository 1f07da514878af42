// Scene representation of the viewer: triangle meshes placed by a transform, each with a
// colour and a stable id, and the scene's extent.
//
// Units are the host's: lengths in millimetres. A transform is a 4x4 matrix stored row by row
// that maps object coordinates to scene coordinates as column vectors (p' = M p), so the
// translation sits in elements 3, 7 and 11.
//
// Change tracking: the representation keeps one change counter that grows at every change
// (object added, removed or altered). Each object carries the counter value of its own last
// change as its revision, so a revision is never reused, not even by another object. An object
// translated at revision r needs no new translation while its revision is still r; an id that
// is gone from the list was removed. Ids are never reused within a representation.
//
// Mesh data is immutable once handed over and shared through std::shared_ptr<const VEL3DMesh>:
// copies of the representation, and anyone translating it, may keep the mesh without copying.
#pragma once

#include <HostFramework/VELBaseUnknown.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

using VEL3DRepObjectId = std::uint64_t;  // 0 is never a valid id

// An indexed triangle mesh in object coordinates (millimetres).
struct VEL3DMesh {
  std::vector<float> positions;       // x, y, z per vertex
  std::vector<float> normals;         // empty, or x, y, z per vertex (unit length)
  std::vector<std::uint32_t> indices; // three vertex indices per triangle

  std::size_t GetVertexCount() const { return positions.size() / 3; }
  std::size_t GetTriangleCount() const { return indices.size() / 3; }
  // True when positions and normals hold whole triplets, normals are empty or one per
  // vertex, indices hold whole triangles and every index names a vertex.
  bool IsValid() const;
};

using VEL3DTransform = std::array<float, 16>;  // row-major, see above

inline VEL3DTransform VEL3DIdentityTransform() {
  return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
}

// Linear RGB colour, each component in [0, 1].
struct VEL3DColor {
  float r = 0.8f;
  float g = 0.8f;
  float b = 0.8f;
  bool operator==(const VEL3DColor& o) const { return r == o.r && g == o.g && b == o.b; }
  bool operator!=(const VEL3DColor& o) const { return !(*this == o); }
};

struct VEL3DRepObject {
  VEL3DRepObjectId id = 0;
  std::string name;
  std::shared_ptr<const VEL3DMesh> mesh;  // never null in a representation
  VEL3DTransform transform = VEL3DIdentityTransform();
  VEL3DColor color;
  std::uint64_t revision = 0;  // change counter value of the object's last change
};

// Axis-aligned box in scene coordinates (millimetres). Empty when min > max.
struct VEL3DBounds {
  std::array<float, 3> min{{1, 1, 1}};
  std::array<float, 3> max{{0, 0, 0}};
  bool IsEmpty() const { return min[0] > max[0] || min[1] > max[1] || min[2] > max[2]; }
};

class VEL3DRep : public VELBaseUnknown {
 public:
  // A new, empty representation with one reference.
  static VEL3DRep* Create();

  // A new representation with one reference, holding the same objects (same ids, revisions
  // and shared meshes) and the same change counter; later changes of either do not reach the
  // other.
  VEL3DRep* Clone() const;

  // Adds an object and returns its new id, or 0 (nothing added) when the mesh is null or
  // not valid.
  VEL3DRepObjectId AddObject(std::shared_ptr<const VEL3DMesh> mesh,
                             const VEL3DTransform& transform, const VEL3DColor& color,
                             const std::string& name = std::string());
  // Each returns false, changing nothing, when no object has the id (or the mesh is null or
  // not valid). Setting a value equal to the current one is not a change.
  bool RemoveObject(VEL3DRepObjectId id);
  bool SetObjectTransform(VEL3DRepObjectId id, const VEL3DTransform& transform);
  bool SetObjectColor(VEL3DRepObjectId id, const VEL3DColor& color);
  bool SetObjectMesh(VEL3DRepObjectId id, std::shared_ptr<const VEL3DMesh> mesh);

  // Objects in the order they were added. The reference is valid until the next change.
  const std::vector<VEL3DRepObject>& GetObjects() const { return objects_; }
  std::size_t GetObjectCount() const { return objects_.size(); }
  // The object with the id, or null. Valid until the next change.
  const VEL3DRepObject* FindObject(VEL3DRepObjectId id) const;
  std::size_t GetTriangleCount() const;

  // Grows at every change; 0 for a representation that never changed.
  std::uint64_t GetChangeCount() const { return changeCount_; }

  // Box around every transformed vertex.
  VEL3DBounds GetBounds() const;

  // Scene extent in millimetres: the diagonal of the box around the scene, so that a point of
  // that box moved back by it along any direction stands outside the scene. At least 1 mm,
  // also for an empty scene. An
  // explicit extent (SetExtent with a value > 0) replaces the computed one; 0 returns to it.
  float GetExtent() const;
  void SetExtent(float millimetres);

 protected:
  VEL3DRep() = default;
  VEL3DRep(const VEL3DRep&) = default;
  ~VEL3DRep() override = default;

 private:
  VEL3DRepObject* Find(VEL3DRepObjectId id);
  void Touch(VEL3DRepObject& object);

  std::vector<VEL3DRepObject> objects_;
  std::unordered_map<VEL3DRepObjectId, std::size_t> index_;  // id -> position in objects_
  std::uint64_t changeCount_ = 0;
  VEL3DRepObjectId nextId_ = 1;
  float explicitExtent_ = 0.0f;
  // Cache of the computed extent, valid while cacheStamp_ equals changeCount_ + 1.
  mutable float cachedExtent_ = 0.0f;
  mutable std::uint64_t cacheStamp_ = 0;
};
