/*
 * Exercises the sampler against real GDAL tools and against shell scripts that stand in for them.
 * The fixture converts small text grids into rasters in a private model folder, and the sampled
 * results are compared with a plane whose height can be computed at any position. The captured
 * debug log shows whether a batch went through the lattice and how many points the tool was given.
 * TMPDIR points into the fixture's own folder, so counting what remains there shows whether runs
 * cleaned up after success, failure and cancellation.
 */
#include "src/geoid/geoid_sampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fmt/format.h>

#include "src/common/app_handle_testing.h"
#include "src/common/log.h"
#include "src/common/testing.h"
#include "src/geoid/geoid_command.h"
#include "src/process/process_registry.h"

namespace corvane::geoid {
namespace {

namespace fs = std::filesystem;
namespace pp = ::platform::process;
using Kind = GeoidSampleError::Kind;

// The plane that the test grid holds: exact under bilinear interpolation.
double Plane(double latitude, double longitude) {
  // At 47.01234, 8.04321 this is 40 + 1.234 + 2.1605 = 43.3945.
  return 40.0 + 100.0 * (latitude - 47.0) + 50.0 * (longitude - 8.0);
}

// Sampling through the GDAL folder beside the built corvane, with the
// models as imported files; the temporary folder is private to the test,
// so scratch folders can be counted.
class GeoidSamplerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_->SetFolder(common::BaseFolder::kResource, CORVANE_RESOURCES);
    // Models are looked up under this folder, in the geoid_models subfolder that Store returns.
    app_->SetFolder(common::BaseFolder::kAppData, scratch_.Path("data"));
    fs::create_directories(Store());
    fs::create_directories(scratch_.Path("tmp"));
    // 20 × 20 cells of 0.01° from (46.9, 7.9), the plane at each centre.
    std::string plane = "ncols 20\nnrows 20\nxllcorner 7.9\nyllcorner 46.9\ncellsize 0.01\n";
    // The text format lists the northernmost row first. Row 0 therefore has its centre at 46.9 +
    // 0.2 - 0.005 = 47.095, and the latitude falls as row grows.
    for (int row = 0; row < 20; ++row) {
      for (int column = 0; column < 20; ++column) {
        // Seventeen significant digits preserve a double exactly through the text file.
        plane += fmt::format("{:.17g} ", Plane(47.095 - 0.01 * row, 7.905 + 0.01 * column));
      }
      plane += "\n";
    }
    Grid("plane.asc", plane, "plane.tif", "GTiff");
    // Cell centres at longitudes 0.5, 1.5, 2.5, 3.5 and latitude 0.5.
    Grid("edge.asc",
         "ncols 4\nnrows 1\nxllcorner 0\nyllcorner 0\ncellsize 1\n-32767 150 150.5 -150\n",
         "edge.tif", "GTiff");
    // A sample at longitude 1.2, between the cell centres at 0.5 and 1.5, is expected to read as
    // nan.
    Grid("gap.asc", "ncols 2\nnrows 1\nxllcorner 0\nyllcorner 0\ncellsize 1\n-88.8888 5\n",
         "gap.gtx", "GTX");
  }

  void Grid(const std::string& asc, const std::string& text, const std::string& name,
            const std::string& driver) {
    // The ASSERT below needs a function that returns void, and it leaves only this helper: SetUp
    // goes on with the next grid after a failed conversion.
    pp::Command translate;
    translate.program = "gdal_translate";
    // Near 40, neighbouring Float32 values lie about 4e-6 apart, too coarse for the 1e-6 tolerance
    // of the plane tests. The GTiff grids are therefore stored as Float64.
    translate.args = {"-q",  "-of", driver, "-ot", driver == "GTX" ? "Float32" : "Float64",
                      "-a_srs", "EPSG:4326", scratch_.WriteText(asc, text).string(),
                      (Store() / name).string()};
    translate.stdout_mode = translate.stderr_mode = pp::Stdio::kPipe;
    auto made = process::output(translate);
    ASSERT_TRUE(made.has_value() && made->status.success()) << made->stderr_bytes;
  }

