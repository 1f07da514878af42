/*
 * Turns JSON text into a new support with its scene, viewer, viewpoints, ambiance and post
 * effects. VELVisLoadSceneFile reads the text and passes it to VELVisLoadSceneText, which parses
 * it and calls BuildSupport. There the Read functions walk the document through Node, which checks
 * types and ranges and throws SceneError with the member path. Ref holders release what was made
 * when a reader throws, and VELVisLoadSceneText turns the exception into the error text and a null
 * result.
 */
#include <Visualization/VELVisSceneFile.h>

#include <Visualization/IVisTexture.h>
#include <Visualization/VEL3DRep.h>
#include <Visualization/VELSupport.h>
#include <Visualization/VELViewpoint.h>
#include <Visualization/VELVisAmbiance.h>
#include <Visualization/VELVisMath.h>
#include <Visualization/VELVisPostEffects.h>
#include <Visualization/VELVisRenderingQualityManager.h>
#include <Visualization/VisVizViewer.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace {

using nlohmann::json;

// Thrown by the readers below with the path of the offending member and what is wrong.
struct SceneError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Owns one reference and drops it at the end of the scope, also when a reader throws. Copying is
// disabled because two holders would release the same reference.
template <typename T>
struct Ref {
  T* object = nullptr;
  Ref() = default;
  explicit Ref(T* o) : object(o) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (object) object->Release();
  }
  // Hands the reference to the caller and leaves the holder empty. It does not lower the count,
  // unlike Release with a capital.
  T* release() {
    T* o = object;
    object = nullptr;
    return o;
  }
};

// A JSON value with its member path ("viewpoints[0].position") for error messages.
class Node {
 public:
  // The value is held by reference, so the document must outlive its nodes; the path is a copy.
  Node(const json& value, std::string path) : value_(value), path_(std::move(path)) {}

  const json& value() const { return value_; }
  const std::string& path() const { return path_; }

  // Being noreturn, it can end a function such as ReadMesh that must otherwise return a value.
  [[noreturn]] void Fail(const std::string& what) const {
    throw SceneError("member \"" + path_ + "\" " + what);
  }

  // Refuses names outside the list, so a misspelt optional member is reported instead of silently
  // taking its default.
  void ExpectObject(std::initializer_list<const char*> allowed) const {
    if (!value_.is_object()) Fail("must be an object");
    for (auto it = value_.begin(); it != value_.end(); ++it) {
      bool known = false;
      for (const char* name : allowed) known = known || it.key() == name;
      // Goes through Member to report the full path: an unknown "colour" in the second object is
      // named as objects[1].colour.
      if (!known) Member(it.key()).Fail("is not a known member");
    }
  }

  // A member set to null counts as present, so it meets the type check rather than the default. On
  // a value that is not an object the answer is false.
  bool Has(const char* name) const { return value_.contains(name); }
  Node Member(const std::string& name) const {
    // An absent member yields a node on this null, so callers can name it in an error. It is
    // static because the node keeps a reference to it.
    static const json kNull;
    auto it = value_.find(name);
    return Node(it == value_.end() ? kNull : *it, Join(name));
  }
  Node Required(const char* name) const {
    if (!Has(name)) throw SceneError("member \"" + Join(name) + "\" is missing");
    return Member(name);
  }
  // The index must be below ArraySize, as nothing checks it here.
  Node Element(std::size_t index) const {
    return Node(value_[index], path_ + "[" + std::to_string(index) + "]");
  }
  std::size_t ArraySize() const {
    if (!value_.is_array()) Fail("must be an array");
    return value_.size();
  }

  double Number(double min = -std::numeric_limits<double>::max(),
                double max = std::numeric_limits<double>::max()) const {
    // Whole numbers pass as well as decimal ones.
    if (!value_.is_number()) Fail("must be a number");
    const double v = value_.get<double>();
    if (!(v >= min && v <= max)) Fail(RangeText(min, max));
    return v;
  }
  long long Integer(long long min, long long max) const {
    // A number written with a decimal point, such as 1.0, is refused even when its value is whole.
    if (!value_.is_number_integer()) Fail("must be an integer");
    long long v = 0;
    // Checked before the cast, which would turn 18446744073709551615 into -1 and let it into a
    // range with negative values. This needs a max of at least 0.
    if (value_.is_number_unsigned()) {
      const auto u = value_.get<unsigned long long>();
      if (u > static_cast<unsigned long long>(max)) Fail(RangeText(min, max));
      v = static_cast<long long>(u);
    } else {
      v = value_.get<long long>();
    }
    if (v < min || v > max) Fail(RangeText(static_cast<double>(min), static_cast<double>(max)));
    return v;
  }
  bool Boolean() const {
    if (!value_.is_boolean()) Fail("must be true or false");
    return value_.get<bool>();
  }
  std::string Text() const {
    if (!value_.is_string()) Fail("must be a string");
    return value_.get<std::string>();
  }
  template <std::size_t N>
  std::array<double, N> Numbers(double min = -std::numeric_limits<double>::max(),
                                double max = std::numeric_limits<double>::max()) const {
    // The length must be exact. Each entry is then read through Element, so an error names it, as
    // in position[1].
    if (!value_.is_array() || value_.size() != N) {
      Fail("must be an array of " + std::to_string(N) + " numbers");
    }
    std::array<double, N> result{};
    for (std::size_t i = 0; i < N; ++i) result[i] = Element(i).Number(min, max);
    return result;
  }

