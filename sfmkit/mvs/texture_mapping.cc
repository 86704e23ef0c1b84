/*
 * Builds a texture atlas for a triangle mesh from images with known projections. TextureMesh
 * drives the stages: each face gets the view that sees it best, connected faces with the same view
 * become regions, and each region's projected triangles are packed as one patch into the atlas.
 * Pixels are then baked from the source images, colour steps between views are evened out by a
 * sparse linear solve, and gaps around patches are filled. The stages are tied together by
 * position: regions, projections and placements share one index, and a projection stores six
 * floats per face in the order of its region's face list. A view of -1 marks a face without
 * texture throughout.
 */
#include "sfmkit/mvs/texture_mapping.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include <Eigen/Geometry>
#include <Eigen/Sparse>
#include <Eigen/SparseCholesky>

#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit::mvs {
namespace {

Eigen::Vector3f VertexPosition(const PlyMesh& mesh, uint64_t idx) {
  const PlyMeshVertex& v = mesh.vertices[idx];
  return Eigen::Vector3f(v.x, v.y, v.z);
}

// Any corner other than 0 or 1 yields the third vertex, so callers wrap the index with % 3.
uint64_t FaceVertex(const PlyMeshFace& face, int corner) {
  return corner == 0 ? face.vertex_idx1 : corner == 1 ? face.vertex_idx2 : face.vertex_idx3;
}

// Announces the start of a stage with zero face counts; the strict pass of the view selection logs
// its own stage 2 lines with real counts.
void LogStage(int stage) {
  LOG(INFO) << FormatString(
      "QUENDAR: {\"texturing_stage\": %d, \"current_texturing_face\": 0, "
      "\"total_texturing_faces\": 0}",
      stage);
}

// The range is half open: at width 640, x = 639.9 is inside and x = 640 is not. A NaN coordinate
// fails the comparisons and counts as outside.
bool IsInsideImage(const Eigen::Vector2f& xy, const Image& image) {
  return xy.x() >= 0.0f && xy.x() < static_cast<float>(image.GetWidth()) && xy.y() >= 0.0f &&
         xy.y() < static_cast<float>(image.GetHeight());
}

// Bilinear colour at image coordinates (pixel centres at + 0.5); a grey
// bitmap gives its value in all three channels.
bool SampleView(const Bitmap& bitmap, float x, float y, Eigen::Vector3f* color) {
  BitmapColor<float> sample;
  // The bitmap is sampled with pixel centres at whole numbers, so image coordinate 0.5 becomes 0.
  // On failure the caller's colour is left untouched.
  if (!bitmap.InterpolateBilinear(static_cast<double>(x) - 0.5, static_cast<double>(y) - 0.5,
                                  &sample)) {
    return false;
  }
  if (bitmap.IsGrey()) sample.g = sample.b = sample.r;
  *color = Eigen::Vector3f(sample.r, sample.g, sample.b);
  return true;
}

// Twice the projected area, from f32 differences in f64.
double ProjectedArea(const Eigen::Vector2f proj[3]) {
  // The corners (0,0), (4,0), (0,3) give 12. The absolute value makes the winding irrelevant, and
  // the factor of two does no harm because areas are only compared with each other.
  const float ax = proj[1].x() - proj[0].x();
  const float ay = proj[1].y() - proj[0].y();
  const float bx = proj[2].x() - proj[0].x();
  const float by = proj[2].y() - proj[0].y();
  return std::abs(static_cast<double>(ax) * by - static_cast<double>(bx) * ay);
}

// Zero or a negative request means as many threads as OpenMP would use.
int NumThreads(int requested) {
  if (requested >= 1) return requested;
  return std::max(1, omp_get_max_threads());
}

// The atlas triangle of the k-th face of a region.
void AtlasTriangle(const RegionProjection& projection, const AtlasPlacement& placement,
                   size_t face_pos, Eigen::Vector2f corners[3]) {
  // Moves a corner from image space to its patch: x = 105.25 in a box starting at 100, placed at
  // 8, lands at 13.25. ComputeFaceUvs applies the same shift, and the two must stay in step or the
  // UVs would miss the baked pixels.
  for (int k = 0; k < 3; ++k) {
    const float x = projection.uv[face_pos * 6 + 2 * k];
    const float y = projection.uv[face_pos * 6 + 2 * k + 1];
    corners[k] = Eigen::Vector2f(x - static_cast<float>(projection.x) + placement.x,
                                 y - static_cast<float>(projection.y) + placement.y);
  }
}

// Inclusive pixel range covering a triangle's bounding box widened by
// `margin` pixels, clipped to a width x height raster.
struct PixelBox {
  int x0, x1, y0, y1;
};

// With margin 1, x from 2.3 to 5.6 gives pixels 1 to 7. A triangle wholly outside the raster gives
// a start beyond the end, so the callers' loops do nothing.
PixelBox TrianglePixelBox(const Eigen::Vector2f tri[3], int margin, int width, int height) {
  const float min_x = std::min({tri[0].x(), tri[1].x(), tri[2].x()});
  const float max_x = std::max({tri[0].x(), tri[1].x(), tri[2].x()});
  const float min_y = std::min({tri[0].y(), tri[1].y(), tri[2].y()});
  const float max_y = std::max({tri[0].y(), tri[1].y(), tri[2].y()});
  return {std::max(static_cast<int>(std::floor(min_x)) - margin, 0),
          std::min(static_cast<int>(std::ceil(max_x)) + margin, width - 1),
          std::max(static_cast<int>(std::floor(min_y)) - margin, 0),
          std::min(static_cast<int>(std::ceil(max_y)) + margin, height - 1)};
}

// Sets the whole-pixel box around the projected corners. For x from 2.3 to 5.6 the box starts at 2
// and is 6 - 2 + 1 = 5 wide, so the pixel at the rounded-up end is included.
void ComputeProjectionBox(RegionProjection* projection) {
  float min_x = std::numeric_limits<float>::max();
  float min_y = std::numeric_limits<float>::max();
  float max_x = std::numeric_limits<float>::lowest();
  float max_y = std::numeric_limits<float>::lowest();
  for (size_t i = 0; i + 1 < projection->uv.size(); i += 2) {
    min_x = std::min(min_x, projection->uv[i]);
    max_x = std::max(max_x, projection->uv[i]);
    min_y = std::min(min_y, projection->uv[i + 1]);
    max_y = std::max(max_y, projection->uv[i + 1]);
  }
  // Without corners the extremes still hold their huge start values, which must not be cast to
  // int.
  if (projection->uv.empty()) {
    projection->x = projection->y = projection->width = projection->height = 0;
    return;
  }
  projection->x = static_cast<int>(std::floor(min_x));
  projection->y = static_cast<int>(std::floor(min_y));
  projection->width = static_cast<int>(std::ceil(max_x)) - projection->x + 1;
  projection->height = static_cast<int>(std::ceil(max_y)) - projection->y + 1;
}

}  // namespace

