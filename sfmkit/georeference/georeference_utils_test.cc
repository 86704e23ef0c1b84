#include "sfmkit/georeference/georeference_utils.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "sfmkit/scene/test_model.h"
#include "sfmkit/util/file.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using testutil::LogCapture;
using testutil::ReadFile;
using testutil::ScratchDir;

bool AnyContains(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& line : lines) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// PINHOLE 640 x 480 images (focal 500, principal point at the centre) with
// identity rotation, looking along +z from the given centres; names
// "imgN.jpg" with N from 1, one frame per image, all registered.
Reconstruction MakeModel(const std::vector<Eigen::Vector3d>& centers) {
  Reconstruction model;
  model.AddCamera(Camera::CreateFromModelId(1, CameraModelId::kPinhole, 500, 640, 480));
  Rig rig;
  rig.SetRigId(1);
  rig.AddRefSensor(sensor_t(SensorType::CAMERA, 1));
  model.AddRig(rig);
  for (size_t i = 0; i < centers.size(); ++i) {
    const image_t image_id = static_cast<image_t>(i + 1);
    Frame frame = test::MakeFrame(image_id, 1, {test::CameraData(1, image_id)});
    frame.SetRigFromWorld(Rigid3d(Eigen::Quaterniond::Identity(), -centers[i]));
    model.AddFrame(frame);
    model.AddImage(
        test::MakeImage(image_id, 1, image_id, "img" + std::to_string(image_id) + ".jpg", 0));
  }
  return model;
}

// A surveyed GCP at `world` (model frame) picked exactly in every image of
// the model; its survey is `survey`.
Gcp MakeGcp(const Reconstruction& model, const std::string& id, const Eigen::Vector3d& world,
            const Eigen::Vector3d& survey) {
  Gcp gcp;
  gcp.id = id;
  gcp.has_world = true;
  gcp.enu = survey;
  gcp.covariance = Eigen::Matrix3d::Identity() * 1e-6;
  for (const image_t image_id : model.RegImageIds()) {
    const Image& image = model.Image(image_id);
    const Eigen::Vector3d cam = image.CamFromWorld() * world;
    gcp.observations.push_back({image.Name(), *model.Camera(1).ImgFromCam(cam)});
  }
  return gcp;
}

TEST(ErrorStatistics, MedianIsTheUpperMiddleAndRmseIsOverAll) {
  LogCapture logs;
  ReportGcpErrorSummary("label", {4, 1, 3, 2});
  ReportGcpErrorSummary("empty", {});
  const std::vector<std::string> lines = logs.Messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "=> GCP error summary (label): rmse=2.7386 m  median=3.0000 m  max=4.0000 m  (n=4)");
}

// The model is the survey frame scaled by 0.5 and shifted: three GCPs at
// the angle threshold align it back; one GCP less fails.
TEST(GeoreferenceOntoGcps, UsesGcpsExactlyAtTheAngleThreshold) {
  const Reconstruction model = MakeModel({{0, 0, 0}, {1, 0, 0}, {2, 0.5, 0}});
  const Sim3d model_from_survey(0.5, Eigen::Quaterniond::Identity(), Eigen::Vector3d(1, 2, 3));
  const std::vector<Eigen::Vector3d> surveys = {{0, 0, 20}, {4, 2, 22}, {-3, 1, 18}, {1, -2, 21}};
  std::vector<Gcp> gcps;
  for (size_t i = 0; i < surveys.size(); ++i) {
    gcps.push_back(
        MakeGcp(model, "g" + std::to_string(i), model_from_survey * surveys[i], surveys[i]));
  }
  std::vector<GcpDiagnostics> diagnostics;
  ComputeBundleAdjustmentDiagnostics(gcps, model, &diagnostics);
  // The threshold equals the smallest largest angle among the first three.
  double threshold = diagnostics[0].max_angle_deg;
  for (int i = 1; i < 3; ++i) threshold = std::min(threshold, diagnostics[i].max_angle_deg);
  // The fourth GCP falls below it unless its angle happens to be larger.
  gcps[3].has_world = false;

  Reconstruction aligned = model;
  Sim3d sim3;
  LogCapture logs;
  ASSERT_TRUE(GeoreferenceOntoGcps(aligned, gcps, threshold, &sim3));
  EXPECT_NEAR(sim3.scale, 2.0, 1e-6);
  EXPECT_TRUE(AnyContains(logs.Messages(), "=> Georeferenced reconstruction onto 3 GCPs"));
  for (const image_t image_id : model.RegImageIds()) {
    const Eigen::Vector3d expected =
        (model.Image(image_id).ProjectionCenter() - model_from_survey.translation) /
        model_from_survey.scale;
    EXPECT_LT((aligned.Image(image_id).ProjectionCenter() - expected).norm(), 1e-6);
  }

  // Above the smallest angle one GCP drops out: two usable, model unchanged.
  Reconstruction unchanged = model;
  LogCapture failure_logs;
  EXPECT_FALSE(GeoreferenceOntoGcps(unchanged, gcps, std::nextafter(threshold, 90.0), &sim3));
  EXPECT_TRUE(
      AnyContains(failure_logs.Messages(google::GLOG_ERROR), "=> Only 2 usable GCPs (need >= 3)"));
  EXPECT_EQ(unchanged.Image(1).ProjectionCenter(), model.Image(1).ProjectionCenter());

  // Residuals are reported in-sample; without surveys nothing is measured.
  LogCapture residual_logs;
  ReportGcpResiduals(gcps, aligned, "residuals");
  for (Gcp& gcp : gcps) gcp.has_world = false;
  ReportGcpResiduals(gcps, aligned, "none");
  const std::vector<std::string> lines = residual_logs.Messages();
  EXPECT_TRUE(
      AnyContains(lines, "=> residuals (IN-SAMPLE, not an accuracy estimate): rmse=0.0000 m"));
  EXPECT_TRUE(
      AnyContains(lines, "=> none: no GCP residuals could be measured (none triangulated)"));
}

