// Texture mapping: one atlas image and a texture coordinate per face corner
// for a triangle mesh, from the posed, undistorted images of a dense model.
//
// TextureMesh runs eight stages, each announced by an information line and
// the progress line
//   QUENDAR: {"texturing_stage": n, "current_texturing_face": 0,
//             "total_texturing_faces": 0}
// (on one line; stage 2 also reports its face counts as it goes):
//   1 face normals (then the face adjacency, without a line of its own),
//   2 one view per face: among the images that see the whole face from the
//     front, inside the image and unoccluded (MeshBvh), the one in which it
//     covers the largest area; then neighbour voting and a laxer fallback,
//   3 regions: faces that touch across an edge and share a view,
//   4 region projections into their views (scaled by texture_scale_factor),
//   5 shelf packing of the region rectangles into a power-of-two atlas and
//     the texture coordinates,
//   6 baking the atlas pixels from the views' bitmaps (bilinear),
//   7 (optional) global seam colour correction: one RGB offset per (region,
//     vertex), solved as one sparse least-squares system,
//   8 (optional) inpainting of unfilled pixels near filled ones.
//
// Conventions. A view is an image of the model, referred to by its index.
// Image coordinates: pixel (i, j) covers [i, i + 1) x [j, j + 1); a
// projection is inside an image when 0 <= x < width and 0 <= y < height
// (f32), and a bitmap is sampled at (x, y) by the bilinear lookup at
// (x - 0.5, y - 0.5). Texture coordinates follow OBJ: u = atlas x / width,
// v = 1 - atlas y / height (v grows upwards); a face without a view keeps
// (0, 0) at all corners. Geometry is single precision throughout.
//
// Threads: only the view selection runs in parallel (OpenMP, dynamic
// scheduling one face at a time); every result is independent of the thread
// count. Everything else runs on the calling thread. Broken preconditions
// (options out of bounds, an atlas wider than kMaxAtlasDim) raise the
// engine's check failure.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "sfmkit/mvs/image.h"
#include "sfmkit/mvs/model.h"
#include "sfmkit/sensor/bitmap.h"
#include "sfmkit/util/ply.h"

namespace sfmkit::mvs {

struct MeshTextureMappingOptions {
  // Smallest cosine between a face normal and the direction to a camera for
  // the view to be a candidate; in (0, 1].
  double min_cos_normal_angle = 0.1;
  // Corners that must project inside the image; 1 to 3.
  int min_visible_vertices = 3;
  // Passes of neighbour voting after the first choice; >= 0.
  int view_selection_smoothing_iterations = 3;
  // Empty pixels kept around every region in the atlas; >= 0.
  int atlas_patch_padding = 2;
  // Steps over which unfilled atlas pixels are filled; 0 turns it off.
  int inpaint_radius = 5;
  bool apply_color_correction = true;
  // Pull of every colour offset towards zero; > 0.
  double color_correction_regularization = 0.1;
  // Likeness of the offsets of neighbouring vertices of one region; >= 0.
  double color_correction_smoothness = 0.5;
  // Threads of the view selection; below 1: as many as OpenMP offers.
  int num_threads = -1;
  // Texels per source pixel; > 0.
  double texture_scale_factor = 1.0;
  // A second, laxer chance for faces without a view.
  bool enable_fallback_views = true;
  // Bound on the absolute cosine in the fallback; in (0, 1].
  double fallback_min_cos_normal_angle = 0.05;
  // Corner bound of the fallback; 1 to 3.
  int fallback_min_visible_vertices = 1;
  // Interior points of a face tested for occlusion besides its corners
  // (centroid, then the edge midpoints); 0 to 4.
  int occlusion_interior_samples = 4;
  // Accepted and printed; no other effect.
  bool log_diagnostics = true;

