/*
 * Refines a triangle mesh by moving its vertices in small steps while the faces stay as they are.
 * For each image scale RefineMesh builds camera views and their neighbour lists, then repeats:
 * fetch per-vertex gradients, weights and scores from the gradient source, turn them into a step
 * along the vertex normal, add a pull towards bilaterally smoothed positions, damp steps that
 * would flip or collapse faces, and upload the result. Adjacency and boundary flags are computed
 * once, since they depend on the faces alone. The source must get the mesh first, then a prepare,
 * iterate and release cycle per scale.
 */
#include "sfmkit/mvs/mesh_refinement.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <utility>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include "sfmkit/mvs/mesh_refinement_vulkan.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit::mvs {
namespace {

using Matrix4fCol = Eigen::Matrix<float, 4, 4, Eigen::ColMajor>;

// The result is column-major: element (row, col) lands at 4 * col + row, so a translation column
// occupies entries 12 to 14.
std::array<float, 16> ToArray(const Matrix4fCol& m) {
  std::array<float, 16> out{};
  Eigen::Map<Matrix4fCol>(out.data()) = m;
  return out;
}

// Left unnormalised on purpose of its users: the length is twice the face area, which weights the
// vertex normals and lets the flip guard compare areas. The direction follows the order of a, b,
// c; a degenerate face gives zero.
Eigen::Vector3f FaceNormal(const Positions& x, uint32_t a, uint32_t b, uint32_t c) {
  return (x[b] - x[a]).cross(x[c] - x[a]);
}

// Linux paths are UTF-8 already.
std::string PathToUtf8(const std::string& path) { return path; }

// A linear search is enough for the short neighbour lists of a mesh and keeps the order of first
// appearance.
void AppendOnce(std::vector<uint32_t>* list, uint32_t value) {
  if (std::find(list->begin(), list->end(), value) == list->end()) list->push_back(value);
}

}  // namespace

void MeshRefinementOptions::Check() const {
  THROW_CHECK(!scale_schedule.empty());
  for (const double s : scale_schedule) THROW_CHECK_GT(s, 0.0);
  // RefineStepFactor divides by this count.
  THROW_CHECK_GT(iters_per_scale, 0);
  THROW_CHECK_GT(patch_radius, 0);
  THROW_CHECK_GT(num_neighbors, 0);
  THROW_CHECK_GE(noise_variance, 0.0);
  THROW_CHECK_GT(min_grazing_cos, 0.0);
  THROW_CHECK_GT(scal_max, 0.0);
  THROW_CHECK_GE(step_relax, 0.0);
  THROW_CHECK_GE(photo_trust, 0.0);
  THROW_CHECK_GE(reg_trust, 0.0);
  THROW_CHECK_GE(reg_weight, 0.0);
  THROW_CHECK_GT(grad_scale, 0.0);
  THROW_CHECK_GE(smooth_iters, 0);
  THROW_CHECK_GE(smooth_lambda, 0.0);
  THROW_CHECK_GE(deadzone_s0, 0.0);
  THROW_CHECK_GE(reg_floor, 0.0);
  // RefineMesh applies the cap first and the floor last, so with a floor above the cap the cap
  // would have no effect.
  THROW_CHECK_GE(reg_cap, reg_floor);
  // At exactly -1 the flip test could not fire, apart from rounding, because no cosine lies below
  // -1.
  THROW_CHECK_GT(flip_cos_max, -1.0);
  THROW_CHECK_LE(flip_cos_max, 1.0);
  THROW_CHECK_GE(flip_guard_passes, 0);
  THROW_CHECK_GE(min_face_area_ratio, 0.0);
  THROW_CHECK_LE(min_face_area_ratio, 1.0);
  THROW_CHECK_GE(tangential_relax_lambda, 0.0);
  // Zero is allowed and turns the relaxation off; RefineMesh tests for it before taking the
  // remainder.
  THROW_CHECK_GE(tangential_relax_every, 0);
}

