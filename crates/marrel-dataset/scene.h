// The views of a dataset: where each picture (and its mask) lies in the
// dataset file system and the camera that took it.
//
// A Scene is a shared, read-only list of views; copies share it. Every view
// keeps the dataset's file system alive.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "crates/marrel-dataset/load_config.h"
#include "crates/marrel-render/camera.h"
#include "crates/marrel-vfs/vfs.h"

namespace marrel::dataset {

// Rotation (camera-to-world, x y z w), camera centre, fields of view,
// principal point over the image size, and the lens model.
using ViewCamera = render::RenderCamera;

struct LoadImage {
  std::filesystem::path path;
  std::optional<std::filesystem::path> mask;
  std::shared_ptr<const vfs::MarrelVfs> vfs;
  uint32_t width = 0, height = 0;  // the camera's image size
  uint32_t max_resolution = 0;
  float resolution_scale = 1.0f;
  AlphaMode alpha_mode = AlphaMode::kTransparent;
  bool invert_masks = false;
};

struct SceneView {
  LoadImage image;
  ViewCamera camera;
};

class Scene {
 public:
  Scene() : views_(std::make_shared<const std::vector<SceneView>>()) {}
  explicit Scene(std::vector<SceneView> views)
      : views_(std::make_shared<const std::vector<SceneView>>(std::move(views))) {}

  const std::vector<SceneView>& views() const { return *views_; }
  size_t size() const { return views_->size(); }
  bool empty() const { return views_->empty(); }
  const SceneView& operator[](size_t i) const { return (*views_)[i]; }

  // A new list whose views carry `scale` as their resolution scale.
  Scene WithResolutionScale(float scale) const;

 private:
  std::shared_ptr<const std::vector<SceneView>> views_;
};

struct Dataset {
  Scene train;
  std::optional<Scene> eval;  // never an empty list
};

// The scene's vertical axis from the cameras of the training and evaluation
// views: the unit normal of the plane that best fits the camera centres (the
// eigenvector of their covariance with the smallest eigenvalue), turned to
// point against the sum of the cameras' second axes (image rows run down, so
// that sum points down). When the centres fit no single plane (fewer than
// three, or all on one line) the normal is undefined and the normalised sum
// of the cameras' up vectors (minus their second axes) serves instead.
// Nothing when there are no views or the cameras' up vectors cancel.
std::optional<std::array<float, 3>> EstimateUpAxis(const Dataset& dataset);

}  // namespace marrel::dataset