// TextureMesh refuses to run unless this holds, and later stages depend on the ranges, as noted at
// the options concerned.
bool MeshTextureMappingOptions::Check() const {
  CHECK_OPTION_GT(min_cos_normal_angle, 0.0);
  CHECK_OPTION_LE(min_cos_normal_angle, 1.0);
  CHECK_OPTION_GE(min_visible_vertices, 1);
  CHECK_OPTION_LE(min_visible_vertices, 3);
  CHECK_OPTION_GE(view_selection_smoothing_iterations, 0);
  CHECK_OPTION_GE(atlas_patch_padding, 0);
  CHECK_OPTION_GE(inpaint_radius, 0);
  // Must be above zero: it is added to the diagonal of the colour system and is what keeps that
  // system solvable.
  CHECK_OPTION_GT(color_correction_regularization, 0.0);
  CHECK_OPTION_GE(color_correction_smoothness, 0.0);
  // BakeTexture divides by this factor to get back to source pixels.
  CHECK_OPTION_GT(texture_scale_factor, 0.0);
  CHECK_OPTION_GT(fallback_min_cos_normal_angle, 0.0);
  CHECK_OPTION_LE(fallback_min_cos_normal_angle, 1.0);
  CHECK_OPTION_GE(fallback_min_visible_vertices, 1);
  CHECK_OPTION_LE(fallback_min_visible_vertices, 3);
  // The view selection has exactly four interior points to offer, so 4 is the upper limit.
  CHECK_OPTION_GE(occlusion_interior_samples, 0);
  CHECK_OPTION_LE(occlusion_interior_samples, 4);
  return true;
}

void MeshTextureMappingOptions::Print() const {
  LOG(INFO) << "min_cos_normal_angle: " << min_cos_normal_angle;
  LOG(INFO) << "min_visible_vertices: " << min_visible_vertices;
  LOG(INFO) << "view_selection_smoothing_iterations: " << view_selection_smoothing_iterations;
  LOG(INFO) << "atlas_patch_padding: " << atlas_patch_padding;
  LOG(INFO) << "inpaint_radius: " << inpaint_radius;
  LOG(INFO) << "apply_color_correction: " << apply_color_correction;
  LOG(INFO) << "color_correction_regularization: " << color_correction_regularization;
  LOG(INFO) << "color_correction_smoothness: " << color_correction_smoothness;
  LOG(INFO) << "num_threads: " << num_threads;
  LOG(INFO) << "texture_scale_factor: " << texture_scale_factor;
  LOG(INFO) << "enable_fallback_views: " << enable_fallback_views;
  LOG(INFO) << "fallback_min_cos_normal_angle: " << fallback_min_cos_normal_angle;
  LOG(INFO) << "fallback_min_visible_vertices: " << fallback_min_visible_vertices;
  LOG(INFO) << "occlusion_interior_samples: " << occlusion_interior_samples;
  LOG(INFO) << "log_diagnostics: " << log_diagnostics;
}

// ---------------------------------------------------------------------------
// Geometry.

std::vector<Eigen::Vector3f> ComputeFaceNormals(const PlyMesh& mesh) {
  // Faces start with a zero normal, and those too small to normalise keep it. The view selection
  // reads a zero normal as the mark of a degenerate face.
  std::vector<Eigen::Vector3f> normals(mesh.faces.size(), Eigen::Vector3f::Zero());
  for (size_t i = 0; i < mesh.faces.size(); ++i) {
    const PlyMeshFace& face = mesh.faces[i];
    const Eigen::Vector3f p0 = VertexPosition(mesh, face.vertex_idx1);
    const Eigen::Vector3f p1 = VertexPosition(mesh, face.vertex_idx2);
    const Eigen::Vector3f p2 = VertexPosition(mesh, face.vertex_idx3);
    const Eigen::Vector3f n = (p1 - p0).cross(p2 - p0);
    const float length = n.norm();
    if (length > 1e-10f) normals[i] = n / length;
  }
  return normals;
}

// Maps each undirected edge to the faces that use it, then links the two faces of each edge used
// exactly twice.
std::vector<std::vector<uint64_t>> ComputeFaceAdjacency(const PlyMesh& mesh) {
  std::unordered_map<uint64_t, std::vector<uint64_t>> edge_faces;
  edge_faces.reserve(mesh.faces.size() * 2);
  for (size_t i = 0; i < mesh.faces.size(); ++i) {
    for (int k = 0; k < 3; ++k) {
      const uint64_t a = FaceVertex(mesh.faces[i], k);
      const uint64_t b = FaceVertex(mesh.faces[i], (k + 1) % 3);
      // The smaller vertex index fills the upper 32 bits, so both directions of an edge give one
      // key. This needs vertex indices below 2^32.
      edge_faces[(std::min(a, b) << 32) | std::max(a, b)].push_back(i);
    }
  }
  std::vector<std::vector<uint64_t>> adjacency(mesh.faces.size());
  for (const auto& [key, faces] : edge_faces) {
    if (faces.size() != 2) continue;  // border or non-manifold edge
    adjacency[faces[0]].push_back(faces[1]);
    adjacency[faces[1]].push_back(faces[0]);
  }
  for (std::vector<uint64_t>& neighbours : adjacency) {
    // The hash map is walked in no fixed order, so sorting makes the lists reproducible. Two faces
    // that share two edges appear twice and are reduced to one entry.
    std::sort(neighbours.begin(), neighbours.end());
    neighbours.erase(std::unique(neighbours.begin(), neighbours.end()), neighbours.end());
  }
  return adjacency;
}

// P is a 3x4 matrix stored row by row. The division is unguarded, so callers need a point with
// positive ImageDepth; a depth of 0 would give infinities or NaN.
Eigen::Vector2f ProjectToImage(const float P[12], const Eigen::Vector3f& X) {
  const float x = P[0] * X.x() + P[1] * X.y() + P[2] * X.z() + P[3];
  const float y = P[4] * X.x() + P[5] * X.y() + P[6] * X.z() + P[7];
  const float z = ImageDepth(P, X);
  return Eigen::Vector2f(x / z, y / z);
}

// The third row of P gives the divisor of the projection. The view selection takes a value of 0 or
// less as not in front of the camera.
float ImageDepth(const float P[12], const Eigen::Vector3f& X) {
  return P[8] * X.x() + P[9] * X.y() + P[10] * X.z() + P[11];
}

Eigen::Vector3f CameraCenter(const float R[9], const float T[3]) {
  Eigen::Vector3f center;
  ProjectionCenterOf(R, T, center.data());
  return center;
}

// Solves p - a = wb * (b - a) + wc * (c - a) through dot products and returns the weights of a, b
// and c. For a = (0,0), b = (4,0), c = (0,4) and p = (1,1) the result is 0.5, 0.25, 0.25. A weight
// is negative when p lies beyond the edge opposite that corner.
Eigen::Vector3f ComputeBarycentric(const Eigen::Vector2f& p, const Eigen::Vector2f& a,
                                   const Eigen::Vector2f& b, const Eigen::Vector2f& c) {
  const Eigen::Vector2f e0 = c - a;
  const Eigen::Vector2f e1 = b - a;
  const Eigen::Vector2f e2 = p - a;
  const float d00 = e0.dot(e0);
  const float d11 = e1.dot(e1);
  const float d01 = e0.dot(e1);
  const float d20 = e0.dot(e2);
  const float d21 = e1.dot(e2);
  const float den = d00 * d11 - d01 * d01;
  // A collapsed triangle gets all weights at -1, which the callers' minimum-weight tests reject as
  // outside.
  if (std::abs(den) < 1e-10f) return Eigen::Vector3f(-1.0f, -1.0f, -1.0f);
  const float wb = (d00 * d21 - d01 * d20) / den;
  const float wc = (d11 * d20 - d01 * d21) / den;
  return Eigen::Vector3f(1.0f - wb - wc, wb, wc);
}

// ---------------------------------------------------------------------------
// Occlusion.

