// Conversion of a Gaussian-splat PLY file into the compressed SOG layout by
// the engine's "ply_to_sog" command, the ".sog" archive packer and the
// failures of both.
//
// A SOG result is a folder holding "meta.json" and the WebP planes, or the
// same files packed into one ".sog" zip archive: stored entries named by
// their bare file names in path order, "meta.json" last, each a regular file
// with the permissions 0644 and the current time.
//
// Every failure is one `SogExportError`; its code, user message and params
// are fixed per variant (`code`, `user_message`, `context_fields`).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "src/common/command_enums.h"
#include "src/common/frontend_error_message.h"
#include "src/common/stream_manifest_records.h"
#include "src/quendar/quendar_progress.h"

namespace corvane::exports {

inline constexpr std::string_view kSogWriterTarget = "corvane_lib::export::sog_writer";

// The engine settings of one conversion.
struct SogOptions {
  std::optional<std::uint64_t> palette_size;  // none: "0"
  std::uint64_t iterations = 10;
  std::int32_t gpu_index = -1;  // -1: the engine chooses
  std::uint32_t max_tile_mb = 256;
  std::uint32_t max_resident_sh_mb = 2048;
  bool bundle = true;  // true: one ".sog" archive; false: the SOG folder itself
};

struct SogResult {
  std::uint64_t gaussian_count = 0;
  std::uint64_t bytes = 0;
  bool operator==(const SogResult&) const = default;
};

struct SogExportError {
  enum class Kind : std::uint8_t {
    kIo,                // path, detail: "119SW"
    kSpawnFailed,       // path (the engine), detail: "124SW"
    kConversionFailed,  // detail: "129SW"
    kGpuUnavailable,    // detail (logged only): "131SW"
    kOutputUnreadable,  // detail: "134SW"
    kArchive,           // detail: "135SW"
    kInputNotFound,     // path: "137SW"
    kCancelled,         // "138SW"
  };
  Kind kind = Kind::kConversionFailed;
  std::string path;
  std::string detail;

  static SogExportError io(const std::filesystem::path& path, const std::error_code& error);
  static SogExportError io(const std::filesystem::path& path, std::string detail);
  static SogExportError spawn_failed(const std::filesystem::path& engine, std::string detail);
  static SogExportError of(Kind kind, std::string detail);
  static SogExportError input_not_found(const std::filesystem::path& path);
  static SogExportError cancelled();

  std::string_view code() const;
  std::string user_message() const;
  std::vector<std::pair<std::string, std::string>> context_fields() const;
  common::FrontendErrorMessage into_frontend_error(common::ErrorContext context) const;

  bool operator==(const SogExportError&) const = default;
};

// The output file name of `format` for the base name `stem`.
std::string output_suffix(common::SplatOutputFormat format, std::string_view stem);

// Converts `input` into `output` (the ".sog" file when `options.bundle`,
// else the folder that receives the SOG files) with the engine at `engine`.
// Blocking; the child belongs to the calling thread's current job.
std::expected<SogResult, SogExportError> write_sog(const std::filesystem::path& input,
                                                   const std::filesystem::path& output,
                                                   const SogOptions& options,
                                                   const std::filesystem::path& engine);

// Converts the tiles and levels that `manifest` names into the streamed SOG
// folder `output` with the engine's "ply_to_streamed_sog" in build mode, or
// in update mode when `update`. The manifest goes to a temporary file
// ("stream_manifest_" and six characters, ".json") for the run only; every
// input is checked before anything starts. `options.bundle` is not used.
std::expected<void, SogExportError> write_streamed_sog(bool update,
                                                       const common::StreamManifest& manifest,
                                                       const std::filesystem::path& output,
                                                       const SogOptions& options,
                                                       const std::filesystem::path& engine,
                                                       const quendar::SogProgressContext& progress);

// Packs the regular files directly inside `folder` into the archive
// `archive`; answers the archive's size (0 when it cannot be read).
std::expected<std::uint64_t, SogExportError> pack_sog_archive(const std::filesystem::path& folder,
                                                              const std::filesystem::path& archive);

// The regular files of one folder listing (links followed; folders, broken
// links and unreadable entries left out), in the listing's order.
std::vector<std::filesystem::path> list_regular_files(std::filesystem::directory_iterator listing);

// Moves the paths whose file name is exactly "meta.json" behind every other,
// keeping the relative order of both groups (stable).
void sort_meta_last(std::vector<std::filesystem::path>& paths);

// Classifies a failed run of `tool` (non-zero exit, `message` the trimmed
// standard error or "exit code N"): a cancelled job or a cancel under way
// gives `kCancelled`, a message naming a missing GPU `kGpuUnavailable`,
// anything else `kConversionFailed`.
SogExportError classify_engine_failure(std::string_view tool, std::string message);

// The trimmed UTF-8 text of a failed engine's standard error, or "exit code
// N" when it says nothing.
std::string engine_failure_message(std::string_view stderr_bytes, int exit_code);

}  // namespace corvane::exports
