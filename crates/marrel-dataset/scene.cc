#include "crates/marrel-dataset/scene.h"

namespace marrel::dataset {

Scene Scene::WithResolutionScale(float scale) const {
  std::vector<SceneView> views = *views_;
  for (SceneView& view : views) view.image.resolution_scale = scale;
  return Scene(std::move(views));
}

}  // namespace marrel::dataset
