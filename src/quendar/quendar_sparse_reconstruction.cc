/*
 * Runs the mapper over a matched database and reads its progress. The share of images with a
 * usable position decides whether a pose prior file is written first and passed on the command
 * line; if writing it fails, the engine is not started. While the engine runs,
 * handle_progress_line turns its JSON texts into updates for the app or into log lines. The line
 * builder and the file writer share one test for a usable position, so coverage and file agree on
 * what counts as one.
 */
#include "src/quendar/quendar_sparse_reconstruction.h"

#include <fmt/format.h>

#include <cstdio>
#include <memory>

#include "src/common/log.h"
#include "src/quendar/engine_step_runs.h"
#include "src/quendar/quendar_progress.h"

namespace corvane::quendar {
namespace {

constexpr std::string_view kTarget = kSparseReconstructionTarget;
// An inclusive limit: 90 of 100 images are enough, 89 are not. The log lines in run_mapper spell
// out the 90 per cent themselves and have to change along with it.
constexpr double kPosePriorCoverage = 0.9;

// A name that the engine would read as more than one word, or with a line
// break in it.
bool NameFitsOneWord(std::string_view name) {
  // An empty name would leave the line starting with a blank, and the latitude would be read as
  // the name.
  if (name.empty()) return false;
  for (const char c : name) {
    // char may be signed, and then the bytes of a UTF-8 letter are negative: C3 would be -61, fall
    // under the limit of 0x20 and get the name refused.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return false;
  }
  return true;
}

// Closes the file on the early error returns, where the result of fclose no longer matters. The
// success path closes it by hand to see that result.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Has to be called straight after the failing call, before anything else can change errno. The
// code is copied first because strerror may change it too. A missing folder gives "No such file or
// directory (os error 2)".
std::string ErrnoText() {
  const int code = errno;
  return fmt::format("{} (os error {})", std::strerror(code), code);
}

}  // namespace

// Compares with exact zeros, so a single non-zero coordinate is enough: (0, 0, 5) on the equator
// is usable, (0, 0, 0) is not.
bool has_usable_gps(const common::ImageExtractedInformation& image) {
  return image.has_geo_prior &&
         !(image.prior_lat == 0.0 && image.prior_lon == 0.0 && image.prior_alt == 0.0);
}

// Names are not looked at here, so an image whose name does not fit the file still counts towards
// the coverage.
double usable_gps_coverage(std::span<const common::ImageExtractedInformation> images) {
  // Avoids 0/0, which would be NaN. With 0 the mapper runs without priors.
  if (images.empty()) return 0.0;
  std::size_t usable = 0;
  for (const auto& image : images) usable += has_usable_gps(image) ? 1 : 0;
  return static_cast<double>(usable) / static_cast<double>(images.size());
}

// Gives no line for two different reasons. write_pose_prior_file asks has_usable_gps again to tell
// them apart for its log.
std::optional<std::string> pose_prior_line(const common::ImageExtractedInformation& image) {
  if (!has_usable_gps(image) || !NameFitsOneWord(image.image_name)) return std::nullopt;
  const double horizontal = image.has_geo_prior_accuracy ? image.accuracy_horizontal_meters : 10.0;
  const double vertical = image.has_geo_prior_accuracy ? image.accuracy_vertical_meters : 15.0;
  // The horizontal accuracy fills both DX and DY. Accuracies of 0.5 and 1.2 end the line with
  // "0.50000 0.50000 1.20000".
  return fmt::format("{} {:.9f} {:.9f} {:.9f} {:.5f} {:.5f} {:.5f}", image.image_name,
                     image.prior_lat, image.prior_lon, image.prior_alt, horizontal, horizontal,
                     vertical);
}

std::expected<void, std::string> write_pose_prior_file(
    std::span<const common::ImageExtractedInformation> images, const std::filesystem::path& path) {
  // Replaces an existing file but creates no folders, so the parent folder has to be there
  // already. After a later error the partly written file stays behind.
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
  if (!file) return std::unexpected(fmt::format("Failed to create pose prior file: {}", ErrnoText()));
  // Must come before the first write, as setvbuf is only valid on a stream that has not been used
  // yet.
  std::setvbuf(file.get(), nullptr, _IOFBF, 8192);
  // True means only that the stream took all the bytes. They may still sit in the buffer, so a
  // full disk can show up as late as the flush or the close below.
  const auto put = [&file](std::string_view text) {
    return std::fwrite(text.data(), 1, text.size(), file.get()) == text.size();
  };
  constexpr std::string_view kHeader =
      "# Pose prior file for quendar dorvik_mapper\n"
      "# Format: IMAGE_NAME X Y Z DX DY DZ\n"
      "# Coordinates in WGS84 (lat, lon, alt) with 1-sigma std in meters\n"
      "#\n";
  if (!put(kHeader)) {
    return std::unexpected(fmt::format("Failed to write pose prior entry: {}", ErrnoText()));
  }
  std::size_t written = 0, skipped = 0;
  for (const auto& image : images) {
    const std::optional<std::string> line = pose_prior_line(image);
    if (!line) {
      ++skipped;
      // Images without a position are ordinary and logged at debug level; a name that loses a
      // usable position is worth a warning. Both add to the same skipped count.
      if (!has_usable_gps(image)) {
        log::Debug(kTarget, "Skipping image '{}' - no valid GPS prior", image.image_name);
      } else {
        log::Warn(kTarget,
                  "Skipping image '{}' - its name holds white space or a control character, "
                  "which the pose prior file cannot carry",
                  image.image_name);
      }
      continue;
    }
    if (!put(*line) || !put("\n")) {
      return std::unexpected(fmt::format("Failed to write pose prior entry: {}", ErrnoText()));
    }
    ++written;
  }
  if (skipped == 0) {
    log::Info(kTarget, "Pose prior file: wrote {} images with GPS priors", written);
  } else {
    log::Info(kTarget, "Pose prior file: skipped {} images without GPS, wrote {} images with GPS priors",
              skipped, written);
  }
  // Pushes out what is still buffered while the error can be reported. For a short list this is
  // the first real write.
  if (std::fflush(file.get()) != 0) {
    return std::unexpected(fmt::format("Failed to flush pose prior file: {}", ErrnoText()));
  }
  // release() takes the file away from the smart pointer first, otherwise FileCloser would close
  // it a second time.
  if (std::fclose(file.release()) != 0) {
    return std::unexpected(fmt::format("Failed to flush pose prior file: {}", ErrnoText()));
  }
  log::Debug(kTarget, "Wrote pose prior file to: {}", path.string());
  return {};
}

// The order matters: the prior file is complete and closed before the engine that reads it starts.
// With priors the sparse folder must exist beforehand, since the file goes into it.
std::expected<void, StepError> run_mapper(const std::filesystem::path& database,
                                          const std::filesystem::path& sparse_folder,
                                          const EngineContext& context,
                                          std::span<const common::ImageExtractedInformation> images,
                                          common::AppHandleRef app) {
  log::Info(kTarget, "Starting sparse reconstruction");
  log::Debug(kTarget, "Database path: {}", database.string());
  log::Debug(kTarget, "Image directory: {}", context.image_path);
  log::Debug(kTarget, "Output path: {}", sparse_folder.string());
  log::Debug(kTarget, "Device type: {}", common::enum_name(context.device_type));
  log::Debug(kTarget, "Number of images: {}", images.size());

  const double coverage = usable_gps_coverage(images);
  const bool use_priors = coverage >= kPosePriorCoverage;
  log::Info(kTarget, "GPS coverage: {:.1f}% ({} required -> {})", coverage * 100.0, 90, use_priors);

  // The first entry is the engine's subcommand; after it each option is followed by its value as a
  // separate entry, so the pairs must stay together.
  std::vector<std::string> args = {"dorvik_mapper",
                                   "--database_path",
                                   database.string(),
                                   "--image_path",
                                   context.image_path,
                                   "--output_path",
                                   sparse_folder.string(),
                                   "--run_two_view_calibration",
                                   "1",
                                   "--run_calibration_layer",
                                   "1",
                                   "--run_calibration_pilots",
                                   "1",
                                   "--pp_gate_D_pp",
                                   "0.05",
                                   "--ba_use_block_solver",
                                   "1",
                                   "--ba_global_max_num_iterations",
                                   "200"};
  if (use_priors) {
    log::Info(kTarget, "Running dorvik_mapper with pose priors");
    const std::filesystem::path prior_file = sparse_folder / kPosePriorFileName;
    // A run that qualifies for priors does not fall back to one without them: a failed write ends
    // the step.
    if (auto written = write_pose_prior_file(images, prior_file); !written) {
      return std::unexpected(StepError::Process(written.error()));
    }
    args.push_back("--ref_images_path");
    args.push_back(prior_file.string());
  } else {
    log::Info(kTarget, "Running dorvik_mapper without pose priors (GPS coverage {:.1f}% < {:.1f}%)",
              coverage * 100.0, 90.0);
  }
  ::platform::process::Command command = engine_command(context.engine_path, std::move(args));
  log::Debug(kTarget, "Sparse reconstruction command configured");
  // Has to be logged before the command is moved into the run below.
  log::Debug(kTarget, "Command: {}", command.DebugText());

  return run_engine_step(std::move(app), EngineStep::kMapper, std::move(command),
                         &quendar_sparse_reconstruction::handle_progress_line, kTarget);
}

namespace quendar_sparse_reconstruction {

// Tells the records apart by their keys, "sfm_type" before "phase". Once a key is found, a record
// that does not fit is a parse error and is not tried as the other kind.
process::LineAnswer handle_progress_line(std::string_view text) {
  const auto parsed = parse_json_value(text);
  if (!parsed) {
    return process::LineAnswer::ParseError(
        fmt::format("Failed to parse progress JSON: {}", parsed.error()));
  }
  const nlohmann::json& value = *parsed;
  if (!value.is_object()) return process::LineAnswer::NotRecognised();
  if (value.contains("sfm_type")) {
    const auto record = common::ReconstructionProgress::from_json_value(value);
    if (!record) {
      return process::LineAnswer::ParseError(
          fmt::format("Failed to parse progress JSON: {}", record.error()));
    }
    // The progress is a fraction, so it is multiplied by 100 here. With one decimal, 0.9999 is
    // logged as 100.0% although the update carries the exact value.
    log::Info(kTarget, "Reconstruction progress: stage {} ({}/{}) {:.1f}% [{}/{}]", record->stage,
              record->stage_idx, record->num_stages, record->progress * 100.0, record->done,
              record->total);
    // The second argument is a readable text of the record; doubled braces in the format string
    // stand for single ones.
    return process::LineAnswer::MakeUpdate(sparse_progress_update(
        *record,
        fmt::format("ReconstructionProgress {{ sfm_type: \"{}\", stage: \"{}\", stage_idx: {}, "
                    "num_stages: {}, progress: {}, done: {}, total: {} }}",
                    record->sfm_type, record->stage, record->stage_idx, record->num_stages,
                    record->progress, record->done, record->total)));
  }
  if (value.contains("phase")) {
    const auto summary = common::ReconstructionSummary::from_json_value(value);
    if (!summary) {
      return process::LineAnswer::ParseError(
          fmt::format("Failed to parse summary JSON: {}", summary.error()));
    }
    if (const auto* start = std::get_if<common::HierarchicalStart>(&summary->event)) {
      log::Info(kTarget, "Reconstruction partitioned: {} clusters over {} images ({} frames)",
                start->total_clusters, start->total_images, start->total_frames);
    } else if (const auto* merged = std::get_if<common::MergeComplete>(&summary->event)) {
      log::Info(kTarget, "Reconstruction merged: {} images registered, {} 3D points",
                merged->total_images_registered, merged->total_points3d);
    }
    // Summaries end in the log: the line counts as understood, but no update goes out.
    return process::LineAnswer::Recognised();
  }
  return process::LineAnswer::NotRecognised();
}

}  // namespace quendar_sparse_reconstruction
}  // namespace corvane::quendar