void MeshBvh::Build(const PlyMesh& mesh) {
  triangles_.clear();
  nodes_.clear();
  for (size_t i = 0; i < mesh.faces.size(); ++i) {
    BvhTriangle triangle;
    for (int k = 0; k < 3; ++k) triangle.corners[k] = VertexPosition(mesh, FaceVertex(mesh.faces[i], k));
    const Eigen::Vector3f n =
        (triangle.corners[1] - triangle.corners[0]).cross(triangle.corners[2] - triangle.corners[0]);
    // Slivers are left out, using the same limit as ComputeFaceNormals, since 1e-20 is 1e-10
    // squared.
    if (n.squaredNorm() < 1e-20f) continue;
    // The mesh index has to travel with the triangle, because skipping slivers and partitioning
    // change positions in triangles_.
    triangle.face = i;
    triangle.box_min = triangle.corners[0].cwiseMin(triangle.corners[1]).cwiseMin(triangle.corners[2]);
    triangle.box_max = triangle.corners[0].cwiseMax(triangle.corners[1]).cwiseMax(triangle.corners[2]);
    triangles_.push_back(triangle);
  }
  nodes_.reserve(2 * triangles_.size());
  BuildRange(0, static_cast<int>(triangles_.size()));
}

// Appends the node for triangles [start, end), splits the range when it holds more than four, and
// returns the node's index. A parent is appended before its children, so the root is node 0, where
// IsSegmentOccluded starts.
int MeshBvh::BuildRange(int start, int end) {
  BvhNode node;
  // An inverted box, so that the first triangle sets both bounds.
  node.box_min = Eigen::Vector3f::Constant(3.4028235e38f);
  node.box_max = Eigen::Vector3f::Constant(-3.4028235e38f);
  for (int i = start; i < end; ++i) {
    node.box_min = node.box_min.cwiseMin(triangles_[i].box_min);
    node.box_max = node.box_max.cwiseMax(triangles_[i].box_max);
  }
  node.first = start;
  node.count = end - start;
  const int node_idx = static_cast<int>(nodes_.size());
  nodes_.push_back(node);
  if (node.count <= 4) return node_idx;

  // Split at the middle of the longest side of the box, placing triangles by the centres of their
  // own boxes.
  const Eigen::Vector3f extent = node.box_max - node.box_min;
  int axis = 0;
  if (extent.y() > extent.x()) axis = 1;
  if (extent.z() > extent[axis]) axis = 2;
  const float split = (node.box_min[axis] + node.box_max[axis]) / 2;
  const auto second = std::partition(
      triangles_.begin() + start, triangles_.begin() + end, [&](const BvhTriangle& triangle) {
        return (triangle.box_min[axis] + triangle.box_max[axis]) / 2 < split;
      });
  int mid = static_cast<int>(second - triangles_.begin());
  // When all centres fall on one side, halve by count instead, so [0, 10) splits at 5. Without
  // this one half would be empty and the recursion would not end.
  if (mid == start || mid == end) mid = (start + end) / 2;

  // The node is reached by index each time because the recursive calls append to nodes_ and may
  // move its storage, which would leave a reference dangling.
  nodes_[node_idx].count = 0;
  const int left = BuildRange(start, mid);
  const int right = BuildRange(mid, end);
  nodes_[node_idx].left = left;
  nodes_[node_idx].right = right;
  return node_idx;
}

// Tells whether a triangle other than exclude cuts the segment. The callers pass the camera centre
// as from and the surface point as to, and the end tolerance in Occluded relies on that direction.
bool MeshBvh::IsSegmentOccluded(const Eigen::Vector3f& from, const Eigen::Vector3f& to,
                                uint64_t exclude) const {
  const Eigen::Vector3f d = to - from;
  const float length = d.norm();
  // Too short a segment has no reliable direction and counts as unobstructed.
  if (length < 1e-4f || nodes_.empty()) return false;
  const Eigen::Vector3f dir = d / length;
  Eigen::Vector3f inv;
  // A direction component near zero gets a huge finite inverse. An infinite one could turn into
  // NaN in the box test when multiplied by a zero distance.
  for (int a = 0; a < 3; ++a) inv[a] = std::abs(dir[a]) <= 1e-20f ? 1e20f : 1.0f / dir[a];
  return Occluded(0, from, dir, inv, length, exclude);
}

// Walks the tree depth first and stops at the first hit, since only the existence of a blocker
// matters and not which one is nearest.
bool MeshBvh::Occluded(int node_idx, const Eigen::Vector3f& from, const Eigen::Vector3f& dir,
                       const Eigen::Vector3f& inv, float length, uint64_t exclude) const {
  const BvhNode& node = nodes_[node_idx];
  // Clips the segment against the box one axis at a time. Starting from 0 and length also drops
  // boxes behind the camera or past the target.
  float t_near = 0.0f;
  float t_far = length;
  for (int a = 0; a < 3; ++a) {
    const float t1 = (node.box_min[a] - from[a]) * inv[a];
    const float t2 = (node.box_max[a] - from[a]) * inv[a];
    t_near = std::max(t_near, std::min(t1, t2));
    t_far = std::min(t_far, std::max(t1, t2));
  }
  if (t_near > t_far) return false;

  if (node.left < 0) {
    for (int i = node.first; i < node.first + node.count; ++i) {
      const BvhTriangle& triangle = triangles_[i];
      // A face must not hide sample points that lie on itself.
      if (triangle.face == exclude) continue;
      // Möller-Trumbore.
      const Eigen::Vector3f e1 = triangle.corners[1] - triangle.corners[0];
      const Eigen::Vector3f e2 = triangle.corners[2] - triangle.corners[0];
      const Eigen::Vector3f q = dir.cross(e2);
      const float det = e1.dot(q);
      // The direction runs almost parallel to the triangle's plane. Taking the absolute value lets
      // triangles block from either side.
      if (std::abs(det) < 1e-8f) continue;
      const Eigen::Vector3f s = from - triangle.corners[0];
      const float u = s.dot(q) / det;
      if (u < 0.0f || u > 1.0f) continue;
      const Eigen::Vector3f r = s.cross(e1);
      const float v = dir.dot(r) / det;
      if (v < 0.0f || u + v > 1.0f) continue;
      const float t = e2.dot(r) / det;
      // Hits close to the far end are ignored, because the faces around the target point touch the
      // segment there. At a distance of 10, a hit at 9.999 or beyond does not count.
      if (t > 1e-8f && t < 0.9999f * length) return true;
    }
    return false;
  }
  return Occluded(node.left, from, dir, inv, length, exclude) ||
         Occluded(node.right, from, dir, inv, length, exclude);
}

// Keeps only pointers to the tree and the camera centres, so both must outlive the cache. When
// disabled, entries_ stays null and each query goes to the tree.
VertexOcclusionCache::VertexOcclusionCache(const MeshBvh* bvh,
                                           const std::vector<Eigen::Vector3f>* centers,
                                           size_t num_vertices, bool enabled)
    : bvh_(bvh), centers_(centers), num_views_(centers->size()) {
  // Value-initialised: every entry starts at 0 (unknown).
  if (enabled) entries_ = std::make_unique<std::atomic<uint8_t>[]>(num_views_ * num_vertices);
}

// Remembers one byte per vertex and view: 0 is unknown, 1 occluded, 2 visible. Neighbouring faces
// share vertices, so the same question comes up repeatedly.
bool VertexOcclusionCache::IsOccluded(uint64_t vertex_idx, int view_idx,
                                      const Eigen::Vector3f& position) {
  if (entries_ == nullptr) return bvh_->IsSegmentOccluded((*centers_)[view_idx], position);
  std::atomic<uint8_t>& entry = entries_[vertex_idx * num_views_ + view_idx];
  const uint8_t known = entry.load(std::memory_order_relaxed);
  if (known != 0) return known == 1;
  const bool occluded = bvh_->IsSegmentOccluded((*centers_)[view_idx], position);
  // Two threads may both find 0 and trace the same segment, but they store the same answer and no
  // other data hangs on the entry, so relaxed ordering is enough.
  entry.store(occluded ? 1 : 2, std::memory_order_relaxed);
  return occluded;
}