TEST(ComputeReferencePositionErrors, SkipsUnknownNamesAndChecksLengths) {
  const Reconstruction model = MakeModel({{0, 0, 0}, {1, 0, 0}});
  const std::vector<double> errors = ComputeReferencePositionErrors(
      model, {"img2.jpg", "missing.jpg", "img1.jpg"}, {{1, 0, 3}, {0, 0, 0}, {0, 4, 0}});
  EXPECT_EQ(errors, (std::vector<double>{3, 4}));
  EXPECT_THROW(ComputeReferencePositionErrors(model, {"img1.jpg"}, {}), std::invalid_argument);
}

// A pick must lie in its 640 x 480 image, borders included; picks of images
// the model lacks are not judged here.
TEST(CheckGcpPixelsInsideImages, RefusesPicksOutsideTheirImageWithTheLine) {
  const Reconstruction model = MakeModel({{0, 0, 0}});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string image;
    Eigen::Vector2d pixel;
    bool inside;
  };
  for (const Case& c : std::vector<Case>{{"img1.jpg", {0, 0}, true},
                                         {"img1.jpg", {640, 480}, true},
                                         {"missing.jpg", {-5, 9000}, true},
                                         {"img1.jpg", {-0.5, 10}, false},
                                         {"img1.jpg", {10, 480.5}, false},
                                         {"img1.jpg", {nan, 10}, false}}) {
    SCOPED_TRACE(c.pixel.transpose());
    Gcp gcp;
    gcp.id = "G7";
    gcp.observations = {{"img1.jpg", {320, 240}, 3}, {c.image, c.pixel, 4}};
    LogCapture log;
    EXPECT_EQ(CheckGcpPixelsInsideImages({gcp}, model, "gcps.txt"), c.inside);
    if (!c.inside) {
      ASSERT_EQ(log.Errors().size(), 1u);
      EXPECT_TRUE(log.Errors()[0].starts_with("GCP file gcps.txt line 4: GCP `G7` pixel ("))
          << log.Errors()[0];
      EXPECT_TRUE(log.Errors()[0].ends_with(") is outside image img1.jpg of 640 x 480 pixels"))
          << log.Errors()[0];
    }
  }
}

TEST(ReprojectionSummary, IgnoresNonFiniteEntries) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const ReprojectionSummary some = SummarizeReprojectionErrors({3, nan, 4});
  EXPECT_EQ(some.num_valid, 2u);
  EXPECT_NEAR(some.rmse, std::sqrt(12.5), 1e-12);
  EXPECT_EQ(some.max, 4);
  const ReprojectionSummary none = SummarizeReprojectionErrors({nan});
  EXPECT_EQ(none.num_valid, 0u);
  EXPECT_EQ(FormatFixed6(none.rmse), "nan");
  EXPECT_EQ(FormatFixed6(12.3), "12.300000");
}

