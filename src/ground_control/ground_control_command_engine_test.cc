// The four ground-control engine runs through their rows, with a stand-in
// engine below a scratch resource folder: it records its arguments, copies
// a small model and canned reports into place, and fails with the error
// output a test gives it, or sleeps until it is cancelled.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "src/common/app_handle_testing.h"
#include "src/common/model_files_testing.h"
#include "src/common/testing.h"
#include "src/ground_control/ground_control_command.h"
#include "src/lib/call_testing.h"
#include "src/process/process_registry.h"
#include "src/testing/stand_in_engine.h"

namespace corvane::ground_control {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using common::GroundControlPoint;
using common::GroundControlPointKind;

// Copies the model for a georegistration, the canned report of the
// subcommand, and fails with the canned error output of the subcommand.
constexpr std::string_view kBody = R"(
[ "$1" = gcp_georegistration ] && cp "$DIR/model/"* "$OUT/"
[ -f "$DIR/report_$1" ] && cp "$DIR/report_$1" "$OUT"
if [ -f "$DIR/fail_$1" ]; then cat "$DIR/fail_$1" >&2; exit 1; fi
)";

// Both rows say in_sample 0, although O1 is an Orientation GCP, and their total errors differ
// widely (0.01 and 0.3). A test can thus tell whether the flag was worked out from the chunk and
// which rows entered the RMSE.
constexpr std::string_view kErrorReport =
    "# gcp_id role in_sample num_obs e_err_m n_err_m u_err_m total_err_m tri_angle_max_deg "
    "reproj_rmse_px reproj_max_px status\n"
    "O1 orientation 0 3 0 0 0 0.01 10 0.5 0.9 OK\n"
    "C1 control 0 3 0 0 0 0.3 10 0.5 0.9 OK\n";

// A GCP at one fixed position, marked in img0.jpg, img1.jpg and so on, at x = 10, 11, ... and y =
// 20. The number of observations is what matters to the tests: three make a GCP usable.
GroundControlPoint Gcp(std::string id, GroundControlPointKind kind, int observations) {
  GroundControlPoint point;
  point.id = std::move(id);
  point.kind = kind;
  point.lat = 47.5;
  point.lon = 8.25;
  point.alt = 400;
  for (int i = 0; i < observations; ++i) {
    point.observation_list.push_back({{}, "img" + std::to_string(i) + ".jpg", 10.0 + i, 20});
  }
  return point;
}

