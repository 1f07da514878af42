/*
 * Checks a scene representation through its public calls: objects are added with a mesh,
 * transform, color and optional name, then edited, removed, measured and cloned. AddObject returns
 * an id, and later steps reach the object by that id through FindObject or by position through
 * GetObjects. A revision on the object and a change count on the whole representation show whether
 * a call really altered something. Each test makes its own representation, so no state passes
 * between them.
 */
#include <Visualization/VEL3DRep.h>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

// A right triangle in the z = 0 plane with both legs of length size, so its box diagonal is size
// times the square root of 2. The extent test depends on that.
std::shared_ptr<const VEL3DMesh> Triangle(float size = 1000.0f) {
  auto mesh = std::make_shared<VEL3DMesh>();
  mesh->positions = {0, 0, 0, size, 0, 0, 0, size, 0};
  mesh->indices = {0, 1, 2};
  return mesh;
}

// Translation sits in the last column of a row-major matrix, at elements 3, 7 and 11.
VEL3DTransform Translation(float x, float y, float z) {
  VEL3DTransform t = VEL3DIdentityTransform();
  t[3] = x;
  t[7] = y;
  t[11] = z;
  return t;
}

// The representation is reference counted, so the smart pointer gives back its reference with
// Release instead of deleting. unique_ptr skips the deleter for null.
struct RepDeleter {
  void operator()(VEL3DRep* rep) const { rep->Release(); }
};
using RepPtr = std::unique_ptr<VEL3DRep, RepDeleter>;

TEST(SceneRepresentation, ChangesRaiseRevisionsThatAreNeverReused) {
  RepPtr rep(VEL3DRep::Create());
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->GetChangeCount(), 0u);
  const VEL3DRepObjectId a = rep->AddObject(Triangle(), VEL3DIdentityTransform(), {}, "a");
  const VEL3DRepObjectId b = rep->AddObject(Triangle(), VEL3DIdentityTransform(), {}, "b");
  // Zero is the id of a failed add. These checks stop the test because the FindObject results
  // below are dereferenced directly.
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, a);
  const std::uint64_t revisionA = rep->FindObject(a)->revision;
  const std::uint64_t revisionB = rep->FindObject(b)->revision;
  EXPECT_NE(revisionA, revisionB);

  // Setting equal values is not a change.
  const std::uint64_t before = rep->GetChangeCount();
  // The setter returns true although nothing changes, so its result says the call was accepted,
  // not that the revision moved.
  EXPECT_TRUE(rep->SetObjectTransform(a, VEL3DIdentityTransform()));
  EXPECT_TRUE(rep->SetObjectColor(a, VEL3DColor{}));
  EXPECT_EQ(rep->GetChangeCount(), before);
  EXPECT_EQ(rep->FindObject(a)->revision, revisionA);

  // A change touches that object only.
  EXPECT_TRUE(rep->SetObjectColor(a, VEL3DColor{1, 0, 0}));
  EXPECT_GT(rep->GetChangeCount(), before);
  // Compared with b's revision, not a's own: the new number must pass the highest one handed out
  // to either object.
  EXPECT_GT(rep->FindObject(a)->revision, revisionB);
  EXPECT_EQ(rep->FindObject(b)->revision, revisionB);

  // Removing changes the representation; the id is not given out again.
  const std::uint64_t beforeRemove = rep->GetChangeCount();
  EXPECT_TRUE(rep->RemoveObject(a));
  EXPECT_FALSE(rep->RemoveObject(a));
  EXPECT_GT(rep->GetChangeCount(), beforeRemove);
  EXPECT_EQ(rep->FindObject(a), nullptr);
  ASSERT_NE(rep->FindObject(b), nullptr);
  EXPECT_EQ(rep->FindObject(b)->name, "b");
  const VEL3DRepObjectId c = rep->AddObject(Triangle(), VEL3DIdentityTransform(), {});
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);
  EXPECT_EQ(rep->GetObjectCount(), 2u);
  // The remaining objects keep their order and close the gap, so an id can't be used as an index.
  EXPECT_EQ(rep->GetObjects()[0].id, b);
  EXPECT_EQ(rep->GetObjects()[1].id, c);
  EXPECT_EQ(rep->FindObject(c), &rep->GetObjects()[1]);
}