// ---------------------------------------------------------------------------
// View selection.

FaceViewSelection SelectFaceViewsWithCandidates(
    const PlyMesh& mesh, const std::vector<Eigen::Vector3f>& face_normals,
    const std::vector<std::vector<uint64_t>>& face_adjacency, const std::vector<Image>& views,
    const MeshTextureMappingOptions& options, uint64_t max_cache_bytes) {
  // Works in three steps: a strict pass picks the largest unobstructed projection for each face,
  // smoothing moves faces toward the views of their neighbours, and an optional fallback gives
  // still empty faces a view under looser rules. The strict pass also records which views were
  // acceptable, and smoothing chooses only among those.
  const size_t num_faces = mesh.faces.size();
  const size_t num_views = views.size();
  const size_t num_vertices = mesh.vertices.size();
  FaceViewSelection selection;
  selection.face_views.assign(num_faces, -1);
  if (num_faces == 0 || num_views == 0) return selection;

  MeshBvh bvh;
  bvh.Build(mesh);
  std::vector<Eigen::Vector3f> centers(num_views);
  for (size_t j = 0; j < num_views; ++j) centers[j] = CameraCenter(views[j].GetR(), views[j].GetT());

  const uint64_t cache_bytes = uint64_t{num_views} * num_vertices;
  // Subtracting 1 from both unsigned values makes a limit of 0 wrap to the maximum, so 0 means no
  // limit. As an example of the size, 100 views and 2000000 vertices need 200000000 bytes, logged
  // as 190 MiB.
  const bool use_cache = cache_bytes - 1 <= max_cache_bytes - 1;
  if (!use_cache) {
    LOG(INFO) << "Vertex occlusion cache disabled: would need " << (cache_bytes >> 20) << " MiB";
  }
  VertexOcclusionCache cache(&bvh, &centers, num_vertices, use_cache);
  const int num_threads = NumThreads(options.num_threads);

  const float min_cos = static_cast<float>(options.min_cos_normal_angle);
  const float fallback_min_cos = static_cast<float>(options.fallback_min_cos_normal_angle);
  const int num_samples = std::clamp(options.occlusion_interior_samples, 0, 4);
  // One bit per view, packed into 64-bit words for each face. With 70 views a face has 2 words,
  // and view 65 is bit 1 of word 1.
  const size_t words = (num_views + 63) / 64;
  selection.words_per_face = words;
  selection.candidates.assign(num_faces * words, 0);
  // Bytes rather than vector<bool>, whose elements share storage and could not be written from
  // several threads.
  std::vector<uint8_t> degenerate(num_faces, 0);
  std::vector<int>& face_view = selection.face_views;

  const auto corners_of = [&](size_t f, Eigen::Vector3f p[3], uint64_t idx[3]) {
    for (int k = 0; k < 3; ++k) {
      idx[k] = FaceVertex(mesh.faces[f], k);
      p[k] = VertexPosition(mesh, idx[k]);
    }
  };
  // A camera exactly at g gives a zero vector and so a cosine of 0, which a positive angle limit
  // rejects.
  const auto direction_to = [&](size_t j, const Eigen::Vector3f& g) {
    Eigen::Vector3f dir = centers[j] - g;
    const float sq = dir.squaredNorm();
    if (sq > 0.0f) dir /= std::sqrt(sq);
    return dir;
  };

  // Strict pass.
  std::atomic<int64_t> progress{0};
  const int64_t progress_step = std::max<int64_t>(1, static_cast<int64_t>(num_faces) / 10);
  const int64_t num_faces_signed = static_cast<int64_t>(num_faces);
#pragma omp parallel for schedule(dynamic, 1) num_threads(num_threads)
  for (int64_t fi = 0; fi < num_faces_signed; ++fi) {
    // Each iteration writes only its own face's view, flag and candidate words, so threads need no
    // lock; the occlusion cache and the progress counter are atomic.
    const size_t f = static_cast<size_t>(fi);
    const Eigen::Vector3f& n = face_normals[f];
    if (n.squaredNorm() < 1e-10f) {
      degenerate[f] = 1;
    } else {
      Eigen::Vector3f p[3];
      uint64_t idx[3];
      corners_of(f, p, idx);
      const Eigen::Vector3f g = (p[0] + p[1] + p[2]) / 3.0f;
      // The centroid comes first, then the edge midpoints, so a setting of 1 tests the centroid
      // alone.
      const Eigen::Vector3f samples[4] = {g, (p[0] + p[1]) / 2.0f, (p[1] + p[2]) / 2.0f,
                                          (p[2] + p[0]) / 2.0f};
      int best = -1;
      double best_area = -1.0;
      for (size_t j = 0; j < num_views; ++j) {
        const Image& view = views[j];
        // The angle test comes first because it is cheap and spares rejected views the projections
        // and segment tests.
        if (min_cos > direction_to(j, g).dot(n)) continue;
        Eigen::Vector2f proj[3];
        int inside = 0;
        bool in_front = true;
        for (int k = 0; k < 3 && in_front; ++k) {
          // Depth has to be tested before projecting, as a corner at or behind the camera plane
          // has no meaningful image position.
          if (ImageDepth(view.GetP(), p[k]) <= 0.0f) {
            in_front = false;
            break;
          }
          proj[k] = ProjectToImage(view.GetP(), p[k]);
          if (IsInsideImage(proj[k], view)) ++inside;
        }
        if (!in_front || inside < options.min_visible_vertices) continue;
        bool occluded = false;
        // One hidden corner is enough to reject the view here. Corners go through the cache; the
        // interior points below belong to a single face and query the tree directly.
        for (int k = 0; k < 3 && !occluded; ++k) {
          occluded = cache.IsOccluded(idx[k], static_cast<int>(j), p[k]);
        }
        for (int s = 0; s < num_samples && !occluded; ++s) {
          occluded = bvh.IsSegmentOccluded(centers[j], samples[s], f);
        }
        if (occluded) continue;
        const double area = ProjectedArea(proj);
        if (area > 0.0) selection.candidates[f * words + j / 64] |= uint64_t{1} << (j % 64);
        // A strict comparison, so equal areas keep the view with the lowest index.
        if (area > best_area) {
          best = static_cast<int>(j);
          best_area = area;
        }
      }
      face_view[f] = best;
    }
    // Counts finished faces over all threads, in whatever order they end, and logs about every
    // tenth of the total.
    const int64_t count = ++progress;
    if (count % progress_step == 0) {
      LOG(INFO) << FormatString(
          "QUENDAR: {\"texturing_stage\": 2, \"current_texturing_face\": %d, "
          "\"total_texturing_faces\": %d}",
          static_cast<int>(count), static_cast<int>(num_faces));
    }
  }

  // Smoothing: every pass reads the previous answers.
  for (int pass = 0; pass < options.view_selection_smoothing_iterations; ++pass) {
    // Writing to a copy keeps the result independent of the order in which faces are visited.
    std::vector<int> next = face_view;
    std::map<int, int> votes;
    for (size_t f = 0; f < num_faces; ++f) {
      const int v = face_view[f];
      if (v < 0) continue;
      votes.clear();
      for (const uint64_t u : face_adjacency[f]) {
        if (face_view[u] >= 0) ++votes[face_view[u]];
      }
      int best = v;
      const auto own = votes.find(v);
      // The current view starts with its own votes and must be beaten outright, so a tie changes
      // nothing. With one neighbour on view 3 and two on view 5, a face on 3 moves to 5, provided
      // 5 is one of its candidates.
      int best_votes = own == votes.end() ? 0 : own->second;
      // The map runs through views in ascending order, so among equally popular challengers the
      // lowest index wins.
      for (const auto& [w, count] : votes) {
        if (count > best_votes && selection.IsCandidate(f, w)) {
          best = w;
          best_votes = count;
        }
      }
      next[f] = best;
    }
    face_view = std::move(next);
  }

  // The fallback runs after smoothing, so its weaker choices never vote on other faces.
  if (!options.enable_fallback_views) return selection;

  // Fallback for the non-degenerate faces still without a view.
  std::vector<size_t> remaining;
  for (size_t f = 0; f < num_faces; ++f) {
    if (face_view[f] < 0 && degenerate[f] == 0) remaining.push_back(f);
  }
  const int64_t num_remaining = static_cast<int64_t>(remaining.size());
#pragma omp parallel for schedule(dynamic, 1) num_threads(num_threads)
  for (int64_t ri = 0; ri < num_remaining; ++ri) {
    const size_t f = remaining[static_cast<size_t>(ri)];
    const Eigen::Vector3f& n = face_normals[f];
    Eigen::Vector3f p[3];
    uint64_t idx[3];
    corners_of(f, p, idx);
    const Eigen::Vector3f g = (p[0] + p[1] + p[2]) / 3.0f;
    int best = -1;
    double best_score = 0.0;
    for (size_t j = 0; j < num_views; ++j) {
      const Image& view = views[j];
      // The absolute value also admits cameras that see the back of the face, which the strict
      // pass refuses.
      const float c = std::abs(direction_to(j, g).dot(n));
      if (fallback_min_cos > c) continue;
      const float width = static_cast<float>(view.GetWidth());
      const float height = static_cast<float>(view.GetHeight());
      Eigen::Vector2f proj[3];
      int inside = 0;
      bool in_front = true;
      bool near = true;
      for (int k = 0; k < 3; ++k) {
        if (ImageDepth(view.GetP(), p[k]) <= 0.0f) {
          in_front = false;
          break;
        }
        proj[k] = ProjectToImage(view.GetP(), p[k]);
        if (IsInsideImage(proj[k], view)) ++inside;
        // Corners may leave the image by up to half its size on each side: at width 1000, x may
        // run from -500 to 1500. Projections further out are dropped.
        if (proj[k].x() < -0.5f * width || proj[k].x() > 1.5f * width ||
            proj[k].y() < -0.5f * height || proj[k].y() > 1.5f * height) {
          near = false;
        }
      }
      if (!in_front || !near || inside < options.fallback_min_visible_vertices) continue;
      int occluded = 0;
      for (int k = 0; k < 3; ++k) {
        if (cache.IsOccluded(idx[k], static_cast<int>(j), p[k])) ++occluded;
      }
      // Partly hidden faces are accepted here and only scored lower; a view that sees none of the
      // corners is refused.
      if (occluded == 3) continue;
      // For area 100, cosine 0.5, two corners inside and one hidden, the score is 100 * 0.5 * 2/3
      // * 5/6, about 27.8. Hidden corners can cost at most a third, as three of them were rejected
      // above.
      const double score = ProjectedArea(proj) * c * (inside / 3.0) * (1.0 - (occluded / 3.0) * 0.5);
      if (score > best_score) {
        best = static_cast<int>(j);
        best_score = score;
      }
    }
    if (best >= 0) face_view[f] = best;
  }
  return selection;
}