void MeshRefinementOptions::Print() const {
  LOG(INFO) << "Mesh refinement options:";
  LOG(INFO) << "  scales            : " << scale_schedule.size();
  LOG(INFO) << "  iters_per_scale   : " << iters_per_scale;
  LOG(INFO) << "  patch_radius      : " << patch_radius;
  LOG(INFO) << "  num_neighbors     : " << num_neighbors;
  LOG(INFO) << "  noise_variance    : " << noise_variance;
  LOG(INFO) << "  step_relax (tau)  : " << step_relax;
  LOG(INFO) << "  photo_trust       : " << photo_trust;
  LOG(INFO) << "  reg_trust         : " << reg_trust;
  LOG(INFO) << "  reg_weight        : " << reg_weight;
  LOG(INFO) << "  smooth_iters      : " << smooth_iters;
  LOG(INFO) << "  deadzone_s0       : " << deadzone_s0;
  LOG(INFO) << "  flip_cos_max      : " << flip_cos_max;
  LOG(INFO) << "  min_face_area_ratio: " << min_face_area_ratio;
  LOG(INFO) << "  tang_relax_every  : " << tangential_relax_every;
}

// The matrix must be invertible, which is not checked here. Inversion and transposition commute,
// so the layout of the result is that of the input.
std::array<float, 16> InvertMatrix4(const std::array<float, 16>& m) {
  const Eigen::Map<const Matrix4fCol> mat(m.data());
  return ToArray(mat.inverse());
}

// Builds the matrices that take world points to clip space and back, with the depth range fitted
// to the given box. The view keeps a pointer to the image, so the image must stay in place for as
// long as the view is used.
RefineView MakeRefineView(const Image& image, const Eigen::Vector3f& box_min,
                          const Eigen::Vector3f& box_max) {
  RefineView view;
  view.image = &image;
  view.width = static_cast<int>(image.GetWidth());
  view.height = static_cast<int>(image.GetHeight());
  const float* K = image.GetK();
  std::copy(image.GetR(), image.GetR() + 9, view.R.begin());
  std::copy(image.GetT(), image.GetT() + 3, view.T.begin());
  view.fx = K[0];
  view.fy = K[4];
  const float cx = K[2];
  const float cy = K[5];
  ProjectionCenterOf(image.GetR(), image.GetT(), view.center.data());

  const Eigen::Map<const Eigen::Matrix<float, 3, 3, Eigen::RowMajor>> R(image.GetR());
  const Eigen::Map<const Eigen::Vector3f> T(image.GetT());
  Matrix4fCol view_matrix = Matrix4fCol::Identity();
  view_matrix.topLeftCorner<3, 3>() = R;
  view_matrix.topRightCorner<3, 1>() = T;

  float z_min = 1e30f;
  float z_max = -1e30f;
  // Depth is linear in the position, so its extremes over the box lie at corners. The bits of the
  // index choose the sides: corner 5 (binary 101) takes maximum x, minimum y and maximum z.
  for (int corner = 0; corner < 8; ++corner) {
    const Eigen::Vector3f p((corner & 1) ? box_max.x() : box_min.x(),
                            (corner & 2) ? box_max.y() : box_min.y(),
                            (corner & 4) ? box_max.z() : box_min.z());
    const float z = (R * p + T).z();
    z_min = std::min(z_min, z);
    z_max = std::max(z_max, z);
  }
  // Leaves a tenth of margin on both ends: depths 2 to 4 give planes at 1.8 and 4.4. If the box
  // reaches the camera or lies behind it, the near plane stays at 0.001 and the far plane at least
  // 0.001 beyond it, so the divisions by their difference remain finite.
  float near_plane = 0.9f * z_min;
  if (near_plane < 0.001f) near_plane = 0.001f;
  const float far_plane = std::max(near_plane + 0.001f, 1.1f * z_max);

  const auto w = static_cast<float>(view.width);
  const auto h = static_cast<float>(view.height);
  // After division by w, which is the camera depth, pixel column 0 maps to -1 and column w to 1,
  // and rows likewise from top to bottom. Depth maps to 0 at the near plane and 1 at the far
  // plane.
  Matrix4fCol projection = Matrix4fCol::Zero();
  projection(0, 0) = 2.0f * view.fx / w;
  projection(0, 2) = 2.0f * cx / w - 1.0f;
  projection(1, 1) = 2.0f * view.fy / h;
  projection(1, 2) = 2.0f * cy / h - 1.0f;
  projection(2, 2) = far_plane / (far_plane - near_plane);
  projection(2, 3) = -near_plane * far_plane / (far_plane - near_plane);
  projection(3, 2) = 1.0f;

  view.mvp = ToArray(projection * view_matrix);
  view.inv_mvp = InvertMatrix4(view.mvp);
  return view;
}