  // Optional members: the default when absent.
  double Number(const char* name, double fallback, double min, double max) const {
    // The fallback is returned without a range check.
    return Has(name) ? Member(name).Number(min, max) : fallback;
  }
  bool Boolean(const char* name, bool fallback) const {
    return Has(name) ? Member(name).Boolean() : fallback;
  }
  std::string Text(const char* name, const std::string& fallback) const {
    return Has(name) ? Member(name).Text() : fallback;
  }
  // Takes three channels, each from 0 to 1.
  std::array<float, 3> Color(const char* name, const std::array<float, 3>& fallback) const {
    if (!Has(name)) return fallback;
    const auto c = Member(name).Numbers<3>(0.0, 1.0);
    return {{static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2])}};
  }

 private:
  // The root has an empty path, so its members are named without a leading dot.
  std::string Join(const std::string& name) const { return path_.empty() ? name : path_ + "." + name; }
  // The lowest and highest double stand for no limit and are left out of the text. Limits of 3 and
  // 1024 give "is out of range (3 .. 1024)".
  static std::string RangeText(double min, double max) {
    std::ostringstream text;
    text << "is out of range";
    const bool low = min > -std::numeric_limits<double>::max();
    const bool high = max < std::numeric_limits<double>::max();
    if (low && high) text << " (" << min << " .. " << max << ")";
    else if (low) text << " (at least " << min << ")";
    else if (high) text << " (at most " << max << ")";
    return text.str();
  }

  const json& value_;
  std::string path_;
};

// Far below the float limit of about 3.4e38, so values within this bound stay finite when cast to
// float.
constexpr double kHuge = 1e12;  // millimetres; bounds sizes and coordinates

// ---- meshes ----

std::shared_ptr<VEL3DMesh> Box(const std::array<double, 3>& size) {
  auto mesh = std::make_shared<VEL3DMesh>();
  // The box is centred on the origin: a size of 200 runs from -100 to 100.
  const double hx = size[0] / 2, hy = size[1] / 2, hz = size[2] / 2;
  // Six faces of four vertices each, so that every face keeps its own normal.
  const double faces[6][4][3] = {
      {{-hx, -hy, -hz}, {-hx, hy, -hz}, {hx, hy, -hz}, {hx, -hy, -hz}},  // bottom
      {{-hx, -hy, hz}, {hx, -hy, hz}, {hx, hy, hz}, {-hx, hy, hz}},      // top
      {{-hx, -hy, -hz}, {hx, -hy, -hz}, {hx, -hy, hz}, {-hx, -hy, hz}},  // front
      {{hx, hy, -hz}, {-hx, hy, -hz}, {-hx, hy, hz}, {hx, hy, hz}},      // back
      {{-hx, hy, -hz}, {-hx, -hy, -hz}, {-hx, -hy, hz}, {-hx, hy, hz}},  // left
      {{hx, -hy, -hz}, {hx, hy, -hz}, {hx, hy, hz}, {hx, -hy, hz}},      // right
  };
  // In the order of the faces above; the two tables are read with the same index.
  const float normals[6][3] = {{0, 0, -1}, {0, 0, 1}, {0, -1, 0}, {0, 1, 0}, {-1, 0, 0}, {1, 0, 0}};
  for (int f = 0; f < 6; ++f) {
    // Taken before the four vertices are added, so it is the index of the first one: 8 for the
    // third face.
    const auto base = static_cast<std::uint32_t>(mesh->GetVertexCount());
    for (int v = 0; v < 4; ++v) {
      for (int c = 0; c < 3; ++c) {
        mesh->positions.push_back(static_cast<float>(faces[f][v][c]));
        mesh->normals.push_back(normals[f][c]);
      }
    }
    // The corners run counter-clockwise seen from outside, so both triangles face the way of the
    // normal.
    for (std::uint32_t i : {0u, 1u, 2u, 0u, 2u, 3u}) mesh->indices.push_back(base + i);
  }
  return mesh;
}

std::shared_ptr<VEL3DMesh> Plane(const std::array<double, 2>& size) {
  auto mesh = std::make_shared<VEL3DMesh>();
  const float hx = static_cast<float>(size[0] / 2), hy = static_cast<float>(size[1] / 2);
  // Centred on the origin at z = 0, with the winding facing +z like the normals.
  mesh->positions = {-hx, -hy, 0, hx, -hy, 0, hx, hy, 0, -hx, hy, 0};
  mesh->normals = {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1};
  mesh->indices = {0, 1, 2, 0, 2, 3};
  return mesh;
}

std::shared_ptr<VEL3DMesh> Sphere(double radius, int segments) {
  auto mesh = std::make_shared<VEL3DMesh>();
  // A single ring would have nothing but the two poles and no surface; with 3 segments the
  // division gives 1, so the minimum applies.
  const int rings = std::max(2, segments / 2);
  for (int r = 0; r <= rings; ++r) {
    const double theta = M_PI * r / rings;
    // One column more than there are segments: the last lies on the first, so the index a + 1
    // below needs no wrap. With 24 segments there are 13 rows of 25 vertices, 325 in all.
    for (int s = 0; s <= segments; ++s) {
      const double phi = 2 * M_PI * s / segments;
      // The unit vector from the centre serves as the normal and, times the radius, as the
      // position.
      const double n[3] = {std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi),
                           std::cos(theta)};
      for (int c = 0; c < 3; ++c) {
        mesh->positions.push_back(static_cast<float>(radius * n[c]));
        mesh->normals.push_back(static_cast<float>(n[c]));
      }
    }
  }
  const auto row = static_cast<std::uint32_t>(segments + 1);
  for (std::uint32_t r = 0; r < static_cast<std::uint32_t>(rings); ++r) {
    for (std::uint32_t s = 0; s < static_cast<std::uint32_t>(segments); ++s) {
      // a and a + 1 are neighbours in one row, b and b + 1 lie below them. With 24 segments, r = 1
      // and s = 2 give a = 27 and b = 52, so the triangles are 27, 52, 28 and 28, 52, 53, both
      // facing outward. At the poles one of the pair shrinks to practically no area.
      const std::uint32_t a = r * row + s, b = a + row;
      mesh->indices.insert(mesh->indices.end(), {a, b, a + 1, a + 1, b, b + 1});
    }
  }
  return mesh;
}