// Same selection for callers that don't need the candidate bits, with the cache limit left at its
// default.
std::vector<int> SelectFaceViews(const PlyMesh& mesh,
                                 const std::vector<Eigen::Vector3f>& face_normals,
                                 const std::vector<std::vector<uint64_t>>& face_adjacency,
                                 const std::vector<Image>& views,
                                 const MeshTextureMappingOptions& options) {
  return SelectFaceViewsWithCandidates(mesh, face_normals, face_adjacency, views, options)
      .face_views;
}

// ---------------------------------------------------------------------------
// Regions, packing and baking.

std::vector<TextureRegion> ExtractTextureRegions(
    const std::vector<int>& face_views, const std::vector<std::vector<uint64_t>>& face_adjacency,
    size_t num_faces) {
  // Grows each region breadth first from its lowest face index, crossing only to neighbours with
  // the same view. Faces without a view end up in no region, and one view may own several separate
  // regions.
  std::vector<TextureRegion> regions;
  std::vector<bool> visited(num_faces, false);
  std::deque<uint64_t> queue;
  for (size_t i = 0; i < num_faces; ++i) {
    if (visited[i] || face_views[i] < 0) continue;
    TextureRegion region;
    region.view = face_views[i];
    visited[i] = true;
    queue.push_back(i);
    while (!queue.empty()) {
      const uint64_t face = queue.front();
      queue.pop_front();
      region.faces.push_back(face);
      for (const uint64_t u : face_adjacency[face]) {
        if (visited[u] || face_views[u] != region.view) continue;
        // Marked when queued, not when taken out, so a face reached from two neighbours is queued
        // only once.
        visited[u] = true;
        queue.push_back(u);
      }
    }
    regions.push_back(std::move(region));
  }
  return regions;
}

// Stores the corners in the order of the region's face list, which later stages rely on when they
// read entry i * 6 + 2 * k. Depth is not tested here: the view selection assigns only views with
// all three corners in front of the camera.
std::vector<RegionProjection> ComputeRegionProjections(const PlyMesh& mesh,
                                                       const std::vector<TextureRegion>& regions,
                                                       const std::vector<Image>& views) {
  std::vector<RegionProjection> projections(regions.size());
  for (size_t r = 0; r < regions.size(); ++r) {
    const float* P = views[regions[r].view].GetP();
    RegionProjection& projection = projections[r];
    projection.uv.reserve(regions[r].faces.size() * 6);
    for (const uint64_t f : regions[r].faces) {
      for (int k = 0; k < 3; ++k) {
        const Eigen::Vector2f xy = ProjectToImage(P, VertexPosition(mesh, FaceVertex(mesh.faces[f], k)));
        projection.uv.push_back(xy.x());
        projection.uv.push_back(xy.y());
      }
    }
    ComputeProjectionBox(&projection);
  }
  return projections;
}

// The boxes are recomputed from the scaled corners, because scaling the already rounded ones would
// not enclose the patch reliably.
void ScaleRegionProjections(float scale, std::vector<RegionProjection>* projections) {
  for (RegionProjection& projection : *projections) {
    for (float& value : projection.uv) value *= scale;
    ComputeProjectionBox(&projection);
  }
}