// Shared setup for runs against a scripted engine. SetUp() writes the script, its model and its
// reports, plus a chunk that passes the checks of all four commands. Tests then alter a copy of
// the chunk or the files beside the script, call Run(), and read the recorded events and engine
// calls.
class GcpEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::set_cancel_in_progress_source(&process::cancel_in_progress);
    // The body has to be in place before the script is written from `engine_`.
    engine_.body = kBody;
    testing::write_stand_in_engine(resources(), engine_);
    using namespace testutil;
    // The georegistration branch of kBody copies this folder to its output, so the command finds a
    // complete model to read back after the solve.
    const fs::path model = resources() / "model";
    fs::create_directories(model);
    WriteFile(model / "cameras.bin", CamerasFile({{1, 2, 640, 480, {1000, 320, 240, 0}}}));
    // Both rotations are the identity with a z translation of 10, so the points at z = 0 lie at
    // depth 10 in both views.
    WriteFile(model / "images.bin", ImagesFile({{1, {1, 0, 0, 0, 0, 0, 10}, 1, "img0.jpg", {}},
                                                {2, {1, 0, 0, 0, -2, 0, 10}, 1, "img1.jpg", {}}}));
    std::vector<TestPoint3D> points;
    // Five points along x from 0 to 2 in steps of 0.5, each seen by images 1 and 2. Point ids
    // start at 1.
    for (std::uint64_t i = 0; i < 5; ++i) {
      points.push_back({i + 1, {0.5 * static_cast<double>(i), 0, 0}, 0.5, {{1, 0}, {2, 0}}});
    }
    WriteFile(model / "points3D.bin", PointsFile(points));
    // The origin is the same position that the GCPs and the image priors use, so the model and the
    // survey agree.
    WriteFile(model / "enu_origin.txt", "# ellipsoid lat lon alt\nWGS84 47.5 8.25 400\n");
    Report("gcp_error_estimation", kErrorReport);
    // One row for four GCPs: O2, O3 and C1 have none, which lets a test look at the status of a
    // GCP missing from the report.
    Report("gcp_triangulation_report", "O1 3 10 5 7 0 0 0 0.5 0.8 3 OK\n");
    Report("gcp_visibility_filter", "# gcp_id O1 enu 1 2 3 num_visible 1\nimg0.jpg 1 2 3 0.5 1\n");

    chunk_.chunk_name = "segment";
    chunk_.chunk_id = common::Uuid::Parse("0b5c3f0e-8a4d-4c51-9d39-2a1f0c7e4b21").value();
    chunk_.chunk_path = scratch_.Path("chunk").string();
    chunk_.reconstruction_info.sparse_dir_path = scratch_.Path("chunk/recon/sparse").string();
    chunk_.reconstruction_info.db_path = scratch_.Path("chunk/recon/database.db").string();
    // The folder exists but stays empty. That is enough for these runs, because the script does
    // not read it; a missing folder is refused.
    fs::create_directories(chunk_.reconstruction_info.sparse_dir_path);
    // Three usable Orientation GCPs are the minimum for a solve, so spoiling one of them is enough
    // to cause a refusal. C1 stays last, since a test drops it with pop_back().
    gcps() = {Gcp("O1", GroundControlPointKind::kOrientation, 3),
              Gcp("O2", GroundControlPointKind::kOrientation, 3),
              Gcp("O3", GroundControlPointKind::kOrientation, 4),
              Gcp("C1", GroundControlPointKind::kControl, 3)};
    // Three images with a GPS prior are just enough for the visibility filter to use them as its
    // reference. Removing one makes it turn to the GCPs.
    for (int i = 0; i < 3; ++i) {
      common::ImageExtractedInformation image;
      image.image_name = "img" + std::to_string(i) + ".jpg";
      image.has_geo_prior = true;
      image.prior_lat = 47.5;
      image.prior_lon = 8.25;
      image.prior_alt = 400 + i;
      chunk_.image_extracted_information_list.push_back(image);
    }
  }

  fs::path resources() const { return scratch_.Path("resources"); }
  std::vector<GroundControlPoint>& gcps() {
    return chunk_.georeference_info.ground_control_info.gcp_list;
  }
  void Report(const std::string& subcommand, std::string_view text) {
    testutil::WriteFile(resources() / ("report_" + subcommand), std::string(text));
  }
  // The script tests whether the file exists, not what it holds, so an empty `output` still makes
  // the subcommand fail, only silently. The file stays in force for later runs until it is
  // removed.
  void FailWith(const std::string& subcommand, const std::string& output) {
    testutil::WriteFile(resources() / ("fail_" + subcommand), output);
  }

  // Runs `command` on `chunk` with the extra arguments; answers the answer.
  std::string Run(const std::string& command, const common::ProjectChunk& chunk,
                  Json extra = Json::object()) {
    // The call record and the app handle are both replaced at the start, so Calls(), Payloads()
    // and EventNames() describe the latest run alone.
    fs::remove(resources() / "calls.txt");
    app_ = std::make_shared<common::RecordingAppHandle>();
    app_->SetFolder(common::BaseFolder::kResource, resources());
    Json args = {{"projectChunk", Json::parse(chunk.to_json().value())}};
    // Merged over the chunk, so an extra argument with the same key wins.
    args.update(extra);
    const lib::CommandRow* row = lib::find_command(command);
    // An unknown command gives a text that differs from "ok null", so the caller's comparison
    // fails instead of a null row being read.
    if (row == nullptr) return "no row";
    return lib::testing::RunBody(row->handler, app_, command, args.dump());
  }
  // Adds the two switches to a georegistration call. `extra` is merged last, so a test can
  // override either of them.
  std::string RunGeoregistration(const common::ProjectChunk& chunk, Json extra = Json::object()) {
    Json args = {{"skipAlignment", false}, {"useImageGpsSupport", false}};
    args.update(extra);
    return Run("gcp_georegistration_command", chunk, args);
  }

  std::vector<Json> Payloads(const std::string& event) const {
    std::vector<Json> out;
    for (const std::string& payload : app_->Payloads(event)) out.push_back(Json::parse(payload));
    return out;
  }
  std::vector<std::string> EventNames() const {
    std::vector<std::string> names;
    for (const auto& event : app_->events()) names.push_back(event.name);
    return names;
  }
  // The count is checked without a fatal assertion because the method returns a value; a wrong
  // count gives a default chunk rather than an access to a missing payload.
  common::ProjectChunk OnlyResult(const std::string& command) const {
    const auto results = app_->Payloads(command + "_result");
    EXPECT_EQ(results.size(), 1u);
    if (results.size() != 1) return {};
    return common::ProjectChunk::from_json_text(results[0]).value();
  }
  // The arguments of every engine call of the last run, one text per call.
  std::vector<std::string> Calls() const { return testing::read_engine_calls(resources()); }

  std::string Path(const std::string& name) const { return scratch_.Path(name).string(); }

  testutil::ScratchDir scratch_{"gcp_engine"};
  // Kept as a member because the cancellation test changes it and writes the script a second time.
  testing::StandInEngine engine_;
  common::ProjectChunk chunk_;
  // Created by Run(), so it is null until the first run of a test.
  std::shared_ptr<common::RecordingAppHandle> app_;
};

