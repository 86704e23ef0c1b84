/*
 * Tests the stop query and callbacks of the base controller, the solver callback built on them,
 * and whole runs of the bundle adjustment controller on small synthetic scenes. The run tests
 * change a scene, run the controller on the shared model, then inspect that same model, the log or
 * the number of stop queries.
 */
#include "sfmkit/controllers/bundle_adjustment.h"

#include <memory>

#include <gtest/gtest.h>

#include "sfmkit/estimators/bundle_adjustment_test_scenes.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using testutil::LogCapture;
using testutil::ThrownMessage;

// The smallest concrete controller, for testing what BaseController itself provides.
class StubController : public BaseController {
 public:
  void Run() override {}
};

TEST(BaseController, StopQuery) {
  StubController controller;
  EXPECT_FALSE(controller.CheckIfStopped());
  bool stop = false;
  // Captured by reference, so setting stop later changes the answer without registering a new
  // function.
  controller.SetCheckIfStoppedFunc([&stop] { return stop; });
  EXPECT_FALSE(controller.CheckIfStopped());
  stop = true;
  EXPECT_TRUE(controller.CheckIfStopped());
}

TEST(BaseController, CallbacksRunInOrderPerId) {
  StubController controller;
  std::vector<int> calls;
  controller.AddCallback(1, [&] { calls.push_back(1); });
  controller.AddCallback(1, [&] { calls.push_back(2); });
  controller.AddCallback(2, [&] { calls.push_back(3); });
  controller.Callback(1);
  // An id without callbacks is accepted and does nothing. The 3 stays out of the list because id 2
  // is not called.
  controller.Callback(7);
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
}

TEST(BundleAdjustmentIterationCallback, ContinuesUntilStopped) {
  StubController controller;
  BundleAdjustmentIterationCallback callback(&controller);
  const ceres::IterationSummary summary;
  EXPECT_EQ(callback(summary), ceres::SOLVER_CONTINUE);
  controller.SetCheckIfStoppedFunc([] { return true; });
  EXPECT_EQ(callback(summary), ceres::SOLVER_TERMINATE_SUCCESSFULLY);
  // Pins the numeric value of the Ceres enumerator as well as its name.
  EXPECT_EQ(static_cast<int>(callback(summary)), 2);

  // Construction accepts the null controller; the check comes when the callback is invoked.
  BundleAdjustmentIterationCallback orphan(nullptr);
  EXPECT_EQ(ThrownMessage([&] { orphan(summary); }), "'controller_' Must be non NULL");
}

TEST(BundleAdjustmentController, NullReconstructionThrows) {
  BundleAdjustmentController controller(OptionManager(), nullptr);
  LogCapture log;
  EXPECT_EQ(ThrownMessage([&] { controller.Run(); }), "'reconstruction_' Must be non NULL");
  EXPECT_EQ(log.Messages(google::GLOG_ERROR),
            std::vector<std::string>{"'reconstruction_' Must be non NULL"});
}

TEST(BundleAdjustmentController, RefusesAModelWithoutRegisteredFrames) {
  auto model = std::make_shared<Reconstruction>(MakeAdjustmentScene(test::SmallScene()));
  // Loops over a copy of the ids, so deregistering a frame cannot disturb the iteration.
  for (const frame_t frame_id : std::vector<frame_t>(model->RegFrameIds())) {
    model->DeRegisterFrame(frame_id);
  }
  BundleAdjustmentController controller(OptionManager(), model);
  LogCapture log;
  controller.Run();
  EXPECT_TRUE(controller.Failed());
  EXPECT_EQ(log.Messages(google::GLOG_ERROR),
            std::vector<std::string>{"Need at least one registered frame."});
  // The heading is printed before the frame check and the elapsed time after the solve, so a
  // refused run logs the first without the second.
  EXPECT_TRUE(log.Contains("Global bundle adjustment"));
  EXPECT_FALSE(log.Contains("Elapsed time"));
}