// Fills rows from left to right with the tallest patches first, doubling the atlas and starting
// over when the patches don't fit.
AtlasLayout PackAtlas(const std::vector<RegionProjection>& projections, int padding) {
  AtlasLayout layout;
  if (projections.empty()) return layout;

  struct Item {
    int64_t width;
    int64_t height;
    size_t region;
  };
  std::vector<Item> items;
  items.reserve(projections.size());
  int64_t max_width = 0;
  uint64_t area = 0;
  for (size_t i = 0; i < projections.size(); ++i) {
    // Padding goes on both sides, so neighbouring patches end up two paddings apart.
    const Item item{int64_t{projections[i].width} + 2 * padding,
                    int64_t{projections[i].height} + 2 * padding, i};
    max_width = std::max(max_width, item.width);
    area += static_cast<uint64_t>(item.width) * static_cast<uint64_t>(item.height);
    items.push_back(item);
  }
  // With falling heights the first patch of a row is its tallest, which limits the wasted space
  // below the others.
  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return a.height > b.height; });

  // Start with 30 percent more than the total area, and no narrower than the widest patch. An area
  // of 100000 gives 361, which rounds up to a width of 512.
  const double start = std::max(std::ceil(std::sqrt(static_cast<double>(area) * 1.3)),
                                static_cast<double>(max_width));
  int64_t atlas_width = 1;
  while (static_cast<double>(atlas_width) < start) atlas_width *= 2;
  int64_t height_limit = atlas_width;

  std::vector<AtlasPlacement> placements(projections.size());
  for (;;) {
    // Doubling would otherwise go on without bound; this check ends it with an error.
    THROW_CHECK_LE(atlas_width, kMaxAtlasDim)
        << "Atlas dimensions exceeded maximum (" << kMaxAtlasDim << ")";
    int64_t x = 0;
    int64_t y = 0;
    int64_t row_height = 0;
    bool fits = true;
    for (const Item& item : items) {
      // The patch no longer fits beside the others, so a new row starts below the tallest of this
      // one. At width 512, a patch of 250 after one of 300 wraps.
      if (x + item.width > atlas_width) {
        y += row_height;
        x = 0;
        row_height = 0;
      }
      if (y + item.height > height_limit) {
        fits = false;
        break;
      }
      // Written by region index, not in sorted order, so placements line up with projections
      // again. Entries from a failed attempt are overwritten by the next one.
      AtlasPlacement& placement = placements[item.region];
      // The stored position is that of the patch itself, inside its padding.
      placement.x = static_cast<int>(x + padding);
      placement.y = static_cast<int>(y + padding);
      placement.width = projections[item.region].width;
      placement.height = projections[item.region].height;
      placement.region = item.region;
      x += item.width;
      row_height = std::max(row_height, item.height);
    }
    if (fits) break;
    atlas_width *= 2;
    height_limit *= 2;
  }

  // Trims the atlas to the rows in use, bottom padding included. The width stays a power of two,
  // but the height need not be one.
  int64_t atlas_height = 1;
  for (const AtlasPlacement& placement : placements) {
    atlas_height = std::max(atlas_height, int64_t{placement.y} + placement.height + padding);
  }
  layout.atlas_width = static_cast<int>(atlas_width);
  layout.atlas_height = static_cast<int>(atlas_height);
  layout.placements = std::move(placements);
  return layout;
}

std::vector<float> ComputeFaceUvs(const std::vector<TextureRegion>& regions,
                                  const std::vector<RegionProjection>& projections,
                                  const AtlasLayout& layout, size_t num_faces) {
  // Indexed by mesh face, unlike the projections, so faces outside all regions keep zeros.
  std::vector<float> uvs(num_faces * 6, 0.0f);
  if (layout.atlas_width <= 0 || layout.atlas_height <= 0) return uvs;
  const float inv_width = 1.0f / static_cast<float>(layout.atlas_width);
  const float inv_height = 1.0f / static_cast<float>(layout.atlas_height);
  for (size_t r = 0; r < regions.size(); ++r) {
    const RegionProjection& projection = projections[r];
    const AtlasPlacement& placement = layout.placements[r];
    for (size_t i = 0; i < regions[r].faces.size(); ++i) {
      const uint64_t f = regions[r].faces[i];
      for (int k = 0; k < 3; ++k) {
        const float x = projection.uv[i * 6 + 2 * k];
        const float y = projection.uv[i * 6 + 2 * k + 1];
        uvs[f * 6 + 2 * k] =
            (x - static_cast<float>(projection.x) + static_cast<float>(placement.x)) * inv_width;
        // Atlas rows count from the top while v counts from the bottom, hence the flip: y = 128 in
        // a 512 high atlas gives v = 0.75.
        uvs[f * 6 + 2 * k + 1] =
            1.0f -
            (y - static_cast<float>(projection.y) + static_cast<float>(placement.y)) * inv_height;
      }
    }
  }
  return uvs;
}

AtlasMask BakeTexture(Bitmap* atlas, const PlyMesh& /*mesh: the projections carry it*/,
                      const std::vector<TextureRegion>& regions,
                      const std::vector<RegionProjection>& projections, const AtlasLayout& layout,
                      const std::vector<Image>& views, const MeshTextureMappingOptions& options) {
  // The loops below write three bytes per pixel using the layout's size, so any other bitmap would
  // be indexed wrongly.
  THROW_CHECK(atlas->IsRGB() && atlas->Width() == layout.atlas_width &&
              atlas->Height() == layout.atlas_height);
  const int width = layout.atlas_width;
  const int height = layout.atlas_height;
  AtlasMask mask(static_cast<size_t>(width) * height, false);
  std::vector<uint8_t>& data = atlas->RowMajorData();
  // Projections may have been scaled for the atlas; this takes positions back to the pixels of the
  // source image.
  const float inv_scale = static_cast<float>(1.0 / options.texture_scale_factor);
  for (size_t r = 0; r < regions.size(); ++r) {
    const RegionProjection& projection = projections[r];
    const Bitmap& bitmap = views[regions[r].view].GetBitmap();
    for (size_t i = 0; i < regions[r].faces.size(); ++i) {
      Eigen::Vector2f tri[3];
      AtlasTriangle(projection, layout.placements[r], i, tri);
      Eigen::Vector2f src[3];
      for (int k = 0; k < 3; ++k) {
        src[k] = Eigen::Vector2f(projection.uv[i * 6 + 2 * k], projection.uv[i * 6 + 2 * k + 1]);
      }
      // One extra pixel on each side leaves room for centres that pass the tolerance below just
      // outside the triangle.
      const PixelBox box = TrianglePixelBox(tri, 1, width, height);
      for (int y = box.y0; y <= box.y1; ++y) {
        for (int x = box.x0; x <= box.x1; ++x) {
          const Eigen::Vector3f w = ComputeBarycentric(
              Eigen::Vector2f(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f), tri[0],
              tri[1], tri[2]);
          // A small negative weight is allowed so that rounding does not drop pixels lying on an
          // edge shared by two faces. Such a pixel may be baked twice, and the later face wins.
          if (w.minCoeff() < -1e-4f) continue;
          // The weights found in the atlas carry over to the source image, because both triangles
          // differ only by a shift and a scale.
          const Eigen::Vector2f source = (w[0] * src[0] + w[1] * src[1] + w[2] * src[2]) * inv_scale;
          Eigen::Vector3f color;
          // Where the source has no sample, the pixel stays out of the mask, so colour correction
          // skips it and inpainting may fill it.
          if (!SampleView(bitmap, source.x(), source.y(), &color)) continue;
          const size_t pixel = static_cast<size_t>(y) * width + x;
          for (int c = 0; c < 3; ++c) {
            data[pixel * 3 + c] =
                static_cast<uint8_t>(std::clamp(std::round(color[c]), 0.0f, 255.0f));
          }
          mask[pixel] = true;
        }
      }
    }
  }
  return mask;
}

// ---------------------------------------------------------------------------
// Seams and holes.