TEST_F(GcpEngineTest, ArgumentVectors) {
  const std::string gc = Path("chunk/ground_control/");
  const std::string sparse = Path("chunk/recon/sparse");
  const std::string geo = Path("chunk/recon_geo/");

  ASSERT_EQ(RunGeoregistration(chunk_), "ok null");
  ASSERT_EQ(Calls().size(), 3u);  // the solve, the PLY export, the measurement
  // The angle was not given, so "2" is the command's default. The input is the raw sparse model
  // and the output goes to the separate recon_geo folder.
  EXPECT_EQ(Calls()[0], "gcp_georegistration --input_path " + sparse + " --output_path " + geo +
                            "sparse --gps_export_path " + geo +
                            "image_geo_alignment_final_output.txt --gcp_path " + gc +
                            "gcp_normalized.txt --min_triangulation_angle_deg 2 "
                            "--skip_alignment false");
  // The measurement reads the model that the solve has just written. It is already in place, so it
  // is flagged as georeferenced and compared with both GCP files without another fit.
  EXPECT_EQ(Calls()[2], "gcp_error_estimation --input_path " + geo + "sparse --output_path " + gc +
                            "error_report.txt --min_triangulation_angle_deg 2 "
                            "--already_georeferenced true --orientation_gcp_path " +
                            gc + "gcp_normalized_orient.txt --control_gcp_path " + gc +
                            "gcp_normalized_control.txt");
  // Control GCPs are left out of the solve's file.
  EXPECT_EQ(testutil::ReadFile(gc + "gcp_normalized.txt").find("C1 "), std::string::npos);
  // Values other than the defaults show that both arguments reach the engine, the angle with its
  // fraction.
  ASSERT_EQ(
      RunGeoregistration(chunk_, {{"minTriangulationAngleDeg", 2.5}, {"skipAlignment", true}}),
      "ok null");
  EXPECT_EQ(testing::option_value(Calls()[0], "--min_triangulation_angle_deg"), "2.5");
  EXPECT_EQ(testing::option_value(Calls()[0], "--skip_alignment"), "true");

  // Error estimation: the raw model with its Orientation file only, and the
  // georeferenced one with its Control file only.
  common::ProjectChunk orientation_only = chunk_;
  // Drops C1, the last entry. With no Control GCP left, the Control option must be missing from
  // the call rather than name an empty file.
  orientation_only.georeference_info.ground_control_info.gcp_list.pop_back();
  ASSERT_EQ(Run("gcp_error_estimation_command", orientation_only), "ok null");
  EXPECT_EQ(Calls().back(), "gcp_error_estimation --input_path " + sparse + " --output_path " + gc +
                                "error_report.txt --min_triangulation_angle_deg 2 "
                                "--orientation_gcp_path " +
                                gc + "gcp_normalized_orient.txt");
  common::ProjectChunk control_only = chunk_;
  // The flag and the model path below are both needed: a georeferenced chunk that names no ENU
  // model is measured on its raw one.
  control_only.georeference_info.is_georeferenced = true;
  control_only.georeference_info.sparse_enu_dir_path = Path("resources/model");
  control_only.georeference_info.ground_control_info.gcp_list = {
      Gcp("C1", GroundControlPointKind::kControl, 3)};
  ASSERT_EQ(Run("gcp_error_estimation_command", control_only), "ok null");
  EXPECT_EQ(Calls().back(), "gcp_error_estimation --input_path " + Path("resources/model") +
                                " --output_path " + gc +
                                "error_report.txt "
                                "--min_triangulation_angle_deg 2 --already_georeferenced true "
                                "--control_gcp_path " +
                                gc + "gcp_normalized_control.txt");

  // The triangulation report measures the georeferenced model when there is
  // one; the visibility filter always the sparse one, in either mode.
  ASSERT_EQ(Run("gcp_triangulation_report_command", control_only), "ok null");
  // The angle reads "2.0" here and "2" in the other calls. The comparison is by text, so the two
  // spellings must not be unified in one place alone.
  EXPECT_EQ(Calls().back(), "gcp_triangulation_report --input_path " + Path("resources/model") +
                                " --gcp_path " + gc + "gcp_normalized.txt --output_path " + gc +
                                "triangulation_report.txt --min_triangulation_angle_deg 2.0");
  ASSERT_EQ(Run("gcp_visibility_filter_command", control_only), "ok null");
  const std::string visibility = "gcp_visibility_filter --input_path " + sparse + " --gcp_path " +
                                 gc + "basic_gcp_normalized.txt --output_path " + gc +
                                 "gcp_visibility.txt ";
  EXPECT_EQ(Calls().back(),
            visibility + "--ref_images_path " + gc + "ref_images_for_visibility.txt");
  // Two GPS priors remain, one below the three the filter needs, so the reference option changes
  // from the images to the GCPs. The target list stays the same file in both modes.
  chunk_.image_extracted_information_list.pop_back();
  ASSERT_EQ(Run("gcp_visibility_filter_command", chunk_), "ok null");
  EXPECT_EQ(Calls().back(), visibility + "--ref_gcp_path " + gc + "gcp_normalized.txt");
}

