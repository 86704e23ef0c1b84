/*
 * Checks project export from the request down to the folder it leaves behind. The first two tests
 * are plain data checks: one runs a table of segment and product selections through the request
 * check, the other trims one richly filled record for several product sets. The later tests write
 * a real segment into a scratch folder and run the export command on a JSON request, or call the
 * export function directly when they need to fake read errors or free space. A recording app
 * handle collects the events sent, and a subclass of it cancels the job from within an event.
 * Refused and cancelled exports must leave no package or partial file behind.
 */
#include "src/project_bundle/export.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "src/common/app_handle_testing.h"
#include "src/lib/call_testing.h"
#include "src/project_bundle/package_testing.h"

namespace corvane::project_bundle {
namespace {

namespace fs = std::filesystem;
using common::BundleProduct;
using common::ProjectChunk;
using common::SegmentPath;
using P = BundleProduct;

// Builds a segment record with the flags the checks look at and no files behind it. `dense` sets
// both dense flags, the standard and the georeferenced one, so a segment without dense results
// lacks them on either path. Mesh and orthophoto flags are set even when `geo` is false, so a
// raster refusal there comes from the missing georeference and not from a missing orthophoto.
ProjectChunk Segment(const char* name, bool geo, bool dense = true) {
  ProjectChunk chunk;
  chunk.chunk_name = name;
  chunk.reconstruction_info.is_reconstructed = true;
  chunk.reconstruction_info.is_dense_reconstructed = dense;
  chunk.reconstruction_info.is_meshed = true;
  chunk.georeference_info.is_georeferenced = geo;
  chunk.georeference_info.is_dense_reconstructed = dense;
  chunk.tiling_info.has_orthophoto = true;
  return chunk;
}

TEST(CheckExportRequestTest, RefusalsAndSelections) {
  ProjectChunk unreconstructed = Segment("B", false);
  unreconstructed.reconstruction_info.is_reconstructed = false;
  // Rows with a code expect that refusal, the others expect `products`. The set is the selection
  // plus what it depends on: kRaster alone on a georeferenced segment gives sparse, geo-sparse,
  // dense and raster. That is why a segment without dense results is refused for a raster-only
  // selection. Duplicates collapse and the order becomes product order, so dense, dense, sparse
  // gives sparse, dense.
  const struct {
    std::vector<ProjectChunk> segments;
    std::vector<BundleProduct> selected;
    std::string code;  // "" for a selection
    std::string message;
    ProductSet products;
  } cases[] = {
      {{}, {}, "40PB", "Select at least one segment to export.", {}},
      {{Segment("A", true), unreconstructed}, {}, "48PB",
       "Segment B is not reconstructed yet, so it can't be exported.", {}},
      {{Segment("A", true), Segment("B", false)}, {}, "57PB",
       "Georeferenced and non-georeferenced segments can't be exported together.", {}},
      {{Segment("A", false)}, {P::kDense, P::kRaster}, "65PB",
       "The raster product exists only on georeferenced segments.", {}},
      {{Segment("A", false)}, {P::kGeoSparse, P::kRaster}, "65PB",
       "The geo-sparse product exists only on georeferenced segments.", {}},
      {{Segment("A", true), Segment("B", true, false)}, {P::kRaster}, "74PB",
       "Segment B has no dense product, so the selected segments can't be exported with it.", {}},
      {{Segment("A", true)}, {P::kRaster}, "", "",
       {P::kSparse, P::kGeoSparse, P::kDense, P::kRaster}},
      {{Segment("A", false)}, {P::kMesh}, "", "", {P::kSparse, P::kDense, P::kMesh}},
      {{Segment("A", false)}, {P::kDense, P::kDense, P::kSparse}, "", "", {P::kSparse, P::kDense}},
      {{Segment("A", true)}, {P::kDense, P::kDense, P::kSparse}, "", "",
       {P::kSparse, P::kGeoSparse, P::kDense}},
      {{Segment("A", false)}, {}, "", "", {}},
  };
  for (const auto& c : cases) {
    const auto outcome = check_export_request(c.segments, c.selected);
    // A selection row asserts rather than expects, because the next line reads the value of the
    // outcome.
    if (c.code.empty()) {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().user_friendly_message;
      EXPECT_EQ(outcome->products, c.products);
      continue;
    }
    ASSERT_FALSE(outcome.has_value()) << c.message;
    EXPECT_EQ(outcome.error().error_code, c.code);
    EXPECT_EQ(outcome.error().user_friendly_message, c.message);
  }
  // Splat needs sparse but not dense, and gains geo-sparse on the georeferenced path.
  EXPECT_EQ(product_closure({P::kSplat}, SegmentPath::kStandard), (ProductSet{P::kSparse, P::kSplat}));
  EXPECT_EQ(product_closure({P::kSplat}, SegmentPath::kGeoreferenced),
            (ProductSet{P::kSparse, P::kGeoSparse, P::kSplat}));
  // An empty selection stays empty: the georeferenced path adds geo-sparse only to a set that has
  // something in it.
  EXPECT_EQ(product_closure({}, SegmentPath::kGeoreferenced), ProductSet{});
}

TEST(TrimSegmentRecordTest, KeepsOnlyExportedResults) {
  // One record with standard and georeferenced results side by side. The paired fields hold
  // different values, such as iterations 7 and 9, so a check can tell which of the two survived
  // the trimming.
  ProjectChunk full = Segment("A", true);
  full.reconstruction_info.sparse_dir_path = "/s/recon/sparse";
  full.reconstruction_info.dense_dir_path = "/s/recon/dense";
  full.reconstruction_info.reconstruction_step_timings.densification_seconds = 5.0;
  full.reconstruction_workflow_step = common::ReconstructionWorkflowStep::kFinished;
  full.densify_workflow_step = common::DensifyWorkflowStep::kFinished;
  full.splat_info.is_splatted = true;
  full.splat_info.is_geo_splatted = true;
  full.splat_info.lod_levels = 4;
  full.splat_info.current_training_iter = 7;
  full.splat_info.current_enu_training_iter = 9;
  full.georeference_info.sparse_enu_dir_path = "/s/recon_geo/sparse";
  full.georeference_info.enu_geo_origin = {1, 2, 3};
  common::GroundControlPoint point;
  point.status = common::GroundControlPointStatus::kUsed;
  full.georeference_info.ground_control_info.gcp_list = {point};
  common::ChunkCamera camera;
  // The two cameras cover both outcomes for a video path: one ends in a file name, which is kept
  // as "a.mp4", while "/" has no file name and ends up as no value.
  camera.source_video_path = "/flights/a.mp4";
  common::ChunkCamera folder_camera;
  folder_camera.source_video_path = "/";
  full.camera_list = {camera, folder_camera};

  // `full` is georeferenced, so the lambda clears that flag on a copy to get a record that fits
  // the standard path. The trimmed record must keep the sparse path and step while the dense,
  // mesh, splat and orthophoto results go.
  const ProjectChunk standard_sparse = trim_segment_record(
      [&] { ProjectChunk c = full; c.georeference_info.is_georeferenced = false; return c; }(),
      SegmentPath::kStandard, {P::kSparse});
  EXPECT_EQ(standard_sparse.reconstruction_info.sparse_dir_path, "/s/recon/sparse");
  EXPECT_EQ(standard_sparse.reconstruction_workflow_step, common::ReconstructionWorkflowStep::kFinished);
  EXPECT_FALSE(standard_sparse.reconstruction_info.is_dense_reconstructed);
  EXPECT_FALSE(standard_sparse.reconstruction_info.is_meshed);
  EXPECT_FALSE(standard_sparse.splat_info.is_splatted);
  EXPECT_FALSE(standard_sparse.tiling_info.has_orthophoto);
  EXPECT_EQ(standard_sparse.densify_workflow_step, common::DensifyWorkflowStep::kNone);
  EXPECT_EQ(standard_sparse.meshify_workflow_step, common::MeshifyWorkflowStep::kNone);
  EXPECT_EQ(standard_sparse.orthophoto_workflow_step, common::OrthophotoWorkflowStep::kNone);
  EXPECT_EQ(standard_sparse.camera_list[0].source_video_path, "a.mp4");
  EXPECT_EQ(standard_sparse.camera_list[1].source_video_path, std::nullopt);

  // On the georeferenced path the exported dense result is the georeferenced one. The standard
  // dense flag and folder are therefore cleared and the densify step returns to kNone although
  // dense is in the set, while the recorded densification time of 5.0 seconds stays.
  const ProjectChunk geo_dense = trim_segment_record(
      full, SegmentPath::kGeoreferenced, {P::kSparse, P::kGeoSparse, P::kDense});
  EXPECT_FALSE(geo_dense.reconstruction_info.is_dense_reconstructed);
  EXPECT_EQ(geo_dense.reconstruction_info.dense_dir_path, "");
  EXPECT_TRUE(geo_dense.georeference_info.is_dense_reconstructed);
  EXPECT_EQ(geo_dense.densify_workflow_step, common::DensifyWorkflowStep::kNone);
  EXPECT_EQ(geo_dense.reconstruction_info.reconstruction_step_timings.densification_seconds, 5.0);

  // The level count is shared by both splat kinds and stays 4. Of the two iteration counters the
  // georeferenced one stays 9 and the standard one drops from 7 to 0.
  const ProjectChunk geo_splat = trim_segment_record(
      full, SegmentPath::kGeoreferenced, {P::kSparse, P::kGeoSparse, P::kSplat});
  EXPECT_EQ(geo_splat.splat_info.lod_levels, 4u);
  EXPECT_EQ(geo_splat.splat_info.current_enu_training_iter, 9u);
  EXPECT_EQ(geo_splat.splat_info.current_training_iter, 0u);
  EXPECT_FALSE(geo_splat.splat_info.is_splatted);
  EXPECT_TRUE(geo_splat.splat_info.is_geo_splatted);

  // Leaving kGeoSparse out of the set turns a georeferenced segment into a plain one: the folder
  // is emptied and the origin goes from 1, 2, 3 to zeros.
  const ProjectChunk geo_sparse = trim_segment_record(full, SegmentPath::kGeoreferenced, {P::kSparse});
  EXPECT_FALSE(geo_sparse.georeference_info.is_georeferenced);
  EXPECT_EQ(geo_sparse.georeference_info.sparse_enu_dir_path, "");
  EXPECT_EQ(geo_sparse.georeference_info.enu_geo_origin, (std::array<double, 3>{0, 0, 0}));
  // Control points stay in the list, but results computed from them do not: the point goes from
  // kUsed back to kPending and the three stale flags are raised.
  const auto& control = geo_sparse.georeference_info.ground_control_info;
  EXPECT_EQ(control.gcp_list[0].status, common::GroundControlPointStatus::kPending);
  EXPECT_TRUE(control.triangulation_stale && control.visibility_stale &&
              control.error_estimation_stale);
  EXPECT_EQ(full.camera_list[0].source_video_path, "/flights/a.mp4");  // the original stays
}

// A handle that cancels the calling thread's job at the first package
// progress event.
class CancellingHandle : public common::RecordingAppHandle {
 public:
  // The event is passed to the base class first, so it is recorded and its result returned
  // although the job is cancelled in between. Cancelling happens inside the export's own call to
  // Emit, which makes the moment repeatable without a second thread or a delay.
  std::expected<void, std::string> Emit(std::string_view event, std::string_view payload) override {
    auto sent = RecordingAppHandle::Emit(event, payload);
    if (event == "project_package_progress") process::cancel_running_task_command();
    return sent;
  }
};

// Builds the command's argument text by hand. `products` is pasted as a ready JSON array, such as
// ["sparse"], while `mode` and `destination` go between quotes without escaping, so they must hold
// no quotes or backslashes. A segment that can't be turned into JSON throws at value() and fails
// the test.
std::string RequestJson(const std::vector<ProjectChunk>& chunks, const std::string& products,
                        const std::string& mode, const fs::path& destination) {
  nlohmann::json list = nlohmann::json::array();
  for (const ProjectChunk& chunk : chunks) list.push_back(chunk.to_json_value().value());
  return R"({"request":{"project":{"projectId":"p-7","projectName":"Q",)"
         R"("projectCreateUnixTimestamp":1,"projectLastModifiedUnixTimestamp":2},)"
         R"("projectChunks":)" + list.dump() + R"(,"products":)" + products +
         R"(,"imageMode":")" + mode + R"(","destination":")" + destination.string() + R"("}})";
}

TEST(ExportPackageTest, RefusalsWriteNothing) {
  testutil::ScratchDir scratch("export_refusals");
  const ProjectChunk segment = testing::MakeSegment(
      scratch.Path("src"), "aaaaaaaa-0000-4000-8000-000000000001", "North", scratch.Path("img"), 2);
  fs::create_directory(scratch.Path("out"));
  const fs::path destination = scratch.Path("out/p.zip");
  // The missing folder lies below the segment folder, so the message can name it relative to the
  // segment, as recon/gone.
  ProjectChunk gone = segment;
  gone.reconstruction_info.sparse_dir_path = gone.chunk_path + "/recon/gone";
  ProjectChunk hundred = segment;
  // The segment starts with two images and the loop adds 98 more, X3 to X100, with empty paths.
  // Files are written for X4 to X100 only, so X3 is the first missing image. The two original
  // entries are then pointed at files that don't exist, one by its path and one by its name, which
  // makes three.
  for (int i = 3; i <= 100; ++i) {
    common::ImageExtractedInformation image;
    image.image_name = "X" + std::to_string(i) + ".JPG";
    hundred.image_extracted_information_list.push_back(image);
    if (i > 3) testutil::WriteFile(scratch.Path("img") / image.image_name, "x");
  }
  hundred.image_extracted_information_list[0].path = scratch.Path("img/gone.JPG").string();
  hundred.image_extracted_information_list[1].path = "";
  hundred.image_extracted_information_list[1].image_name = "nowhere/none.JPG";
  const struct {
    const char* what;
    ProjectChunk chunk;
    fs::path destination;
    std::string code;
    std::string message;
  } cases[] = {
      {"existing folder", segment, scratch.Path("out"), "155PB",
       "The project package can't be saved as " + scratch.Path("out").string() + "."},
      {"root", segment, "/", "155PB", "The project package can't be saved as /."},
      {"bare name", segment, "p.zip", "155PB", "The project package can't be saved as p.zip."},
      {"missing parent", segment, scratch.Path("none/p.zip"), "155PB",
       "The project package can't be saved as " + scratch.Path("none/p.zip").string() + "."},
      {"sparse folder gone", gone, destination, "123PB",
       "A file segment North needs is missing: recon/gone"},
      {"three of a hundred missing", hundred, destination, "133PB",
       "3 images of segment North were not found, so they can't be copied into the project "
       "package."},
  };
  // The rows share one output folder. It must be empty after each of them, which also keeps one
  // row from influencing the next.
  for (const auto& c : cases) {
    auto app = std::make_shared<common::RecordingAppHandle>();
    const std::string answer =
        lib::testing::RunBody(&export_project_package_command, app, "export_project_package_command",
                              RequestJson({c.chunk}, R"(["sparse"])", "copy", c.destination));
    // An answer is a status word and a space before the JSON, so the record starts at offset 4.
    // The assertion stops the test before other text would be parsed as JSON.
    ASSERT_TRUE(answer.starts_with("err ")) << c.what << ": " << answer;
    const nlohmann::json record = nlohmann::json::parse(answer.substr(4));
    EXPECT_EQ(record["errorCode"], c.code) << c.what << ": " << answer;
    EXPECT_EQ(record["userFriendlyMessage"], c.message) << c.what;
    EXPECT_TRUE(fs::is_empty(scratch.Path("out"))) << c.what;
  }

  // From here export_package is called directly, because the fake PackageSystem is an argument of
  // that function and has no place in the JSON request.
  common::ExportProjectPackageRequest request;
  request.project.project_id = "p-7";
  request.project_chunks = {segment};
  request.products = {P::kSparse};
  request.destination = destination.string();
  auto app = std::make_shared<common::RecordingAppHandle>();
  ProgressReporter progress("export", app);
  PackageSystem system;
  // Only the sparse folder's own path fails, so the error must name exactly that folder. The code
  // permission_denied is the system's error 13, which appears in the expected text.
  system.read_fault = [&](const fs::path& path) -> std::optional<std::error_code> {
    if (path == fs::path(segment.reconstruction_info.sparse_dir_path)) {
      return std::make_error_code(std::errc::permission_denied);
    }
    return std::nullopt;
  };
  auto unreadable = export_package(request, "0.9.5", progress, [] { return false; }, system);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().user_friendly_message,
            "Could not read " + segment.reconstruction_info.sparse_dir_path +
                ": Permission denied (os error 13)");
  // The read fault has to go first, or the export would stop at it again before comparing sizes
  // with the free space.
  system.read_fault = nullptr;
  system.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(1200000000); };
  // The database is stretched to 999,999,000 bytes without using that much disk. The files, about
  // 1.0 GB together, would fit into the 1.2 GB reported as free, so the refusal shows that the
  // need of 1.3 GB includes room beyond the files themselves.
  fs::resize_file(scratch.Path("src/aaaaaaaa-0000-4000-8000-000000000001/recon/database.db"),
                  1000000000 - 1000);  // a hole, with the other files about 1e9 bytes
  auto full = export_package(request, "0.9.5", progress, [] { return false; }, system);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().error_code, "99PB");
  EXPECT_EQ(full.error().user_friendly_message,
            "Not enough free disk space: 1.3 GB needed, 1.2 GB available.");
  EXPECT_TRUE(fs::is_empty(scratch.Path("out")));
  // Both direct calls were given this handle, so neither may have sent an event before it was
  // refused.
  EXPECT_TRUE(app->events().empty());

  // The guard keeps a job of another kind running while the export command is called, so it must
  // stay in scope until the answer is there. The export has to be refused even though the running
  // job is no export and belongs to another id.
  std::optional<process::JobGuard> chunk_import =
      process::begin_job(app, process::JobKind::kAddChunk, "c-9");
  const std::string busy =
      lib::testing::RunBody(&export_project_package_command, app, "export_project_package_command",
                            RequestJson({segment}, R"(["sparse"])", "copy", destination));
  EXPECT_EQ(busy, "err " + still_running_error(common::ErrorContext::kProjectExport).serialize());
}

