// Reprojection residuals and the priors of bundle adjustment and pose
// refinement, as Ceres cost functions.
//
// Every residual here compares an observation (a pixel, or a bearing on the
// unit sphere) with the projection of a 3D point through a pose and a camera
// model. Two families live in this header:
//  - cost functions with hand-derived derivatives, used for the perspective
//    camera models where speed matters most;
//  - functors evaluated with automatic differentiation through the camera
//    models' generic `ImgFromCam`, and the factories that choose between the
//    two families by camera model id.
#pragma once

#include <ceres/ceres.h>

#include <Eigen/Core>

#include "sfmkit/geometry/rigid3.h"
#include "sfmkit/sensor/models.h"

namespace sfmkit {

////////////////////////////////////////////////////////////////////////////////
// Cost functions with hand-derived derivatives.
////////////////////////////////////////////////////////////////////////////////

////////////////////////////////////////////////////////////////////////////////
// Automatically differentiated residuals and the cost-function factories.
////////////////////////////////////////////////////////////////////////////////

}  // namespace sfmkit