// Each subcommand fails twice, once with error output and once without a usable reason, because
// the two situations have separate codes and messages.
TEST_F(GcpEngineTest, EngineFailures) {
  struct Case {
    std::string command, subcommand;
    std::string said;
    std::string code;
    std::string message;
  };
  // Four lines of text with a blank one among them. The detail must keep the last three and drop
  // "I0101 reading", joined by a middle dot.
  const std::string said = "I0101 reading\n\nE0101 first\nE0101 second\nE0101 third\n";
  const std::string detail = "E0101 first · E0101 second · E0101 third";
  for (const Case& c : std::vector<Case>{
           {"gcp_georegistration_command", "gcp_georegistration", said, "361GC",
            "GCP georegistration failed: " + detail +
                ". Ensure at least 3 GCPs have ≥3 observations and a valid triangulation angle."},
           {"gcp_georegistration_command", "gcp_georegistration", "", "971GCP",
            "GCP georegistration failed: the reconstruction tool exited without reporting a "
            "reason. Ensure at least 3 GCPs have ≥3 observations and a valid triangulation "
            "angle."},
           {"gcp_error_estimation_command", "gcp_error_estimation", said, "531GC",
            "GCP error estimation failed: " + detail},
           {"gcp_error_estimation_command", "gcp_error_estimation", "\n", "128GCE",
            "GCP error estimation failed: the reconstruction tool exited without reporting a "
            "reason."},
           {"gcp_triangulation_report_command", "gcp_triangulation_report", said, "180GC",
            "GCP triangulation report failed: " + detail},
           {"gcp_triangulation_report_command", "gcp_triangulation_report", "", "657GCP",
            "GCP triangulation report failed: the reconstruction tool exited without reporting a "
            "reason."},
           {"gcp_visibility_filter_command", "gcp_visibility_filter", said, "820GC",
            "GCP visibility filter failed: " + detail},
           {"gcp_visibility_filter_command", "gcp_visibility_filter", "", "2317GCP",
            "GCP visibility filter failed: the reconstruction tool exited without reporting a "
            "reason."}}) {
    SCOPED_TRACE(c.code);
    // Makes this case's subcommand fail. For the error estimation the text is a lone line break,
    // which must be treated like no output at all.
    FailWith(c.subcommand, c.said);
    const std::string answer = c.command == "gcp_georegistration_command"
                                   ? RunGeoregistration(chunk_)
                                   : Run(c.command, chunk_);
    // Removed straight after the run, so that this failure cannot leak into a later case; a
    // georegistration, for example, also calls the error estimation.
    fs::remove(resources() / ("fail_" + c.subcommand));
    EXPECT_EQ(answer, "ok null");
    const auto errors = Payloads(c.command + "_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["errorCode"], c.code);
    EXPECT_EQ(errors[0]["userFriendlyMessage"], c.message);
    EXPECT_EQ(errors[0]["userFriendlyContext"], "Ground Control");
    // The size separates the two kinds of case: "" and "\n" have at most one character and carry
    // no parameters, while the longer text gives a detail.
    const Json params = c.said.size() > 1 ? Json{{"detail", detail}} : Json::object();
    EXPECT_EQ(errors[0]["params"], params);
    EXPECT_TRUE(app_->Payloads(c.command + "_result").empty());
  }
}

// Every case spoils one precondition in a copy of the valid chunk. The checks cover the code and
// its parameters, the exact events, and that the engine was not called.
TEST_F(GcpEngineTest, RefusalsBeforeTheEngine) {
  common::ProjectChunk empty = chunk_;
  empty.georeference_info.ground_control_info.gcp_list.clear();
  common::ProjectChunk two_usable = chunk_;
  // Cuts O3 from four marks to two. O1 and O2 remain usable, and C1 does not count in spite of its
  // three marks, hence "found" 2 of 3.
  two_usable.georeference_info.ground_control_info.gcp_list[2].observation_list.resize(2);
  common::ProjectChunk no_model = chunk_;
  no_model.reconstruction_info.sparse_dir_path = Path("missing");
  common::ProjectChunk no_alt = chunk_;
  // Without heights no GCP can serve as a visibility target, though the list itself is not empty.
  for (auto& point : no_alt.georeference_info.ground_control_info.gcp_list) point.alt.reset();
  common::ProjectChunk no_source = chunk_;
  // Two GPS images and, below, two GCPs: neither possible reference reaches three, so the
  // visibility filter has nothing to place the model with.
  no_source.image_extracted_information_list.resize(2);
  no_source.georeference_info.ground_control_info.gcp_list.resize(2);
  // An id that would break its line of an engine input file.
  common::ProjectChunk line_break = chunk_;
  line_break.georeference_info.ground_control_info.gcp_list[0].id = "O\n1";
  // Georeferenced, but without its ENU model: the raw model is measured.
  common::ProjectChunk no_enu = two_usable;
  no_enu.georeference_info.is_georeferenced = true;
  struct Case {
    std::string command;
    // Points to one of the chunks above, which must outlive the loop.
    const common::ProjectChunk* chunk;
    std::string code;
    Json params;
  };
  const Json none = Json::object();
  const Json two = {{"found", 2.0}, {"minObservations", 3.0}, {"required", 3.0}};
  for (const Case& c : std::vector<Case>{
           {"gcp_georegistration_command", &empty, "254GC", none},
           {"gcp_georegistration_command", &two_usable, "255GC", two},
           {"gcp_georegistration_command", &no_model, "266GC", none},
           {"gcp_georegistration_command", &line_break, "256GC", none},
           {"gcp_error_estimation_command", &empty, "414GC", none},
           {"gcp_error_estimation_command", &no_enu, "53GCE", two},
           {"gcp_error_estimation_command", &no_model, "80GCE", {{"path", Path("missing")}}},
           {"gcp_triangulation_report_command", &empty, "106GC", none},
           {"gcp_triangulation_report_command", &no_model, "116GC", none},
           {"gcp_triangulation_report_command", &line_break, "108GC", none},
           {"gcp_visibility_filter_command", &line_break, "805GC", none},
           {"gcp_visibility_filter_command", &empty, "800GC", none},
           {"gcp_visibility_filter_command", &no_alt, "802GC", none},
           {"gcp_visibility_filter_command", &no_model, "804GC", none},
           {"gcp_visibility_filter_command", &no_source, "807GC", none}}) {
    SCOPED_TRACE(c.code);
    // Clears the input files of the case before, so the file checks after the loop see what the
    // last case wrote and nothing else.
    fs::remove_all(Path("chunk/ground_control"));
    const std::string answer = c.command == "gcp_georegistration_command"
                                   ? RunGeoregistration(*c.chunk)
                                   : Run(c.command, *c.chunk);
    EXPECT_EQ(answer, "ok null");
    const auto errors = Payloads(c.command + "_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["errorCode"], c.code);
    EXPECT_EQ(errors[0]["params"], c.params);
    // The error estimation checks its GCPs inside its run, after its events.
    std::vector<std::string> events = {c.command + "_error"};
    // An empty GCP list (414GC) is the exception: it is refused before the run starts, so its
    // error event stands alone.
    if (c.command == "gcp_error_estimation_command" && c.code != "414GC") {
      events.insert(events.begin(),
                    {"gcp_error_estimation_step_update", "gcp_error_estimation_started"});
    }
    EXPECT_EQ(EventNames(), events);
    EXPECT_TRUE(Calls().empty());
  }
  // The visibility refusal comes after both of its input files.
  EXPECT_TRUE(fs::exists(Path("chunk/ground_control/basic_gcp_normalized.txt")));
  // The last case was `no_source`. Its image reference was written even though two lines are too
  // few, because the number of usable images is known only after writing.
  EXPECT_TRUE(fs::exists(Path("chunk/ground_control/ref_images_for_visibility.txt")));
  // The GCP reference belongs to the fallback, which two GCPs do not qualify for, so that file is
  // not written.
  EXPECT_FALSE(fs::exists(Path("chunk/ground_control/gcp_normalized.txt")));
}

TEST_F(GcpEngineTest, ResultsCarryTheParsedReports) {
  // Both flags are set so that each run can be shown to clear its own and leave the other alone.
  chunk_.georeference_info.ground_control_info.triangulation_stale = true;
  chunk_.georeference_info.ground_control_info.visibility_stale = true;
  ASSERT_EQ(Run("gcp_triangulation_report_command", chunk_), "ok null");
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"gcp_triangulation_report_step_update",
                                                    "gcp_triangulation_report_started",
                                                    "gcp_triangulation_report_command_result"}));
  // Compared as text, which also shows that the update still has the stale flags set, as received.
  EXPECT_EQ(app_->Payloads("gcp_triangulation_report_step_update")[0], chunk_.to_json().value());
  common::ProjectChunk result = OnlyResult("gcp_triangulation_report_command");
  // A reference into `result`. The later assignments to `result` replace what it refers to, so
  // `info` shows the newest run without being bound again.
  auto& info = result.georeference_info.ground_control_info;
  // The canned report has a single row, so the RMSE over the list equals that row's 0.5 px.
  EXPECT_EQ(info.last_solve_rmse_pixels, 0.5);
  EXPECT_FALSE(info.triangulation_stale);
  EXPECT_TRUE(info.visibility_stale);
  EXPECT_EQ(info.gcp_list[0].status, common::GroundControlPointStatus::kPending);  // OK row
  EXPECT_EQ(info.gcp_list[1].status, common::GroundControlPointStatus::kPending);  // no row, 3 obs

  ASSERT_EQ(Run("gcp_visibility_filter_command", chunk_), "ok null");
  // The visibility filter announces its start before the step update, the reverse of the
  // triangulation report above. The comparison fixes this order.
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"gcp_visibility_filter_started",
                                                    "gcp_visibility_filter_step_update",
                                                    "gcp_visibility_filter_command_result"}));
  result = OnlyResult("gcp_visibility_filter_command");
  ASSERT_EQ(info.visibility_list.size(), 1u);
  // The three values come from the section's header line, "# gcp_id O1 enu 1 2 3".
  EXPECT_EQ(info.visibility_list[0].enu, (std::array<double, 3>{1, 2, 3}));
  EXPECT_FALSE(info.visibility_stale);
  // Still set, because the run started from `chunk_`, which the triangulation run before it did
  // not change; that run cleared the flag only in its own result.
  EXPECT_TRUE(info.triangulation_stale);

  // Error estimation on a chunk georeferenced from GCPs: its Orientation
  // rows are in the sample, C1 alone is a check point.
  common::ProjectChunk georeferenced = chunk_;
  georeferenced.georeference_info.is_georeferenced = true;
  // The origin decides the sample: Orientation GCPs count as in the sample because the model was
  // placed on them.
  georeferenced.georeference_info.geo_information_origin = common::GeoInformationOrigin::kGcpFile;
  georeferenced.georeference_info.sparse_enu_dir_path = Path("resources/model");
  ASSERT_EQ(Run("gcp_error_estimation_command", georeferenced), "ok null");
  result = OnlyResult("gcp_error_estimation_command");
  ASSERT_EQ(info.last_error_report_list.size(), 2u);
  // The engine's row says 0 here, so the value comes from the chunk's origin and the row's role.
  EXPECT_TRUE(info.last_error_report_list[0].in_sample);
  EXPECT_FALSE(info.last_error_report_list[1].in_sample);
  // C1 alone gives 0.3. Including O1 would give sqrt((0.0001 + 0.09) / 2), about 0.212.
  EXPECT_DOUBLE_EQ(info.last_solve_rmse_meters, 0.3);
}