TEST(ExportPackageTest, CancelAfterTheFirstProgressEvent) {
  testutil::ScratchDir scratch("export_cancel");
  const ProjectChunk segment = testing::MakeSegment(
      scratch.Path("src"), "aaaaaaaa-0000-4000-8000-000000000001", "North", scratch.Path("img"), 1);
  // A 3 GiB sparse file in the sparse folder.
  fs::resize_file(scratch.Path("src/aaaaaaaa-0000-4000-8000-000000000001/recon/sparse/0/points3D.bin"),
                  std::uint64_t{3} << 30);
  auto app = std::make_shared<CancellingHandle>();
  const std::string answer =
      lib::testing::RunBody(&export_project_package_command, app, "export_project_package_command",
                            RequestJson({segment}, R"(["sparse"])", "copy", scratch.Path("p.zip")));
  // A cancelled export is a normal answer with its own status and not an error, so the answer
  // starts with "ok".
  EXPECT_EQ(answer, R"(ok {"status":"cancelled"})");
  // Comparing the whole list also proves that the event was sent once. For a package job the field
  // chunkId carries the project's id, p-7.
  EXPECT_EQ(app->Payloads("task_cancelled"),
            std::vector<std::string>{R"({"jobKind":"projectPackage","chunkId":"p-7",)"
                                     R"("userFriendlyContext":"Project Package"})"});
  // Only the two input folders may remain, which rules out the finished package as well as a
  // temporary file under some other name.
  for (const auto& entry : fs::directory_iterator(scratch.path())) {
    EXPECT_TRUE(entry.path().filename() == "src" || entry.path().filename() == "img")
        << entry.path();
  }
  // The job slot must be free again, or later jobs in this process would be refused as still
  // running.
  EXPECT_FALSE(process::is_any_job_running());
}

}  // namespace
}  // namespace corvane::project_bundle
