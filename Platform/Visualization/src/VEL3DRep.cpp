/*
 * Keeps mesh objects in insertion order, with an index from id to position beside them, and
 * answers lookups, edits and size queries. An edit that changes something raises changeCount_, and
 * the computed extent is cached against that count. objects_ and index_ must change together: each
 * id in index_ has to name the present position of its object.
 */
#include <Visualization/VEL3DRep.h>

#include <algorithm>
#include <cmath>
#include <new>

// An empty mesh passes, and so does one without normals; normals that are present must match the
// positions in number. With 9 position values there are 3 vertices, so index 3 is refused.
bool VEL3DMesh::IsValid() const {
  if (positions.size() % 3 != 0 || indices.size() % 3 != 0) return false;
  if (!normals.empty() && normals.size() != positions.size()) return false;
  const std::size_t vertexCount = GetVertexCount();
  return std::all_of(indices.begin(), indices.end(),
                     [vertexCount](std::uint32_t index) { return index < vertexCount; });
}

VEL3DRep* VEL3DRep::Create() { return new (std::nothrow) VEL3DRep(); }

VEL3DRep* VEL3DRep::Clone() const { return new (std::nothrow) VEL3DRep(*this); }

// The pointer leads into objects_, so do not keep it across AddObject or RemoveObject.
VEL3DRepObject* VEL3DRep::Find(VEL3DRepObjectId id) {
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : &objects_[it->second];
}

const VEL3DRepObject* VEL3DRep::FindObject(VEL3DRepObjectId id) const {
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : &objects_[it->second];
}

// Raises the common count and stamps the object with it, so a later change has a higher revision
// and the cached extent becomes stale.
void VEL3DRep::Touch(VEL3DRepObject& object) { object.revision = ++changeCount_; }

VEL3DRepObjectId VEL3DRep::AddObject(std::shared_ptr<const VEL3DMesh> mesh,
                                     const VEL3DTransform& transform, const VEL3DColor& color,
                                     const std::string& name) {
  // 0 is the failure value; ReadObjects in the scene loader relies on it.
  if (!mesh || !mesh->IsValid()) return 0;
  VEL3DRepObject object;
  object.id = nextId_++;
  object.name = name;
  object.mesh = std::move(mesh);
  object.transform = transform;
  object.color = color;
  Touch(object);
  // The size before push_back is the position the object is about to take, so the index entry must
  // be made first.
  index_.emplace(object.id, objects_.size());
  objects_.push_back(std::move(object));
  return objects_.back().id;
}

bool VEL3DRep::RemoveObject(VEL3DRepObjectId id) {
  auto it = index_.find(id);
  if (it == index_.end()) return false;
  const std::size_t position = it->second;
  objects_.erase(objects_.begin() + static_cast<std::ptrdiff_t>(position));
  index_.erase(it);
  // Objects behind the gap have moved down by one. Removing position 1 of 4 renumbers the objects
  // now at 1 and 2.
  for (std::size_t i = position; i < objects_.size(); ++i) index_[objects_[i].id] = i;
  // No object is left to stamp, but the extent must still be computed anew.
  ++changeCount_;
  return true;
}

bool VEL3DRep::SetObjectTransform(VEL3DRepObjectId id, const VEL3DTransform& transform) {
  VEL3DRepObject* object = Find(id);
  if (!object) return false;
  // Setting an equal value keeps the revision and the cached extent.
  if (object->transform != transform) {
    object->transform = transform;
    Touch(*object);
  }
  return true;
}

bool VEL3DRep::SetObjectColor(VEL3DRepObjectId id, const VEL3DColor& color) {
  VEL3DRepObject* object = Find(id);
  if (!object) return false;
  if (object->color != color) {
    object->color = color;
    Touch(*object);
  }
  return true;
}

bool VEL3DRep::SetObjectMesh(VEL3DRepObjectId id, std::shared_ptr<const VEL3DMesh> mesh) {
  VEL3DRepObject* object = Find(id);
  if (!object || !mesh || !mesh->IsValid()) return false;
  // Compares pointers, not contents: another mesh with equal values counts as a change.
  if (object->mesh != mesh) {
    object->mesh = std::move(mesh);
    Touch(*object);
  }
  return true;
}

std::size_t VEL3DRep::GetTriangleCount() const {
  std::size_t count = 0;
  for (const VEL3DRepObject& object : objects_) count += object.mesh->GetTriangleCount();
  return count;
}

// Transforms each vertex, also those no triangle uses, and widens the box around it. Without a
// vertex the bounds keep their initial values.
VEL3DBounds VEL3DRep::GetBounds() const {
  VEL3DBounds bounds;
  bool any = false;
  for (const VEL3DRepObject& object : objects_) {
    const VEL3DTransform& m = object.transform;
    const std::vector<float>& p = object.mesh->positions;
    for (std::size_t i = 0; i + 2 < p.size(); i += 3) {
      const float x = p[i], y = p[i + 1], z = p[i + 2];
      // The transform is row-major, with the translation in elements 3, 7 and 11; its last row is
      // not used.
      const float w[3] = {m[0] * x + m[1] * y + m[2] * z + m[3],
                          m[4] * x + m[5] * y + m[6] * z + m[7],
                          m[8] * x + m[9] * y + m[10] * z + m[11]};
      for (int axis = 0; axis < 3; ++axis) {
        if (!any || w[axis] < bounds.min[axis]) bounds.min[axis] = w[axis];
        if (!any || w[axis] > bounds.max[axis]) bounds.max[axis] = w[axis];
      }
      any = true;
    }
  }
  return bounds;
}

float VEL3DRep::GetExtent() const {
  if (explicitExtent_ > 0.0f) return explicitExtent_;
  // The stamp is the count plus one, so that a stamp of 0 does not match a count of 0.
  if (cacheStamp_ != changeCount_ + 1) {
    const VEL3DBounds bounds = GetBounds();
    double diagonal = 0.0;
    if (!bounds.IsEmpty()) {
      for (int axis = 0; axis < 3; ++axis) {
        const double side = static_cast<double>(bounds.max[axis]) - bounds.min[axis];
        diagonal += side * side;
      }
      diagonal = std::sqrt(diagonal);
    }
    // Sides of 300, 400 and 1200 give 1300. Empty or tiny scenes give 1, so the extent is never 0.
    cachedExtent_ = static_cast<float>(std::max(diagonal, 1.0));
    cacheStamp_ = changeCount_ + 1;
  }
  return cachedExtent_;
}

void VEL3DRep::SetExtent(float millimetres) {
  // NaN and negative values return to the computed extent as 0 does.
  explicitExtent_ = millimetres > 0.0f && std::isfinite(millimetres) ? millimetres : 0.0f;
}