TEST(FindGcpVisibleImages, BordersCentralityAndOrder) {
  // Image 1 at the origin, image 2 twice as far from the points, image 3
  // behind them.
  const Reconstruction model = MakeModel({{0, 0, 0}, {0, 0, -10}, {0, 0, 20}});
  const std::vector<image_t> ids = model.RegImageIds();
  // The optical axis point: centrality 1 in both front images, the nearer first.
  const std::vector<GcpVisibleImage> centre =
      FindGcpVisibleImages(model, ids, Eigen::Vector3d(0, 0, 10), 0, 0);
  ASSERT_EQ(centre.size(), 2u);
  EXPECT_EQ(centre[0].image_name, "img1.jpg");
  EXPECT_EQ(centre[0].centrality, 1);
  EXPECT_EQ(centre[0].score, 0.1);
  EXPECT_EQ(centre[0].depth_m, 10);
  EXPECT_EQ(centre[1].image_name, "img2.jpg");
  // px = 320 + 500 x / 10 in image 1; other images drop out by depth or border.
  struct Case {
    double x_px;
    double margin;
    bool visible;
  };
  for (const Case& c : std::vector<Case>{{-5, 5, true},       // exactly at -margin
                                         {-5.5, 5, false},    // beyond it
                                         {645, 5, false},     // exactly at width + margin
                                         {644.5, 5, true},    // just inside the margin
                                         {0, 0, true},        // left border, no margin
                                         {640, 0, false}}) {  // width, no margin
    const Eigen::Vector3d point((c.x_px - 320) / 50, 0, 10);
    const std::vector<GcpVisibleImage> seen = FindGcpVisibleImages(model, {1}, point, c.margin, 0);
    ASSERT_EQ(seen.size(), c.visible ? 1u : 0u) << c.x_px << " " << c.margin;
    if (c.visible) {
      EXPECT_NEAR(seen[0].px, c.x_px, 1e-9);
      EXPECT_EQ(seen[0].centrality, 0) << "on or beyond the border";
    }
  }
  // In the camera plane or behind: not seen; a depth limit above the depth.
  EXPECT_TRUE(FindGcpVisibleImages(model, {1}, Eigen::Vector3d(1, 0, 0), 0, 0).empty());
  EXPECT_TRUE(FindGcpVisibleImages(model, {1}, Eigen::Vector3d(0, 0, 10), 0, 10).empty());
  // Equal scores keep the given order.
  const Reconstruction twins = MakeModel({{0, 0, 0}, {0, 0, 0}});
  const std::vector<GcpVisibleImage> tie =
      FindGcpVisibleImages(twins, {2, 1}, Eigen::Vector3d(0.5, 0.5, 10), 0, 0);
  ASSERT_EQ(tie.size(), 2u);
  EXPECT_EQ(tie[0].image_name, "img2.jpg");
}

// The panorama pixel of a camera-frame direction in a 2000 x 1000 sphere
// image: one turn spans 2000 pixels around the principal point (1000, 500),
// longitude atan2(x, z) to the right, latitude asin(y / |p|) downwards.
Eigen::Vector2d PanoramaPixel(const Eigen::Vector3d& p) {
  const double lon = std::atan2(p.x(), p.z());
  const double lat = std::asin(p.y() / p.norm());
  return Eigen::Vector2d(1000 + 2000 * lon / (2 * M_PI), 500 + 2000 * lat / (2 * M_PI));
}

// Sphere images see all around: a GCP behind and beside the cameras, picked
// at its true panorama pixels, triangulates back and reprojects onto its
// picks, and points in every direction are found at their true pixels.
TEST(SphereCameraGcps, ErrorsReportAndVisibilityAgainstTruth) {
  Reconstruction model = MakeModel({{0, 0, 0}, {1, 0, 0}, {0, 1, 0.5}});
  model.Camera(1) = Camera::CreateFromModelId(1, CameraModelId::kSphereCamera, 1, 2000, 1000);
  const Eigen::Vector3d truth(3, -2, -4);
  Gcp gcp;
  gcp.id = "s";
  gcp.has_world = true;
  gcp.enu = truth;
  for (const image_t image_id : model.RegImageIds()) {
    const Image& image = model.Image(image_id);
    gcp.observations.push_back({image.Name(), PanoramaPixel(image.CamFromWorld() * truth)});
  }
  std::vector<GcpDiagnostics> diagnostics;
  ComputeBundleAdjustmentDiagnostics({gcp}, model, &diagnostics);
  ASSERT_TRUE(diagnostics[0].triangulated);
  EXPECT_LT((diagnostics[0].xyz - truth).norm(), 1e-6);
  for (const double error : diagnostics[0].reproj_errors_px) EXPECT_LT(error, 1e-6);
  const ReprojectionSummary summary = SummarizeReprojectionErrors(diagnostics[0].reproj_errors_px);
  EXPECT_EQ(summary.num_valid, 3u);
  EXPECT_LT(summary.max, 1e-6);
  LogCapture logs;
  ReportGcpResiduals({gcp}, model, "sphere");
  EXPECT_TRUE(AnyContains(logs.Messages(), "rmse=0.0000 m  median=0.0000 m  max=0.0000 m  (n=1)"));

  // Image 1 sits at the origin with the identity rotation.
  struct Case {
    Eigen::Vector3d point;
    bool visible;
    Eigen::Vector2d pixel;
  };
  for (const Case& c : std::vector<Case>{{{1, 0, 1}, true, {1250, 500}},      // front right
                                         {{0, -1, 1}, true, {1000, 250}},     // front up
                                         {{-1, 0, -1}, true, {250, 500}},     // behind left
                                         {{0, 1, 0}, false, {}},              // straight down, y = 1000
                                         {{0, 0, 0}, false, {}}}) {           // the centre
    SCOPED_TRACE(c.point.transpose());
    const std::vector<GcpVisibleImage> seen = FindGcpVisibleImages(model, {1}, c.point, 0, 0);
    ASSERT_EQ(seen.size(), c.visible ? 1u : 0u);
    if (c.visible) {
      EXPECT_NEAR(seen[0].px, c.pixel.x(), 1e-9);
      EXPECT_NEAR(seen[0].py, c.pixel.y(), 1e-9);
      EXPECT_NEAR(seen[0].score, 1 / c.point.norm(), 1e-12);
    }
  }
}