std::shared_ptr<VEL3DMesh> Cylinder(double radius, double height, int segments) {
  auto mesh = std::make_shared<VEL3DMesh>();
  const float hz = static_cast<float>(height / 2);
  // Appends a vertex and returns its index. Position and normal go in together, which keeps the
  // two arrays equally long as IsValid demands.
  auto add = [&](float x, float y, float z, float nx, float ny, float nz) {
    mesh->positions.insert(mesh->positions.end(), {x, y, z});
    mesh->normals.insert(mesh->normals.end(), {nx, ny, nz});
    return static_cast<std::uint32_t>(mesh->GetVertexCount() - 1);
  };
  const std::uint32_t bottomCentre = add(0, 0, -hz, 0, 0, -1);
  const std::uint32_t topCentre = add(0, 0, hz, 0, 0, 1);
  // Each segment adds eight vertices of its own, so 24 segments make 194 with the two centres. The
  // side and the caps cannot share vertices, because their normals differ at the rim.
  for (int s = 0; s < segments; ++s) {
    const double a0 = 2 * M_PI * s / segments, a1 = 2 * M_PI * (s + 1) / segments;
    const float c0 = static_cast<float>(std::cos(a0)), s0 = static_cast<float>(std::sin(a0));
    const float c1 = static_cast<float>(std::cos(a1)), s1 = static_cast<float>(std::sin(a1));
    const float r = static_cast<float>(radius);
    // Side normals point away from the axis at each angle, so they follow the curve and not the
    // flat facet.
    const std::uint32_t b0 = add(r * c0, r * s0, -hz, c0, s0, 0), b1 = add(r * c1, r * s1, -hz, c1, s1, 0);
    const std::uint32_t t0 = add(r * c0, r * s0, hz, c0, s0, 0), t1 = add(r * c1, r * s1, hz, c1, s1, 0);
    mesh->indices.insert(mesh->indices.end(), {b0, b1, t1, b0, t1, t0});
    const std::uint32_t cb0 = add(r * c0, r * s0, -hz, 0, 0, -1), cb1 = add(r * c1, r * s1, -hz, 0, 0, -1);
    const std::uint32_t ct0 = add(r * c0, r * s0, hz, 0, 0, 1), ct1 = add(r * c1, r * s1, hz, 0, 0, 1);
    // The bottom triangle takes the rim in reverse order so that it faces down, while the top one
    // faces up.
    mesh->indices.insert(mesh->indices.end(), {bottomCentre, cb1, cb0, topCentre, ct0, ct1});
  }
  return mesh;
}

std::shared_ptr<VEL3DMesh> ReadMesh(const Node& node) {
  // Tested first because Has is false on a non-object, and the message would speak of a missing
  // type. ExpectObject has to wait, since the allowed names depend on the type.
  if (!node.value().is_object()) node.Fail("must be an object");
  const std::string type = node.Required("type").Text();
  if (type == "box") {
    node.ExpectObject({"type", "size"});
    // The lower limit keeps out zero and negative sizes.
    return Box(node.Required("size").Numbers<3>(1e-6, kHuge));
  }
  if (type == "plane") {
    node.ExpectObject({"type", "size"});
    return Plane(node.Required("size").Numbers<2>(1e-6, kHuge));
  }
  if (type == "sphere") {
    node.ExpectObject({"type", "radius", "segments"});
    const double radius = node.Required("radius").Number(1e-6, kHuge);
    // Three segments are the fewest that enclose a volume. The upper limit bounds the mesh: 1024
    // segments make 513 rows of 1025 vertices, 525825 in all.
    const int segments = node.Has("segments") ? static_cast<int>(node.Member("segments").Integer(3, 1024)) : 24;
    return Sphere(radius, segments);
  }
  if (type == "cylinder") {
    node.ExpectObject({"type", "radius", "height", "segments"});
    const double radius = node.Required("radius").Number(1e-6, kHuge);
    const double height = node.Required("height").Number(1e-6, kHuge);
    const int segments = node.Has("segments") ? static_cast<int>(node.Member("segments").Integer(3, 1024)) : 24;
    return Cylinder(radius, height, segments);
  }
  if (type == "triangles") {
    node.ExpectObject({"type", "positions", "indices"});
    // No normals are filled in here, which IsValid accepts.
    auto mesh = std::make_shared<VEL3DMesh>();
    // Positions are read before the indices because their count sets the range of a valid index.
    const Node positions = node.Required("positions");
    const std::size_t count = positions.ArraySize();
    if (count % 3 != 0) positions.Fail("must hold x, y and z of each vertex (a multiple of 3 numbers)");
    mesh->positions.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      mesh->positions.push_back(static_cast<float>(positions.Element(i).Number(-kHuge, kHuge)));
    }
    const Node indices = node.Required("indices");
    const std::size_t indexCount = indices.ArraySize();
    if (indexCount % 3 != 0) indices.Fail("must hold three vertex indices per triangle");
    // 12 numbers make 4 vertices, so indices run from 0 to 3.
    const long long vertexCount = static_cast<long long>(count / 3);
    mesh->indices.reserve(indexCount);
    for (std::size_t i = 0; i < indexCount; ++i) {
      const Node index = indices.Element(i);
      // Without vertices the range would read 0 .. -1, so this case gets its own message. An empty
      // index list passes.
      if (vertexCount == 0) index.Fail("names a vertex that does not exist");
      mesh->indices.push_back(static_cast<std::uint32_t>(index.Integer(0, vertexCount - 1)));
    }
    return mesh;
  }
  // The type is known to be a present string here.
  node.Member("type").Fail("must be \"box\", \"plane\", \"sphere\", \"cylinder\" or \"triangles\"");
}

// ---- transforms ----

using Mat = std::array<double, 16>;  // row-major

