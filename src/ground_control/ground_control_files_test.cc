// The bytes of the engine's GCP input files and the failure detail of a
// failed engine run.
#include "src/ground_control/ground_control_files.h"

#include <gtest/gtest.h>

#include "src/common/testing.h"
#include "src/ground_control/ground_control_command.h"

namespace corvane::ground_control {
namespace {

namespace fs = std::filesystem;
using common::GroundControlPoint;
using common::GroundControlPointKind;

GroundControlPoint Gcp(std::string id, GroundControlPointKind kind,
                       std::vector<std::pair<std::string, double>> images) {
  GroundControlPoint point;
  point.id = std::move(id);
  point.kind = kind;
  point.lat = 47.25;
  point.lon = 8.5;
  point.alt = 400.125;
  point.std_east = 0.01;
  point.std_north = 0.02;
  for (auto& [name, x] : images) point.observation_list.push_back({{}, name, x, -0.5});
  return point;
}

class GcpFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chunk_.chunk_path = scratch_.Path("chunk").string();
    GroundControlPoint no_alt = Gcp("O2", GroundControlPointKind::kOrientation, {{"c.jpg", 3}});
    no_alt.alt.reset();
    gcps() = {Gcp("O1", GroundControlPointKind::kOrientation, {{"a.jpg", 1}, {"b.jpg", 2.25}}),
              Gcp("C1", GroundControlPointKind::kControl, {{"a.jpg", 0.0000001}}),
              Gcp("O3", GroundControlPointKind::kOrientation, {}), no_alt};
  }
  std::vector<GroundControlPoint>& gcps() {
    return chunk_.georeference_info.ground_control_info.gcp_list;
  }

  testutil::ScratchDir scratch_{"gcp_files"};
  common::ProjectChunk chunk_;
};

constexpr std::string_view kHeader =
    "# Transient GCP file regenerated from gcp_list. Do not edit.\n"
    "# Columns: id image_name pixel_x pixel_y lat lon alt std_e std_n std_u\n";

TEST_F(GcpFilesTest, WritesTheSelectedObservationsInListOrder) {
  const std::string o1 = "47.25 8.5 400.125 0.01 0.02 ";
  struct Case {
    GcpSelection selection;
    double default_std;
    std::string lines;
  };
  for (const Case& c : std::vector<Case>{
           {GcpSelection::kOrientation, 0,
            "O1 a.jpg 1 -0.5 " + o1 + "0\nO1 b.jpg 2.25 -0.5 " + o1 +
                "0\n"
                "O2 c.jpg 3 -0.5 47.25 8.5 0 0.01 0.02 0\n"},
           {GcpSelection::kOrientation, 0.005,
            "O1 a.jpg 1 -0.5 " + o1 + "0.005\nO1 b.jpg 2.25 -0.5 " + o1 +
                "0.005\n"
                "O2 c.jpg 3 -0.5 47.25 8.5 0 0.01 0.02 0.005\n"},
           {GcpSelection::kControl, 0.005, "C1 a.jpg 0.0000001 -0.5 " + o1 + "0.005\n"},
           {GcpSelection::kAll, 0,
            "O1 a.jpg 1 -0.5 " + o1 + "0\nO1 b.jpg 2.25 -0.5 " + o1 +
                "0\n"
                "C1 a.jpg 0.0000001 -0.5 " +
                o1 + "0\nO2 c.jpg 3 -0.5 47.25 8.5 0 0.01 0.02 0\n"}}) {
    auto path = write_gcp_files(chunk_, "gcp_normalized.txt", c.selection, c.default_std);
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_EQ(*path, scratch_.Path("chunk/ground_control/gcp_normalized.txt"));
    EXPECT_EQ(testutil::ReadFile(*path), std::string(kHeader) + c.lines);
  }
  // A second run with fewer lines replaces the whole file.
  gcps().resize(1);
  gcps()[0].observation_list.clear();
  auto path = write_gcp_files(chunk_, "gcp_normalized.txt", GcpSelection::kAll, 0);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(testutil::ReadFile(*path), kHeader);
}

