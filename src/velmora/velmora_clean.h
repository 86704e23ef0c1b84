// Splat cleaning: turns a splat PLY written by the trainer into a second
// splat PLY holding only the rows that survive a fixed sequence of stages,
// each surviving row copied byte for byte.
//
// The stages, in order: validity (never refused), opacity, scale
// degeneracy, visibility (only with training views), then up to
// `neighbourhood_passes` rounds of the kNN outlier and cluster stages
// (another round only while one of them removed something), and for a
// block of a large splat the core crop (never refused). A stage's verdict
// is applied unless it would remove more than `max_stage_fraction` of the
// rows still kept; then it is logged and recorded as "{name} [refused]"
// and the next stage sees the same rows. Rows are never added back.
//
// `clean_splat` runs on its caller's thread; the neighbourhood and
// visibility stages spread their work over scoped threads. The calling
// thread's job is checked for a cancel between the stages and inside their
// passes; a cancelled call writes nothing. The output is written whole or
// not at all (an earlier output stays as it was on failure).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/common/frontend_error_message.h"
#include "src/common/project_chunk.h"
#include "src/velmora/velmora_clean_stages.h"
#include "src/velmora/velmora_ply.h"

namespace corvane::velmora {

inline constexpr std::string_view kCleanTarget = "corvane_lib::velmora::velmora_clean";

struct CleanStageRecord {
  std::string name;
  std::uint64_t removed = 0;
  // Rows kept after the stage.
  std::uint64_t remaining = 0;

  bool operator==(const CleanStageRecord&) const = default;
};

struct CleanReport {
  // In the order the stages ran.
  std::vector<CleanStageRecord> stages;
  std::uint64_t input_count = 0;
  std::uint64_t kept_count = 0;
  std::uint64_t removed_count = 0;
  // The robust scene scale after the validity stage and of the rows
  // finally kept.
  double scene_scale_before = 0;
  double scene_scale_after = 0;
};

// The core area of a block of a large splat: rows outside it are cut.
// Each interval is closed below and open above; a missing end never cuts.
struct CoreCrop {
  common::CoreBounds core;
  // Only the u and v axes are used.
  common::SplatPartition partition;
};

struct CleanError {
  enum class Kind : std::uint8_t {
    kPly,         // the reader or writer failed (`ply`)
    kAllRemoved,  // no row survived (`count`: the input's rows)
    kCoreEmpty,   // no row lay inside the core (`count`: rows before the crop)
    kCancelled,
  };
  Kind kind = Kind::kCancelled;
  SplatPlyError ply;
  std::uint64_t count = 0;

  static CleanError Ply(SplatPlyError error);
  static CleanError AllRemoved(std::uint64_t count);
  static CleanError CoreEmpty(std::uint64_t count);
  static CleanError Cancelled();

  // The text the user is shown.
  std::string user_message() const;
  // For a block: the plain text when cancelled, else "Block {}, detail
  // level {}: {}".
  std::string block_message(std::uint32_t block, std::uint32_t level) const;
  // The "params" of the front-end error record.
  std::vector<std::pair<std::string, common::ParamValue>> params() const;

  bool operator==(const CleanError&) const = default;
};

// Cleans `input` into `output` (which must not name `input`). `views` may
// be empty (no visibility stage); `crop` is given for blocks only.
std::expected<CleanReport, CleanError> clean_splat(const std::filesystem::path& input,
                                                   const std::filesystem::path& output,
                                                   const SplatCleanSettings& settings,
                                                   std::span<const VisibilityCamera> views,
                                                   const std::optional<CoreCrop>& crop);

// Applies `verdict` (one flag per entry of `kept`, 1 keeps) to `mask`
// unless it would remove more than `max_stage_fraction` of the kept rows;
// records the stage in `report` and answers the number removed (0 when
// refused).
std::uint64_t apply_stage_verdict(KeepMask& mask, CleanReport& report, std::string_view name,
                                  std::span<const std::uint32_t> kept,
                                  std::span<const std::uint8_t> verdict,
                                  float max_stage_fraction);

// Logs and appends one stage line: removed = before - after.
void record_stage(CleanReport& report, std::string_view name, std::uint64_t before,
                  std::uint64_t after);

}  // namespace corvane::velmora
