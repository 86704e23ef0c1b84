/*
 * Reduces a triangle mesh by merging edge ends, cheapest merge first. SimplifyMesh validates the
 * input, derives the face target and hands over to Simplifier::Run, which builds adjacency, sums
 * quadrics into the vertices, scores the edges and then loops on a CandidateHeap. Scores read the
 * vertex quadrics, so face and border planes must be summed before the first candidate is made.
 * Outdated candidates stay in the heap and are recognised when popped, by comparing their stamps
 * with the vertices'. Removed vertices and faces keep their slots, so indices stay valid until
 * Compact renumbers the survivors.
 */
#include "sfmkit/mvs/mesh_simplification.h"

#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/LU>

#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"
#include "sfmkit/util/threading.h"

namespace sfmkit::mvs {
namespace {

using Index = uint64_t;

// `stamp` counts the collapses merged into this vertex and so dates the candidates made from it.
// `removed` is set once the vertex has itself been merged into another.
struct alignas(32) QuadricVertex {
  Eigen::Matrix4d quadric = Eigen::Matrix4d::Zero();
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  Eigen::Vector3f color = Eigen::Vector3f::Zero();
  int32_t stamp = 0;
  std::vector<Index> faces;      // ascending, distinct
  std::vector<Index> neighbors;  // ascending, distinct
  bool removed = false;
};

// A scored proposal to merge r into k, with the resulting position and color worked out in
// advance. It holds as long as both stamps still equal those of the vertices.
struct CollapseCandidate {
  double cost = 0.0;
  Index k = 0;
  Index r = 0;
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  Eigen::Vector3f color = Eigen::Vector3f::Zero();
  int32_t stamp_k = 0;
  int32_t stamp_r = 0;
};

// The binary search relies on ascending order. A value already present is left alone, so a
// neighbour reached through two faces is stored once.
void InsertSorted(std::vector<Index>* list, Index value) {
  const auto it = std::lower_bound(list->begin(), list->end(), value);
  if (it == list->end() || *it != value) list->insert(it, value);
}

void EraseSorted(std::vector<Index>* list, Index value) {
  const auto it = std::lower_bound(list->begin(), list->end(), value);
  if (it != list->end() && *it == value) list->erase(it);
}

// Computes h^T q h, the weighted sum of squared distances from p to the planes in q. For the plane
// z = 1, with n = (0, 0, 1) and d = -1, the point (0, 0, 3) gives (3 - 1)^2 = 4.
double QuadricError(const Eigen::Matrix4d& q, const Eigen::Vector3d& p) {
  const Eigen::Vector4d h(p.x(), p.y(), p.z(), 1.0);
  return h.dot(q * h);
}

// n must have unit length, or the error is scaled by its squared length. Negating n and d together
// gives the same matrix, so the side a plane faces has no influence.
Eigen::Matrix4d PlaneQuadric(const Eigen::Vector3d& n, double d) {
  const Eigen::Vector4d plane(n.x(), n.y(), n.z(), d);
  return plane * plane.transpose();
}

// A binary heap of candidates ordered by cost alone, cheapest on top. The
// sift rules fix the order among equal costs.
class CandidateHeap {
 public:
  explicit CandidateHeap(std::vector<CollapseCandidate> values) : heap_(std::move(values)) {
    // Below two values there is nothing to order, and size() - 2 would wrap round. With 5 values
    // the loop starts at the last parent, (5 - 2) / 2 = 1, and ends at slot 0.
    if (heap_.size() < 2) return;
    for (size_t parent = (heap_.size() - 2) / 2 + 1; parent-- > 0;) {
      CollapseCandidate value = heap_[parent];
      // Passing the parent as `top` keeps the value inside its own subtree, since the slots above
      // are not in order yet.
      SiftDown(parent, parent, std::move(value));
    }
  }

  bool Empty() const { return heap_.empty(); }

  void Push(CollapseCandidate value) {
    heap_.push_back(value);
    SiftUp(heap_.size() - 1, 0, std::move(value));
  }

  // Needs a non-empty heap. The last value gives up its slot before the sift, so SiftDown already
  // works on the reduced size.
  CollapseCandidate Pop() {
    CollapseCandidate top = heap_.front();
    CollapseCandidate last = heap_.back();
    heap_.pop_back();
    if (!heap_.empty()) SiftDown(0, 0, std::move(last));
    return top;
  }