  // Tests the bounds in field order and logs the first failure as
  // "Check failed: <field> <op> <bound> (<value> vs. <bound>)".
  bool Check() const;
  // One information line "<field>: <value>" per field, in field order.
  void Print() const;
};

struct TextureMappingResult {
  // RGB, atlas_width x atlas_height; empty when nothing was textured.
  Bitmap atlas;
  // u, v of corners 0, 1, 2 of every face, face after face; faces x 6.
  std::vector<float> face_uvs;
  // The view of every face, -1 for none.
  std::vector<int> face_views;
  int atlas_width = 0;
  int atlas_height = 0;
};

// The widest and highest atlas.
inline constexpr int kMaxAtlasDim = 65536;

// Unit normal (p1 - p0) x (p2 - p0) per face; (0, 0, 0) when its length is
// at most 1e-10 (a degenerate face).
std::vector<Eigen::Vector3f> ComputeFaceNormals(const PlyMesh& mesh);
// Per face the faces sharing an edge with it that no third face shares;
// sorted ascending, without repeats.
std::vector<std::vector<uint64_t>> ComputeFaceAdjacency(const PlyMesh& mesh);

// (P0 (X, 1) / P2 (X, 1), P1 (X, 1) / P2 (X, 1)) for the row-major 3 x 4 P.
Eigen::Vector2f ProjectToImage(const float P[12], const Eigen::Vector3f& X);
// P2 (X, 1): positive in front of the camera.
float ImageDepth(const float P[12], const Eigen::Vector3f& X);
// -R^T T.
Eigen::Vector3f CameraCenter(const float R[9], const float T[3]);
// Weights (wa, wb, wc) of p in the triangle a, b, c; (-1, -1, -1) for a
// triangle whose Gram determinant is below 1e-10 in magnitude.
Eigen::Vector3f ComputeBarycentric(const Eigen::Vector2f& p, const Eigen::Vector2f& a,
                                   const Eigen::Vector2f& b, const Eigen::Vector2f& c);

// ---------------------------------------------------------------------------
// Occlusion: a bounding-volume hierarchy over the non-degenerate faces,
// built once and then queried from any number of threads. Leaves hold at
// most four triangles; nodes split at the midpoint of their box's longest
// axis (halving the range when that leaves one side empty).

struct BvhTriangle {
  Eigen::Vector3f corners[3];
  uint64_t face = 0;
  Eigen::Vector3f box_min;
  Eigen::Vector3f box_max;
};

struct BvhNode {
  Eigen::Vector3f box_min;
  Eigen::Vector3f box_max;
  // Children, -1 in a leaf.
  int left = -1;
  int right = -1;
  // The node's run of triangles starts here; count is 0 in an inner node.
  int first = 0;
  int count = 0;
};

class MeshBvh {
 public:
  // No face excluded.
  static constexpr uint64_t kNoFace = ~uint64_t{0};

  // Faces with |(p1 - p0) x (p2 - p0)|^2 < 1e-20 are left out; node 0 is the
  // root (a single empty node when no face is left).
  void Build(const PlyMesh& mesh);

  // True when some triangle other than the face `exclude` meets the segment
  // at a distance below 0.9999 of its length, so a segment that ends on the
  // mesh is not blocked by the faces touching its end. Segments shorter than
  // 1e-4 are never blocked. Allocates nothing.
  bool IsSegmentOccluded(const Eigen::Vector3f& from, const Eigen::Vector3f& to,
                         uint64_t exclude = kNoFace) const;

  const std::vector<BvhTriangle>& Triangles() const { return triangles_; }
  const std::vector<BvhNode>& Nodes() const { return nodes_; }

 private:
  int BuildRange(int start, int end);
  bool Occluded(int node_idx, const Eigen::Vector3f& from, const Eigen::Vector3f& dir,
                const Eigen::Vector3f& inv, float length, uint64_t exclude) const;

  std::vector<BvhTriangle> triangles_;
  std::vector<BvhNode> nodes_;
};

// Per (vertex, view) whether the segment from the view's camera centre to
// the vertex is blocked, each asked of the BVH at most once: a relaxed
// atomic byte per pair (0 unknown, 1 occluded, 2 visible) at
// vertex * num_views + view. Disabled, it asks the BVH every time. Safe for
// concurrent callers.
class VertexOcclusionCache {
 public:
  VertexOcclusionCache(const MeshBvh* bvh, const std::vector<Eigen::Vector3f>* centers,
                       size_t num_vertices, bool enabled);

  bool IsOccluded(uint64_t vertex_idx, int view_idx, const Eigen::Vector3f& position);
  bool Enabled() const { return entries_ != nullptr; }

 private:
  const MeshBvh* bvh_;
  const std::vector<Eigen::Vector3f>* centers_;
  size_t num_views_;
  std::unique_ptr<std::atomic<uint8_t>[]> entries_;
};

// The largest occlusion cache, in bytes.
inline constexpr uint64_t kMaxOcclusionCacheBytes = uint64_t{1} << 30;

// The answer of the view selection with the candidate bits of its strict
// pass: bit j of face f's words (candidates[f * words_per_face + j / 64],
// bit j % 64) is set when view j passed the strict test with a projected
// area above 0.
struct FaceViewSelection {
  std::vector<int> face_views;
  std::vector<uint64_t> candidates;
  size_t words_per_face = 0;

