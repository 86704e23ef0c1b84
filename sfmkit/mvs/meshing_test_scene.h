// Meshing inputs drawn from a synthetic scene with their true visibility,
// and measures of a point cloud and of a mesh against the scene's surfaces,
// for the tests and the benchmark of fusion and Delaunay meshing.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include <Eigen/Geometry>

#include "sfmkit/math/percentile.h"
#include "sfmkit/mvs/meshing.h"
#include "sfmkit/testing/synthetic_scene.h"
#include "sfmkit/util/ply.h"

namespace sfmkit::mvs::testing {

// About num_points points seen at random pixels of the views, each listed
// by every view that sees it (num_views = that count); points seen by fewer
// than two views are dropped.
inline MeshingInput SampleSceneInput(const SyntheticScene& scene,
                                     const std::vector<SyntheticView>& views, int num_points,
                                     uint32_t seed) {
  MeshingInput input;
  for (const SyntheticView& view : views) input.images.push_back({view.Center().cast<float>(), {}});
  std::mt19937 rng(seed);
  const int per_view = std::max(1, num_points / static_cast<int>(views.size()));
  for (const SyntheticView& view : views) {
    std::uniform_real_distribution<double> x(0, view.width);
    std::uniform_real_distribution<double> y(0, view.height);
    for (int k = 0; k < per_view; ++k) {
      const std::optional<Eigen::Vector3d> point =
          ScenePointAtPixel(scene, view, Eigen::Vector2d(x(rng), y(rng)));
      if (!point) continue;
      std::vector<size_t> seen_by;
      for (size_t v = 0; v < views.size(); ++v) {
        if (IsScenePointVisible(scene, views[v], *point, 1e-4)) seen_by.push_back(v);
      }
      if (seen_by.size() < 2) continue;
      const uint64_t index = input.points.size();
      input.points.push_back({point->cast<float>(), static_cast<uint32_t>(seen_by.size())});
      for (const size_t v : seen_by) input.images[v].point_indices.push_back(index);
    }
  }
  return input;
}

// Distance from a point to the nearest scene rectangle, with that
// rectangle's unit normal.
inline double DistanceToScene(const SyntheticScene& scene, const Eigen::Vector3d& x,
                              Eigen::Vector3d* normal = nullptr) {
  double best = std::numeric_limits<double>::max();
  for (const SyntheticSurface& surface : scene.Surfaces()) {
    const Eigen::Vector3d v = x - surface.origin;
    const double s = std::clamp(v.dot(surface.axis_s) / surface.axis_s.squaredNorm(), 0.0, 1.0);
    const double t = std::clamp(v.dot(surface.axis_t) / surface.axis_t.squaredNorm(), 0.0, 1.0);
    const double d = (surface.Point(s, t) - x).norm();
    if (d < best) {
      best = d;
      if (normal != nullptr) *normal = surface.axis_s.cross(surface.axis_t).normalized();
    }
  }
  return best;
}

// Distance from x to the triangle abc (closest point by region).
inline double PointTriangleDistance(const Eigen::Vector3d& x, const Eigen::Vector3d& a,
                                    const Eigen::Vector3d& b, const Eigen::Vector3d& c) {
  const Eigen::Vector3d n = (b - a).cross(c - a);
  const double nn = n.squaredNorm();
  if (nn > 0) {
    const Eigen::Vector3d p = x - n * ((x - a).dot(n) / nn);
    const double w_a = (b - p).cross(c - p).dot(n) / nn;
    const double w_b = (c - p).cross(a - p).dot(n) / nn;
    const double w_c = 1.0 - w_a - w_b;
    if (w_a >= 0 && w_b >= 0 && w_c >= 0) return (x - p).norm();
  }
  const auto segment = [&](const Eigen::Vector3d& p, const Eigen::Vector3d& q) {
    const Eigen::Vector3d d = q - p;
    const double len = d.squaredNorm();
    const double t = len > 0 ? std::clamp((x - p).dot(d) / len, 0.0, 1.0) : 0.0;
    return (p + t * d - x).norm();
  };
  return std::min({segment(a, b), segment(b, c), segment(c, a)});
}

struct MeshQuality {
  double mean_vertex_distance = 0;
  double p95_vertex_distance = 0;
  // Share of the faces whose centroid lies within the tolerance of a scene
  // rectangle: a face bridging two surfaces has its vertices on them but
  // its centroid off both.
  double near_face_share = 0;
  // Share of the samples of the seen surface off the point cloud's convex
  // hull (the boxes: not on the ground plane, the wall or the ground's
  // edge) within the tolerance of some face. Hull facets never become
  // faces, so the planar ground and wall are measured only where boxes
  // stand in front of them.
  double covered_share = 0;
  // Share of (face, camera) pairs, over the cameras that see all three of
  // the face's vertices, where the face normal points towards the camera.
  double towards_camera_share = 0;
};

// `input`: the meshing input (its vertices are input points); `samples`:
// points of the seen surface drawn independently (SampleSceneInput with
// another seed).
inline MeshQuality EvaluateMesh(const SyntheticScene& scene, const MeshingInput& input,
                                const MeshingInput& samples, const PlyMesh& mesh,
                                double tolerance, double wall_y, size_t max_samples = 300) {
  MeshQuality quality;
  const auto vertex = [&](uint64_t i) {
    return Eigen::Vector3d(mesh.vertices[i].x, mesh.vertices[i].y, mesh.vertices[i].z);
  };
  std::vector<double> distances;
  for (size_t i = 0; i < mesh.vertices.size(); ++i) {
    distances.push_back(DistanceToScene(scene, vertex(i)));
  }
  if (!distances.empty()) {
    for (const double d : distances) quality.mean_vertex_distance += d / distances.size();
    quality.p95_vertex_distance = Percentile(distances, 95);
  }

  // Which images see each mesh vertex, through the input point it copies.
  std::map<std::tuple<float, float, float>, size_t> point_of;
  for (size_t i = 0; i < input.points.size(); ++i) {
    const Eigen::Vector3f& p = input.points[i].position;
    point_of.emplace(std::make_tuple(p.x(), p.y(), p.z()), i);
  }
  std::vector<std::set<size_t>> images_of(input.points.size());
  for (size_t image = 0; image < input.images.size(); ++image) {
    for (const uint64_t k : input.images[image].point_indices) images_of[k].insert(image);
  }
  const auto vertex_images = [&](uint64_t v) -> const std::set<size_t>& {
    static const std::set<size_t> none;
    const auto it = point_of.find(
        std::make_tuple(mesh.vertices[v].x, mesh.vertices[v].y, mesh.vertices[v].z));
    return it == point_of.end() ? none : images_of[it->second];
  };
  size_t pairs = 0;
  size_t towards = 0;
  for (const PlyMeshFace& face : mesh.faces) {
    const Eigen::Vector3d a = vertex(face.vertex_idx1);
    const Eigen::Vector3d b = vertex(face.vertex_idx2);
    const Eigen::Vector3d c = vertex(face.vertex_idx3);
    const Eigen::Vector3d normal = (b - a).cross(c - a);
    const Eigen::Vector3d centroid = (a + b + c) / 3.0;
    if (DistanceToScene(scene, centroid) <= tolerance) quality.near_face_share += 1;
    const std::set<size_t>& seen_b = vertex_images(face.vertex_idx2);
    const std::set<size_t>& seen_c = vertex_images(face.vertex_idx3);
    for (const size_t image : vertex_images(face.vertex_idx1)) {
      if (!seen_b.count(image) || !seen_c.count(image)) continue;
      ++pairs;
      if (normal.dot(input.images[image].camera_center.cast<double>() - centroid) > 0) ++towards;
    }
  }
  if (!mesh.faces.empty()) quality.near_face_share /= static_cast<double>(mesh.faces.size());
  if (pairs > 0) quality.towards_camera_share = static_cast<double>(towards) / pairs;

  size_t num_samples = 0;
  size_t covered = 0;
  for (size_t i = 0; i < samples.points.size() && num_samples < max_samples; ++i) {
    const Eigen::Vector3d x = samples.points[i].position.cast<double>();
    if (x.z() < 1e-3 || x.y() > wall_y - 1e-3) continue;
    ++num_samples;
    for (const PlyMeshFace& face : mesh.faces) {
      if (PointTriangleDistance(x, vertex(face.vertex_idx1), vertex(face.vertex_idx2),
                                vertex(face.vertex_idx3)) <= tolerance) {
        ++covered;
        break;
      }
    }
  }
  if (num_samples > 0) quality.covered_share = static_cast<double>(covered) / num_samples;
  return quality;
}

}  // namespace sfmkit::mvs::testing
