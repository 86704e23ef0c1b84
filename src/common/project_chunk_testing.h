// Test helpers for the JSON records: records filled with seeded random
// values, the outcome of a read as one comparable text, and tables of
// changed copies of a valid value.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/export_report_records.h"
#include "src/common/octree_index_records.h"
#include "src/common/progress_records.h"
#include "src/common/project_chunk.h"
#include "src/common/report_camera_records.h"
#include "src/common/splat_file_info.h"
#include "src/common/stream_manifest_records.h"
#include "src/common/testing.h"

namespace corvane::testutil {

// Fills records with random values: finite doubles over the whole range,
// integers up to the limits of their types, texts with quotes, control
// characters and non-ASCII letters, lists of zero to three elements.
class RecordFiller {
 public:
  // Every draw comes from this one engine, so a seed repeats the same records within a build. The
  // standard fixes the engine's numbers but not the results of the distributions, so a test should
  // not hard-code filled values. Adding or moving a draw changes all values that follow it.
  explicit RecordFiller(unsigned seed) : random_(seed) {}

  bool Bool() { return Below(2) == 1; }
  // Keeps the low 32 bits, so each branch of U64 stays useful: small numbers stay small, and the
  // three largest become 4294967295 down to 4294967293.
  std::uint32_t U32() { return static_cast<std::uint32_t>(U64()); }
  std::uint64_t U64() {
    // One third each: 0 to 9, any 64-bit value, and the top three values. Uniform draws alone
    // would hardly ever reach either end of the range.
    switch (Below(3)) {
      case 0: return Below(10);
      case 1: return random_();
      default: return ~std::uint64_t{0} - Below(3);
    }
  }
  double F64() {
    // A quarter of the results are whole numbers, a quarter ordinary fractions, and half come from
    // raw bit patterns.
    switch (Below(4)) {
      // The cast to a signed type comes before the subtraction; unsigned, a draw of 0 would wrap
      // instead of giving -1000. The range is -1000 to 1000, both included.
      case 0: return static_cast<double>(static_cast<std::int64_t>(Below(2001)) - 1000);
      case 1: return std::uniform_real_distribution<double>(-1e3, 1e3)(random_);
      default:
        for (;;) {  // any finite bit pattern: tiny, huge, subnormal, negative zero
          const double value = std::bit_cast<double>(random_());
          // Infinities and NaN are drawn again: JSON has no number for them, and a NaN would make
          // a record unequal to itself. About one pattern in 2048 is rejected, so the loop rarely
          // repeats.
          if (std::isfinite(value)) return value;
        }
    }
  }
  std::optional<double> OptF64() {
    if (Below(3) == 0) return std::nullopt;
    return F64();
  }
  std::string Text() {
    // Each piece is a complete UTF-8 sequence of one to four bytes, so joining them in any order
    // still gives valid UTF-8. The quote, backslash and control characters force the writer to
    // escape.
    static const char* const kPieces[] = {"a", "Z", "/", "\\", "\"", " ", "\n", "\t", "\x01",
                                          "\x1f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                          "images/0001.JPG"};
    std::string text;
    // Drawn once before the loop, since a draw in the condition would differ at each pass. Zero
    // pieces, and so an empty text, comes up one time in five.
    const std::uint64_t count = Below(5);
    for (std::uint64_t i = 0; i < count; ++i) text += kPieces[Below(std::size(kPieces))];
    return text;
  }
  template <typename E>
  E Enum() {
    // Takes the enumerators to be numbered from 0 without gaps, one per entry of kNames. A gap
    // would produce a value that has no name to write.
    return static_cast<E>(Below(common::EnumNames<E>::kNames.size()));
  }
  template <typename T, typename Make>
  std::vector<T> ListOf(Make make) {
    // The length is drawn first, then the elements in order. T must be default constructible, and
    // bool does not work because vector<bool> has no real references to its elements.
    std::vector<T> list(Below(4));
    for (T& item : list) item = make();
    return list;
  }
  std::optional<std::string> OptText() {
    if (Below(3) == 0) return std::nullopt;
    return Text();
  }
  template <std::size_t N>
  std::array<double, N> Point() {
    std::array<double, N> point;
    for (double& value : point) value = F64();
    return point;
  }
  std::vector<std::string> Texts() {
    return ListOf<std::string>([&] { return Text(); });
  }
  template <typename R>
  R Make() {
    // Starts from a fresh record because some Fill overloads leave fields alone: a SplatViewInfo
    // that is filled twice could keep its earlier partition.
    R record;
    Fill(record);
    return record;
  }

  // One overload per record, each naming its fields by hand. A field added to a record but not
  // here keeps its default, so round-trip tests would pass without exercising it.
  void Fill(common::CameraIntrinsics& r) {
    r.camera_id = U32();
    r.model = Enum<common::CameraModel>();
    r.width = U32();
    r.height = U32();
    r.params = ListOf<double>([&] { return F64(); });
  }
  void Fill(common::VisualOdometryImagePose& r) {
    r.image_id = U32();
    r.image_name = Text();
    r.camera_id = U32();
    for (double& q : r.quaternion) q = F64();
    for (double& c : r.camera_center) c = F64();
  }
  void Fill(common::DistributionStats& r) {
    r.count = U64();
    // The nine values are drawn independently, so min can exceed max, and the edges and counts
    // below need not agree in length. The result suits tests of reading and writing, not of
    // statistics.
    for (double* value : {&r.min, &r.q1, &r.median, &r.q3, &r.max, &r.p95, &r.p99, &r.mean,
                          &r.std_dev}) {
      *value = F64();
    }
    r.histogram_bin_edges = ListOf<double>([&] { return F64(); });
    r.histogram_counts = ListOf<std::uint64_t>([&] { return U64(); });
  }
  void Fill(common::ReconstructionStatistics& r) {
    r.num_points = U64();
    r.num_registered_images = U64();
    r.num_cameras = U64();
    r.num_observations = U64();
    r.mean_track_length = F64();
    Fill(r.track_length_distribution);
    Fill(r.reprojection_error_distribution);
    r.mean_reprojection_error = F64();
    r.median_reprojection_error = F64();
  }
  void Fill(common::ReconstructionStepTimings& r) {
    r.feature_extraction_seconds = OptF64();
    r.feature_matching_seconds = OptF64();
    r.sparse_reconstruction_seconds = OptF64();
    r.densification_seconds = OptF64();
  }
  void Fill(common::MeshifyStepTimings& r) {
    r.delaunay_meshing_seconds = OptF64();
    r.mesh_optimization_seconds = OptF64();
    r.mesh_decimation_seconds = OptF64();
    r.mesh_texturing_seconds = OptF64();
    r.mesh_decimated_texturing_seconds = OptF64();
  }
  void Fill(common::ReconstructionInfo& r) {
    r.is_reconstructed = Bool();
    r.is_dense_reconstructed = Bool();
    r.is_meshed = Bool();
    r.is_decimated = Bool();
    // The paths are arbitrary texts, possibly empty or with line breaks, and are not meant to be
    // opened. A path missing from this list stays empty.
    for (std::string* path :
         {&r.db_path, &r.sparse_dir_path, &r.dense_dir_path, &r.mesh_dir_path,
          &r.sparse_reconstruction_ply_file_path, &r.dense_reconstruction_ply_file_path,
          &r.mesh_reconstruction_ply_file_path, &r.mesh_textured_glb_file_path,
          &r.mesh_textured_obj_file_path, &r.mesh_decimated_strong_glb_file_path,
          &r.mesh_decimated_strong_obj_file_path, &r.mesh_decimated_medium_glb_file_path,
          &r.mesh_decimated_medium_obj_file_path, &r.mesh_decimated_light_glb_file_path,
          &r.mesh_decimated_light_obj_file_path, &r.cube_image_projection_export_dir_path}) {
      *path = Text();
    }
    r.visual_odometry_image_pose_list =
        ListOf<common::VisualOdometryImagePose>([&] { return Make<common::VisualOdometryImagePose>(); });
    r.reconstruction_optimized_camera_intrinsic_list =
        ListOf<common::CameraIntrinsics>([&] { return Make<common::CameraIntrinsics>(); });
    r.densify_image_undistortion_quality = Enum<common::ImageUndistortionQuality>();
    r.densify_mode = Enum<common::DensifyMode>();
    r.densify_refinement = Enum<common::DensifyRefinement>();
    Fill(r.reconstruction_step_timings);
    Fill(r.meshify_step_timings);
    Fill(r.reconstruction_statistics);
  }
  void Fill(common::SplatStepTimings& r) {
    r.dataset_preparation_seconds = OptF64();
    r.preview_seconds = OptF64();
    r.training_seconds = OptF64();
    r.cleaning_seconds = OptF64();
    r.conversion_seconds = OptF64();
  }
  void Fill(common::SplatPartition& r) {
    // The axes are neither unit length nor perpendicular, so code that computes with a partition
    // needs hand-made values.
    for (auto& axis : r.axes) {
      for (double& value : axis) value = F64();
    }
    for (double& value : r.up) value = F64();
  }
  void Fill(common::CoreBounds& r) {
    // Each end is left open on its own, about one time in three, so closed, half-open and fully
    // open intervals all turn up.
    for (auto& bound : r.u) bound = OptF64();
    for (auto& bound : r.v) bound = OptF64();
  }
  void Fill(common::SplatTile& r) {
    r.index = U32();
    r.ply = Text();
    Fill(r.core);
    r.splat_count = U64();
    r.lod_stale = Bool();
    r.scale = F64();
  }
  void Fill(common::StreamChunkRef& r) {
    r.block = U32();
    r.level = U32();
  }
  void Fill(common::SplatViewInfo& r) {
    r.view_path = Text();
    r.view_stale = Bool();
    r.blocks_dir = Text();
    r.block_count = U32();
    r.lod_levels = U32();
    // Half of the views keep an empty partition, which covers the null case when writing.
    if (Bool()) r.partition = Make<common::SplatPartition>();
    r.tiles = ListOf<common::SplatTile>([&] { return Make<common::SplatTile>(); });
    r.pending_stream_update =
        ListOf<common::StreamChunkRef>([&] { return Make<common::StreamChunkRef>(); });
  }
  void Fill(common::SplatInfo& r) {
    r.is_splatted = Bool();
    r.is_geo_splatted = Bool();
    r.generated_splats_dir_path = Text();
    r.generated_enu_splats_dir_path = Text();
    // Lengths of the path lists are drawn separately from each other and from lod_levels below, so
    // the counts do not describe the lists.
    r.generated_ply_splats = Texts();
    r.generated_enu_ply_splats = Texts();
    r.final_filtered_ply_splat = Text();
    r.final_filtered_enu_ply_splat = Text();
    r.sh_degree = U32();
    r.lod_levels = U32();
    r.generated_lod_ply_splats = Texts();
    r.generated_enu_lod_ply_splats = Texts();
    r.current_training_iter = U32();
    r.current_enu_training_iter = U32();
    Fill(r.splat_step_timings);
    Fill(r.splat_enu_step_timings);
    Fill(r.splat_view);
    Fill(r.splat_enu_view);
  }
  void Fill(common::TilingStepTimings& r) {
    r.cubic_projection_export_seconds = OptF64();
    r.dsm_seconds = OptF64();
    r.orthorectification_seconds = OptF64();
  }
  void Fill(common::TilingInfo& r) {
    r.has_orthophoto = Bool();
    r.has_digital_terrain_model = Bool();
    r.has_digital_surface_model = Bool();
    r.has_cesium_tiles = Bool();
    r.orthophoto_gsd = F64();
    r.orthophoto_dir_path = Text();
    r.orthophoto_tiff_file_path = Text();
    r.digital_terrain_model_file_path = Text();
    r.colored_digital_terrain_model_file_path = Text();
    r.digital_surface_model_file_path = Text();
    r.colored_digital_surface_model_file_path = Text();
    r.has_hillshade = Bool();
    r.hillshade_file_path = Text();
    r.has_contours = Bool();
    r.contours_file_path = Text();
    r.contour_interval = F64();
    r.cesium_tiles_dir_path = Text();
    Fill(r.tiling_step_timings);
  }
  void Fill(common::MatchingProgress& r) {
    r.matching_type = Text();
    r.stage = Text();
    // No order holds between the counters; current may be larger than total.
    for (std::uint32_t* value : {&r.stage_idx, &r.num_stages, &r.current, &r.total}) *value = U32();
  }
  void Fill(common::ReconstructionProgress& r) {
    r.sfm_type = Text();
    r.stage = Text();
    r.progress = F64();
    for (std::uint32_t* value : {&r.stage_idx, &r.num_stages, &r.done, &r.total}) *value = U32();
  }
  void Fill(common::SplatFileInfo& r) {
    r.input = Text();
    r.format = Text();
    r.gaussian = Bool();
    r.num_gaussians = U64();
    r.num_lods = U32();
    r.lod_counts = ListOf<std::uint64_t>([&] { return U64(); });
    // Keeps the low eight bits, so the largest 64-bit value becomes 255, the upper limit of the
    // field.
    r.sh_bands = static_cast<std::uint8_t>(U64());
    r.layers = Texts();
  }
  void Fill(common::ReportCompany& r) {
    for (std::string* text : {&r.name, &r.street, &r.postal_code, &r.city, &r.country}) {
      *text = Text();
    }
    for (std::optional<std::string>* text : {&r.email, &r.web, &r.vat_id}) *text = OptText();
  }
  void Fill(common::ReportBranding& r) {
    Fill(r.company);
    r.title_logo_path = OptText();
    r.header_logo_path = OptText();
  }
  void Fill(common::ExportReportOptions& r) {
    r.project_name = Text();
    r.title = Text();
    r.subtitle = OptText();
    Fill(r.branding);
    r.hero_image_path = OptText();
    r.language = Text();
  }
  void Fill(common::IndexSource& r) {
    r.name = Text();
    r.size = U64();
    // The conversion wraps, so the three largest unsigned values become -1, -2 and -3, and
    // negative times are covered as well.
    r.mtime = static_cast<std::int64_t>(U64());
  }
  void Fill(common::NodeEntry& r) {
    r.k = Text();
    r.n = U32();
    r.c = static_cast<std::uint8_t>(U64());
  }
  void Fill(common::OctreeIndex& r) {
    r.version = U32();
    r.point_count = U64();
    r.frame = Text();
    // An optional point or number is set in half of the records and otherwise left as default
    // construction made it.
    if (Bool()) r.enu_origin = Point<3>();
    r.bounds_min = Point<3>();
    r.bounds_max = Point<3>();
    r.cube_min = Point<3>();
    r.cube_size = F64();
    r.root_spacing = F64();
    r.node_capacity = U32();
    Fill(r.source);
    if (Bool()) r.class_version = U32();
    r.nodes = ListOf<common::NodeEntry>([&] { return Make<common::NodeEntry>(); });
  }
  void Fill(common::StreamManifestTile& r) {
    r.block = U32();
    // The keys are random texts too. A repeated key overwrites the earlier entry, so a tile may
    // end up with fewer levels than texts were drawn.
    for (const std::string& level : Texts()) r.levels[level] = Text();
  }
  void Fill(common::StreamManifest& r) {
    r.version = U32();
    r.blocks_json = Text();
    r.sh_degree = U32();
    r.lod_levels = U32();
    r.tiles =
        ListOf<common::StreamManifestTile>([&] { return Make<common::StreamManifestTile>(); });
  }
  void Fill(common::ResidualGrid& r) {
    r.xs = ListOf<double>([&] { return F64(); });
    r.ys = ListOf<double>([&] { return F64(); });
    // Outer and inner lengths are drawn separately, so rows can be ragged and need not match xs,
    // ys or the magnitudes.
    r.directions = ListOf<std::vector<std::optional<std::array<double, 2>>>>([&] {
      // Wrapping the point in std::optional gives both branches a common type; a plain array and
      // nullopt have none.
      return ListOf<std::optional<std::array<double, 2>>>(
          [&] { return Bool() ? std::optional(Point<2>()) : std::nullopt; });
    });
    r.magnitudes = ListOf<std::vector<std::optional<double>>>(
        [&] { return ListOf<std::optional<double>>([&] { return OptF64(); }); });
    r.max_magnitude = F64();
    r.max_magnitude_label = Text();
    r.arrow_scale = F64();
    r.arrow_scale_label = Text();
    r.image_width = U32();
    r.image_height = U32();
  }
  void Fill(common::ReportResidualSummary& r) {
    r.camera_id = U32();
    for (std::string* text : {&r.rms, &r.median, &r.p95, &r.p99, &r.observation_count}) {
      *text = Text();
    }
    r.quality_class = Enum<common::QualityClass>();
    Fill(r.grid);
  }
  void Fill(common::ReportParameterRow& r) {
    r.key = Text();
    r.initial = OptText();
    r.optimized = Text();
    r.delta = OptText();
    r.delta_percent = OptText();
  }
  void Fill(common::ReportCameraEntry& r) {
    r.camera_id = U32();
    r.make_model = OptText();
    r.resolution = Text();
    r.sensor_size = OptText();
    r.image_count = U64();
    r.image_count_display = Text();
    r.family_key = OptText();
    r.parameters =
        ListOf<common::ReportParameterRow>([&] { return Make<common::ReportParameterRow>(); });
    // Built by Make rather than filled in place, because the optional holds no record yet.
    if (Bool()) r.residuals = Make<common::ReportResidualSummary>();
  }

 private:
  // Returns 0 to bound - 1, as the distribution includes both of its ends. The bound must be at
  // least 1: with 0 the subtraction wraps and the whole 64-bit range comes back.
  std::uint64_t Below(std::uint64_t bound) {
    return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(random_);
  }

  // The 64-bit engine matters to F64, where one raw draw supplies all the bits of a double.
  std::mt19937_64 random_;
};

// "ok" when R reads from `value`, otherwise the failure text.
template <typename R>
std::string ReadOutcome(const nlohmann::json& value) {
  // A failed read comes back as a value holding its message, so success and failure can both be
  // compared as one string.
  const auto record = R::from_json_value(value);
  return record ? std::string("ok") : record.error();
}

// The same for a JSON text.
template <typename R>
std::string ReadTextOutcome(const std::string& text) {
  // The text must be well-formed JSON. A syntax error throws from parse instead of becoming an
  // outcome; ExpectReadCases, which uses from_json_text, does not go through this call.
  return ReadOutcome<R>(nlohmann::json::parse(text));
}

// A committed test file of src/common/testdata.
inline std::string TestDataText(const std::string& name) {
  // SUITE_SOURCE_DIR is a macro that the build has to define as a string. The path starts from it,
  // so the result does not depend on the working directory.
  return ReadFile(std::string(SUITE_SOURCE_DIR) + "/src/common/testdata/" + name);
}

// One JSON text and the outcome of reading it as a record: "ok" with the
// compact text the record writes back, or the failure text.
struct ReadCase {
  const char* text;
  std::string outcome;
  // Compared only when the read succeeds, so failure cases can leave it out. An "ok" case without
  // it fails, since no record writes an empty text.
  std::string written = {};
};

// Reads every case's text as R; a record read is written back, and its
// written text reads again as the same record.
template <typename R>
void ExpectReadCases(const std::vector<ReadCase>& cases) {
  for (const ReadCase& c : cases) {
    const auto record = R::from_json_text(c.text);
    // A mismatch is recorded and the loop goes on, with the case's text as its label.
    EXPECT_EQ(record ? std::string("ok") : record.error(), c.outcome) << c.text;
    // Nothing can be written from a failed read, and a record that read although a failure was
    // expected has already been reported above.
    if (!record || c.outcome != "ok") continue;
    const auto written = record->to_json();
    // An ASSERT returns from this helper only: the remaining cases are skipped, but the calling
    // test continues. It also requires the function to return void.
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(*written, c.written) << c.text;
    const auto again = R::from_json_text(*written);
    ASSERT_TRUE(again.has_value()) << again.error() << "\n" << *written;
    // Compares through the record's own equality inside EXPECT_TRUE, and prints the JSON text as
    // the description of a mismatch.
    EXPECT_TRUE(*again == *record) << *written;
  }
}

// One changed copy of a valid value and the outcome of reading it.
struct Change {
  // Shown when the outcome differs, so it should be distinct within its table.
  const char* what;
  // Edits the copy in place and may replace it entirely, as the "empty object" case does.
  std::function<void(nlohmann::json&)> change;
  std::string outcome;
};

// Reads a changed copy of `valid` as R for every change.
template <typename R>
void ExpectOutcomes(const nlohmann::json& valid, const std::vector<Change>& changes) {
  for (const Change& c : changes) {
    // A new copy for each change keeps the rows independent, so they can be reordered or removed
    // freely.
    nlohmann::json value = valid;
    c.change(value);
    EXPECT_EQ(ReadOutcome<R>(value), c.outcome) << c.what;
  }
}

}  // namespace corvane::testutil