void ApplyGlobalColorCorrection(Bitmap* atlas, const PlyMesh& mesh,
                                const std::vector<TextureRegion>& regions,
                                const std::vector<RegionProjection>& projections,
                                const AtlasLayout& layout, const std::vector<Image>& views,
                                const std::vector<std::vector<uint64_t>>& face_adjacency,
                                const std::vector<int>& face_views, const AtlasMask& mask,
                                const MeshTextureMappingOptions& options) {
  // Finds a colour offset for each vertex of each region, such that the views on both sides of a
  // seam come closer together, then spreads the offsets over the baked pixels. The offsets
  // minimise a sum of squares: seam mismatch, differences along edges within a region, and the
  // size of the offsets themselves.
  THROW_CHECK(atlas->IsRGB() && atlas->Width() == layout.atlas_width &&
              atlas->Height() == layout.atlas_height);
  const size_t num_faces = mesh.faces.size();
  const auto edge_key = [](uint64_t a, uint64_t b) {
    return std::make_pair(std::min(a, b), std::max(a, b));
  };

  // Seams: edges between faces of different views.
  std::vector<SeamEdge> seams;
  for (size_t i = 0; i < num_faces; ++i) {
    if (face_views[i] < 0) continue;
    for (int k = 0; k < 3; ++k) {
      const uint64_t a = FaceVertex(mesh.faces[i], k);
      const uint64_t b = FaceVertex(mesh.faces[i], (k + 1) % 3);
      for (const uint64_t u : face_adjacency[i]) {
        // Requiring u > i records each pair of faces once, from its lower index.
        if (u <= i || face_views[u] < 0 || face_views[u] == face_views[i]) continue;
        for (int m = 0; m < 3; ++m) {
          // Neighbours may meet at a different edge than (a, b), so the shared edge is looked up
          // regardless of direction.
          if (edge_key(FaceVertex(mesh.faces[u], m), FaceVertex(mesh.faces[u], (m + 1) % 3)) ==
              edge_key(a, b)) {
            seams.push_back({i, u, a, b});
            break;
          }
        }
      }
    }
  }
  if (seams.empty()) return;

  // Variables: one per (region, vertex), in order of first appearance.
  std::vector<int64_t> face_region(num_faces, -1);
  std::vector<std::unordered_map<uint64_t, int>> region_vars(regions.size());
  int num_vars = 0;
  for (size_t r = 0; r < regions.size(); ++r) {
    for (const uint64_t f : regions[r].faces) {
      face_region[f] = static_cast<int64_t>(r);
      for (int k = 0; k < 3; ++k) {
        // emplace leaves an existing entry alone and reports whether it inserted, so the count
        // rises only for new vertices. A vertex on a seam has one variable in each region, which
        // lets the two sides shift by different amounts.
        if (region_vars[r].emplace(FaceVertex(mesh.faces[f], k), num_vars).second) ++num_vars;
      }
    }
  }
  if (num_vars == 0) return;

  const double sigma = options.color_correction_smoothness;
  const double lambda = options.color_correction_regularization;
  std::vector<Eigen::Triplet<double>> triplets;
  // An estimate: an edge adds four entries and is usually shared by two faces, which makes six per
  // face, and a seam has two vertices with four entries each.
  triplets.reserve((sigma > 0 ? 6 * num_faces : 0) + num_vars + 8 * seams.size());
  Eigen::MatrixXd rhs = Eigen::MatrixXd::Zero(num_vars, 3);

  for (const SeamEdge& seam : seams) {
    const int64_t ra = face_region[seam.face_a];
    const int64_t rb = face_region[seam.face_b];
    if (ra < 0 || rb < 0) continue;
    for (const uint64_t w : {seam.vertex_a, seam.vertex_b}) {
      const auto ia = region_vars[ra].find(w);
      const auto ib = region_vars[rb].find(w);
      if (ia == region_vars[ra].end() || ib == region_vars[rb].end()) continue;
      const Eigen::Vector3f position = VertexPosition(mesh, w);
      const Image& view_a = views[regions[ra].view];
      const Image& view_b = views[regions[rb].view];
      // Colours are taken from the source images at their own scale, so neither the atlas scale
      // nor the packing affects them.
      const Eigen::Vector2f xa = ProjectToImage(view_a.GetP(), position);
      const Eigen::Vector2f xb = ProjectToImage(view_b.GetP(), position);
      Eigen::Vector3f ca;
      Eigen::Vector3f cb;
      // A vertex that cannot be sampled in both views gives no colour difference to work with.
      if (!SampleView(view_a.GetBitmap(), xa.x(), xa.y(), &ca) ||
          !SampleView(view_b.GetBitmap(), xb.x(), xb.y(), &cb)) {
        continue;
      }
      const int a = ia->second;
      const int b = ib->second;
      // Adds the equation offset_a - offset_b = cb - ca in least-squares form. With colours 100
      // and 110 the right-hand sides are 10 and -10; for this pair alone and lambda = 0.1 the
      // offsets are 10 / 2.1, about 4.76, and -4.76, leaving 104.76 against 105.24.
      triplets.emplace_back(a, a, 1.0);
      triplets.emplace_back(b, b, 1.0);
      triplets.emplace_back(a, b, -1.0);
      triplets.emplace_back(b, a, -1.0);
      for (int c = 0; c < 3; ++c) {
        rhs(a, c) += static_cast<double>(cb[c] - ca[c]);
        rhs(b, c) += static_cast<double>(ca[c] - cb[c]);
      }
    }
  }

  if (sigma > 0) {
    // An edge inside a region belongs to two of its faces, and the set makes sure it is weighted
    // only once.
    std::set<std::pair<int, int>> used;
    for (size_t r = 0; r < regions.size(); ++r) {
      for (const uint64_t f : regions[r].faces) {
        for (int k = 0; k < 3; ++k) {
          const int p = region_vars[r].at(FaceVertex(mesh.faces[f], k));
          const int q = region_vars[r].at(FaceVertex(mesh.faces[f], (k + 1) % 3));
          if (p == q || !used.emplace(std::min(p, q), std::max(p, q)).second) continue;
          // Pulls the offsets at both ends of an edge together, so a correction fades into the
          // region instead of stopping at the seam.
          triplets.emplace_back(p, p, sigma);
          triplets.emplace_back(q, q, sigma);
          triplets.emplace_back(p, q, -sigma);
          triplets.emplace_back(q, p, -sigma);
        }
      }
    }
  }
  // Seam and smoothness terms fix only differences between offsets, so a common shift would be
  // free. A positive lambda on each diagonal entry makes the solution unique and draws untouched
  // regions to zero.
  for (int k = 0; k < num_vars; ++k) triplets.emplace_back(k, k, lambda);

  Eigen::SparseMatrix<double> system(num_vars, num_vars);
  // Duplicate positions are summed, which the repeated diagonal entries above depend on.
  system.setFromTriplets(triplets.begin(), triplets.end());
  Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>> solver;
  solver.compute(system);
  // The atlas has not been modified yet, so returning here or below keeps the uncorrected bake.
  if (solver.info() != Eigen::Success) {
    LOG(WARNING) << "Color correction: failed to factorize system";
    return;
  }
  // One factorisation serves all three colour channels, which are the columns of rhs.
  const Eigen::MatrixXd offsets = solver.solve(rhs);
  if (solver.info() != Eigen::Success) {
    LOG(WARNING) << "Color correction: failed to solve system";
    return;
  }

  const int width = layout.atlas_width;
  const int height = layout.atlas_height;
  std::vector<uint8_t>& data = atlas->RowMajorData();
  // Faces overlap along their edges, and without this record such pixels would be shifted twice.
  std::vector<uint8_t> done(static_cast<size_t>(width) * height, 0);
  for (size_t r = 0; r < regions.size(); ++r) {
    for (size_t i = 0; i < regions[r].faces.size(); ++i) {
      const uint64_t f = regions[r].faces[i];
      Eigen::Vector3d g[3];
      for (int k = 0; k < 3; ++k) {
        g[k] = offsets.row(region_vars[r].at(FaceVertex(mesh.faces[f], k))).transpose();
      }
      Eigen::Vector2f tri[3];
      AtlasTriangle(projections[r], layout.placements[r], i, tri);
      const PixelBox box = TrianglePixelBox(tri, 0, width, height);
      for (int y = box.y0; y <= box.y1; ++y) {
        for (int x = box.x0; x <= box.x1; ++x) {
          const size_t pixel = static_cast<size_t>(y) * width + x;
          if (!mask[pixel] || done[pixel] != 0) continue;
          const Eigen::Vector3f w = ComputeBarycentric(
              Eigen::Vector2f(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f), tri[0],
              tri[1], tri[2]);
          // Looser than the bake's tolerance, so that pixels baked right at an edge are corrected
          // as well.
          if (w.minCoeff() < -0.01f) continue;
          const Eigen::Vector3d offset = w[0] * g[0] + w[1] * g[1] + w[2] * g[2];
          for (int c = 0; c < 3; ++c) {
            data[pixel * 3 + c] = CorrectedChannelValue(data[pixel * 3 + c] + offset[c]);
          }
          done[pixel] = 1;
        }
      }
    }
  }
}