  fs::path Store() const { return scratch_.Path("data") / "geoid_models"; }
  // Id and name are derived from the file name, which lets the cases below spell out whole failure
  // texts such as “Model edge.tif”.
  static common::GeoidModel Model(const std::string& file_name) {
    common::GeoidModel model;
    model.id = "id-" + file_name;
    model.name = "Model " + file_name;
    model.file_name = file_name;
    return model;
  }
  // A failed opening is recorded and an empty sampler returned, so the test continues instead of
  // dereferencing a missing value.
  GeoidSampler Open(const std::string& file_name) {
    auto sampler = sample_undulations(*app_, Model(file_name));
    EXPECT_TRUE(sampler.has_value()) << sampler.error().text();
    return sampler.value_or(GeoidSampler{});
  }
  int ScratchFolders() const {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(scratch_.Path("tmp"))) {
      // The comparison adds 1 for a match and 0 otherwise.
      count += entry.path().filename().string().starts_with("corvane-geoid-");
    }
    return count;
  }

  // Members are initialised in this order, and tmpdir_ takes its value from scratch_, so scratch_
  // has to come first.
  testutil::ScratchDir scratch_{"geoid_sampler"};
  testutil::ScopedEnv tmpdir_{"TMPDIR", scratch_.Path("tmp").string()};
  std::shared_ptr<common::RecordingAppHandle> app_ = std::make_shared<common::RecordingAppHandle>();
};

TEST_F(GeoidSamplerTest, DirectAndLatticeReproduceAPlane) {
  const GeoidSampler sampler = Open("plane.tif");
  // 9,000 positions inside 0.001° × 0.001° at 47°: more than the lattice's
  // 113 × 78 = 8,814 nodes.
  std::vector<GeoPosition> positions;
  // 37 and 91 share no factor with 1000, so each coordinate runs through all 1000 offsets in a
  // scattered order. The pattern repeats after 1000 positions; duplicates still count towards the
  // batch size that is compared with the node count.
  for (int i = 0; i < 9000; ++i) {
    positions.push_back({47.0 + 0.001 * ((i * 37) % 1000) / 1000.0,
                         8.0 + 0.001 * ((i * 91) % 1000) / 1000.0});
  }
  positions[0] = {47.0, 8.0};
  // The largest offset from the loop is 0.000999°, so this corner is what stretches the box to the
  // full 0.001°.
  positions[1] = {47.001, 8.001};
  const GeoidLattice lattice = plan_lattice(positions);
  // At 47° a degree of latitude is about 111.17 km and a degree of longitude about 76.05 km. The
  // box therefore measures about 111.17 m by 76.05 m, giving 112 + 1 rows and 77 + 1 columns.
  EXPECT_EQ(lattice.rows, 113u);
  EXPECT_EQ(lattice.columns, 78u);

  log::Capture capture;
  auto through_lattice = sample_on_lattice(sampler, positions);
  ASSERT_TRUE(through_lattice.has_value()) << through_lattice.error().text();
  const auto lines = capture.Messages(log::Level::kDebug, kGeoidSamplerTarget);
  // The lattice line is logged before the nodes are sampled, and the command line of that run
  // comes last. Its point count must be the number of nodes, not of positions.
  EXPECT_EQ(lines.front(), "Geoid: 9000 points read through a 78×113 lattice at 1 m");
  EXPECT_NE(lines.back().find("(8814 points)"), std::string::npos) << lines.back();
  // A view of the first 500 positions, sampled without the lattice, so both routes are held to the
  // same plane.
  const std::span<const GeoPosition> few(positions.data(), 500);
  auto direct = run_gdallocationinfo(sampler, few);
  ASSERT_TRUE(direct.has_value()) << direct.error().text();
  ASSERT_EQ(through_lattice->size(), positions.size());
  ASSERT_EQ(direct->size(), few.size());
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const double expected = Plane(positions[i].latitude, positions[i].longitude);
    // Bilinear interpolation reproduces a plane exactly, both inside the tool and between the
    // nodes. The tolerance only has to absorb rounding.
    ASSERT_NEAR((*through_lattice)[i], expected, 1e-6) << i;
    if (i < few.size()) {
      ASSERT_NEAR((*direct)[i], expected, 1e-6) << i;
    }
  }
  EXPECT_EQ(ScratchFolders(), 0);
}

TEST_F(GeoidSamplerTest, FiveAtOneSpotUseTheLatticeFourDoNot) {
  const GeoidSampler sampler = Open("plane.tif");
  // Identical positions span a box of zero size, which is planned as 2 × 2 = 4 nodes. Four nodes
  // are fewer than five positions but not fewer than four.
  for (const std::size_t count : {5u, 4u}) {
    const std::vector<GeoPosition> positions(count, {47.01234, 8.04321});
    log::Capture capture;
    auto values = sample_on_lattice(sampler, positions);
    ASSERT_TRUE(values.has_value()) << values.error().text();
    // In the lattice case the spot coincides with node (0, 0), so both fractions are 0 and that
    // node alone supplies the value.
    for (double value : *values) EXPECT_NEAR(value, Plane(47.01234, 8.04321), 1e-6);
    const auto lines = capture.Messages(log::Level::kDebug, kGeoidSamplerTarget);
    const bool lattice = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.starts_with("Geoid: ");
    });
    EXPECT_EQ(lattice, count == 5) << count;
    // The tool read 4 nodes or 4 positions: never more than asked for.
    EXPECT_NE(lines.back().find("(4 points)"), std::string::npos) << lines.back();
  }
}