TEST(EnuExports, PoseTableRowsAndPinnedOrigin) {
  ScratchDir dir;
  const EnuOrigin origin(46.5, 6.6, 400);
  const Reconstruction model = MakeModel({{1, 2, 3}, {0.00001, 0, 0}});
  const std::string table = dir.Path("poses.csv").string();
  LogCapture logs;
  ExportEnuPoses(table, model, origin, {"img1.jpg", "img1.jpg"}, {{0, 0, 0}, {1, 1, 1}});
  const std::vector<std::string> lines = Lines(ReadFile(table));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0],
            "# Camera poses in the local ENU frame, with the WGS84 coordinate each one maps to.");
  EXPECT_EQ(lines[1], "# ENU origin (lat, lon, alt): 46.500000000, 6.600000000, 400.0000");
  EXPECT_EQ(lines[2],
            "# filename, enu_east_m, enu_north_m, enu_up_m, latitude, longitude, altitude, qw, "
            "qx, qy, qz, error_east_m, error_north_m, error_up_m");
  // The later duplicate wins; the identity rotation prints 1, 0, 0, 0.
  EXPECT_EQ(lines[3].rfind("img1.jpg, 1, 2, 3, 46.5000", 0), 0u) << lines[3];
  EXPECT_NE(lines[3].find(", 1, 0, 0, 0, 0, 1, 2"), std::string::npos) << lines[3];
  // No reference: the row ends in ", " after three empty fields.
  EXPECT_EQ(lines[4].rfind("img2.jpg, 1e-05, 0, 0, ", 0), 0u) << lines[4];
  EXPECT_EQ(lines[4].substr(lines[4].size() - 16), "1, 0, 0, 0, , , ") << lines[4];
  EXPECT_TRUE(
      AnyContains(logs.Messages(), "=> Exported ENU/WGS84 poses for 2 images to: " + table));

  // An empty model: the comment lines only.
  ExportEnuPoses(table, Reconstruction(), origin, {}, {});
  EXPECT_EQ(Lines(ReadFile(table)).size(), 3u);
  // A directory is refused and nothing is left behind.
  EXPECT_THROW(ExportEnuPoses(dir.path().string(), model, origin, {}, {}), std::invalid_argument);
  EXPECT_FALSE(std::filesystem::exists(MakeTempPath(dir.path())));

  // Pinning: empty returns the fallback; a folder holding the file is read;
  // an unreadable pin fails.
  EXPECT_EQ(LoadPinnedEnuOrigin("", origin).ToString(), origin.ToString());
  EnuOrigin(47, 7, 500).WriteEnuOrigin(dir.path().string());
  EXPECT_EQ(LoadPinnedEnuOrigin(dir.path().string(), origin).ToString(),
            "47.000000000, 7.000000000, 500.0000");
  EXPECT_THROW(LoadPinnedEnuOrigin(dir.Path("none.txt").string(), origin), std::invalid_argument);
}

TEST(EnuExports, SaveWritesAllOrNothing) {
  ScratchDir dir;
  const EnuOrigin origin(46.5, 6.6, 400);
  const Reconstruction model = MakeModel({{1, 2, 3}});
  const std::string out = dir.Path("out").string();
  std::filesystem::create_directory(out);
  // An unopenable table path leaves the output folder empty.
  EXPECT_THROW(SaveEnuReconstruction(out, model, origin, dir.Path("no/such.csv").string(), {}, {}),
               std::invalid_argument);
  EXPECT_TRUE(std::filesystem::is_empty(out));
  SaveEnuReconstruction(out, model, origin, dir.Path("poses.csv").string(), {}, {});
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(out)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"cameras.bin", "enu_origin.txt", "frames.bin",
                                             "images.bin", "points3D.bin", "rigs.bin"}));
  EXPECT_EQ(ReadEnuOrigin(out)->ToString(), origin.ToString());
  EXPECT_EQ(Lines(ReadFile(dir.Path("poses.csv"))).size(), 4u);
}

}  // namespace
}  // namespace sfmkit