 private:
  void SiftUp(size_t hole, size_t top, CollapseCandidate value) {
    while (hole > top) {
      const size_t parent = (hole - 1) / 2;
      if (!(heap_[parent].cost > value.cost)) break;
      heap_[hole] = heap_[parent];
      hole = parent;
    }
    heap_[hole] = std::move(value);
  }

  // The hole walks to the bottom taking the cheaper child (the right one on
  // equal costs), then the value sifts up from there, no higher than `top`.
  void SiftDown(size_t hole, size_t top, CollapseCandidate value) {
    const size_t n = heap_.size();
    size_t child = 2 * hole + 2;
    while (child < n) {
      if (heap_[child - 1].cost < heap_[child].cost) --child;
      heap_[hole] = heap_[child];
      hole = child;
      child = 2 * hole + 2;
    }
    // The hole has a left child only, in the last slot. With n = 2 and hole 0, child is 2, so slot
    // 1 moves up and the hole ends there.
    if (child == n) {
      heap_[hole] = heap_[child - 1];
      hole = child - 1;
    }
    SiftUp(hole, top, std::move(value));
  }

  std::vector<CollapseCandidate> heap_;
};

// Calls body(i) for i in [0, n) on `num_threads` threads, each taking one
// contiguous share of the range.
template <typename Body>
void StaticParallelFor(size_t n, int num_threads, const Body& body) {
  // Bodies run concurrently, so each may write only to data of its own i, and no exception may
  // leave the OpenMP region.
  const auto count = static_cast<int64_t>(n);
#pragma omp parallel for schedule(static) num_threads(num_threads)
  for (int64_t i = 0; i < count; ++i) body(static_cast<size_t>(i));
}

void LogStage(int stage, int current, int total) {
  LOG(INFO) << FormatString(
      "QUENDAR: {\"simplification_stage\": %d, \"current_simplification_faces\": %d, "
      "\"total_simplification_faces\": %d}",
      stage, current, total);
}

// Works on its own copy of the geometry but keeps references to the mesh and options, which must
// outlive it. Run is meant for one call per object, since BuildTopology adds to alive_ without
// resetting it.
class Simplifier {
 public:
  Simplifier(const PlyMesh& mesh, const MeshSimplificationOptions& options)
      : mesh_(mesh), options_(options) {}

  PlyMesh Run(Index target);

 private:
  void BuildTopology();
  void AddFaceQuadrics(int num_threads);
  void AddBoundaryQuadrics();
  CollapseCandidate MakeCandidate(Index k, Index r) const;
  bool FlipsAnyFace(Index a, Index b, const Eigen::Vector3d& p) const;
  bool UsesVertex(Index f, Index v) const {
    return faces_[f][0] == v || faces_[f][1] == v || faces_[f][2] == v;
  }
  void RemoveFace(Index f, Index keep_out_a, Index keep_out_b);
  void Collapse(const CollapseCandidate& c);
  PlyMesh Compact() const;