TEST_F(GcpEngineTest, FailedMeasurementAfterGeoregistrationKeepsTheEarlierReport) {
  // A reference into `chunk_`, so the values set here are both the input of the run and the
  // expectation afterwards.
  auto& stored = chunk_.georeference_info.ground_control_info;
  stored.last_error_report_list.resize(1);
  stored.last_error_report_list[0].gcp_id = "earlier";
  stored.last_error_report_file_path = "/earlier/error_report.txt";
  stored.last_solve_rmse_meters = 0.125;
  // Only the measurement that follows the solve fails; the georegistration subcommand still
  // succeeds and delivers its model.
  FailWith("gcp_error_estimation", "E0101 cannot measure\n");
  ASSERT_EQ(RunGeoregistration(chunk_), "ok null");
  // A failed measurement does not discard the finished solve: the command still sends its result.
  const common::ProjectChunk result = OnlyResult("gcp_georegistration_command");
  const auto& info = result.georeference_info.ground_control_info;
  EXPECT_EQ(info.last_error_report_list, stored.last_error_report_list);
  EXPECT_EQ(info.last_error_report_file_path, stored.last_error_report_file_path);
  EXPECT_EQ(info.last_solve_rmse_meters, 0.125);
  // The kept report describes the model before this solve, and the flag is what tells the front
  // end that it is out of date.
  EXPECT_TRUE(info.error_estimation_stale);
  EXPECT_TRUE(result.georeference_info.is_georeferenced);
  // This includes C1: the status goes by its three marks, although it took no part in the solve.
  for (const auto& point : info.gcp_list) {
    EXPECT_EQ(point.status, common::GroundControlPointStatus::kUsed) << point.id;
  }
}

