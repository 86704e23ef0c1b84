// A tiny patch-match problem for tests and the benchmark: a textured ground
// plane seen from above by a reference camera and a few source cameras,
// rendered in grey, with the true depth of every reference pixel and the
// true sparse points on the plane.
#pragma once

#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "sfmkit/mvs/image.h"
#include "sfmkit/mvs/model.h"
#include "sfmkit/mvs/patch_match_vulkan.h"
#include "sfmkit/testing/synthetic_scene.h"

namespace sfmkit::mvs::testing {

struct PlaneProblem {
  std::vector<Image> images;  // 0 is the reference
  Model model;
  std::vector<DepthMap> depth_maps;
  std::vector<NormalMap> normal_maps;
  std::vector<float> true_depth;  // of the reference, per pixel
  Eigen::Vector3f true_normal;    // the plane's normal in the reference frame
  PatchMatchProblem problem;
};

inline Image MakeStereoImage(const SyntheticScene& scene, const SyntheticView& view) {
  const float K[9] = {static_cast<float>(view.params[0]),
                      0,
                      static_cast<float>(view.params[2]),
                      0,
                      static_cast<float>(view.params[1]),
                      static_cast<float>(view.params[3]),
                      0,
                      0,
                      1};
  const Eigen::Matrix3d R = view.cam_from_world.rotation.toRotationMatrix();
  float Rf[9];
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) Rf[3 * r + c] = static_cast<float>(R(r, c));
  }
  const float T[3] = {static_cast<float>(view.cam_from_world.translation.x()),
                      static_cast<float>(view.cam_from_world.translation.y()),
                      static_cast<float>(view.cam_from_world.translation.z())};
  Image image("", view.width, view.height, K, Rf, T);
  SyntheticRenderOptions render;
  render.supersampling = 3;
  image.SetBitmap(RenderSyntheticImage(scene, view, render));
  return image;
}

// A width x height reference with num_sources sources spread around it.
inline PlaneProblem MakePlaneProblem(int width, int height, int num_sources, int num_points = 60) {
  SyntheticScene scene;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> grey(10.0f, 245.0f);
  const int texture_size = 60;
  std::vector<float> texture(texture_size * texture_size);
  for (float& value : texture) value = grey(rng);
  scene.AddSurface({-3, -3, 0}, {6, 0, 0}, {0, 6, 0}, texture_size, texture);
  const double focal = 1.0 * width;
  const auto make_view = [&](const Eigen::Vector3d& eye) {
    SyntheticView view;
    view.model_id = CameraModelId::kPinhole;
    view.params = {focal, focal, width / 2.0, height / 2.0};
    view.width = width;
    view.height = height;
    view.cam_from_world = LookAt(eye, {0.1, 0.05, 0}, Eigen::Vector3d::UnitY());
    return view;
  };
  std::vector<SyntheticView> views = {make_view({0, -0.6, 3})};
  const Eigen::Vector3d offsets[] = {
      {0.5, -0.5, 3.1}, {-0.5, -0.7, 2.9}, {0.1, -1.1, 3.0}, {0.4, 0.0, 3.2}};
  for (int s = 0; s < num_sources; ++s) views.push_back(make_view(offsets[s % 4]));

  PlaneProblem out;
  for (const SyntheticView& view : views) out.images.push_back(MakeStereoImage(scene, view));
  const SyntheticView& ref = views[0];
  out.true_depth.assign(static_cast<size_t>(width) * height, 0.0f);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto point = ScenePointAtPixel(scene, ref, {x + 0.5, y + 0.5});
      if (point) {
        out.true_depth[static_cast<size_t>(y) * width + x] =
            static_cast<float>((ref.cam_from_world * *point).z());
      }
    }
  }
  out.true_normal = (ref.cam_from_world.rotation * Eigen::Vector3d::UnitZ()).cast<float>();
  if (out.true_normal.z() > 0) out.true_normal = -out.true_normal;
  // Sparse points on the plane seen by every view.
  std::uniform_real_distribution<double> u(0.05, 0.95);
  while (static_cast<int>(out.model.points.size()) < num_points) {
    const auto point = ScenePointAtPixel(scene, ref, {u(rng) * width, u(rng) * height});
    if (!point) continue;
    Model::Point p;
    p.x = static_cast<float>(point->x());
    p.y = static_cast<float>(point->y());
    p.z = static_cast<float>(point->z());
    for (int v = 0; v < static_cast<int>(views.size()); ++v) p.track.push_back(v);
    out.model.points.push_back(p);
  }
  out.model.images = out.images;
  // The true maps of every view, as a finished photometric pass would
  // leave them at their best.
  for (const SyntheticView& view : views) {
    DepthMap depth(view.width, view.height, 0.0f, 0.0f);
    NormalMap normal(view.width, view.height);
    Eigen::Vector3d n = view.cam_from_world.rotation * Eigen::Vector3d::UnitZ();
    if (n.z() > 0) n = -n;
    for (int y = 0; y < view.height; ++y) {
      for (int x = 0; x < view.width; ++x) {
        const auto point = ScenePointAtPixel(scene, view, {x + 0.5, y + 0.5});
        if (!point) continue;
        depth.Set(y, x, static_cast<float>((view.cam_from_world * *point).z()));
        for (int c = 0; c < 3; ++c) normal.Set(y, x, c, static_cast<float>(n[c]));
      }
    }
    out.depth_maps.push_back(depth);
    out.normal_maps.push_back(normal);
  }
  out.problem.ref_image_idx = 0;
  for (int s = 1; s <= num_sources; ++s) out.problem.src_image_idxs.push_back(s);
  return out;
}

// Points the problem at the record's own vectors (call after the record has
// its final address).
inline void BindProblem(PlaneProblem* p) {
  p->problem.images = &p->images;
  p->problem.depth_maps = &p->depth_maps;
  p->problem.normal_maps = &p->normal_maps;
  p->problem.model = &p->model;
}

inline PatchMatchOptions PlaneOptions() {
  PatchMatchOptions options;
  options.depth_min = 2.0;
  options.depth_max = 4.5;
  options.sigma_spatial = options.window_radius;
  options.geom_consistency = false;
  options.filter = false;
  options.delaunay_init = false;
  options.filter_min_num_consistent = 1;
  return options;
}

}  // namespace sfmkit::mvs::testing