// Returns a · b, so for column vectors b acts first. The result must start at zero because the
// loops add to it.
Mat Multiply(const Mat& a, const Mat& b) {
  Mat r{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k) r[i * 4 + j] += a[i * 4 + k] * b[k * 4 + j];
  return r;
}

// Takes either a full matrix or the separate parts; parts left out have no effect, and an empty
// object gives the identity.
VEL3DTransform ReadTransform(const Node& node) {
  node.ExpectObject({"translate", "rotate", "scale", "matrix"});
  VEL3DTransform result = VEL3DIdentityTransform();
  if (node.Has("matrix")) {
    // Refused together, since nothing would say which of them acts first.
    if (node.Has("translate") || node.Has("rotate") || node.Has("scale")) {
      node.Member("matrix").Fail("cannot be combined with translate, rotate or scale");
    }
    // Sixteen numbers in row order, so the translation stands in elements 3, 7 and 11, as
    // GetBounds reads it.
    const auto m = node.Member("matrix").Numbers<16>(-kHuge, kHuge);
    for (int i = 0; i < 16; ++i) result[static_cast<std::size_t>(i)] = static_cast<float>(m[static_cast<std::size_t>(i)]);
    return result;
  }
  std::array<double, 3> scale{{1, 1, 1}}, rotate{{0, 0, 0}}, translate{{0, 0, 0}};
  if (node.Has("scale")) {
    const Node s = node.Member("scale");
    // A single number scales the three axes alike. The lower limit excludes zero, which would
    // flatten the object, and negative factors, which would mirror it.
    if (s.value().is_number()) scale.fill(s.Number(1e-9, kHuge));
    else scale = s.Numbers<3>(1e-9, kHuge);
  }
  // Degrees about x, y and z, up to 100 full turns either way.
  if (node.Has("rotate")) rotate = node.Member("rotate").Numbers<3>(-36000, 36000);
  if (node.Has("translate")) translate = node.Member("translate").Numbers<3>(-kHuge, kHuge);
  // M = T · Rz · Ry · Rx · S: scaled first, then turned about x, y and z, then moved.
  const double ax = rotate[0] * VELDegreeToRadian, ay = rotate[1] * VELDegreeToRadian,
               az = rotate[2] * VELDegreeToRadian;
  const Mat s = {scale[0], 0, 0, 0, 0, scale[1], 0, 0, 0, 0, scale[2], 0, 0, 0, 0, 1};
  const Mat rx = {1, 0, 0, 0, 0, std::cos(ax), -std::sin(ax), 0, 0, std::sin(ax), std::cos(ax), 0, 0, 0, 0, 1};
  const Mat ry = {std::cos(ay), 0, std::sin(ay), 0, 0, 1, 0, 0, -std::sin(ay), 0, std::cos(ay), 0, 0, 0, 0, 1};
  const Mat rz = {std::cos(az), -std::sin(az), 0, 0, std::sin(az), std::cos(az), 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const Mat t = {1, 0, 0, translate[0], 0, 1, 0, translate[1], 0, 0, 1, translate[2], 0, 0, 0, 1};
  // With scale 2, a turn of 90 about z and a move by (10, 0, 0), the point (1, 0, 0) goes to (2,
  // 0, 0), then (0, 2, 0), then (10, 2, 0). Another order of the factors would turn or scale the
  // move as well.
  const Mat m = Multiply(t, Multiply(rz, Multiply(ry, Multiply(rx, s))));
  for (int i = 0; i < 16; ++i) result[static_cast<std::size_t>(i)] = static_cast<float>(m[static_cast<std::size_t>(i)]);
  return result;
}

// ---- parts of the file ----

void ReadObjects(const Node& objects, VEL3DRep& scene) {
  const std::size_t count = objects.ArraySize();
  for (std::size_t i = 0; i < count; ++i) {
    const Node object = objects.Element(i);
    object.ExpectObject({"name", "color", "transform", "mesh"});
    // Names may be empty or repeated; no check is made here.
    const std::string name = object.Text("name", "");
    const auto c = object.Color("color", {{0.8f, 0.8f, 0.8f}});
    const VEL3DTransform transform =
        object.Has("transform") ? ReadTransform(object.Member("transform")) : VEL3DIdentityTransform();
    std::shared_ptr<VEL3DMesh> mesh = ReadMesh(object.Required("mesh"));
    // AddObject gives 0 for a mesh that fails IsValid.
    if (scene.AddObject(std::move(mesh), transform, VEL3DColor{c[0], c[1], c[2]}, name) == 0) {
      object.Member("mesh").Fail("is not a valid triangle mesh");
    }
  }
}

// Returns a viewpoint whose one reference belongs to the caller. The current flag is handed back
// through the parameter and not stored in the viewpoint, because BuildSupport must compare the
// viewpoints first.
VELViewpoint* ReadViewpoint(const Node& node, VEL3DRep* scene, VisVizViewer* viewer, bool& current) {
  node.ExpectObject({"name", "kind", "current", "projection", "position", "target", "up",
                     "fieldAngle", "filmHeight", "subjectDistance", "fNumber",
                     "cameraIntegerValue", "cameraAngle", "parallelScale"});
  // Held by Ref because the checks below throw.
  Ref<VELViewpoint> viewpoint(VELViewpoint::Create(scene, viewer));
  if (!viewpoint.object) throw std::bad_alloc();
  VELViewpoint& v = *viewpoint.object;

  const std::string kind = node.Text("kind", "3d");
  if (kind == "2d") v.SetKind(VELViewpoint::k2D);
  else if (kind != "3d") node.Member("kind").Fail("must be \"3d\" or \"2d\"");

  const std::string projection = node.Text("projection", "perspective");
  if (projection == "parallel") v.perspective = 0;
  else if (projection != "perspective") node.Member("projection").Fail("must be \"perspective\" or \"parallel\"");

  const auto position = node.Required("position").Numbers<3>(-kHuge, kHuge);
  const auto target = node.Required("target").Numbers<3>(-kHuge, kHuge);
  const auto up = node.Has("up") ? node.Member("up").Numbers<3>(-kHuge, kHuge) : std::array<double, 3>{{0, 0, 1}};
  if (!v.LookAt(position, target, up)) node.Member("target").Fail("must differ from the position");
  // LookAt accepts a zero up vector by choosing another axis, so a zero vector in the document has
  // to be refused here.
  if (up[0] == 0 && up[1] == 0 && up[2] == 0) node.Member("up").Fail("must not be a zero vector");

  v.SetFieldAngle(static_cast<float>(node.Number("fieldAngle", 20.0, 0.0, 89.9)));
  v.SetFilmHeight(node.Number("filmHeight", 24.0, 1e-3, 1e4));
  // Must follow LookAt, which sets the distance from position to target; that is the default here.
  // A camera 3000 away from its target gets 3000 unless the document says otherwise.
  v.SetSubjectDistance(static_cast<float>(node.Number("subjectDistance", v.GetSubjectDistance(), 0.0, kHuge)));
  v.SetFNumber(static_cast<float>(node.Number("fNumber", 0.0, 0.0, 1e4)));
  if (node.Has("cameraIntegerValue")) {
    v.SetCameraIntegerValue(static_cast<std::int32_t>(node.Member("cameraIntegerValue").Integer(INT32_MIN, INT32_MAX)));
  }
  v.SetCameraAngle(static_cast<float>(node.Number("cameraAngle", 0.0, -36000.0, 36000.0)));
  v.SetParallelScale(static_cast<float>(node.Number("parallelScale", 100.0, 1e-9, kHuge)));
  current = node.Boolean("current", false);
  // GetShownViewpoint passes over 2D viewpoints, so the mark would have no effect. The kind has
  // been set above by this time.
  if (current && !v.Is3DViewpoint()) node.Member("current").Fail("can only be set on a 3D viewpoint");
  return viewpoint.release();
}

// Members left out keep the values the ambiance already has, except the name, which becomes empty.
void ReadAmbiance(const Node& node, VELVisAmbiance& ambiance) {
  node.ExpectObject({"name", "background", "ambientIntensity", "sun", "environment"});
  ambiance.SetName(node.Text("name", "").c_str());
  ambiance.SetBackgroundColor(node.Color("background", ambiance.GetBackgroundColor()));
  ambiance.SetAmbientIntensity(static_cast<float>(node.Number("ambientIntensity", ambiance.GetAmbientIntensity(), 0.0, 1.0)));
  if (node.Has("sun")) {
    const Node s = node.Member("sun");
    s.ExpectObject({"enabled", "direction", "color", "intensity"});
    // Starts from the present sun, so a document that gives just an intensity keeps direction and
    // colour.
    VELVisAmbiance::SunLight sun = ambiance.GetSunLight();
    sun.enabled = s.Boolean("enabled", sun.enabled);
    if (s.Has("direction")) {
      const auto d = s.Member("direction").Numbers<3>(-kHuge, kHuge);
      if (d[0] == 0 && d[1] == 0 && d[2] == 0) s.Member("direction").Fail("must not be a zero vector");
      sun.direction = {{static_cast<float>(d[0]), static_cast<float>(d[1]), static_cast<float>(d[2])}};
    }
    sun.color = s.Color("color", sun.color);
    sun.intensity = static_cast<float>(s.Number("intensity", sun.intensity, 0.0, 1e6));
    ambiance.SetSunLight(sun);
  }
  if (node.Has("environment")) {
    const Node e = node.Member("environment");
    e.ExpectObject({"kind", "name", "intensity", "rotation", "color"});
    // Unlike the sun, this starts from a new light with its own defaults, so nothing of the
    // earlier environment remains. The kind must be given and may be any 32-bit integer.
    VELVisAmbiance::EnvironmentLight light;
    light.kind = static_cast<std::int32_t>(e.Required("kind").Integer(INT32_MIN, INT32_MAX));
    light.name = e.Text("name", "");
    light.intensity = static_cast<float>(e.Number("intensity", light.intensity, 0.0, 1e6));
    light.rotation = static_cast<float>(e.Number("rotation", light.rotation, -36000.0, 36000.0));
    light.color = e.Color("color", light.color);
    ambiance.SetEnvironmentLight(light);
  }
}

// Makes a 16-bit half: five exponent bits with a bias of 15 above ten fraction bits, the sign bit
// being 0. For 0.75 the exponent is 0, so biased is 14 and the fraction 512, which gives 0x3A00.
std::uint16_t HalfFromFloat(float value) {
  // Values of a lookup table lie in [0, 1]: no infinities or NaN to care for.
  if (value <= 0.0f) return 0;
  int exponent = 0;
  const float mantissa = std::frexp(value, &exponent);  // value = mantissa · 2^exponent, mantissa in [0.5, 1)
  // frexp gives a mantissa from 0.5 up to 1, but a half counts from 1 up to 2; hence the 1 taken
  // off here and the doubling below.
  int biased = exponent - 1 + 15;
  // Values below 2^-14 become 0. The smallest step of a table of up to 256 entries is 1/255, far
  // above that.
  if (biased <= 0) return 0;
  const auto fraction = static_cast<std::uint16_t>(std::lround((mantissa * 2.0f - 1.0f) * 1024.0f));
  // Rounding can fill up the fraction, which then carries into the exponent: 0.9999 rounds to 1024
  // and becomes 0x3C00, the half for 1.
  if (fraction == 1024) return static_cast<std::uint16_t>((biased + 1) << 10);
  return static_cast<std::uint16_t>((biased << 10) | fraction);
}

// An identity lookup table of `size`³ entries laid out `size` × `size` wide and `size` high,
// in the given format (as far as the format has channels; an opaque format gets zeros).
IVisTexture* MakeLutTexture(std::int32_t width, std::int32_t height, std::int32_t format, std::int32_t size) {
  const int bytesPerPixel = IVisTexture::BytesPerPixel(format);
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  // An unknown format is given 4 bytes per pixel. The loop below then writes nothing, and
  // IVisTexture::Create accepts the size because it cannot check it.
  const std::size_t bytes = pixels * static_cast<std::size_t>(bytesPerPixel > 0 ? bytesPerPixel : 4);
  std::vector<unsigned char> data(bytes, 0);
  // Dividing by size - 1 makes the last entry exactly 1: size 2 gives 0 and 1. Size 1 would divide
  // by zero and gets 0.
  const double scale = size > 1 ? 1.0 / (size - 1) : 0.0;
  // Keeps the remainders below from dividing by zero when a texture is asked for with size 0.
  const int n = size > 0 ? size : 1;
  for (std::int32_t y = 0; y < height && bytesPerPixel > 0; ++y) {
    for (std::int32_t x = 0; x < width; ++x) {
      // Red runs along x within a tile, green along y, and blue grows from tile to tile. With size
      // 16, x = 35 and y = 4 give entries 3, 4 and 2, that is 3/15, 4/15 and 2/15. A larger
      // texture repeats the pattern.
      const float rgba[4] = {static_cast<float>((x % n) * scale), static_cast<float>((y % n) * scale),
                             static_cast<float>(((x / n) % n) * scale), 1.0f};
      unsigned char* p = &data[(static_cast<std::size_t>(y) * width + x) * bytesPerPixel];
      switch (format) {
        case IVisTexture::kFormatL8:
        case IVisTexture::kFormatA8:
        case IVisTexture::kFormatLA8:
        case IVisTexture::kFormatRGB8:
        case IVisTexture::kFormatRGBA8:
          // Channels are written in the order red, green, blue, alpha, so a one-channel format
          // holds red and LA8 red and green.
          for (int c = 0; c < bytesPerPixel; ++c) p[c] = static_cast<unsigned char>(std::lround(rgba[c] * 255));
          break;
        case IVisTexture::kFormatBGR8:
        case IVisTexture::kFormatBGRA8:
          for (int c = 0; c < bytesPerPixel; ++c) {
            // Swaps red and blue: bytes 0, 1 and 2 take sources 2, 1 and 0, while alpha stays
            // last.
            const int source = c < 3 ? 2 - c : 3;
            p[c] = static_cast<unsigned char>(std::lround(rgba[source] * 255));
          }
          break;
        case IVisTexture::kFormatR16F:
        case IVisTexture::kFormatRGBA16F:
          for (int c = 0; c < bytesPerPixel / 2; ++c) {
            const std::uint16_t half = HalfFromFloat(rgba[c]);
            // Copied as bytes because p is a plain byte pointer; the half is stored in the byte
            // order of the machine.
            std::memcpy(p + c * 2, &half, 2);
          }
          break;
        default:  // 32-bit float formats
          // 4, 12 or 16 bytes take one, three or four of the floats.
          std::memcpy(p, rgba, static_cast<std::size_t>(bytesPerPixel));
          break;
      }
    }
  }
  return IVisTexture::Create(width, height, format, data.data(), data.size());
}

// Each section starts from the values already in effects, so members left out keep them, and a
// section left out changes nothing.
void ReadPostEffects(const Node& node, VELVisPostEffects& effects) {
  node.ExpectObject({"bloom", "toneMapping", "colorGrading"});
  if (node.Has("bloom")) {
    const Node b = node.Member("bloom");
    b.ExpectObject({"type", "amount", "threshold", "radius"});
    VELVisPostEffects::Bloom::Basic bloom;
    effects.GetBloom(bloom);
    // A section without a type switches the effect on as type 1. With type 0 it stays off, but its
    // values are still stored.
    effects.SetBloomType(static_cast<std::int32_t>(b.Has("type") ? b.Member("type").Integer(INT32_MIN, INT32_MAX) : 1));
    bloom.amount = static_cast<float>(b.Number("amount", bloom.amount, 0.0, 1e6));
    bloom.threshold = static_cast<float>(b.Number("threshold", bloom.threshold, 0.0, 1e6));
    bloom.radius = static_cast<float>(b.Number("radius", bloom.radius, 0.0, 1e6));
    effects.SetBloom(bloom);
  }
  if (node.Has("toneMapping")) {
    const Node t = node.Member("toneMapping");
    t.ExpectObject({"type", "exposure", "vignetting", "contrast", "gamma", "crushBlacks",
                    "burnHighlights", "saturation", "whitePoint"});
    VELVisPostEffects::ToneMapping::Photographic tone;
    // The result can be ignored, because the record is filled whatever the current type.
    effects.GetToneMapping(tone);
    effects.SetToneMappingType(static_cast<std::int32_t>(t.Has("type") ? t.Member("type").Integer(INT32_MIN, INT32_MAX) : 1));
    tone.exposure = static_cast<float>(t.Number("exposure", tone.exposure, -100.0, 100.0));
    tone.vignetting = static_cast<float>(t.Number("vignetting", tone.vignetting, -1e6, 1e6));
    tone.contrast = static_cast<float>(t.Number("contrast", tone.contrast, 0.0, 1e6));
    tone.gamma = static_cast<float>(t.Number("gamma", tone.gamma, 1e-3, 100.0));
    tone.crushBlacks = static_cast<float>(t.Number("crushBlacks", tone.crushBlacks, -1e6, 1e6));
    tone.burnHighlights = static_cast<float>(t.Number("burnHighlights", tone.burnHighlights, -1e6, 1e6));
    tone.saturation = static_cast<float>(t.Number("saturation", tone.saturation, 0.0, 1e6));
    if (t.Has("whitePoint")) {
      const auto w = t.Member("whitePoint").Numbers<3>(0.0, 1e6);
      tone.whitePoint = {{static_cast<float>(w[0]), static_cast<float>(w[1]), static_cast<float>(w[2])}};
    }
    effects.SetToneMapping(tone);
  }
  if (node.Has("colorGrading")) {
    const Node g = node.Member("colorGrading");
    g.ExpectObject({"type", "size", "texture"});
    effects.SetColorGradingType(static_cast<std::int32_t>(g.Has("type") ? g.Member("type").Integer(INT32_MIN, INT32_MAX) : 1));
    VELVisPostEffects::ColorGrading::LUT lut;
    // At 256 the default texture is 65536 × 256, or 2^24 pixels, which stays within the limits
    // below.
    lut.size = static_cast<std::int32_t>(g.Required("size").Integer(0, 256));
    // The default layout fits the table: size 16 makes a texture of 256 × 16.
    std::int32_t width = lut.size * lut.size, height = lut.size, format = IVisTexture::kFormatRGB8;
    bool texture = lut.size > 0;
    if (g.Has("texture")) {
      const Node t = g.Member("texture");
      // An explicit null keeps the size but makes no texture, whereas leaving the member out makes
      // the default one.
      if (t.value().is_null()) {
        texture = false;
      } else {
        t.ExpectObject({"width", "height", "format"});
        if (t.Has("width")) width = static_cast<std::int32_t>(t.Member("width").Integer(1, 65536));
        if (t.Has("height")) height = static_cast<std::int32_t>(t.Member("height").Integer(1, 65536));
        if (t.Has("format")) format = static_cast<std::int32_t>(t.Member("format").Integer(0, INT32_MAX));
        texture = true;
      }
    }
    if (texture) {
      // Reached with size 0 when a texture object leaves out its width or height.
      if (width <= 0 || height <= 0) g.Member("size").Fail("must be positive when a texture is made");
      // Multiplied as long long, since 65536 × 65536 does not fit in 32 bits. At 16 bytes per
      // pixel the limit amounts to 1 GiB.
      if (static_cast<long long>(width) * height > (1LL << 26)) g.Member("texture").Fail("is too large");
      lut.texture = IVisTexturePtr::Adopt(MakeLutTexture(width, height, format, lut.size));
      // Size and byte count are valid by now, so null means that memory ran out.
      if (!lut.texture) throw std::bad_alloc();
    }
    effects.SetColorGrading(lut);
  }
}

// Works on a copy of the record passed in and returns it, so values that are not named stay as
// they were.
VisQualityRecord ReadQualityValues(const Node& node, VisQualityRecord r) {
  // The names must agree with the calls below: one missing here is refused, and one missing there
  // is accepted without effect.
  node.ExpectObject({"clampingValue", "reconstructionFilter", "reconstructionRadius",
                     "reconstructionAlpha", "maxBounces", "glossyThreshold", "flag0x2",
                     "flag0x1000", "flag0x2000", "flag0x8", "lightSampling", "meshLightRatio",
                     "startDepth", "mapVisualization", "photonMap", "photonPaths",
                     "photonBounces", "photonRadius", "flag0x20", "flag0x40", "causticMode",
                     "causticPaths", "causticBounces", "causticRadius", "flag0x200"});
  // The values are passed on as the viewer holds them; the renderer judges their ranges.
  auto f = [&](const char* name, float& value) {
    // The limits lie just inside the float range, so the cast stays finite.
    if (node.Has(name)) value = static_cast<float>(node.Member(name).Number(-3.4e38, 3.4e38));
  };
  auto i = [&](const char* name, std::int32_t& value) {
    if (node.Has(name)) value = static_cast<std::int32_t>(node.Member(name).Integer(INT32_MIN, INT32_MAX));
  };
  // A flag may be true, false or a number up to 255; a number is kept as it is, so 2 stays 2.
  auto b = [&](const char* name, std::uint8_t& value) {
    if (!node.Has(name)) return;
    const Node flag = node.Member(name);
    value = flag.value().is_boolean() ? (flag.Boolean() ? 1 : 0)
                                      : static_cast<std::uint8_t>(flag.Integer(0, 255));
  };
  f("clampingValue", r.clampingValue);
  b("reconstructionFilter", r.reconstructionFilter);
  f("reconstructionRadius", r.reconstructionRadius);
  f("reconstructionAlpha", r.reconstructionAlpha);
  i("maxBounces", r.maxBounces);
  f("glossyThreshold", r.glossyThreshold);
  b("flag0x2", r.flag0x2);
  b("flag0x1000", r.flag0x1000);
  b("flag0x2000", r.flag0x2000);
  b("flag0x8", r.flag0x8);
  i("lightSampling", r.lightSampling);
  f("meshLightRatio", r.meshLightRatio);
  i("startDepth", r.startDepth);
  i("mapVisualization", r.mapVisualization);
  b("photonMap", r.photonMap);
  i("photonPaths", r.photonPaths);
  i("photonBounces", r.photonBounces);
  f("photonRadius", r.photonRadius);
  b("flag0x20", r.flag0x20);
  b("flag0x40", r.flag0x40);
  i("causticMode", r.causticMode);
  i("causticPaths", r.causticPaths);
  i("causticBounces", r.causticBounces);
  f("causticRadius", r.causticRadius);
  b("flag0x200", r.flag0x200);
  return r;
}

void ReadQuality(const Node& node, VisVizViewer& viewer) {
  const std::size_t count = node.ArraySize();
  for (std::size_t k = 0; k < count; ++k) {
    const Node entry = node.Element(k);
    entry.ExpectObject({"renderMode", "preset", "presetName", "values"});
    // The range check makes the cast valid, so GetQuality and SetQuality below get a known mode.
    const auto mode = static_cast<VisQuality::RenderMode>(
        entry.Required("renderMode").Integer(0, VisQuality::kRenderModeCount - 1));
    // Starts from what the viewer holds. A second entry for the same mode therefore builds on the
    // first, and its values win.
    VisQualityData data = viewer.GetQuality(mode);
    if (entry.Has("preset")) data.preset = static_cast<std::int32_t>(entry.Member("preset").Integer(0, INT32_MAX));
    if (entry.Has("presetName")) data.presetName = entry.Member("presetName").Text();
    if (entry.Has("values")) data.record = ReadQualityValues(entry.Member("values"), data.record);
    viewer.SetQuality(mode, data);
  }
}

// Builds the parts in order: the scene and viewer first, since each viewpoint is given them, then
// the viewpoints, and last ambiance and post effects. Returns the support with one reference for
// the caller, or throws.
VELSupport* BuildSupport(const json& document) {
  const Node root(document, "");
  // Thrown directly because the root has an empty path, which Fail would print as the member name.
  if (!document.is_object()) throw SceneError("the document must be a JSON object");
  root.ExpectObject({"size", "extent", "objects", "viewpoints", "ambiance", "postEffects", "quality"});

  // These holders drop their references on return as well; the viewpoints keep scene and viewer
  // alive with their own.
  Ref<VEL3DRep> scene(VEL3DRep::Create());
  Ref<VisVizViewer> viewer(VisVizViewer::Create());
  Ref<VELSupport> support(VELSupport::Create());
  if (!scene.object || !viewer.object || !support.object) throw std::bad_alloc();

  // The list must be present but may be empty.
  ReadObjects(root.Required("objects"), *scene.object);
  // Replaces the extent that would be computed from the bounds.
  if (root.Has("extent")) scene.object->SetExtent(static_cast<float>(root.Member("extent").Number(1e-3, kHuge)));

  if (root.Has("size")) {
    const auto size = root.Member("size").Numbers<2>(0.0, 65535.0);
    support.object->SetCurrentSize(static_cast<float>(size[0]), static_cast<float>(size[1]));
  }
  if (root.Has("quality")) ReadQuality(root.Member("quality"), *viewer.object);

  const Node viewpoints = root.Required("viewpoints");
  const std::size_t count = viewpoints.ArraySize();
  if (count == 0) viewpoints.Fail("must hold at least one viewpoint");
  // -1 means none found so far.
  int currentIndex = -1, first3D = -1;
  for (std::size_t i = 0; i < count; ++i) {
    bool current = false;
    // The support adds its own reference below, and this one goes at the end of each turn.
    Ref<VELViewpoint> viewpoint(ReadViewpoint(viewpoints.Element(i), scene.object, viewer.object, current));
    if (current) {
      if (currentIndex >= 0) viewpoints.Element(i).Member("current").Fail("is set on more than one viewpoint");
      currentIndex = static_cast<int>(i);
    }
    if (first3D < 0 && viewpoint.object->Is3DViewpoint()) first3D = static_cast<int>(i);
    // Added with show 0, because which viewpoint to mark is known only after the loop.
    support.object->AddViewpoint(viewpoint.object, 0);
  }
  if (first3D < 0) viewpoints.Fail("must hold a 3D viewpoint");
  // The one marked in the document wins, else the first 3D one. Each viewpoint was added in turn,
  // so the loop index is also its position in the support.
  support.object->GetViewpoint(currentIndex >= 0 ? currentIndex : first3D)->currentView = 1;

  // Without this member the support stores no ambiance, and the quality manager supplies defaults
  // on reading.
  if (root.Has("ambiance")) {
    Ref<VELVisAmbiance> ambiance(VELVisAmbiance::Create(nullptr));
    if (!ambiance.object) throw std::bad_alloc();
    ReadAmbiance(root.Member("ambiance"), *ambiance.object);
    // The support exists, so a negative result means the copy failed. The null argument leaves the
    // post effects alone, as the one further below does for the ambiance.
    if (VELVisRenderingQualityManager::SetAmbiance(support.object, ambiance.object, nullptr) < 0) throw std::bad_alloc();
  }
  if (root.Has("postEffects")) {
    Ref<VELVisPostEffects> effects(VELVisPostEffects::Create());
    if (!effects.object) throw std::bad_alloc();
    ReadPostEffects(root.Member("postEffects"), *effects.object);
    if (VELVisRenderingQualityManager::SetAmbiance(support.object, nullptr, effects.object) < 0) throw std::bad_alloc();
  }
  return support.release();
}

}  // namespace

