// The model statistics and the report's residual pass on models of 100,000
// and 2,000,000 points, beside the engine's own analyser on the same
// folders. The models are written by the engine's writer once into the
// temporary folder and kept there for later runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "sfmkit/scene/reconstruction.h"
#include "src/common/read_sfmkit_output_binary.h"

namespace corvane::common {
namespace {

namespace fs = std::filesystem;

constexpr int kImages = 20;
// Three sightings per point turn 2,000,000 points into 6,000,000 observations, well past the
// 2,000,000 residuals the report pass may take, while the smaller model with 300,000 stays below
// that limit.
constexpr int kTrackLength = 3;

// A model of `num_points` points seen by three of 20 SIMPLE_RADIAL images
// each, observed half a pixel or so from their projections.
void WriteModel(std::size_t num_points, const fs::path& folder) {
  using namespace sfmkit;
  Reconstruction model;
  Camera camera = Camera::CreateFromModelId(1, CameraModelId::kSimpleRadial, 3000, 4000, 3000);
  camera.params[3] = -0.02;
  model.AddCamera(camera);
  Rig rig;
  rig.SetRigId(1);
  rig.AddRefSensor(sensor_t(SensorType::CAMERA, 1));
  model.AddRig(rig);

  // The fixed seed makes every run of one build write the same model, so timings on a rebuilt
  // folder stay comparable.
  std::mt19937 random(7);
  std::uniform_real_distribution<double> spread(-40.0, 40.0);
  std::normal_distribution<double> noise(0.0, 0.5);
  std::vector<Eigen::Vector3d> points(num_points);
  // The points lie in the plane z = 0 and the poses below shift them by 100 along z, so one unit
  // spans about 30 pixels at focal length 3000. With x at most 50 off the axis, that is 1500
  // pixels from the centre of a 4000 pixel wide image, so the projections stay inside it.
  for (Eigen::Vector3d& point : points) point = Eigen::Vector3d(spread(random), spread(random), 0);

  std::vector<Rigid3d> poses;
  std::vector<std::vector<Eigen::Vector2d>> keypoints(kImages);
  for (int i = 0; i < kImages; ++i) {
    poses.emplace_back(Eigen::Quaterniond::Identity(), Eigen::Vector3d(i - kImages / 2.0, 0, 100));
  }
  // Point p is seen by images p, p + 1, p + 2 (mod 20).
  std::vector<std::vector<std::pair<int, point2D_t>>> tracks(num_points);
  for (std::size_t p = 0; p < num_points; ++p) {
    for (int k = 0; k < kTrackLength; ++k) {
      const int image = static_cast<int>((p + k) % kImages);
      // The projection is dereferenced unchecked because each point is at depth 100 in each image.
      const Eigen::Vector2d uv = *camera.ImgFromCam(poses[image] * points[p]);
      // The index is taken before the push below, so it is the one the new keypoint gets.
      tracks[p].emplace_back(image, static_cast<point2D_t>(keypoints[image].size()));
      keypoints[image].push_back(uv + Eigen::Vector2d(noise(random), noise(random)));
    }
  }
  // Ids start at 1 while the loops count from 0. Image i has id i + 1 here and again in the tracks
  // further down, and the two must agree.
  for (int i = 0; i < kImages; ++i) {
    const image_t id = static_cast<image_t>(i + 1);
    Frame frame;
    frame.SetFrameId(id);
    frame.SetRigId(1);
    frame.AddDataId(data_t(sensor_t(SensorType::CAMERA, 1), id));
    frame.SetRigFromWorld(poses[i]);
    model.AddFrame(frame);
    Image image;
    image.SetImageId(id);
    image.SetCameraId(1);
    image.SetFrameId(id);
    image.SetName("IMG_" + std::to_string(id) + ".JPG");
    image.SetPoints2D(keypoints[i]);
    model.AddImage(image);
    // Swapping with an empty vector releases the memory, which clear() need not do; the keypoints
    // are not needed again.
    std::vector<Eigen::Vector2d>().swap(keypoints[i]);
  }
  for (std::size_t p = 0; p < num_points; ++p) {
    Track track;
    for (const auto& [image, index] : tracks[p])
      track.AddElement(static_cast<image_t>(image + 1), index);
    const point3D_t id = model.AddPoint3D(points[p], track, Eigen::Matrix<uint8_t, 3, 1>(1, 2, 3));
    model.Point3D(id).error = 0.7;
  }
  fs::create_directories(folder);
  model.WriteBinary(folder.string());
}

// The folder of the model of `num_points` points, written on first use.
fs::path ModelFolder(std::size_t num_points) {
  const fs::path folder =
      fs::temp_directory_path() / ("corvane_model_benchmark_" + std::to_string(num_points));
  // The points file stands for the whole folder, so a change to WriteModel shows up only after the
  // old folder is deleted.
  if (!fs::exists(folder / "points3D.bin")) WriteModel(num_points, folder);
  return folder;
}

// The folder is prepared ahead of the loop, which keeps writing the model out of the measured
// time.
void BM_ReadModelStatistics(benchmark::State& state) {
  const fs::path folder = ModelFolder(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto stats = read_model_statistics(folder);
    if (!stats) state.SkipWithError(stats.error().message.c_str());
    benchmark::DoNotOptimize(stats);
  }
}

void BM_ReadModelForReport(benchmark::State& state) {
  const fs::path folder = ModelFolder(static_cast<std::size_t>(state.range(0)));
  // The pass takes the cameras as an argument, so they are read once outside the timed loop.
  auto cameras = read_cameras_bin(folder / "cameras.bin");
  if (!cameras) {
    state.SkipWithError(cameras.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    auto pass = read_model_for_report(folder, *cameras);
    if (!pass) state.SkipWithError(pass.error().message.c_str());
    benchmark::DoNotOptimize(pass);
  }
}

void BM_QuendarModelAnalyzer(benchmark::State& state) {
  const fs::path folder = ModelFolder(static_cast<std::size_t>(state.range(0)));
  // The quotes keep a folder with spaces in one argument. The measured time includes starting the
  // shell and the process.
  const std::string command =
      std::string(QUENDAR_PATH) + " model_analyzer --path '" + folder.string() + "' 2>/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("model_analyzer failed");
  }
}

BENCHMARK(BM_ReadModelStatistics)->Arg(100'000)->Arg(2'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadModelForReport)->Arg(100'000)->Arg(2'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuendarModelAnalyzer)->Arg(100'000)->Arg(2'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::common
