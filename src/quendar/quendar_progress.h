// The engine's progress objects read straight from its output: a progress
// line holds the tag "QUENDAR:" anywhere (behind the engine's log prefix)
// followed by one JSON object. Two reader threads read a child's pipes,
// forward every progress object over a channel and keep the last 200 other
// lines of each stream; the streamed splat conversion runs on that road and
// turns the engine's chunk progress into splat generation status events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process/process.h"
#include "src/common/app_handle.h"
#include "src/common/json_record.h"
#include "src/common/progress_records.h"
#include "src/common/tagged_records.h"
#include "src/process/process_registry.h"
#include "src/process/subprocess_runner.h"

namespace corvane::quendar {

inline constexpr std::string_view kProgressTarget = "corvane_lib::quendar::quendar_progress";

// An unbounded channel of progress objects with any number of senders and
// one receiver. Sending never blocks; the channel closes when the last
// sender has gone, and a send after the receiver has gone is dropped.
class ProgressChannel {
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<nlohmann::json> queue;
    std::size_t senders = 0;
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> state);
    Sender(const Sender& other);
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender();
    // False when the receiver has gone.
    bool send(nlohmann::json object) const;

   private:
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    ~Receiver();
    // The next object, or nothing once the channel is closed and empty.
    std::optional<nlohmann::json> receive();

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> Make();
};

// The JSON object after the first "QUENDAR:" of the line (white space
// around it allowed), or nothing: no tag, a value that is not an object, or
// text that is not one JSON value (with a warning naming the line).
std::optional<nlohmann::json> parse_progress_line(std::string_view line);

// The body of one reader thread: reads `pipe` to its end, sends every
// progress object and keeps the other non-blank lines (at most 200, oldest
// first), which it returns. Bytes that are not UTF-8 are replaced.
std::vector<std::string> read_child_stream(ProgressChannel::Sender sender, std::string label,
                                           std::string stream_name, ::platform::process::Fd pipe);