// Ranks the other views by the cosine between viewing directions; camera positions play no part.
// Each list runs from most to least similar and never contains the view itself.
std::vector<std::vector<int>> SelectViewNeighbors(const std::vector<RefineView>& views,
                                                  int num_neighbors) {
  std::vector<Eigen::Vector3f> axes;
  for (const RefineView& v : views) {
    // The third row of R is the camera's z axis in world coordinates.
    Eigen::Vector3f d(v.R[6], v.R[7], v.R[8]);
    if (d.norm() > 0.0f) d /= d.norm();
    axes.push_back(d);
  }
  const int n = static_cast<int>(views.size());
  // With 3 views and 8 wanted neighbours each view gets 2; a single view gets none.
  const int keep = std::min(num_neighbors, std::max(n - 1, 0));
  std::vector<std::vector<int>> neighbors(views.size());
  for (int i = 0; i < n; ++i) {
    std::vector<std::pair<float, int>> scored;
    for (int j = 0; j < n; ++j) {
      if (j != i) scored.emplace_back(axes[i].dot(axes[j]), j);
    }
    // The stable sort leaves equally similar views in index order, so the choice is repeatable.
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (int k = 0; k < keep; ++k) neighbors[i].push_back(scored[k].second);
  }
  return neighbors;
}

// Lists each neighbour once even when two faces share the edge, so that averages over neighbours
// do not count inner edges double. Face indices must be below num_vertices.
Adjacency BuildVertexAdjacency(size_t num_vertices, const std::vector<uint32_t>& faces) {
  Adjacency adjacency(num_vertices);
  for (size_t f = 0; f + 2 < faces.size(); f += 3) {
    const uint32_t a = faces[f], b = faces[f + 1], c = faces[f + 2];
    AppendOnce(&adjacency[a], b);
    AppendOnce(&adjacency[b], a);
    AppendOnce(&adjacency[b], c);
    AppendOnce(&adjacency[c], b);
    AppendOnce(&adjacency[a], c);
    AppendOnce(&adjacency[c], a);
  }
  return adjacency;
}

// An edge used by exactly one face is a border, and both its ends are flagged. For faces (0, 1, 2)
// and (0, 2, 3) edge 0-2 is used twice and the four others once, so all four vertices are
// boundary.
std::vector<uint8_t> FindBoundaryVertices(size_t num_vertices,
                                          const std::vector<uint32_t>& faces) {
  std::map<std::pair<uint32_t, uint32_t>, int> uses;
  for (size_t f = 0; f + 2 < faces.size(); f += 3) {
    for (int j = 0; j < 3; ++j) {
      const uint32_t u = faces[f + j];
      const uint32_t v = faces[f + (j + 1) % 3];
      // Ordering the ends gives both faces the same key, although they usually run along a shared
      // edge in opposite directions.
      ++uses[{std::min(u, v), std::max(u, v)}];
    }
  }
  std::vector<uint8_t> boundary(num_vertices, 0);
  for (const auto& [edge, count] : uses) {
    if (count == 1) boundary[edge.first] = boundary[edge.second] = 1;
  }
  return boundary;
}