TEST_F(GcpEngineTest, CancelledGeoregistrationKeepsTheEarlierProducts) {
  const fs::path earlier = Path("chunk/recon_geo/sparse/earlier.txt");
  fs::create_directories(earlier.parent_path());
  testutil::WriteFile(earlier, "earlier");
  engine_.hang_when = "gcp_georegistration";
  // The script has to be written again, since SetUp() wrote it without the hang.
  testing::write_stand_in_engine(resources(), engine_);
  // Cancels from a second thread, because the command below blocks the test's own thread until the
  // engine ends.
  std::thread cancel([this] {
    // Waits for the engine's pid file, so that the cancel meets a running process. After 3000
    // waits of 10 ms, about 30 seconds, it cancels anyway rather than wait forever.
    for (int i = 0; i < 3000 && !fs::exists(resources() / "engine.pid"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    process::cancel_running_task_command();
  });
  EXPECT_EQ(RunGeoregistration(chunk_), "ok null");
  // Joined before any check, as a fatal assertion would otherwise leave the test with the thread
  // still joinable and end the program.
  cancel.join();
  EXPECT_FALSE(testing::hung_engine_runs(resources()));
  EXPECT_TRUE(app_->Payloads("gcp_georegistration_command_error").empty());
  EXPECT_TRUE(app_->Payloads("gcp_georegistration_command_result").empty());
  // A cancelled run reports through this one event, in place of both the result and the error.
  const auto cancelled = Payloads("task_cancelled");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0]["userFriendlyContext"], "Ground Control");
  EXPECT_EQ(cancelled[0]["chunkId"], chunk_.chunk_id.ToString());
  // The earlier model must be where it was, with its content intact, although the run was stopped
  // in the middle of the solve.
  EXPECT_EQ(testutil::ReadFile(earlier), "earlier");
  // No set-aside folder may remain beside the products once the cancelled run has ended.
  EXPECT_FALSE(fs::exists(Path("chunk/recon_geo.previous")));
}

}  // namespace
}  // namespace corvane::ground_control