  const PlyMesh& mesh_;
  const MeshSimplificationOptions& options_;
  std::vector<QuadricVertex> vertices_;
  std::vector<std::array<Index, 3>> faces_;
  // alive_ is the number of flags not set here once the topology is built, so the two must change
  // together.
  std::vector<bool> face_removed_;
  Index alive_ = 0;
};

void Simplifier::BuildTopology() {
  vertices_.resize(mesh_.vertices.size());
  for (size_t i = 0; i < mesh_.vertices.size(); ++i) {
    const PlyMeshVertex& v = mesh_.vertices[i];
    vertices_[i].position = Eigen::Vector3d(v.x, v.y, v.z);
    vertices_[i].color = Eigen::Vector3f(v.r, v.g, v.b);
  }
  faces_.resize(mesh_.faces.size());
  face_removed_.assign(mesh_.faces.size(), false);
  for (size_t f = 0; f < mesh_.faces.size(); ++f) {
    const PlyMeshFace& face = mesh_.faces[f];
    faces_[f] = {face.vertex_idx1, face.vertex_idx2, face.vertex_idx3};
    const auto& idx = faces_[f];
    // A face repeating a vertex would make that vertex its own neighbour, so it is dropped before
    // it enters a list and is not counted in alive_.
    if (idx[0] == idx[1] || idx[1] == idx[2] || idx[0] == idx[2]) {
      face_removed_[f] = true;
      continue;
    }
    for (int j = 0; j < 3; ++j) {
      const Index a = idx[j];
      const Index b = idx[(j + 1) % 3];
      InsertSorted(&vertices_[a].faces, f);
      InsertSorted(&vertices_[a].neighbors, b);
      InsertSorted(&vertices_[b].neighbors, a);
    }
    ++alive_;
  }
}

// Planes are computed in parallel but added serially: neighbouring faces share vertices, so adding
// in the parallel loop would race, and floating-point sums depend on their order.
void Simplifier::AddFaceQuadrics(int num_threads) {
  std::vector<Eigen::Matrix4d, Eigen::aligned_allocator<Eigen::Matrix4d>> face_quadrics(
      faces_.size(), Eigen::Matrix4d::Zero());
  StaticParallelFor(faces_.size(), num_threads, [&](size_t f) {
    if (face_removed_[f]) return;
    const Eigen::Vector3d& p0 = vertices_[faces_[f][0]].position;
    const Eigen::Vector3d& p1 = vertices_[faces_[f][1]].position;
    const Eigen::Vector3d& p2 = vertices_[faces_[f][2]].position;
    Eigen::Vector3d n = (p1 - p0).cross(p2 - p0);
    // The length of the cross product is twice the face's area. Below this limit its direction is
    // unreliable, so the face keeps a zero quadric.
    if (n.norm() < 1e-12) return;
    n.normalize();
    face_quadrics[f] = PlaneQuadric(n, -n.dot(p0));
  });
  for (size_t f = 0; f < faces_.size(); ++f) {
    if (face_removed_[f]) continue;
    for (const Index v : faces_[f]) vertices_[v].quadric += face_quadrics[f];
  }
}

// Finds border edges and adds a plane through each to both of its ends. Sliding along a straight
// border stays free, while at weight 1000 a shift of 0.01 off one such plane costs 1000 * 0.01^2 =
// 0.1.
void Simplifier::AddBoundaryQuadrics() {
  // Every alive face under each of its edges (smaller index first), sorted so
  // that the faces of one edge are neighbours.
  struct EdgeUse {
    Index a, b, face;
  };
  std::vector<EdgeUse> uses;
  uses.reserve(3 * alive_);
  for (size_t f = 0; f < faces_.size(); ++f) {
    if (face_removed_[f]) continue;
    const auto& idx = faces_[f];
    for (const auto& [u, v] : {std::pair{idx[0], idx[1]}, std::pair{idx[1], idx[2]},
                               std::pair{idx[0], idx[2]}}) {
      uses.push_back({std::min(u, v), std::max(u, v), f});
    }
  }
  std::sort(uses.begin(), uses.end(), [](const EdgeUse& x, const EdgeUse& y) {
    return x.a != y.a ? x.a < y.a : x.b != y.b ? x.b < y.b : x.face < y.face;
  });
  for (size_t i = 0; i < uses.size();) {
    // [i, j) is the run of uses of one edge. Length 1 marks a border edge; an edge shared by more
    // faces gets no plane.
    size_t j = i + 1;
    while (j < uses.size() && uses[j].a == uses[i].a && uses[j].b == uses[i].b) ++j;
    if (j - i == 1) {
      const EdgeUse& e = uses[i];
      const Eigen::Vector3d& p0 = vertices_[faces_[e.face][0]].position;
      const Eigen::Vector3d& p1 = vertices_[faces_[e.face][1]].position;
      const Eigen::Vector3d& p2 = vertices_[faces_[e.face][2]].position;
      const Eigen::Vector3d n = (p1 - p0).cross(p2 - p0);
      const Eigen::Vector3d dir = vertices_[e.b].position - vertices_[e.a].position;
      // m lies in the face's plane, at right angles to the edge. For an edge on the x axis and a
      // face in z = 0, (1, 0, 0) x (0, 0, 1) = (0, -1, 0), which gives the plane y = 0.
      Eigen::Vector3d m = dir.cross(n);
      if (m.norm() >= 1e-12) {
        m.normalize();
        const Eigen::Matrix4d q =
            options_.boundary_weight * PlaneQuadric(m, -m.dot(vertices_[e.a].position));
        vertices_[e.a].quadric += q;
        vertices_[e.b].quadric += q;
      }
    }
    i = j;
  }
}

CollapseCandidate Simplifier::MakeCandidate(Index k, Index r) const {
  const QuadricVertex& vk = vertices_[k];
  const QuadricVertex& vr = vertices_[r];
  const Eigen::Matrix4d q = vk.quadric + vr.quadric;
  const double ek = QuadricError(q, vk.position);
  const double er = QuadricError(q, vr.position);

  CollapseCandidate c;
  c.k = k;
  c.r = r;
  Eigen::Matrix4d a = q;
  // At the minimum the first three rows of q times (p, 1) are zero. The replaced last row fixes
  // the fourth coordinate to 1, so the solution is column 3 of the inverse.
  a.row(3) << 0.0, 0.0, 0.0, 1.0;
  // On flat ground the planes leave directions free and no unique minimum exists. The cheapest of
  // k, r and the midpoint is taken instead, in that order on ties, so on a patch where the three
  // errors are 0 the merged vertex stays at k.
  if (std::abs(a.determinant()) > 1e-12) {
    c.position = a.inverse().col(3).head<3>();
    c.cost = QuadricError(q, c.position);
  } else {
    const Eigen::Vector3d mid = 0.5 * (vk.position + vr.position);
    const double em = QuadricError(q, mid);
    if (ek <= er && ek <= em) {
      c.position = vk.position;
      c.cost = ek;
    } else if (er <= em) {
      c.position = vr.position;
      c.cost = er;
    } else {
      c.position = mid;
      c.cost = em;
    }
  }
  // The exact error is a sum of squares, but rounding can push it slightly below zero.
  if (c.cost < 0.0) c.cost = 0.0;

  if (!options_.interpolate_colors) {
    c.color = er >= ek ? vk.color : vr.color;
  } else {
    const Eigen::Vector3d d = vr.position - vk.position;
    const double d2 = d.squaredNorm();
    float t = 0.5f;
    // t is where the new position projects onto the edge: 0.5 along an edge of length 2 gives
    // 0.25, so three quarters of k's colour. The minimum may project beyond an end, hence the
    // clamp; coincident ends keep t at 0.5.
    if (d2 > 0.0) t = std::clamp(static_cast<float>((c.position - vk.position).dot(d) / d2), 0.0f, 1.0f);
    c.color = (1.0f - t) * vk.color + t * vr.color;
  }
  c.stamp_k = vk.stamp;
  c.stamp_r = vr.stamp;
  return c;
}

// Tests the faces around a with a moved to p, skipping those that also use b because the collapse
// removes them. Both ends move, so Run calls this twice with the roles swapped. With corners a =
// (0, 0), (1, 0) and (0, 1), moving a to (1, 1) changes the normal's z from 1 to -1 and is
// refused.
bool Simplifier::FlipsAnyFace(Index a, Index b, const Eigen::Vector3d& p) const {
  for (const Index f : vertices_[a].faces) {
    if (face_removed_[f] || UsesVertex(f, b)) continue;
    std::array<Eigen::Vector3d, 3> before;
    std::array<Eigen::Vector3d, 3> after;
    for (int j = 0; j < 3; ++j) {
      before[j] = vertices_[faces_[f][j]].position;
      after[j] = faces_[f][j] == a ? p : before[j];
    }
    const Eigen::Vector3d n0 = (before[1] - before[0]).cross(before[2] - before[0]);
    const Eigen::Vector3d n1 = (after[1] - after[0]).cross(after[2] - after[0]);
    // A move that squashes a face to zero area or turns it by a right angle
    // counts as turning it over too: later moves would compare against that
    // state, and a face can fold over in two such steps unnoticed. A face
    // that has no area yet has no side to lose.
    if (n0.dot(n1) <= 0.0 && !n0.isZero(0.0)) return true;
  }
  return false;
}

// Marks the face removed and takes it out of the incident lists of its
// vertices other than the two given (pass a vertex it does not use to drop
// none), then out of those two.
void Simplifier::RemoveFace(Index f, Index keep_out_a, Index keep_out_b) {
  face_removed_[f] = true;
  --alive_;
  for (const Index v : faces_[f]) {
    // The two given vertices keep their entry here: Collapse erases f from vk.faces itself and
    // clears vr.faces as a whole.
    if (v != keep_out_a && v != keep_out_b) EraseSorted(&vertices_[v].faces, f);
  }
}

// Merges r into k and patches the adjacency around both. It checks nothing itself, so the
// candidate must be current and must have passed FlipsAnyFace.
void Simplifier::Collapse(const CollapseCandidate& c) {
  const Index k = c.k;
  const Index r = c.r;
  QuadricVertex& vk = vertices_[k];
  QuadricVertex& vr = vertices_[r];
  vk.position = c.position;
  vk.color = c.color;
  // r's quadric includes the planes it gathered in earlier collapses, so later costs still measure
  // against the original surface.
  vk.quadric += vr.quadric;

  const std::vector<Index> r_faces = vr.faces;
  for (const Index f : r_faces) {
    if (face_removed_[f]) continue;
    if (UsesVertex(f, k)) {
      RemoveFace(f, k, r);
      EraseSorted(&vk.faces, f);
      continue;
    }
    auto& idx = faces_[f];
    *std::find(idx.begin(), idx.end(), r) = k;
    if (idx[0] == idx[1] || idx[1] == idx[2] || idx[0] == idx[2]) {
      face_removed_[f] = true;
      --alive_;
      for (const Index v : idx) EraseSorted(&vertices_[v].faces, f);
    } else {
      InsertSorted(&vk.faces, f);
    }
  }

  const std::vector<Index> r_neighbors = vr.neighbors;
  for (const Index w : r_neighbors) {
    if (w == k) continue;
    EraseSorted(&vertices_[w].neighbors, r);
    InsertSorted(&vertices_[w].neighbors, k);
    InsertSorted(&vk.neighbors, w);
  }
  EraseSorted(&vk.neighbors, r);

  vr.removed = true;
  vr.faces.clear();
  vr.neighbors.clear();
  // Makes the queued candidates scored with k's former position and quadric stale. It must precede
  // the rescoring in Run, which copies the new stamp; candidates of r are rejected by its removed
  // flag.
  ++vk.stamp;
}

// Keeps the faces in order and numbers vertices as surviving faces first mention them: {7, 2, 9}
// then {9, 2, 4} become {0, 1, 2} and {2, 1, 3}. Vertices without a surviving face are left out.
PlyMesh Simplifier::Compact() const {
  PlyMesh out;
  std::vector<Index> remap(vertices_.size(), static_cast<Index>(-1));
  for (size_t f = 0; f < faces_.size(); ++f) {
    if (face_removed_[f]) continue;
    std::array<Index, 3> mapped{};
    for (int j = 0; j < 3; ++j) {
      const Index v = faces_[f][j];
      if (remap[v] == static_cast<Index>(-1)) {
        remap[v] = out.vertices.size();
        const QuadricVertex& qv = vertices_[v];
        PlyMeshVertex pv;
        pv.x = static_cast<float>(qv.position.x());
        pv.y = static_cast<float>(qv.position.y());
        pv.z = static_cast<float>(qv.position.z());
        const auto channel = [](float value) {
          return static_cast<uint8_t>(std::clamp(std::round(value), 0.0f, 255.0f));
        };
        pv.r = channel(qv.color.x());
        pv.g = channel(qv.color.y());
        pv.b = channel(qv.color.z());
        out.vertices.push_back(pv);
      }
      mapped[j] = remap[v];
    }
    out.faces.push_back({mapped[0], mapped[1], mapped[2]});
  }
  return out;
}

PlyMesh Simplifier::Run(Index target) {
  const Index num_faces = mesh_.faces.size();
  LOG(INFO) << "Building mesh topology...";
  LogStage(1, 0, 0);
  BuildTopology();

  const int num_threads = GetEffectiveNumThreads(options_.num_threads);
  LOG(INFO) << "Computing vertex quadrics using " << num_threads << " threads...";
  AddFaceQuadrics(num_threads);
  if (options_.boundary_weight > 0.0) {
    LOG(INFO) << "Computing boundary preservation quadrics...";
    AddBoundaryQuadrics();
  }

  LOG(INFO) << "Computing initial edge collapse candidates...";
  LogStage(2, 0, 0);
  std::vector<std::pair<Index, Index>> edges;
  for (Index a = 0; a < vertices_.size(); ++a) {
    for (const Index b : vertices_[a].neighbors) {
      // Neighbour lists hold an edge at both ends; a < b keeps one entry. The resulting order also
      // decides how equal costs are arranged in the heap.
      if (a < b) edges.emplace_back(a, b);
    }
  }
  std::vector<CollapseCandidate> initial(edges.size());
  StaticParallelFor(edges.size(), num_threads,
                    [&](size_t e) { initial[e] = MakeCandidate(edges[e].first, edges[e].second); });
  CandidateHeap heap(std::move(initial));

  LOG(INFO) << "Collapsing edges: " << alive_ << " -> " << target << " target faces, "
            << edges.size() << " initial edge candidates";
  LogStage(3, 0, 0);
  // Signed, because dropped faces can leave alive_ below the target: 10 faces with 6 dropped and a
  // target of 5 give -1. The loop is not entered then, so the division below sees a positive
  // total.
  const int64_t total = static_cast<int64_t>(alive_) - static_cast<int64_t>(target);
  int64_t last = -1;
  Index removed = 0;
  while (alive_ > target) {
    if (heap.Empty()) break;
    const CollapseCandidate c = heap.Pop();
    const QuadricVertex& vk = vertices_[c.k];
    const QuadricVertex& vr = vertices_[c.r];
    // Has to come before the error limit, so that an outdated cost cannot end the run.
    if (vk.removed || vr.removed || c.stamp_k != vk.stamp || c.stamp_r != vr.stamp) continue;
    if (options_.max_error > 0.0 && c.cost > options_.max_error) {
      LOG(INFO) << "Stopping early: quadric error " << c.cost << " exceeds max_error "
                << options_.max_error << " after removing " << removed << " faces";
      break;
    }
    // A refused candidate is discarded; its edge is scored again when a later collapse into one of
    // its ends succeeds.
    if (FlipsAnyFace(c.k, c.r, c.position) || FlipsAnyFace(c.r, c.k, c.position)) continue;
    Collapse(c);
    // A cost depends on the two ends alone, so edges that do not touch k keep their scores.
    for (const Index w : vertices_[c.k].neighbors) {
      if (!vertices_[w].removed) heap.Push(MakeCandidate(c.k, w));
    }
    removed = num_faces - alive_;
    const auto pct = static_cast<int64_t>(static_cast<double>(removed) * 100.0 /
                                          static_cast<double>(total));
    // Logs once per tenth: after a line at 25 percent, 29 stays silent and 31 logs, as 3 > 2. The
    // initial -1 / 10 is 0, so nothing is logged below 10 percent.
    if (pct / 10 > last / 10) {
      last = pct;
      LogStage(3, static_cast<int>(removed), static_cast<int>(total));
    }
  }

  LOG(INFO) << "Compacting mesh...";
  LogStage(4, 0, 0);
  PlyMesh out = Compact();
  LOG(INFO) << "Mesh simplification complete: " << num_faces << " -> " << out.faces.size()
            << " faces, " << mesh_.vertices.size() << " -> " << out.vertices.size()
            << " vertices";
  return out;
}

}  // namespace

bool MeshSimplificationOptions::Check() const {
  CHECK_OPTION_GT(target_face_ratio, 0.0);
  CHECK_OPTION_LE(target_face_ratio, 1.0);
  CHECK_OPTION_GE(max_error, 0.0);
  CHECK_OPTION_GE(boundary_weight, 0.0);
  CHECK_OPTION_GE(num_threads, -1);
  CHECK_OPTION_NE(num_threads, 0);
  return true;
}

PlyMesh SimplifyMesh(const PlyMesh& mesh, const MeshSimplificationOptions& options) {
  THROW_CHECK(options.Check());
  // Precedes the index check, so a mesh with faces but no vertices is returned instead of
  // rejected.
  if (mesh.faces.empty() || mesh.vertices.empty()) return mesh;
  const Index num_verts = mesh.vertices.size();
  for (size_t i = 0; i < mesh.faces.size(); ++i) {
    const PlyMeshFace& face = mesh.faces[i];
    THROW_CHECK_LT(face.vertex_idx1, num_verts) << "Face " << i << " has out-of-bounds vertex index";
    THROW_CHECK_LT(face.vertex_idx2, num_verts) << "Face " << i << " has out-of-bounds vertex index";
    THROW_CHECK_LT(face.vertex_idx3, num_verts) << "Face " << i << " has out-of-bounds vertex index";
  }
  const Index num_faces = mesh.faces.size();
  // Rounds down: 7 faces at 0.5 give 3, while 5 at 0.1 give 0, which is then raised to 1.
  Index target = static_cast<Index>(
      std::floor(static_cast<double>(num_faces) * options.target_face_ratio));
  target = std::max<Index>(target, 1);
  if (target >= num_faces) return mesh;
  return Simplifier(mesh, options).Run(target);
}

}  // namespace sfmkit::mvs