// These lengths are the unit for step sizes in RefineMesh, which makes the steps follow the local
// mesh density. A vertex without neighbours gets 0 and therefore does not move.
std::vector<float> ComputeMeanEdgeLengths(const Positions& x, const Adjacency& adjacency) {
  std::vector<float> lengths(x.size(), 0.0f);
  for (size_t i = 0; i < x.size(); ++i) {
    if (adjacency[i].empty()) continue;
    float sum = 0.0f;
    for (const uint32_t j : adjacency[i]) sum += (x[j] - x[i]).norm();
    lengths[i] = sum / static_cast<float>(adjacency[i].size());
  }
  return lengths;
}

// Sums the unnormalised face normals, so larger faces count more. A sum of almost no length is
// left undivided; a vertex without faces keeps a zero normal.
Positions ComputeVertexNormals(const Positions& x, const std::vector<uint32_t>& faces) {
  Positions normals(x.size(), Eigen::Vector3f::Zero());
  for (size_t f = 0; f + 2 < faces.size(); f += 3) {
    const Eigen::Vector3f n = FaceNormal(x, faces[f], faces[f + 1], faces[f + 2]);
    for (int j = 0; j < 3; ++j) normals[faces[f + j]] += n;
  }
  for (Eigen::Vector3f& n : normals) {
    const float length = n.norm();
    if (length > 1e-20f) n /= length;
  }
  return normals;
}

// Computes for each vertex a weighted mean of its neighbours, where near neighbours with similar
// normals dominate. This smooths flat regions while sharp creases are largely kept. The input
// positions are not changed.
Positions ComputeBilateralTargets(const Positions& x, const Adjacency& adjacency,
                                  const std::vector<uint32_t>& faces) {
  std::vector<float> distances;
  for (size_t i = 0; i < x.size(); ++i) {
    for (const uint32_t j : adjacency[i]) distances.push_back((x[i] - x[j]).norm());
  }
  if (distances.empty()) return x;
  const size_t middle = distances.size() / 2;
  // The median edge length sets the distance scale, so a few very long edges hardly affect it.
  // Each edge is listed from both ends. The lower bound on sigma keeps the division finite when
  // vertices coincide.
  std::nth_element(distances.begin(), distances.begin() + static_cast<std::ptrdiff_t>(middle),
                   distances.end());
  const float sigma = std::max(1e-6f, distances[middle]);
  const float inv_two_sigma2 = 1.0f / (2.0f * sigma * sigma);
  const Positions normals = ComputeVertexNormals(x, faces);

  Positions targets = x;
  for (size_t i = 0; i < x.size(); ++i) {
    if (adjacency[i].empty()) continue;
    Eigen::Vector3f sum = Eigen::Vector3f::Zero();
    float weight_sum = 0.0f;
    for (const uint32_t j : adjacency[i]) {
      const Eigen::Vector3f d = x[j] - x[i];
      // Zero for equal unit normals and 1 for perpendicular ones, so the second factor below falls
      // from 1 to exp(-5.56), about 0.004, across a right-angled crease.
      const float agreement = 1.0f - normals[i].dot(normals[j]);
      const float w = std::exp(-d.squaredNorm() * inv_two_sigma2) *
                      std::exp(-agreement * agreement * 5.5555553f);
      sum += w * d;
      weight_sum += w;
    }
    // If every weight underflows to zero the vertex keeps its own position as target.
    if (weight_sum > 0.0f) targets[i] = x[i] + sum / weight_sum;
  }
  return targets;
}

// Averages each value with its neighbours', every one weighted by its own confidence. A vertex of
// weight 0 takes over its surroundings: neighbours with values 1 and 0 and equal positive weights
// give 0.5 for any usual positive lambda. The weights stay the same through all passes; with zero
// passes the input comes back.
std::vector<float> SmoothVertexField(const std::vector<float>& values,
                                     const std::vector<float>& weights, const Adjacency& adjacency,
                                     int passes, float lambda) {
  std::vector<float> current = values;
  std::vector<float> next(values.size());
  for (int pass = 0; pass < passes; ++pass) {
    for (size_t i = 0; i < current.size(); ++i) {
      float numerator = weights[i] * current[i];
      float denominator = weights[i];
      for (const uint32_t j : adjacency[i]) {
        numerator += lambda * weights[j] * current[j];
        denominator += lambda * weights[j];
      }
      // Where neither the vertex nor its neighbours carry weight there is no evidence, and the
      // result is 0. Writing to a second buffer makes the outcome independent of the vertex order.
      next[i] = denominator > 1e-12f ? numerator / denominator : 0.0f;
    }
    std::swap(current, next);
  }
  return current;
}

