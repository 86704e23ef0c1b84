// Per-point reprojection error of a reconstruction: for every 3D point the
// mean squared reprojection error (pixels squared; the angular form for
// SPHERE_CAMERA images) over its counted observations. An observation counts
// when its image is still in the model and the image's frame has a pose; a
// point without counted observations (an empty track included) maps to
// positive infinity. The root refinement ranks points by this value when it
// thins a model for an adjustment.
#pragma once

#include <unordered_map>

#include "sfmkit/scene/reconstruction.h"

namespace sfmkit {

// Calls fn(image, squared_error) for every counted observation of the point,
// in track order. An observation whose 2D index lies outside its image
// throws std::out_of_range.
template <typename Fn>
void ForEachCountedObservation(const Reconstruction& reconstruction, const Point3D& point3D,
                               Fn&& fn) {
  for (const TrackElement& element : point3D.track.Elements()) {
    if (!reconstruction.ExistsImage(element.image_id)) continue;
    const Image& image = reconstruction.Image(element.image_id);
    if (!image.HasPose()) continue;
    fn(image, CalculateSquaredReprojectionError(image.Point2D(element.point2D_idx).xy,
                                                point3D.xyz, image.CamFromWorld(),
                                                reconstruction.Camera(image.CameraId())));
  }
}

// One entry per 3D point of the model.
std::unordered_map<point3D_t, double> ComputePointReprojectionErrors(
    const Reconstruction& reconstruction);

}  // namespace sfmkit