TEST_F(GeoidSamplerTest, ValuesAndPositionsThatFail) {
  // The cases on edge.tif read single cell centres. Exactly 150 and -150 succeed and 150.5 does
  // not, which pins the limit as inclusive. Where two positions are given and one fails, it is the
  // second, so the failure must name the right line and not simply the first.
  const struct Case {
    std::string file;
    std::vector<GeoPosition> positions;
    std::optional<Kind> kind;  // none: success
    std::string text;          // the failure's text, or the first value
  } cases[] = {
      {"edge.tif", {{0.5, 1.5}, {0.5, 3.5}}, std::nullopt, "150 -150"},
      {"edge.tif", {{0.5, 1.5}, {0.5, 2.5}}, Kind::kNoValidHeight,
       "The geoid model “Model edge.tif” has no valid geoid height at 0.500000, 2.500000 "
       "(value: 150.5). The position may lie in a gap of the model, or the file may not be a "
       "geoid model in meters."},
      {"edge.tif", {{0.5, 0.5}}, Kind::kNoValidHeight, "-32767"},
      {"gap.gtx", {{0.5, 1.2}}, Kind::kNoValidHeight, "nan"},
      {"edge.tif", {{0.5, 1.5}, {12.3456789, -7.25}}, Kind::kOutsideCoverage,
       "The geoid model “Model edge.tif” does not cover the position 12.345679, -7.250000. "
       "Please choose a model that covers this area."},
  };
  for (const Case& c : cases) {
    const GeoidSampler sampler = Open(c.file);
    auto values = run_gdallocationinfo(sampler, c.positions);
    if (!c.kind) {
      ASSERT_TRUE(values.has_value()) << values.error().text();
      // Both values are joined into one string, which checks their order as well.
      EXPECT_EQ(fmt::format("{}", fmt::join(*values, " ")), c.text);
      continue;
    }
    ASSERT_FALSE(values.has_value()) << c.text;
    EXPECT_EQ(values.error().kind, *c.kind) << c.text;
    // The length of the expected string picks the comparison: short ones such as "nan" are matched
    // with the raw value in the error, longer ones with the complete message.
    if (c.text.size() < 10) {
      EXPECT_EQ(values.error().value, c.text);
    } else {
      EXPECT_EQ(values.error().text(), c.text);
    }
  }
  EXPECT_EQ(ScratchFolders(), 0);
}

TEST_F(GeoidSamplerTest, OpeningAModel) {
  // Opening checks only that the raster exists, so this text file opens like a model and fails
  // later, when the tool reads it.
  scratch_.WriteText("data/geoid_models/text.tif", "not a raster\n");
  common::GeoidModel builtin = builtin_geoid_model();
  EXPECT_TRUE(sample_undulations(*app_, builtin).has_value());
  // The model stays a built-in one and only its file name changes, so the failure comes from
  // resolving the path, before any look at the disk.
  builtin.file_name = "US_NGA_EGM96_15.tif";
  const struct Case {
    common::GeoidModel model;
    Kind kind;
    std::string detail;
  } cases[] = {
      {Model("missing.tif"), Kind::kModelNotFound, ""},
      {Model("../plane.tif"), Kind::kModelUnreadable,
       "Geoid model file name is not a plain file name: ../plane.tif"},
      {builtin, Kind::kModelUnreadable, "Unknown built-in geoid model file: US_NGA_EGM96_15.tif"},
  };
  for (const Case& c : cases) {
    auto sampler = sample_undulations(*app_, c.model);
    ASSERT_FALSE(sampler.has_value()) << c.model.file_name;
    EXPECT_EQ(sampler.error().kind, c.kind);
    EXPECT_EQ(sampler.error().detail, c.detail);
    EXPECT_EQ(sampler.error().model, c.model.name);
  }
  // A file that is no raster: the tool's own error text.
  auto unreadable = run_gdallocationinfo(Open("text.tif"), std::vector<GeoPosition>{{1, 1}});
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().kind, Kind::kModelUnreadable);
  // Only the file name is looked for, as the rest of the wording belongs to GDAL.
  EXPECT_NE(unreadable.error().detail.find("text.tif"), std::string::npos)
      << unreadable.error().detail;
}

