/*
 * Checks the report's data file from several sides, using a small four-point model written to a
 * scratch folder. One test compares the text with a golden file, one lets Python check key order
 * and nulls, one compares it with the output of the command line tool, and the last checks the
 * assembly rules without building any sections. The first three get their text through DataText,
 * which runs the same chain of folder choice, statistics, build, assembly and printing. Clock,
 * time zone and machine are fixed, since their values end up in the text.
 */
#include "src/export/report/model/report_model.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

#include "src/common/model_files_testing.h"
#include "src/common/read_sfmkit_output_binary.h"
#include "src/common/testing.h"
#include "src/export/report/testing/four_point_model.h"

namespace corvane::exports::report::model {
namespace {

// Seconds and nanoseconds: in UTC this is 2023-11-14T22:13:20.250, the value AssemblyRules expects
// in generated_at. The quarter second makes the fraction visible.
const common::DateTime kNow{1'700'000'000, 250'000'000};

class ReportModelFileTest : public ::testing::Test {
 protected:
  // The zone_ member is constructed before SetUp runs, so tzset picks up UTC here. Child processes
  // started by the tests inherit the same TZ.
  void SetUp() override { tzset(); }
  testutil::ScopedEnv zone_{"TZ", "UTC"};
  testutil::ScratchDir dir_;
};

// A local segment of three images of one camera, two registered, with a
// small model of four points.
common::ProjectChunk FixtureChunk(const testutil::ScratchDir& dir) {
  // The model goes into the folder that sparse_dir_path names below. The ENU folder is left unset,
  // so report_model_folder has to fall back to the reconstruction's folder.
  testing::WriteFourPointModel(dir.path());

  common::ProjectChunk chunk;
  // Quotes and a non-ASCII letter put JSON escaping and UTF-8 to work. The name also becomes the
  // report's title, because FixtureRequest passes a blank one.
  chunk.chunk_name = "Quarry \"north\" Ä";
  chunk.chunk_last_modification_unix_timestamp = 1'699'999'000;
  chunk.reconstruction_info.is_reconstructed = true;
  chunk.reconstruction_info.sparse_dir_path = dir.path().string();
  chunk.reconstruction_info.reconstruction_step_timings.feature_extraction_seconds = 12.0;
  // Large enough for the header's exponent rule, which writes this value as 1e16 with no plus
  // sign.
  chunk.reconstruction_info.reconstruction_step_timings.sparse_reconstruction_seconds = 1e16;
  common::ChunkCamera chunk_camera;
  chunk_camera.camera_id = 1;
  chunk_camera.camera_make = "Acme";
  chunk_camera.camera_model_name = "X100";
  chunk_camera.width = 600;
  chunk_camera.height = 400;
  chunk.camera_list.push_back(chunk_camera);
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) {
    common::ImageExtractedInformation image;
    image.image_name = name;
    image.camera_id = 1;
    chunk.image_extracted_information_list.push_back(image);
  }
  chunk.is_merged_chunk = true;
  chunk.merged_chunk_parent_id_list.resize(2);
  return chunk;
}

common::HardwareInfo FixtureMachine() {
  common::HardwareInfo info;
  info.os_name = "Debian GNU/Linux";
  info.os_version = "12";
  info.kernel_version = "6.1.0";
  info.cpu_name = "GenuineIntel";
  info.cpu_cores = 8;
  info.cpu_threads = 16;
  info.cpu_frequency = 3600;
  info.cpu_architecture = "x86_64";
  info.total_ram = 16ull << 30;
  info.available_ram = 8ull << 30;
  return info;
}

ReportBuildRequest FixtureRequest(common::ProjectChunk chunk) {
  ReportBuildRequest request;
  request.chunk = std::move(chunk);
  request.project_name = "Survey \\ 2023";
  // The blank title and subtitle exercise the two trimming rules: the title falls back to the
  // chunk's name and the subtitle becomes null. The language de_AT is expected to resolve to de.
  request.title = "   ";
  request.subtitle = " \t";
  request.language = "de_AT";
  request.export_crs.crs = "WGS84";
  request.full_tables = true;
  return request;
}

std::string DataText(const ReportBuildRequest& request, const common::HardwareInfo& machine,
                     const common::DateTime& now,
                     const std::optional<HardwareInfo>& shown = std::nullopt) {
  // The checks in this helper are EXPECT and not ASSERT because a fatal assertion needs a function
  // returning void.
  const auto folder = report_model_folder(request.chunk);
  EXPECT_TRUE(folder);
  const auto statistics = common::read_model_statistics(*folder);
  EXPECT_TRUE(statistics) << statistics.error().message;
  ReportParts parts = build_report_parts(request, *folder, *statistics, machine,
                                         common::classify_gpus(machine), "0.9.5", now);
  // Replaces the hardware block after the build and before assembly, so a caller can reproduce a
  // report that was made on another machine.
  if (shown) parts.environment.hardware = *shown;
  const auto text = report_data_text(assemble_report_model(request, std::move(parts), now));
  EXPECT_TRUE(text) << text.error();
  return text.value_or("");
}

TEST_F(ReportModelFileTest, DataFileMatchesGolden) {
  const std::string text = DataText(FixtureRequest(FixtureChunk(dir_)), FixtureMachine(), kNow);
  const std::string golden =
      testutil::ReadFile(std::string(SUITE_SOURCE_DIR) +
                         "/src/export/report/model/testdata/report_golden.json");
  EXPECT_EQ(text, golden);
}

TEST_F(ReportModelFileTest, PythonReadsEveryMemberInOrder) {
  const auto data = dir_.WriteText(
      "report.json", DataText(FixtureRequest(FixtureChunk(dir_)), FixtureMachine(), kNow));
  // The object_pairs_hook keeps each object as a list of pairs, so key order can be compared; dict
  // is applied only where a value is looked up by name. Params must come out sorted, unlike the
  // other objects, which follow their field tables.
  const auto script = dir_.WriteText("check.py", R"(
import json, sys
pairs = lambda items: items
doc = json.load(open(sys.argv[1], encoding="utf-8"), object_pairs_hook=pairs)
top = [k for k, _ in doc]
expected = ["schemaVersion", "generatedAt", "language", "title", "subtitle", "branding", "hero",
            "overview", "cameras", "cameraPositions", "matches", "geolocation", "gcp", "overlap",
            "dsm", "dtm", "ortho", "environment", "worstImages", "appendix", "notes",
            "sectionsOmitted"]
assert top == expected, top
d = dict(doc)
for key in ["subtitle", "hero", "overlap", "geolocation", "gcp", "dsm", "dtm", "ortho"]:
    assert d[key] is None, key
overview = [k for k, _ in d["overview"]]
assert overview[:4] == ["projectName", "segmentName", "reportDate", "lastModified"], overview
assert len(overview) == 26, overview
assert dict(d["overview"])["densePointsDisplay"] is None
company = [k for k, _ in dict(d["branding"])["company"]]
assert company == ["name", "street", "postalCode", "city", "country", "email", "web", "vatId"]
assert dict(dict(d["branding"])["company"])["email"] is None
for note in d["notes"]:
    params = [k for k, _ in dict(note)["params"]]
    assert params == sorted(params), params
assert [dict(n)["code"] for n in d["notes"]][0] == "note.lastModifiedTimestamp"
print("ok")
)");
  // Both output streams go to out.txt, so a failed Python assertion shows up in the message of the
  // status check below.
  const std::string command = "python3 " + script.string() + " " + data.string() + " > " +
                              dir_.Path("out.txt").string() + " 2>&1";
  const int status = std::system(command.c_str());
  EXPECT_EQ(status, 0) << dir_.ReadText("out.txt");
  EXPECT_EQ(dir_.ReadText("out.txt"), "ok\n");
}

TEST_F(ReportModelFileTest, ReportFileWritesTheSameText) {
  const common::ProjectChunk chunk = FixtureChunk(dir_);
  // The tool gets the chunk as a file, so this test also depends on the chunk surviving its trip
  // through JSON.
  const auto chunk_file = dir_.WriteText("chunk.json", chunk.to_json().value());
  const std::string command = std::string(REPORT_FILE_PATH) + " json " + chunk_file.string() +
                              " " + dir_.Path("out.json").string() +
                              " --title ' Site ' --full-tables --language ja --epsg 25832";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string written = dir_.ReadText("out.json");

  // The same model in this process, at the instant and on the machine that
  // the tool wrote down.
  const auto document = nlohmann::json::parse(written);
  // The tool uses its own clock, so the instant is read back from its output. Rebuilding with any
  // other time would change generatedAt and break the comparison of the texts.
  const auto now = common::DateTime::ParseRfc3339(document["generatedAt"].get<std::string>());
  ASSERT_TRUE(now);
  const auto shown = HardwareInfo::from_json_value(document["environment"]["hardware"]);
  ASSERT_TRUE(shown) << shown.error();
  ReportBuildRequest request;
  request.chunk = chunk;
  // The request must mirror the command line: no project name is passed there, so the chunk's name
  // stands in, and --epsg 25832 corresponds to the SPECIFIC_EPSG pair below.
  request.project_name = chunk.chunk_name;
  request.title = " Site ";
  request.full_tables = true;
  request.language = "ja";
  request.export_crs.crs = "SPECIFIC_EPSG";
  request.export_crs.epsg_code = 25832;
  EXPECT_EQ(written, DataText(request, FixtureMachine(), *now, *shown));
  EXPECT_EQ(document["title"], "Site");
  // The requested EPSG code does not change this key: the segment is not georeferenced, so its
  // overview still reports the local system.
  EXPECT_EQ(document["overview"]["horizontalCrs"]["key"], "crs.sfmLocal");
}

TEST_F(ReportModelFileTest, AssemblyRules) {
  ReportBuildRequest request = FixtureRequest(FixtureChunk(dir_));
  ReportParts parts;
  // Enough for the area: with no raster area set, it is worked out from the points in this folder.
  parts.model_folder = dir_.path();
  parts.raster.cover = ReportHero();
  parts.raster.cover->path = "figures/ortho.png";
  ReportModel model = assemble_report_model(request, parts, kNow);
  EXPECT_EQ(model.title, request.chunk.chunk_name);
  EXPECT_EQ(model.subtitle, std::nullopt);
  EXPECT_EQ(model.language, "de");
  EXPECT_EQ(model.generated_at, "2023-11-14T22:13:20.250+00:00");
  ASSERT_TRUE(model.hero);
  EXPECT_EQ(model.hero->path, "figures/ortho.png");
  ASSERT_TRUE(model.overview.area);
  EXPECT_EQ(model.overview.area->unit_key, "unit.u2");
  // The parts started without notes, so the single entry is the one added during assembly.
  ASSERT_EQ(model.notes.size(), 1u);
  EXPECT_EQ(model.notes[0].code, "note.arbitraryUnits");
  ASSERT_TRUE(model.appendix);  // full tables without a residual pass: two empty lists
  EXPECT_TRUE(model.appendix->image_residuals.empty());
  EXPECT_TRUE(model.appendix->gcp_rows.empty());

  request.full_tables = false;
  // Only this flag separates the two area results: the same points now give unit.m2, and the
  // caution about arbitrary units is gone.
  request.chunk.georeference_info.is_georeferenced = true;
  parts.residuals = cameras::ResidualPassResult{};
  // Seven rows are on offer, yet the appendix must stay absent because full_tables is off.
  parts.residuals->all_images.resize(7);
  // The first call worked on a copy of parts, so its note is not carried over and the empty list
  // checked below is meaningful.
  model = assemble_report_model(request, parts, kNow);
  EXPECT_FALSE(model.appendix);
  EXPECT_EQ(model.overview.area->unit_key, "unit.m2");
  EXPECT_TRUE(model.notes.empty());
}

}  // namespace
}  // namespace corvane::exports::report::model