// Finds a factor per vertex for its update. Each pass tries the scaled step on every face and
// halves the factors of the three corners of a bad one; it stops early once a pass finds none. A
// vertex in several bad faces can be halved repeatedly in one pass, as later faces already see the
// reduced factors.
std::vector<float> ComputeFlipGuardScales(const Positions& x, const Positions& updates,
                                          const std::vector<uint32_t>& faces,
                                          const MeshRefinementOptions& options) {
  const auto min_area_ratio = static_cast<float>(options.min_face_area_ratio);
  const auto flip_cos_max = static_cast<float>(options.flip_cos_max);
  std::vector<float> scales(x.size(), 1.0f);
  for (int pass = 0; pass < options.flip_guard_passes; ++pass) {
    bool any_bad = false;
    for (size_t f = 0; f + 2 < faces.size(); f += 3) {
      const uint32_t a = faces[f], b = faces[f + 1], c = faces[f + 2];
      const Eigen::Vector3f n = FaceNormal(x, a, b, c);
      const Eigen::Vector3f ya = x[a] + scales[a] * updates[a];
      const Eigen::Vector3f yb = x[b] + scales[b] * updates[b];
      const Eigen::Vector3f yc = x[c] + scales[c] * updates[c];
      const Eigen::Vector3f n_trial = (yb - ya).cross(yc - ya);
      const float len = n.norm();
      const float len_trial = n_trial.norm();
      // The lengths are twice the areas, so their ratio is the area ratio: with a limit of 0.1, a
      // face shrinking from 1 to 0.05 is bad. The second test compares the cosine between old and
      // new normal, multiplied out to avoid dividing by a zero length.
      if (len_trial < min_area_ratio * len || n.dot(n_trial) < flip_cos_max * len * len_trial) {
        scales[a] *= 0.5f;
        scales[b] *= 0.5f;
        scales[c] *= 0.5f;
        any_bad = true;
      }
    }
    if (!any_bad) break;
  }
  return scales;
}

// Moves inner vertices towards the mean of their neighbours, but only within the tangent plane, to
// even out the triangles without flattening the surface. Boundary vertices stay, since their
// neighbours lie to one side and would draw the border inwards.
void RelaxTangentially(Positions* x, const Adjacency& adjacency,
                       const std::vector<uint8_t>& boundary, const std::vector<uint32_t>& faces,
                       float lambda) {
  const Positions normals = ComputeVertexNormals(*x, faces);
  Positions relaxed = *x;
  for (size_t i = 0; i < x->size(); ++i) {
    if (boundary[i] != 0 || adjacency[i].empty()) continue;
    Eigen::Vector3f mean = Eigen::Vector3f::Zero();
    for (const uint32_t j : adjacency[i]) mean += (*x)[j];
    mean /= static_cast<float>(adjacency[i].size());
    const Eigen::Vector3f d = mean - (*x)[i];
    // Subtracts the part along the unit normal: d = (1, 0, 2) with normal (0, 0, 1) leaves (1, 0,
    // 0). Reading from *x and writing to a copy gives all vertices the same starting state.
    relaxed[i] = (*x)[i] + lambda * (d - d.dot(normals[i]) * normals[i]);
  }
  *x = std::move(relaxed);
}

// Falls linearly within a scale down to a quarter: with 10 iterations and step_relax 1, k = 0
// gives 1, k = 5 gives 0.5, and k = 8 and 9 give 0.25.
float RefineStepFactor(int k, int iters_per_scale, double step_relax) {
  const float progress = static_cast<float>(k) / static_cast<float>(iters_per_scale);
  return std::max(1.0f - progress, 0.25f) * static_cast<float>(step_relax);
}

