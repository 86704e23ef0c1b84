// The report's counts against the engine's own analysis, on a model that
// the engine's writer makes from the true cameras of the demo scene (the
// twelve views of the main job) and the ground points they see.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sfmkit/scene/reconstruction.h"
#include "sfmkit/sensor/models.h"
#include "sfmkit/testing/synthetic_scene.h"
#include "src/common/read_sfmkit_output_binary.h"
#include "src/common/testing.h"
#include "src/export/report/format.h"
#include "src/export/report/model/report_model.h"

namespace corvane::exports::report::model {
namespace {

#if defined(QUENDAR_PATH)

// The demo views (640 x 480, focal 520 px, on an arc around the scene) as
// one SIMPLE_RADIAL camera, with a lattice of ground points and their
// projections as tracks.
::sfmkit::Reconstruction DemoModel() {
  using namespace ::sfmkit;
  const std::vector<SyntheticView> views =
      MakeArcViews(12, 640, 480, 520, Eigen::Vector3d(0, 0.5, 0.5), 6, 3, 110);
  Reconstruction model;
  // The focal length and image size repeat those of the views, so the projections stored below fit
  // this camera.
  model.AddCamera(Camera::CreateFromModelId(1, CameraModelId::kSimpleRadial, 520, 640, 480));
  Rig rig;
  rig.SetRigId(1);
  rig.AddRefSensor(sensor_t(SensorType::CAMERA, 1));
  model.AddRig(rig);

  std::vector<Eigen::Vector3d> lattice;
  for (int i = -12; i <= 12; ++i) {
    // Gives 25 x 25 = 625 points on the plane z = 0, from -3 to 3 in steps of 0.25.
    for (int j = -12; j <= 12; ++j) lattice.emplace_back(0.25 * i, 0.25 * j, 0.0);
  }
  std::vector<std::vector<Eigen::Vector2d>> observed(views.size());
  std::vector<Track> tracks(lattice.size());
  for (std::size_t v = 0; v < views.size(); ++v) {
    for (std::size_t p = 0; p < lattice.size(); ++p) {
      // A view that does not see the point yields no value, and the pair then adds neither an
      // observation nor a track element.
      if (const auto uv = views[v].Project(lattice[p])) {
        // The track element needs the index of the observation, so the size is read before the
        // push. Image ids start at 1, hence v + 1.
        tracks[p].AddElement(static_cast<image_t>(v + 1),
                             static_cast<point2D_t>(observed[v].size()));
        observed[v].push_back(*uv);
      }
    }
  }
  // Images are built in a second pass because each needs its complete list of observations. Camera
  // and rig are already in the model, since frames and images refer to them by id.
  for (std::size_t v = 0; v < views.size(); ++v) {
    const image_t id = static_cast<image_t>(v + 1);
    Frame frame;
    frame.SetFrameId(id);
    frame.SetRigId(1);
    frame.AddDataId(data_t(sensor_t(SensorType::CAMERA, 1), id));
    // The pose of the camera can stand for that of the rig because camera 1 is the rig's reference
    // sensor.
    frame.SetRigFromWorld(views[v].cam_from_world);
    model.AddFrame(frame);
    Image image;
    image.SetImageId(id);
    image.SetCameraId(1);
    image.SetFrameId(id);
    image.SetName("image" + std::to_string(v) + ".jpg");
    image.SetPoints2D(observed[v]);
    model.AddImage(image);
  }
  for (std::size_t p = 0; p < lattice.size(); ++p) {
    // A point seen from fewer than two views is left out, although its observation stays in the
    // image without a 3D point. Both sides of the comparison therefore have to count the
    // observations of tracks, not the stored image points.
    if (tracks[p].Length() < 2) continue;
    const point3D_t id =
        model.AddPoint3D(lattice[p], tracks[p], Eigen::Matrix<uint8_t, 3, 1>(90, 90, 90));
    // The projections are exact, so the errors are set by hand to give the mean something to
    // measure. They cycle from 0.2 to 0.8 with the lattice index: p = 14 gives 0.05 * 1 + 0.2 =
    // 0.25.
    model.Point3D(id).error = 0.05 * static_cast<double>(p % 13) + 0.2;
  }
  return model;
}

// The text after "] {label}: " in the analyzer's log.
std::string AnalyzerValue(const std::string& log, const std::string& label) {
  // The leading "] " ties the label to the start of the message, so "Points" does not match a
  // longer label that merely ends in that word.
  const std::string marker = "] " + label + ": ";
  const std::size_t at = log.find(marker);
  // This text holds no leading number, so std::stoull or std::stod throws on it and the test fails
  // instead of comparing a made-up value.
  if (at == std::string::npos) return "(missing " + label + ")";
  const std::size_t begin = at + marker.size();
  // If the value ends the log without a line break, find returns npos and the length is cut to the
  // rest of the text.
  return log.substr(begin, log.find('\n', begin) - begin);
}

TEST(ReportAgainstEngineTest, CountsEqualTheAnalyzer) {
  const testutil::ScratchDir dir("engine_report");
  std::filesystem::create_directories(dir.Path("sparse"));
  DemoModel().WriteBinary(dir.Path("sparse").string());
  // The 2>&1 stands after the file redirection so that the error stream goes to the log as well.
  // The quotes keep paths with blanks in one piece.
  const std::string command = std::string(QUENDAR_PATH) + " model_analyzer --path '" +
                              dir.Path("sparse").string() + "' > '" +
                              dir.Path("analysis.log").string() + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << dir.ReadText("analysis.log");
  const std::string analysis = dir.ReadText("analysis.log");

  ReportBuildRequest request;
  request.chunk.chunk_name = "Demo";
  request.chunk.chunk_last_modification_unix_timestamp = 1'700'000'000;
  request.chunk.reconstruction_info.is_reconstructed = true;
  request.chunk.reconstruction_info.sparse_dir_path = dir.Path("sparse").string();
  // One empty record for each of the twelve images in the model.
  request.chunk.image_extracted_information_list.resize(12);
  const auto folder = report_model_folder(request.chunk);
  ASSERT_TRUE(folder);
  const auto statistics = common::read_model_statistics(*folder);
  ASSERT_TRUE(statistics) << statistics.error().message;
  const ReportParts parts = build_report_parts(request, *folder, *statistics, {}, {}, "0.9.5",
                                               common::DateTime::Now());

  // The analyzer's numbers pass through the report's own formatters, so the comparison is between
  // equal display texts and does not depend on how the log groups or rounds digits.
  const auto thousands = [&](const std::string& label) {
    return format::format_thousands(std::stoull(AnalyzerValue(analysis, label)));
  };
  const auto fixed = [&](const std::string& label, std::uint16_t decimals) {
    return format::format_fixed(std::stod(AnalyzerValue(analysis, label)), decimals);
  };
  const ReportOverview& overview = parts.overview;
  EXPECT_EQ(overview.images_registered_display, thousands("Registered images")) << analysis;
  EXPECT_EQ(overview.sparse_points_display, thousands("Points")) << analysis;
  ASSERT_TRUE(overview.reprojection);
  EXPECT_EQ(overview.reprojection->mean, fixed("Mean reprojection error", 2)) << analysis;
  ASSERT_TRUE(parts.matches);
  EXPECT_EQ(parts.matches->observations_display, thousands("Observations")) << analysis;
  EXPECT_EQ(parts.matches->mean_track_length, fixed("Mean track length", 1)) << analysis;
  EXPECT_EQ(overview.images_registered, 12u);
  EXPECT_TRUE(parts.sections_omitted.empty());
}

#else

// The same test name is used in both branches, so a build without QUENDAR_PATH reports the test as
// skipped instead of losing it.
TEST(ReportAgainstEngineTest, CountsEqualTheAnalyzer) {
  GTEST_SKIP() << "built without the engine";
}

#endif

}  // namespace
}  // namespace corvane::exports::report::model