VELSupport* VELVisLoadSceneText(const std::string& text, const std::string& sourceName,
                                std::string& error) {
  // Clears a message from an earlier call, so the text is empty after a success.
  error.clear();
  json document;
  try {
    // The last two arguments ask for exceptions on a syntax error and treat comments in the text
    // as one.
    document = json::parse(text, nullptr, true, false);
  } catch (const json::exception& e) {  // a syntax error, or a number too large for a double
    error = sourceName + ": not valid JSON: " + e.what();
    return nullptr;
  }
  try {
    // By the time a handler below runs, the holders in BuildSupport have released the unfinished
    // objects.
    return BuildSupport(document);
  } catch (const SceneError& e) {
    error = sourceName + ": " + e.what();
  } catch (const std::bad_alloc&) {
    error = sourceName + ": out of memory";
  }
  return nullptr;
}

VELSupport* VELVisLoadSceneFile(const std::string& path, std::string& error) {
  // Binary mode passes the bytes on without newline translation.
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = path + ": cannot be read: " + std::strerror(errno);
    return nullptr;
  }
  std::ostringstream content;
  // An empty file goes on as empty text, which the parser refuses as invalid JSON.
  content << file.rdbuf();
  if (file.bad()) {
    error = path + ": cannot be read";
    return nullptr;
  }
  // The path stands as the source name, so parse and member errors begin with it.
  return VELVisLoadSceneText(content.str(), path, error);
}
