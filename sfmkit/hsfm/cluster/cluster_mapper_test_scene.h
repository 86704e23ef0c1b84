// The cluster mapper's test ground: a synthetic mapper scene, its database
// cache, the unposed cluster model of all its frames and a mapper that has
// begun a reconstruction on it.
#pragma once

#include <memory>
#include <vector>

#include "sfmkit/hsfm/calib/calibration_group.h"
#include "sfmkit/hsfm/cluster/cluster_build.h"
#include "sfmkit/hsfm/cluster/cluster_mapper.h"
#include "sfmkit/hsfm/cluster/triangulator.h"
#include "sfmkit/testing/mapper_scene.h"

namespace sfmkit {

struct ClusterMapperTestScene {
  explicit ClusterMapperTestScene(const MapperSceneOptions& scene_options,
                                  const MapperSceneDatabaseOptions& database_options = {})
      : scene(MakeMapperScene(scene_options)),
        cache(MakeMapperSceneCache(scene, database_options)),
        mapper(cache) {
    Begin();
  }

  // A fresh unposed model of the given frames (empty: every cached frame),
  // begun by the mapper.
  void Begin(std::vector<frame_t> frame_ids = {}) {
    if (frame_ids.empty()) {
      for (const auto& [frame_id, frame] : cache->Frames()) frame_ids.push_back(frame_id);
    }
    model = BuildClusterReconstruction(*cache, CalibrationGroups(), frame_ids);
    mapper.BeginReconstruction(model);
  }

  // Finds and registers the initial pair and triangulates the images of
  // both frames; false when no pair is found.
  bool StartModel(const ClusterMapper::Options& options = {}) {
    image_t image_id1 = kInvalidImageId;
    image_t image_id2 = kInvalidImageId;
    Rigid3d cam2_from_cam1;
    if (!mapper.FindInitialPair(options, &image_id1, &image_id2, &cam2_from_cam1)) return false;
    mapper.RegisterInitialPair(options, image_id1, image_id2, cam2_from_cam1);
    TriangulateFrameOf(image_id1);
    TriangulateFrameOf(image_id2);
    return true;
  }

  // Triangulates every image of the image's frame.
  void TriangulateFrameOf(image_t image_id) {
    for (const image_t frame_image_id : model->Image(image_id).FramePtr()->ImageIds()) {
      mapper.triangulator()->TriangulateImage(Triangulator::Options(), frame_image_id);
    }
  }

  // The true pose of image 2's camera relative to image 1's.
  Rigid3d TrueCam2FromCam1(image_t image_id1, image_t image_id2) const {
    return scene.truth.Image(image_id2).CamFromWorld() *
           Inverse(scene.truth.Image(image_id1).CamFromWorld());
  }

  MapperScene scene;
  std::shared_ptr<DatabaseCache> cache;
  std::shared_ptr<Reconstruction> model;
  ClusterMapper mapper;
};

}  // namespace sfmkit