  bool IsCandidate(size_t face_idx, int view_idx) const {
    return (candidates[face_idx * words_per_face + view_idx / 64] >> (view_idx % 64)) & 1;
  }
};

// One view per face (-1 for none): the strict pass, the smoothing passes
// (voted views examined in ascending index) and the fallback. The occlusion
// cache is used when it needs at most `max_cache_bytes` bytes; otherwise an
// information line says so and the answers are the same.
FaceViewSelection SelectFaceViewsWithCandidates(
    const PlyMesh& mesh, const std::vector<Eigen::Vector3f>& face_normals,
    const std::vector<std::vector<uint64_t>>& face_adjacency, const std::vector<Image>& views,
    const MeshTextureMappingOptions& options, uint64_t max_cache_bytes = kMaxOcclusionCacheBytes);
std::vector<int> SelectFaceViews(const PlyMesh& mesh,
                                 const std::vector<Eigen::Vector3f>& face_normals,
                                 const std::vector<std::vector<uint64_t>>& face_adjacency,
                                 const std::vector<Image>& views,
                                 const MeshTextureMappingOptions& options);

// ---------------------------------------------------------------------------
// Regions, packing and baking.

struct TextureRegion {
  int view = -1;
  // In the order the region was grown (breadth first).
  std::vector<uint64_t> faces;
};

struct RegionProjection {
  // x, y of corners 0, 1, 2 of every face of the region in its view
  // (scaled), face after face.
  std::vector<float> uv;
  // floor of the smallest x and y; width = ceil(largest x) - x + 1, height
  // likewise.
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct AtlasPlacement {
  // Top-left of the region's rectangle (inside its padding).
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  uint64_t region = 0;
};

struct AtlasLayout {
  int atlas_width = 0;
  int atlas_height = 0;
  // One per region, at the region's index.
  std::vector<AtlasPlacement> placements;
};

// One bit per atlas pixel, at y * atlas_width + x.
using AtlasMask = std::vector<bool>;

// Breadth-first growth over the adjacency from every unvisited face with a
// view, in face order; faces with view -1 belong to no region.
std::vector<TextureRegion> ExtractTextureRegions(
    const std::vector<int>& face_views, const std::vector<std::vector<uint64_t>>& face_adjacency,
    size_t num_faces);
std::vector<RegionProjection> ComputeRegionProjections(const PlyMesh& mesh,
                                                       const std::vector<TextureRegion>& regions,
                                                       const std::vector<Image>& views);
// Multiplies every coordinate by `scale` (f32) and recomputes the boxes.
void ScaleRegionProjections(float scale, std::vector<RegionProjection>* projections);
// Shelf packing, tallest first, into a power-of-two width that doubles
// (with the height limit) until everything fits; raises "Atlas dimensions
// exceeded maximum (65536)" past kMaxAtlasDim.
AtlasLayout PackAtlas(const std::vector<RegionProjection>& projections, int padding);
std::vector<float> ComputeFaceUvs(const std::vector<TextureRegion>& regions,
                                  const std::vector<RegionProjection>& projections,
                                  const AtlasLayout& layout, size_t num_faces);
// Fills the atlas (RGB, black) from the views' bitmaps and returns the mask
// of the pixels written. A pixel covered by several faces keeps the colour of
// the last one.
AtlasMask BakeTexture(Bitmap* atlas, const PlyMesh& mesh, const std::vector<TextureRegion>& regions,
                      const std::vector<RegionProjection>& projections, const AtlasLayout& layout,
                      const std::vector<Image>& views, const MeshTextureMappingOptions& options);

// ---------------------------------------------------------------------------
// Seams and holes.

struct SeamEdge {
  uint64_t face_a = 0;
  uint64_t face_b = 0;  // face_a < face_b
  uint64_t vertex_a = 0;
  uint64_t vertex_b = 0;
};

// Levels the colour jumps along edges between faces of different views:
// offsets per (region, vertex) minimising the seam differences plus
// smoothness inside regions plus regularisation, interpolated over every
// face and added to the masked pixels (each pixel at most once, clamped to
// 0..255 and truncated). A failed factorisation or solve logs a warning and
// leaves the atlas as it was.
void ApplyGlobalColorCorrection(Bitmap* atlas, const PlyMesh& mesh,
                                const std::vector<TextureRegion>& regions,
                                const std::vector<RegionProjection>& projections,
                                const AtlasLayout& layout, const std::vector<Image>& views,
                                const std::vector<std::vector<uint64_t>>& face_adjacency,
                                const std::vector<int>& face_views, const AtlasMask& mask,
                                const MeshTextureMappingOptions& options);
// A corrected channel value as written: limited to 0..255, then truncated
// toward zero (260 -> 255, -3 -> 0, 12.7 -> 12).
uint8_t CorrectedChannelValue(double value);

// Gives every unmasked pixel within `radius` 4-connected steps of a masked
// one the colour of the first masked pixel that reaches it breadth first.
void InpaintAtlas(Bitmap* atlas, const AtlasMask& mask, int radius);

// The whole pipeline over a model whose images hold their bitmaps.
TextureMappingResult TextureMesh(const PlyMesh& mesh, const Model& model,
                                 const MeshTextureMappingOptions& options);

}  // namespace sfmkit::mvs