TEST(BundleAdjustmentController, RefinesThePerturbedModel) {
  AdjustmentSceneOptions scene = test::SmallScene();
  scene.pixel_noise = 0.5;
  const Reconstruction truth = MakeAdjustmentScene(scene);
  auto model = std::make_shared<Reconstruction>(truth);
  PerturbAdjustmentScene(AdjustmentPerturbation(), model.get());
  // Guards the test itself: the perturbation must leave a large error, or the bound after the run
  // would prove nothing.
  ASSERT_GT(test::RmsReprojectionError(*model), 5.0);

  OptionManager options;
  int num_queries = 0;
  BundleAdjustmentController controller(options, model);
  controller.SetCheckIfStoppedFunc([&] {
    ++num_queries;
    return false;
  });
  LogCapture log;
  controller.Run();
  EXPECT_FALSE(controller.Failed());
  // The query runs once per solver iteration, so more than two calls show that the solve really
  // iterated.
  EXPECT_GT(num_queries, 2);
  // The observations carry noise of 0.5, so the error cannot be expected to reach zero; the bound
  // leaves room for that noise.
  EXPECT_LT(test::RmsReprojectionError(*model), 0.8);
  EXPECT_TRUE(log.Contains("Global bundle adjustment"));
  EXPECT_TRUE(log.Contains("Bundle adjustment report"));
  EXPECT_TRUE(log.Contains("Elapsed time: "));
  EXPECT_TRUE(log.Contains(" [minutes]"));
  // The shared record is untouched: the callback went into a copy.
  EXPECT_TRUE(options.bundle_adjustment->solver_options.callbacks.empty());
}

TEST(BundleAdjustmentController, StopQueryEndsTheSolveAtOnce) {
  auto model = std::make_shared<Reconstruction>(MakeAdjustmentScene(test::SmallScene()));
  PerturbAdjustmentScene(AdjustmentPerturbation(), model.get());
  const double start_error = test::RmsReprojectionError(*model);
  int num_queries = 0;
  BundleAdjustmentController controller(OptionManager(), model);
  controller.SetCheckIfStoppedFunc([&] {
    ++num_queries;
    return true;
  });
  controller.Run();
  // Ceres calls the callback already for iteration 0, the evaluation of the starting point.
  // Stopping there means no step is taken, which is why the error below stays at its starting
  // value.
  EXPECT_EQ(num_queries, 1);
  EXPECT_NEAR(test::RmsReprojectionError(*model), start_error, 1e-9);
}

TEST(BundleAdjustmentController, RemovesObservationsBehindTheirCameras) {
  auto model = std::make_shared<Reconstruction>(MakeAdjustmentScene(test::SmallScene()));
  // Put one point behind image 1's camera, beyond the ring.
  const point3D_t point3D_id = model->Image(1).Point2D(0).point3D_id;
  ASSERT_NE(point3D_id, kInvalidPoint3DId);
  // Scaling the centre by 1.5 moves the point outwards on the line from the origin through the
  // camera: a centre 4 units out puts it at 6.
  model->Point3D(point3D_id).xyz = 1.5 * model->Image(1).ProjectionCenter();
  OptionManager options;
  // With no iterations allowed the solver takes no step, so the lost observation is the work of
  // the filter that runs before it.
  options.bundle_adjustment->solver_options.max_num_iterations = 0;
  BundleAdjustmentController controller(options, model);
  controller.Run();
  EXPECT_FALSE(model->Image(1).Point2D(0).HasPoint3D());
  // The filter may delete the whole point or just shorten its track; both results are accepted,
  // provided image 1 is gone from it.
  if (model->ExistsPoint3D(point3D_id)) {
    for (const TrackElement& el : model->Point3D(point3D_id).track.Elements()) {
      EXPECT_NE(el.image_id, 1u);
    }
  }
}

}  // namespace
}  // namespace sfmkit