TEST_F(GeoidSamplerTest, ToolsThatMisbehave) {
  // A GDAL folder whose gdallocationinfo is a script.
  const fs::path resources = scratch_.Path("fake");
  const fs::path folder = resources / "binaries/gdal-linux-x86_64";
  fs::create_directories(folder);
  app_->SetFolder(common::BaseFolder::kResource, resources);
  // The raster is present and the folder exists but is still empty, so the lookup of the program
  // is the step that fails. The message must give the full path that was tried.
  EXPECT_EQ(sample_undulations(*app_, Model("plane.tif")).error().detail,
            "gdallocationinfo not found at " + (folder / "gdallocationinfo").string());
  // In order: no output and no error text falls back to the counts; error text replaces the
  // counts; a third line for two points is refused; and a carriage return before the newline does
  // not spoil the value, so only the count is wrong. The exit codes 3 and 1 never appear in the
  // expected texts.
  const struct Case {
    std::string script;
    std::string detail;
  } cases[] = {
      {"exit 3", "gdallocationinfo returned 0 values for 2 points"},
      {"echo 'ERROR 4: broken' >&2; exit 1", "ERROR 4: broken"},
      {"printf '1\\n2\\n3\\n'", "gdallocationinfo returned more values than points (2)"},
      {"printf '1\\r\\n'", "gdallocationinfo returned 1 values for 2 points"},
  };
  const std::vector<GeoPosition> two = {{1, 2}, {3, 4}};
  for (const Case& c : cases) {
    // Each script first consumes its standard input, as the real tool would, and then acts out the
    // case.
    scratch_.WriteText("fake/binaries/gdal-linux-x86_64/gdallocationinfo",
                       "#!/bin/sh\ncat > /dev/null\n" + c.script + "\n");
    // The script needs the execute permission before it can be started.
    fs::permissions(folder / "gdallocationinfo", fs::perms::owner_all);
    // The model is opened again for each case, after the script is in place, because opening is
    // what looks up the program.
    auto values = run_gdallocationinfo(Open("plane.tif"), two);
    ASSERT_FALSE(values.has_value()) << c.script;
    EXPECT_EQ(values.error().kind, Kind::kModelUnreadable);
    EXPECT_EQ(values.error().detail, c.detail);
  }
  EXPECT_EQ(ScratchFolders(), 0);
}

TEST_F(GeoidSamplerTest, EmptyRequestsAndCancelledJobsLeaveNothing) {
  const GeoidSampler sampler = Open("plane.tif");
  log::Capture capture;
  EXPECT_TRUE(run_gdallocationinfo(sampler, {})->empty());
  EXPECT_TRUE(sample_on_lattice(sampler, {})->empty());
  // A run logs its command before starting it, so an empty log shows that neither call got as far
  // as the tool.
  EXPECT_TRUE(capture.Messages(log::Level::kDebug, kGeoidSamplerTarget).empty());
  EXPECT_EQ(ScratchFolders(), 0);

  process::JobGuard guard = process::begin_job(nullptr, process::JobKind::kGeoreference, "");
  // The job is cancelled before the run begins, so it is the start that is refused. The refusal
  // surfaces as a failure to execute the tool.
  process::cancel_all_jobs();
  auto cancelled = run_gdallocationinfo(sampler, std::vector<GeoPosition>{{47, 8}});
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().detail,
            "Failed to execute gdallocationinfo: operation cancelled by the user");
  guard.mark_finished();
  // The scratch folder and the points file were already made when the start was refused, so this
  // checks the removal on the failure path.
  EXPECT_EQ(ScratchFolders(), 0);
}

TEST(GeoidSamplerErrorTest, BuildersNameTheStep) {
  // The builders read nothing but the model's name, so a sampler without raster or program is
  // enough.
  GeoidSampler sampler;
  sampler.model.name = "M";
  EXPECT_EQ(sampler_error::points_read_back(sampler, "e").detail,
            "Failed to read the points back: e");
  EXPECT_EQ(sampler_error::output_file(sampler, "e").detail, "Failed to create the output file: e");
  EXPECT_EQ(sampler_error::execute(sampler, "e").detail, "Failed to execute gdallocationinfo: e");
  EXPECT_EQ(sampler_error::read_output(sampler, "e").detail, "Failed to read the output: e");
  EXPECT_EQ(sampler_error::read_output(sampler, "e").model, "M");
}

}  // namespace
}  // namespace corvane::geoid