void LoadRefinementBitmaps(std::vector<Image>* images) {
  for (Image& image : *images) {
    Bitmap bitmap;
    THROW_CHECK(bitmap.Read(PathToUtf8(image.GetPath()), true))
        << "Failed to read image: " << image.GetPath();
    const auto width = static_cast<int>(image.GetWidth());
    const auto height = static_cast<int>(image.GetHeight());
    // The bitmap must have the size stated by the image, because MakeRefineView combines that size
    // with the intrinsics.
    if (bitmap.Width() != width || bitmap.Height() != height) bitmap.Rescale(width, height);
    image.SetBitmap(bitmap);
  }
}

// Supplies the Vulkan gradient source; the overload below does the work with whatever source its
// factory returns.
PlyMesh RefineMesh(const PlyMesh& mesh, const std::vector<Image>& images,
                   const MeshRefinementOptions& options) {
  return RefineMesh(mesh, images, options, [](const MeshRefinementOptions& o) {
    return std::make_unique<MeshRefinementVulkan>(o);
  });
}

PlyMesh RefineMesh(const PlyMesh& mesh, const std::vector<Image>& images,
                   const MeshRefinementOptions& options, const GradientSourceFactory& make_source) {
  options.Check();
  options.Print();
  const auto V = static_cast<int32_t>(mesh.vertices.size());
  const auto F = static_cast<int32_t>(mesh.faces.size());
  THROW_CHECK_GT(V, 0);
  THROW_CHECK_GT(F, 0);
  LOG(INFO) << "Refining mesh: " << V << " vertices, " << F << " faces, " << images.size()
            << " images";

  Positions x(mesh.vertices.size());
  // The box is taken from the input positions and serves the depth ranges of all scales; it is not
  // updated as vertices move.
  Eigen::Vector3f box_min = Eigen::Vector3f::Constant(1e30f);
  Eigen::Vector3f box_max = Eigen::Vector3f::Constant(-1e30f);
  for (size_t i = 0; i < x.size(); ++i) {
    x[i] = Eigen::Vector3f(mesh.vertices[i].x, mesh.vertices[i].y, mesh.vertices[i].z);
    box_min = box_min.cwiseMin(x[i]);
    box_max = box_max.cwiseMax(x[i]);
  }
  std::vector<uint32_t> faces;
  faces.reserve(3 * mesh.faces.size());
  for (const PlyMeshFace& f : mesh.faces) {
    faces.push_back(static_cast<uint32_t>(f.vertex_idx1));
    faces.push_back(static_cast<uint32_t>(f.vertex_idx2));
    faces.push_back(static_cast<uint32_t>(f.vertex_idx3));
  }
  const Adjacency adjacency = BuildVertexAdjacency(x.size(), faces);
  const std::vector<uint8_t> boundary = FindBoundaryVertices(x.size(), faces);

  const std::unique_ptr<RefinementGradientSource> source = make_source(options);
  source->UploadMesh(x, faces);

  const auto photo_trust = static_cast<float>(options.photo_trust);
  const auto reg_trust = static_cast<float>(options.reg_trust);
  const auto reg_weight = static_cast<float>(options.reg_weight);
  const auto reg_floor = static_cast<float>(options.reg_floor);
  const auto reg_cap = static_cast<float>(options.reg_cap);
  const auto deadzone = static_cast<float>(options.deadzone_s0);
  const auto min_weight = static_cast<float>(options.min_vertex_weight);
  std::vector<float> score(x.size(), 0.0f);

  for (const double scale : options.scale_schedule) {
    LOG(INFO) << "Refinement scale " << scale;
    // Starts from the full images each time, so scales are relative to the input and do not
    // accumulate. The views point into this vector, which must not change size while they are in
    // use.
    std::vector<Image> scaled = images;
    if (scale != 1.0) {
      for (Image& image : scaled) image.Rescale(static_cast<float>(scale));
    }
    std::vector<RefineView> views;
    for (const Image& image : scaled) views.push_back(MakeRefineView(image, box_min, box_max));
    const std::vector<std::vector<int>> neighbors =
        SelectViewNeighbors(views, options.num_neighbors);
    source->PrepareScale(views);

    for (int k = 0; k < options.iters_per_scale; ++k) {
      const VertexGradients g = source->ComputeGradients(views, neighbors);
      // Kept outside the loops because the last scores colour the output.
      score = g.score;
      // Lengths, targets and normals depend on the positions and have to be recomputed after each
      // step.
      const std::vector<float> edge = ComputeMeanEdgeLengths(x, adjacency);
      const Positions targets = ComputeBilateralTargets(x, adjacency, faces);
      const Positions normals = ComputeVertexNormals(x, faces);
      const float tau = RefineStepFactor(k, options.iters_per_scale, options.step_relax);

      std::vector<float> photo(x.size(), 0.0f);
      for (size_t i = 0; i < x.size(); ++i) {
        // Vertices with too little weight get no photometric step of their own, though the
        // smoothing below may give them one from their neighbours. Only the gradient along the
        // normal counts, limited to -1 to 1.
        if (g.weight[i] > min_weight) {
          photo[i] = std::clamp(g.gradient[i].dot(normals[i]) / g.weight[i], -1.0f, 1.0f);
        }
      }
      const std::vector<float> smoothed =
          SmoothVertexField(photo, g.weight, adjacency, options.smooth_iters,
                            static_cast<float>(options.smooth_lambda));

      Positions updates(x.size());
      for (size_t i = 0; i < x.size(); ++i) {
        // Weak signals are dropped, but stronger ones are not reduced: with a dead zone of 0.05,
        // 0.03 becomes 0 and 0.2 stays 0.2.
        const float a = std::abs(smoothed[i]) < deadzone ? 0.0f : smoothed[i];
        const float m = tau * photo_trust * edge[i] * a;
        // The lower the score, the stronger the pull to the smoothed target. With cap 0.8 and
        // floor 0.2, score 0 gives 0.8 and score 0.9 gives 0.2, each times reg_weight.
        const float w =
            reg_weight * std::max(std::min(1.0f - std::clamp(score[i], 0.0f, 1.0f), reg_cap),
                                  reg_floor);
        Eigen::Vector3f r = (targets[i] - x[i]) * w;
        const float length = r.norm();
        const float limit = reg_trust * edge[i];
        // Shortens the pull to at most reg_trust mean edge lengths and keeps its direction.
        if (length > limit && length > 0.0f) r *= limit / length;
        updates[i] = m * normals[i] + r;
      }
      const std::vector<float> scales = ComputeFlipGuardScales(x, updates, faces, options);
      for (size_t i = 0; i < x.size(); ++i) x[i] += scales[i] * updates[i];
      if (options.tangential_relax_every > 0 && (k + 1) % options.tangential_relax_every == 0) {
        RelaxTangentially(&x, adjacency, boundary, faces,
                          static_cast<float>(options.tangential_relax_lambda));
      }
      // Comes after all moves of the iteration, so that the next ComputeGradients works on the
      // current positions, also across a change of scale.
      source->UploadPositions(x);
      LOG(INFO) << FormatString(
          "QUENDAR: {\"refine_scale\": %.3f, \"refine_iter\": %d, \"refine_iters\": %d}", scale,
          k + 1, options.iters_per_scale);
    }
    // Called while the views and scaled images of this scale still exist; both vanish at the end
    // of the loop body.
    source->ReleaseScale();
  }

  PlyMesh out;
  out.faces = mesh.faces;
  out.vertices.resize(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    PlyMeshVertex& v = out.vertices[i];
    v.x = x[i].x();
    v.y = x[i].y();
    v.z = x[i].z();
    // Colours run from red for score 0 to green for score 1; 0.25 gives red 191 and green 63. The
    // scores were measured before the last step.
    const float c = std::clamp(score[i], 0.0f, 1.0f);
    v.r = static_cast<uint8_t>(static_cast<int>((1.0f - c) * 255.0f));
    v.g = static_cast<uint8_t>(static_cast<int>(c * 255.0f));
    v.b = 0;
  }
  return out;
}

}  // namespace sfmkit::mvs