// What the streamed conversion reports to: the application handle (none:
// no event), the splat's number of blocks and the conversion's start.
struct SogProgressContext {
  common::AppHandleRef app;
  std::uint32_t block_count = 0;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

struct StreamedSogResult {
  // Retained standard-error lines, then standard-output lines, joined by
  // line feeds.
  std::string output;
  std::uint32_t exit_code = 0;
};

// Runs the engine's streamed splat conversion in the calling thread's
// current job, sending a "converting" status per chunk object, and answers
// its retained output and exit code (a cancel gives 1). A start or wait
// failure is the I/O error.
std::expected<StreamedSogResult, process::IoError> run_streamed_sog(
    ::platform::process::Command& command, std::string_view label,
    const SogProgressContext& context);

// ---------------------------------------------------------------------------
// Records of the engine's progress lines. Each key is required, unknown keys
// are skipped, integers take JSON integers within their range only (2.0
// fails), f64 takes any number. Read from the text after the tag
// (`read_progress_text`), a repeated key fails and arrays and objects nest at
// most 128 levels; `MatchingProgress`, `ReconstructionProgress` and
// `ReconstructionSummary` are read from a parsed object, which keeps the last
// value of a repeated key.

struct FeatureExtractionProgress : common::JsonRecord<FeatureExtractionProgress> {
  std::uint32_t current_image = 0;
  std::uint32_t total_images = 0;
  std::uint32_t features_per_image = 0;
  bool operator==(const FeatureExtractionProgress&) const = default;
};

// Read from the text after "QUENDAR-BUNDLE:"; sent with camelCase keys.
struct BundleAdjustmentProgress : common::JsonRecord<BundleAdjustmentProgress> {
  std::int32_t current_ba_iteration = 0;
  std::int32_t max_ba_iterations = 0;
  bool operator==(const BundleAdjustmentProgress&) const = default;
};

struct UndistortionProgress : common::JsonRecord<UndistortionProgress> {
  std::uint32_t current_image_undistorted = 0;
  std::uint32_t total_images_to_be_undistorted = 0;
  bool operator==(const UndistortionProgress&) const = default;
};
struct PatchMatchPhotometricProgress : common::JsonRecord<PatchMatchPhotometricProgress> {
  std::uint32_t patch_match_image_photometric_done = 0;
  std::uint32_t patch_match_image_photometric_total = 0;
  bool operator==(const PatchMatchPhotometricProgress&) const = default;
};
struct PatchMatchGeometricProgress : common::JsonRecord<PatchMatchGeometricProgress> {
  std::uint32_t patch_match_image_geometric_done = 0;
  std::uint32_t patch_match_image_geometric_total = 0;
  bool operator==(const PatchMatchGeometricProgress&) const = default;
};
struct StereoFusionProgress : common::JsonRecord<StereoFusionProgress> {
  std::uint32_t current_image_fusing = 0;
  std::uint32_t total_image_fusing = 0;
  std::uint32_t current_image_points_fused = 0;
  bool operator==(const StereoFusionProgress&) const = default;
};
struct DelaunayMeshingProgress : common::JsonRecord<DelaunayMeshingProgress> {
  std::uint32_t meshing_stage = 0;
  std::uint32_t current_mesh_image_integration = 0;
  std::uint32_t total_mesh_image_integration = 0;
  bool operator==(const DelaunayMeshingProgress&) const = default;
};
struct MeshSimplificationProgress : common::JsonRecord<MeshSimplificationProgress> {
  std::uint32_t simplification_stage = 0;
  std::uint32_t current_simplification_faces = 0;
  std::uint32_t total_simplification_faces = 0;
  bool operator==(const MeshSimplificationProgress&) const = default;
};
struct MeshRefinementProgress : common::JsonRecord<MeshRefinementProgress> {
  double refine_scale = 0.0;
  std::uint32_t refine_iter = 0;
  std::uint32_t refine_iters = 0;
  bool operator==(const MeshRefinementProgress&) const = default;
};
struct TextureMappingProgress : common::JsonRecord<TextureMappingProgress> {
  std::uint32_t texturing_stage = 0;
  std::uint32_t current_texturing_face = 0;
  std::uint32_t total_texturing_faces = 0;
  bool operator==(const TextureMappingProgress&) const = default;
};
struct TexturingImageLoadProgress : common::JsonRecord<TexturingImageLoadProgress> {
  std::uint32_t texturing_image_loaded = 0;
  std::uint32_t texturing_image_total = 0;
  bool operator==(const TexturingImageLoadProgress&) const = default;
};

// Parses `text` as one JSON value (the handlers of the matching and mapping
// runs, which read their records from the object); the error is the
// parser's text.
common::JsonResult<nlohmann::json> parse_json_value(std::string_view text);

// Parses `text` as exactly one JSON value (white space around it only),
// refusing a key repeated within one object and nesting beyond 128 levels.
// The error says what was wrong and, where the parser knows it, where.
common::JsonResult<nlohmann::json> parse_progress_text(std::string_view text);

// Reads record R from the text after a progress tag by the rules above.
template <typename R>
common::JsonResult<R> read_progress_text(std::string_view text) {
  auto value = parse_progress_text(text);
  if (!value) return std::unexpected(value.error());
  return R::from_json_value(*value);
}

// The update of a sparse step: the record as read, snake_case keys in
// declaration order.
template <typename R>
process::Update sparse_progress_update(const R& record, std::string debug_text) {
  process::Update update;
  (void)record.write_json(update.payload);
  update.debug_text = std::move(debug_text);
  return update;
}

// The update of a bundle-adjustment line: "currentBaIteration",
// "maxBaIterations".
process::Update bundle_adjustment_update(const BundleAdjustmentProgress& record);

// One field of a densification or meshing update: its key in the payload,
// its name in the trace text and its value.
struct ProgressField {
  std::string_view key;
  std::string_view name;
  nlohmann::ordered_json value;
};

// An update of the tagged densification and meshing unions: the payload
// {"stage": stage, key: value, ...} in field order, and the trace text
// "Variant { name: value, ... }".
process::Update tagged_progress_update(std::string_view stage, std::string_view variant,
                                       std::initializer_list<ProgressField> fields);


}  // namespace corvane::quendar

namespace corvane::common {
extern template struct JsonRecord<quendar::FeatureExtractionProgress>;
extern template struct JsonRecord<quendar::BundleAdjustmentProgress>;
extern template struct JsonRecord<quendar::UndistortionProgress>;
extern template struct JsonRecord<quendar::PatchMatchPhotometricProgress>;
extern template struct JsonRecord<quendar::PatchMatchGeometricProgress>;
extern template struct JsonRecord<quendar::StereoFusionProgress>;
extern template struct JsonRecord<quendar::DelaunayMeshingProgress>;
extern template struct JsonRecord<quendar::MeshSimplificationProgress>;
extern template struct JsonRecord<quendar::MeshRefinementProgress>;
extern template struct JsonRecord<quendar::TextureMappingProgress>;
extern template struct JsonRecord<quendar::TexturingImageLoadProgress>;
}  // namespace corvane::common