// The clamp comes first so the cast stays within a byte. The fraction is cut off, unlike in
// BakeTexture, which rounds: 104.76 becomes 104.
uint8_t CorrectedChannelValue(double value) {
  return static_cast<uint8_t>(std::trunc(std::clamp(value, 0.0, 255.0)));
}

// Spreads colours outward from all baked pixels at once, breadth first. Distance counts horizontal
// and vertical steps, so with radius 2 a pixel baked at x = 10 can reach x = 12 in its row, or one
// step sideways and one down.
void InpaintAtlas(Bitmap* atlas, const AtlasMask& mask, int radius) {
  const int width = atlas->Width();
  const int height = atlas->Height();
  if (radius <= 0 || width <= 0 || height <= 0) return;
  const int channels = atlas->Channels();
  std::vector<uint8_t>& data = atlas->RowMajorData();
  const size_t num_pixels = static_cast<size_t>(width) * height;
  std::vector<int32_t> distance(num_pixels, std::numeric_limits<int32_t>::max());
  std::vector<uint8_t> colors(num_pixels * 3, 0);
  std::deque<size_t> queue;
  for (size_t pixel = 0; pixel < num_pixels; ++pixel) {
    if (!mask[pixel]) continue;
    distance[pixel] = 0;
    for (int c = 0; c < 3; ++c) {
      // A grey atlas has one channel, which is copied to all three so the spreading code needs no
      // second case.
      colors[pixel * 3 + c] = data[pixel * channels + (channels == 3 ? c : 0)];
    }
    queue.push_back(pixel);
  }
  while (!queue.empty()) {
    const size_t pixel = queue.front();
    queue.pop_front();
    const int32_t d = distance[pixel];
    // Pixels at the full radius are filled but pass nothing on.
    if (d >= radius) continue;
    const int x = static_cast<int>(pixel % width);
    const int y = static_cast<int>(pixel / width);
    const int neighbours[4][2] = {{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}};
    for (const auto& [nx, ny] : neighbours) {
      if (nx < 0 || nx >= width || ny < 0 || ny >= height) continue;
      const size_t next = static_cast<size_t>(ny) * width + nx;
      // Already reached by a path at least as short; the first arrival keeps its colour.
      if (distance[next] <= d + 1) continue;
      distance[next] = d + 1;
      for (int c = 0; c < 3; ++c) colors[next * 3 + c] = colors[pixel * 3 + c];
      queue.push_back(next);
    }
  }
  for (size_t pixel = 0; pixel < num_pixels; ++pixel) {
    // Baked pixels are left as they are. Those not reached still hold the maximum distance and
    // fail the radius test too.
    if (mask[pixel] || distance[pixel] > radius) continue;
    for (int c = 0; c < channels; ++c) data[pixel * channels + c] = colors[pixel * 3 + c];
  }
}

// ---------------------------------------------------------------------------
// Pipeline.

TextureMappingResult TextureMesh(const PlyMesh& mesh, const Model& model,
                                 const MeshTextureMappingOptions& options) {
  THROW_CHECK(options.Check());
  InitImageIoThreadsOnce();

  TextureMappingResult result;
  const size_t num_faces = mesh.faces.size();
  // Nothing to texture: the result still has one view and six UV values per face, but no atlas is
  // made.
  if (num_faces == 0 || mesh.vertices.empty()) {
    result.face_views.assign(num_faces, -1);
    result.face_uvs.assign(num_faces * 6, 0.0f);
    return result;
  }
  const std::vector<Image>& views = model.images;

  LOG(INFO) << "Computing face normals...";
  LogStage(1);
  const std::vector<Eigen::Vector3f> normals = ComputeFaceNormals(mesh);

  LOG(INFO) << "Building face adjacency...";
  const std::vector<std::vector<uint64_t>> adjacency = ComputeFaceAdjacency(mesh);

  LOG(INFO) << "Selecting views for " << num_faces << " faces from " << views.size()
            << " images...";
  LogStage(2);
  result.face_views = SelectFaceViews(mesh, normals, adjacency, views, options);

  const size_t num_assigned = static_cast<size_t>(
      std::count_if(result.face_views.begin(), result.face_views.end(), [](int v) { return v >= 0; }));
  // Stops before packing, which would otherwise produce an empty layout. The UVs are zeroed so the
  // result keeps its full size.
  if (num_assigned == 0) {
    LOG(WARNING) << "No faces were assigned to any view";
    result.face_uvs.assign(num_faces * 6, 0.0f);
    return result;
  }
  LOG(INFO) << num_assigned << " / " << num_faces << " faces assigned to views";

  LOG(INFO) << "Extracting face regions...";
  LogStage(3);
  const std::vector<TextureRegion> regions =
      ExtractTextureRegions(result.face_views, adjacency, num_faces);
  LOG(INFO) << "Found " << regions.size() << " regions";

  LOG(INFO) << "Computing region projections...";
  LogStage(4);
  std::vector<RegionProjection> projections = ComputeRegionProjections(mesh, regions, views);
  // Must happen before packing, because the patch sizes come from the scaled boxes.
  if (options.texture_scale_factor != 1.0) {
    LOG(INFO) << "Scaling region projections by factor " << options.texture_scale_factor << "...";
    ScaleRegionProjections(static_cast<float>(options.texture_scale_factor), &projections);
  }

  LOG(INFO) << "Packing texture atlas...";
  LogStage(5);
  const AtlasLayout layout = PackAtlas(projections, options.atlas_patch_padding);
  result.atlas_width = layout.atlas_width;
  result.atlas_height = layout.atlas_height;
  LOG(INFO) << "Atlas size: " << layout.atlas_width << " x " << layout.atlas_height;

  LOG(INFO) << "Computing face UVs...";
  result.face_uvs = ComputeFaceUvs(regions, projections, layout, num_faces);

  LOG(INFO) << "Baking texture...";
  LogStage(6);
  result.atlas = Bitmap(layout.atlas_width, layout.atlas_height, /*as_rgb=*/true);
  // Pixels that are neither baked nor inpainted stay black in the result.
  result.atlas.Fill({0, 0, 0});
  const AtlasMask mask =
      BakeTexture(&result.atlas, mesh, regions, projections, layout, views, options);

  // Colour correction has to come before inpainting, which copies the edge colours outward and
  // would otherwise spread uncorrected ones. Both use the mask as the bake left it.
  if (options.apply_color_correction) {
    LOG(INFO) << "Applying global color correction...";
    LogStage(7);
    ApplyGlobalColorCorrection(&result.atlas, mesh, regions, projections, layout, views, adjacency,
                               result.face_views, mask, options);
  }
  if (options.inpaint_radius > 0) {
    LOG(INFO) << "Inpainting atlas...";
    LogStage(8);
    InpaintAtlas(&result.atlas, mask, options.inpaint_radius);
  }
  LOG(INFO) << "Surface texture mapping complete";
  return result;
}

}  // namespace sfmkit::mvs