TEST_F(GcpFilesTest, RefusesNamesThatWouldBreakALine) {
  const fs::path file = scratch_.Path("chunk/ground_control/gcp_normalized.txt");
  fs::create_directories(file.parent_path());
  struct Case {
    std::string id, image, reason;
  };
  for (const Case& c : std::vector<Case>{
           {"O\n1", "a.jpg", "GCP id “O\n1” holds a line break or control character"},
           {"O1", "a\r.jpg", "Image name “a\r.jpg” holds a line break or control character"},
           {"O1", "a\t.jpg", "Image name “a\t.jpg” holds a line break or control character"}}) {
    testutil::WriteFile(file, "earlier");
    gcps() = {Gcp(c.id, GroundControlPointKind::kOrientation, {{c.image, 1}})};
    auto path = write_gcp_files(chunk_, "gcp_normalized.txt", GcpSelection::kAll, 0);
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error(), c.reason);
    EXPECT_EQ(testutil::ReadFile(file), "earlier");
    std::vector<const GroundControlPoint*> targets = {&gcps()[0]};
    if (c.id != "O1") {
      EXPECT_EQ(write_target_list(scratch_.Path("targets.txt"), targets).error(), c.reason);
    }
  }
  // A space is left for the engine to refuse.
  gcps() = {Gcp("O 1", GroundControlPointKind::kOrientation, {{"a b.jpg", 1}})};
  auto path = write_gcp_files(chunk_, "gcp_normalized.txt", GcpSelection::kAll, 0);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(testutil::ReadFile(*path),
            std::string(kHeader) + "O 1 a b.jpg 1 -0.5 47.25 8.5 400.125 0.01 0.02 0\n");
}

TEST_F(GcpFilesTest, TargetListAndReferenceImages) {
  std::vector<const GroundControlPoint*> targets = {&gcps()[0], &gcps()[2]};
  ASSERT_TRUE(write_target_list(scratch_.Path("targets.txt"), targets).has_value());
  EXPECT_EQ(testutil::ReadFile(scratch_.Path("targets.txt")),
            "# Transient GCP file regenerated from gcp_list. Do not edit.\n"
            "# Columns: id lat lon alt std_e std_n std_u\n"
            "O1 47.25 8.5 400.125 0.01 0.02 0\n"
            "O3 47.25 8.5 400.125 0.01 0.02 0\n");

  struct Image {
    std::string name;
    bool prior;
    double alt;
    bool accuracy;
  };
  for (const Image& image : std::vector<Image>{{"plain.jpg", true, 500, false},
                                               {"sure.jpg", true, 500, true},
                                               {"zero.jpg", true, 0, false},
                                               {"sea.jpg", true, 12, false},
                                               {"no prior.jpg", true, 500, false},
                                               {"none.jpg", false, 500, false}}) {
    common::ImageExtractedInformation record;
    record.image_name = image.name;
    record.has_geo_prior = image.prior;
    record.prior_lat = image.alt == 500 ? 47.25 : 0;
    record.prior_lon = image.alt == 500 ? 8.5 : 0;
    record.prior_alt = image.alt;
    record.has_geo_prior_accuracy = image.accuracy;
    record.accuracy_horizontal_meters = 0.25;
    record.accuracy_vertical_meters = 0.5;
    chunk_.image_extracted_information_list.push_back(record);
  }
  auto written = write_visibility_reference(scratch_.Path("ref.txt"), chunk_);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(*written, 3u);
  EXPECT_EQ(testutil::ReadFile(scratch_.Path("ref.txt")),
            "# Geo-reference file for gcp_visibility_filter\n"
            "# Format: IMAGE_NAME X Y Z DY DX DZ\n"
            "# Coordinates in WGS84 (lat, lon, alt) with std (ENU) in meters\n"
            "#\n"
            "plain.jpg 47.250000000 8.500000000 500.000000000 1.00000 1.00000 1.00000\n"
            "sure.jpg 47.250000000 8.500000000 500.000000000 0.25000 0.25000 0.50000\n"
            "sea.jpg 0.000000000 0.000000000 12.000000000 1.00000 1.00000 1.00000\n");
}

TEST(SubprocessFailureDetailTest, LastThreeNonBlankLines) {
  using Kind = process::SubprocessError::Kind;
  struct Case {
    Kind kind;
    std::string stderr_output;
    std::optional<std::string> detail;
  };
  for (const Case& c : std::vector<Case>{
           {Kind::kProcessFailed, "one\n\n  three \nfour\nfive\n", "three · four · five"},
           {Kind::kProcessFailed, "only\n", "only"},
           {Kind::kProcessFailed, "\n  \n", std::nullopt},
           {Kind::kProcessFailed, "", std::nullopt},
           {Kind::kCancelled, "ignored\n", "Operation cancelled by the user"}}) {
    process::SubprocessError error{};
    error.kind = c.kind;
    error.stderr_output = c.stderr_output;
    EXPECT_EQ(subprocess_failure_detail(error), c.detail) << c.stderr_output;
  }
}

}  // namespace
}  // namespace corvane::ground_control