TEST(SceneRepresentation, RefusesInvalidMeshesAndUnknownIds) {
  RepPtr rep(VEL3DRep::Create());
  auto badIndex = std::make_shared<VEL3DMesh>();
  badIndex->positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  // Three vertices allow indices 0 to 2, so 3 is one past the end.
  badIndex->indices = {0, 1, 3};
  auto partialTriangle = std::make_shared<VEL3DMesh>(*badIndex);
  // Both indices are in range, but two of them don't make a whole triangle.
  partialTriangle->indices = {0, 1};
  auto badNormals = std::make_shared<VEL3DMesh>(*badIndex);
  badNormals->indices = {0, 1, 2};
  // One normal for three vertices: 3 floats against 9 position floats.
  badNormals->normals = {0, 0, 1};
  for (const auto& mesh : {std::shared_ptr<VEL3DMesh>(), badIndex, partialTriangle, badNormals}) {
    EXPECT_EQ(rep->AddObject(mesh, VEL3DIdentityTransform(), {}), 0u);
  }
  EXPECT_EQ(rep->GetObjectCount(), 0u);
  // A refused add must leave the change count alone too.
  EXPECT_EQ(rep->GetChangeCount(), 0u);

  const VEL3DRepObjectId id = rep->AddObject(Triangle(), VEL3DIdentityTransform(), {});
  EXPECT_FALSE(rep->SetObjectMesh(id, badIndex));
  EXPECT_FALSE(rep->SetObjectMesh(id + 1, Triangle()));
  EXPECT_FALSE(rep->SetObjectColor(id + 1, VEL3DColor{}));
  EXPECT_FALSE(rep->SetObjectTransform(id + 1, VEL3DIdentityTransform()));
}

TEST(SceneRepresentation, ExtentIsTheDiagonalOfTheTransformedScene) {
  RepPtr rep(VEL3DRep::Create());
  EXPECT_FLOAT_EQ(rep->GetExtent(), 1.0f);  // an empty scene still has a length
  const VEL3DRepObjectId id = rep->AddObject(Triangle(1000), VEL3DIdentityTransform(), {});
  EXPECT_FLOAT_EQ(rep->GetExtent(), std::sqrt(2.0f) * 1000.0f);

  // Moving the object up by 2000 stretches the box around both objects.
  rep->AddObject(Triangle(1000), Translation(0, 0, 2000), {});
  // The box is now 1000 by 1000 by 2000, giving the square root of 6,000,000, about 2449.5.
  EXPECT_FLOAT_EQ(rep->GetExtent(), std::sqrt(1000.0f * 1000 * 2 + 2000.0f * 2000));
  const VEL3DBounds bounds = rep->GetBounds();
  EXPECT_FLOAT_EQ(bounds.max[2], 2000.0f);

  rep->RemoveObject(id);
  EXPECT_FLOAT_EQ(rep->GetExtent(), std::sqrt(2.0f) * 1000.0f);
  // A set extent replaces the measured one until zero is passed, which brings the measured
  // diagonal back.
  rep->SetExtent(50000.0f);
  EXPECT_FLOAT_EQ(rep->GetExtent(), 50000.0f);
  rep->SetExtent(0.0f);
  EXPECT_FLOAT_EQ(rep->GetExtent(), std::sqrt(2.0f) * 1000.0f);
}

TEST(SceneRepresentation, CloneSharesMeshesAndIsIndependent) {
  RepPtr rep(VEL3DRep::Create());
  const auto mesh = Triangle();
  const VEL3DRepObjectId id = rep->AddObject(mesh, VEL3DIdentityTransform(), {});
  RepPtr copy(rep->Clone());
  ASSERT_TRUE(copy);
  ASSERT_EQ(copy->GetObjectCount(), 1u);
  // The same pointer, not an equal mesh: cloning doesn't duplicate geometry.
  EXPECT_EQ(copy->FindObject(id)->mesh.get(), mesh.get());
  EXPECT_EQ(copy->FindObject(id)->revision, rep->FindObject(id)->revision);
  EXPECT_EQ(copy->GetChangeCount(), rep->GetChangeCount());

  copy->SetObjectColor(id, VEL3DColor{0, 1, 0});
  copy->AddObject(Triangle(), VEL3DIdentityTransform(), {});
  EXPECT_EQ(rep->GetObjectCount(), 1u);
  EXPECT_EQ(rep->FindObject(id)->color, VEL3DColor{});
  // Ids stay unique per representation after the copy.
  EXPECT_NE(copy->GetObjects()[1].id, id);
}

}  // namespace
