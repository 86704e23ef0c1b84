/*
 * Builds a new project segment from a folder of images or a list of videos and sends it to the
 * frontend as a chunk record. Both command entry points decode their arguments, hold a job guard
 * during the run and answer the call with null; results, warnings and fatal errors travel as
 * events instead. The folder run collects its counts in one ReadState, reads metadata through
 * ExifTool in groups, then judges the totals, groups cameras and emits the chunk. The video run
 * extracts keyframes video by video, one camera each, and merges the frames. Both share the
 * naming, prior checks, ExifTool lookup and chunk constructor.
 */
#include "src/add_chunk/add_chunk_command.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/add_chunk/camera_grouping.h"
#include "src/add_chunk/image_position_priors.h"
#include "src/add_chunk/keyframe_extraction_pipeline.h"
#include "src/common/engine_path.h"
#include "src/common/json_text.h"
#include "src/common/log.h"
#include "src/export/report/model/cameras.h"
#include "src/gdal_tools/gdal_tools.h"
#include "src/process/process_registry.h"

namespace corvane::add_chunk::add_chunk_command {
namespace {

namespace fs = std::filesystem;
using common::CameraFamily;
using common::ErrorContext;
using common::FrontendErrorMessage;
using common::ParamValue;

constexpr ErrorContext kContext = ErrorContext::kAddImageFolder;
// Caps how many unmatched names the position-prior log lines spell out; the frontend message uses
// name_preview with its own limit of three.
constexpr std::size_t kLoggedRowNames = 5;

struct FolderArgs {
  std::string project_root;
  std::string image_folder;
  // The family selected for the whole segment. Images that declare another one are still read, but
  // a single one of them makes the import fail once reading is done.
  CameraFamily family = CameraFamily::kFrame;
  std::optional<common::UserIntrinsicPriors> user_priors;
  std::optional<common::ImagePositionPriorImport> position_priors;
};

// Fatal and Warning differ in the two flags: the first is set for a fatal record, the second for a
// warning, never both. A fatal record is returned as the run's error, while a warning is emitted
// and the run goes on.
FrontendErrorMessage Fatal(std::string_view code, std::string message) {
  return FrontendErrorMessage::New(kContext, true, false, code, std::move(message));
}
FrontendErrorMessage Warning(std::string_view code, std::string message) {
  return FrontendErrorMessage::New(kContext, false, true, code, std::move(message));
}

// Warnings use the same event as fatal errors, so a listener has to tell them apart by the
// record's flags. The emit result is dropped on purpose with the void cast: an undelivered warning
// must not stop an import.
void SendWarning(common::AppHandle& app, FrontendErrorMessage record) {
  (void)app.Emit(kErrorEvent, record.serialize());
}

void SendProgress(common::AppHandle& app, const ImageLoadingProgress& progress) {
  (void)app.Emit(kProgressEvent, progress.to_json());
}

std::string_view FamilyNoun(CameraFamily family) {
  switch (family) {
    case CameraFamily::kFrame: return "frame camera";
    case CameraFamily::kFisheye: return "fisheye";
    case CameraFamily::kSphere: return "spherical";
  }
  // Reached only if the value matches no enumerator, which an enum can hold after a cast; without
  // it control would run off the end of a non-void function.
  return "frame camera";
}

// Gives the error code for a family mismatch. It is looked up with the selected family, not with
// the one the images declare, and so pairs with the noun from FamilyNoun in the same message.
std::string_view FamilyCode(CameraFamily family) {
  switch (family) {
    case CameraFamily::kFrame: return "1033AC";
    case CameraFamily::kFisheye: return "475AC";
    case CameraFamily::kSphere: return "1032AC";
  }
  return "1033AC";
}

// Removes whatever stands at the chunk path; a failure is only logged.
void PreClean(const fs::path& chunk_path) {
  std::error_code error;
  // symlink_status looks at the entry itself, so a dangling link at the chunk path counts as
  // existing and is removed; plain status would follow the link and report nothing there. The
  // error_code overloads keep both calls from throwing filesystem errors.
  if (fs::exists(fs::symlink_status(chunk_path, error))) {
    fs::remove_all(chunk_path, error);
    if (error) log::Warn(kAddChunkTarget, "Pre-cleanup for add chunk failed: {}", error.message());
  }
}

// Sends the low-count warning, when there is one, with its "minimum", and
// then the chunk; failures are only logged.
void SendResult(common::AppHandle& app, const common::ProjectChunk& chunk,
                std::optional<FrontendErrorMessage> low_count) {
  // The warning goes out before the chunk, so a listener has it by the time the result arrives. A
  // failed emit of the warning does not hold back the chunk.
  if (low_count) {
    auto sent = app.Emit(kErrorEvent,
                         std::move(*low_count)
                             .with_param_value("minimum", static_cast<double>(kMinimumImageCount))
                             .serialize());
    if (!sent) {
      log::Error(kAddChunkTarget, "Failed to emit low image count warning for frame cameras: {}",
                 sent.error());
    }
  }
  auto json = chunk.to_json();
  // A serialization failure and an emit failure end up in the same expected, so one log line
  // covers both. In either case the run still counts as successful, because nothing is returned to
  // the caller.
  auto sent = json ? app.Emit(kResultEvent, *json) : std::unexpected(json.error());
  if (!sent) log::Error(kAddChunkTarget, "Failed to emit chunk result: {}", sent.error());
}

}  // namespace

// Debug text only, not a command line: nothing is escaped or quoted for a shell. The doubled
// braces are fmt escapes, so program "exiftool" without leading arguments gives:
// ExifToolInvocation { program: "exiftool", leading_args: [] }.
std::string invocation_text(const exif::ExifToolInvocation& invocation) {
  return fmt::format("ExifToolInvocation {{ program: \"{}\", leading_args: [{}] }}",
                     invocation.program, fmt::join(invocation.leading_args, ", "));
}

namespace {

bool HasControlCharacter(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // The cast matters where char is signed: the UTF-8 bytes of "é", 0xC3 0xA9, would be negative,
    // compare below 0x20 and get a valid name skipped. As unsigned values they are 195 and 169 and
    // pass.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

std::string FirstNames(std::span<const std::string> names, std::size_t count) {
  // The count is cut to the list size because subspan past the end is undefined behaviour. Two
  // names with a count of 5 give both names, and an empty list gives an empty text.
  return fmt::format("{}", fmt::join(names.subspan(0, std::min(count, names.size())), ", "));
}

// Everything one run counts and collects.
struct ReadState {
  // Rises for loaded and skipped images alike, so it reaches total when the run reads to the end.
  // It only numbers the log lines; the progress events use the loaded and skipped counts.
  std::size_t handled = 0;
  std::size_t total = 0;
  std::size_t skipped = 0;
  // Counts loaded images only. It is compared with the number of loaded images at the end: equal
  // means a pure drone segment, anything between means a mixed one.
  std::size_t drones = 0;
  // With a position-prior file, each loaded image is either counted here or named in
  // without_row_names, so the two add up to the loaded count. Without a file both stay empty.
  std::size_t positioned = 0;
  std::vector<std::string> skipped_names;
  std::vector<std::string> mismatched_names;
  std::vector<std::string> untimed_names;
  std::vector<std::string> without_row_names;
  // Taken from the first image that loads and never replaced, so in a mixed folder the order of
  // the listing decides the make stored in the chunk.
  std::optional<common::DeviceMake> make;
  std::vector<camera_grouping::GroupedImage> loaded;

  ImageLoadingProgress Progress(std::optional<std::string> name, bool complete) const {
    // Aggregate initialization: the values must stay in the declaration order of
    // ImageLoadingProgress. The loaded, total and skipped counts are adjacent numbers, so swapping
    // two of them would still compile.
    return {loaded.size(), total, skipped, std::move(name), complete};
  }
  // Keeps the skipped count and the name list in step, so every skip should go through here. It
  // leaves handled alone and sends no progress; the callers do both.
  void Skip(const std::string& name, std::string_view reason, bool drone) {
    ++skipped;
    log::Warn(kAddChunkTarget, "Skipping image '{}': {} (drone: {})", name, reason, drone);
    skipped_names.push_back(name);
  }
};

// Turns one ExifTool record into a loaded image or a skip. An unreadable record is noted in the
// state and the run goes on, which is why nothing is returned. A null priors pointer means that no
// position file was given.
void ReadRecord(const exif::ImageMetadata& record, const FolderArgs& in,
                image_position_priors::PositionPriorIndex* priors, ReadState& state) {
  ++state.handled;
  const fs::path path(record.source_file);
  const std::string name = file_name_text(path, "unknown");
  log::Debug(kAddChunkTarget, "Processing image {}/{}: {}", state.handled, state.total, name);
  // Without user priors a default-constructed set is passed, so the reader has one signature for
  // both cases.
  auto image = exif::read_image_metadata(record, in.user_priors.value_or(common::UserIntrinsicPriors{}),
                                         in.family);
  if (!image) {
    state.Skip(name, image.error().message, image.error().is_drone);
    return;
  }
  if (image->device_type == common::DeviceType::kRgbDrone) ++state.drones;
  if (!state.make) state.make = image->device_make;
  // The image is still loaded despite the mismatch. The import is refused only after all groups
  // are read, so that the error can state how many images are affected and name some of them.
  if (image->family != in.family) state.mismatched_names.push_back(name);
  common::ImageExtractedInformation& info = image->info;
  info.path = record.source_file;
  info.image_name = name;
  // The index in loading order, starting at 0. It comes from the loaded list rather than from
  // handled, so skipped images leave no gaps: if the second of three files is skipped, the others
  // get 0 and 1.
  info.frame_number = state.loaded.size();
  if (!info.timestamp) state.untimed_names.push_back(name);
  if (priors != nullptr) {
    // Rows are looked up by the bare file name, without its folder. This has to happen before info
    // is moved into the loaded list below.
    if (image_position_priors::apply_prior(*priors, name, info)) {
      ++state.positioned;
    } else {
      state.without_row_names.push_back(name);
    }
  }
  // info refers into image, so this move empties image->info; the name and time checks above must
  // stay before it. The rung is a separate member and remains readable.
  state.loaded.push_back({std::move(info), image->rung});
}

// Reads one group; a listed path without a record is skipped afterwards.
std::expected<void, std::string> ReadGroup(common::AppHandle& app, std::span<const fs::path> group,
                                           const exif::ExifToolProcessor& processor,
                                           const FolderArgs& in,
                                           image_position_priors::PositionPriorIndex* priors,
                                           ReadState& state) {
  auto records = processor.process_files(group);
  // A failure of the ExifTool call is different from a bad image: it is passed up and ends the
  // whole import, including the groups that were already read.
  if (!records) return std::unexpected(records.error().text());
  std::set<std::string> answered;
  for (const exif::ImageMetadata& record : *records) {
    // Remembers which paths got a record, whether or not ReadRecord accepted it. An image rejected
    // there is therefore not counted as skipped a second time in the loop below.
    answered.insert(record.source_file);
    ReadRecord(record, in, priors, state);
    SendProgress(app, state.Progress(file_name_text(fs::path(record.source_file), "unknown"), false));
  }
  for (const fs::path& path : group) {
    // The comparison is on exact text, so it relies on ExifTool reporting the source file just as
    // the path was handed over. A path missing from the set is skipped here, which keeps the
    // handled and skipped counts complete.
    if (answered.contains(path.string())) continue;
    ++state.handled;
    const std::string name = file_name_text(path, "unknown");
    state.Skip(name, "ExifTool returned no metadata", false);
    SendProgress(app, state.Progress(name, false));
  }
  return {};
}

// Compares the position file with the images in both directions: rows without an image, and images
// without a row. Both are logged, and at most one warning is sent that covers whichever of the two
// occurred. It needs the final state, so it runs after all groups are read.
void ReportPriorMatch(common::AppHandle& app, const image_position_priors::PositionPriorIndex& index,
                      const std::string& file, const ReadState& state) {
  const std::vector<std::string> unmatched = image_position_priors::unmatched_rows(index);
  const std::size_t matched = index.matched.size();
  log::Info(kAddChunkTarget,
            "Position priors from {}: {} of {} row(s) matched a loaded image; {} loaded image(s) "
            "had no row",
            file, matched, index.by_name.size(), state.without_row_names.size());
  if (!unmatched.empty()) {
    log::Warn(kAddChunkTarget, "{} position-prior row(s) matched no image; first {}: {}",
              unmatched.size(), std::min(unmatched.size(), kLoggedRowNames),
              FirstNames(unmatched, kLoggedRowNames));
  }
  const auto& without = state.without_row_names;
  if (!without.empty()) {
    log::Warn(kAddChunkTarget,
              "{} image(s) had no position-prior row and keep their EXIF position; first {}: {}",
              without.size(), std::min(without.size(), kLoggedRowNames),
              FirstNames(without, kLoggedRowNames));
  }
  // A complete match needs no warning; the info line above is its only trace.
  if (unmatched.empty() && without.empty()) return;
  std::string message = fmt::format(
      "Position priors from {}: {} of {} loaded image(s) took their position from the file.", file,
      state.positioned, state.loaded.size());
  // These parameters repeat the numbers of the message text in a separate form. The two blocks
  // below add a sentence and its parameters together, so parameters for an absent case are missing
  // rather than zero.
  std::vector<std::pair<std::string, ParamValue>> params = {
      {"file", file},
      {"withPrior", static_cast<double>(state.positioned)},
      {"loaded", static_cast<double>(state.loaded.size())}};
  if (!unmatched.empty()) {
    message += fmt::format(" {} file row(s) matched no image and were ignored ({}).",
                           unmatched.size(), name_preview(unmatched));
    params.emplace_back("unmatchedRows", static_cast<double>(unmatched.size()));
    params.emplace_back("unmatchedNames", name_preview(unmatched));
  }
  if (!without.empty()) {
    message += fmt::format(" {} image(s) had no row and kept their EXIF position, if any ({}).",
                           without.size(), name_preview(without));
    params.emplace_back("withoutPrior", static_cast<double>(without.size()));
    params.emplace_back("withoutNames", name_preview(without));
  }
  // The code tells which side had leftovers. Two surplus rows and no image without a row give
  // 1129AC; images without a row alone give 1130AC; both give 315AC. The case with neither has
  // already returned.
  const std::string_view code = unmatched.empty() ? "1130AC" : without.empty() ? "1129AC" : "315AC";
  SendWarning(app, with_error_params(Warning(code, std::move(message)), std::move(params)));
}

// The run; a fatal record is answered as its error and ends it.
std::expected<void, FrontendErrorMessage> RunFolderImport(const common::AppHandleRef& app,
                                                          const FolderArgs& in) {
  log::Info(kAddChunkTarget, "Starting add_folder_based_chunk_command");
  log::Debug(kAddChunkTarget, "Project root: {}", in.project_root);
  log::Debug(kAddChunkTarget, "Image folder: {}", in.image_folder);
  // User input is checked first, so a bad set of priors fails before the position file is loaded
  // or anything at the chunk path is removed.
  if (in.user_priors) {
    if (auto broken = check_user_priors(*in.user_priors, kContext)) {
      return std::unexpected(std::move(*broken));
    }
  }
  std::optional<image_position_priors::PositionPriorIndex> priors;
  std::string prior_file;
  // The position file is loaded before any image is read, because ReadRecord applies the rows as
  // the images come in. A file that cannot be loaded is fatal, whereas repeated names in it only
  // produce a warning.
  if (in.position_priors) {
    const fs::path prior_path(in.position_priors->file_path);
    prior_file = file_name_text(prior_path, "");
    auto loaded = image_position_priors::load_position_priors(*in.position_priors, *app);
    if (!loaded) {
      log::Error(kAddChunkTarget, "Failed to load image position priors: {}", loaded.error().text());
      return std::unexpected(loaded.error().into_frontend_error(kContext));
    }
    priors = std::move(*loaded);
    if (!priors->duplicates.empty()) {
      const std::string names = FirstNames(priors->duplicates, 3);
      SendWarning(*app, Warning("312AC", fmt::format("The position-prior file lists {} image "
                                                     "name(s) more than once (e.g. {}). The last "
                                                     "row wins for each.",
                                                     priors->duplicates.size(), names))
                            .with_param_value("duplicates",
                                              static_cast<double>(priors->duplicates.size()))
                            .with_param("names", names));
    }
  }
  log::Debug(kAddChunkTarget, "Platform: {}, Architecture: {}", "linux", "x86_64");

  // The folder on disk is named by the new id, while the name taken from the image folder is only
  // stored in the record. Two imports of the same images therefore get separate chunk folders.
  const ChunkIdentity identity = default_segment_name(in.image_folder);
  const fs::path chunk_path = fs::path(in.project_root) / identity.id.ToString();
  log::Debug(kAddChunkTarget, "Chunk id: {}", identity.id.ToString());
  log::Debug(kAddChunkTarget, "Chunk name: {}", identity.name);
  log::Debug(kAddChunkTarget, "Chunk path: {}", chunk_path.string());
  log::Debug(kAddChunkTarget, "Video file: {}", (chunk_path / "video_keyframes").string());
  PreClean(chunk_path);

  auto invocation = resolve_exiftool(*app);
  if (!invocation) {
    log::Error(kAddChunkTarget, "Failed to resolve ExifTool: {}", invocation.error());
    return std::unexpected(Fatal(
        "320AC", "Could not locate ExifTool. The application may be incorrectly installed."));
  }
  log::Debug(kAddChunkTarget, "ExifTool invocation: {}", invocation_text(*invocation));

  log::Debug(kAddChunkTarget, "Searching for images in folder: {}", in.image_folder);
  auto listed = exif::list_image_files(in.image_folder);
  if (!listed) {
    log::Error(kAddChunkTarget, "Failed to find images: {}", listed.error().message());
    return std::unexpected(
        Fatal("360AC", "Failed to scan folder for images: " + listed.error().message())
            .with_param("detail", listed.error().message()));
  }
  // An empty folder is its own error here, so that further down a loaded count of zero can only
  // mean that every listed image was skipped.
  if (listed->empty()) {
    log::Error(kAddChunkTarget, "No images found in folder: {}", in.image_folder);
    return std::unexpected(Fatal("350AC", "No images found in the selected folder."));
  }
  ReadState state;
  state.total = listed->size();
  log::Info(kAddChunkTarget, "Found {} images to process", state.total);
  // Announces the total with nothing loaded and no current image, so a listener knows the amount
  // of work before the first group comes back.
  SendProgress(*app, state.Progress(std::nullopt, false));

  log::Debug(kAddChunkTarget, "Processing {} images in batches of {}", state.total, kGroupSize);
  auto cache = app->Resolve(std::string(kExifToolCache), common::BaseFolder::kCache);
  if (!cache) {
    log::Error(kAddChunkTarget, "Failed to resolve cache directory: {}", cache.error());
    return std::unexpected(Fatal("385AC", "Could not resolve application cache directory."));
  }
  log::Debug(kAddChunkTarget, "ExifTool cache directory: {}", cache->string());

  // ExifTool reads its arguments line by line: such names are skipped here.
  std::vector<fs::path> readable;
  for (const fs::path& path : *listed) {
    if (!HasControlCharacter(path.string())) {
      readable.push_back(path);
      continue;
    }
    // Such a file still belongs to the total, so it is counted as handled and skipped like a
    // rejected image. Leaving out either step would make the progress end short of the total.
    ++state.handled;
    const std::string name = file_name_text(path, "unknown");
    state.Skip(name, "the file name holds a control character", false);
    SendProgress(*app, state.Progress(name, false));
  }
  // Cuts the readable paths into consecutive groups, the last of which may be shorter. Were
  // kGroupSize 100, then 250 paths would give groups of 100, 100 and 50. The loop condition keeps
  // start below the size, so the unsigned subtraction cannot wrap, and an empty list runs no group
  // at all.
  for (std::size_t start = 0; start < readable.size(); start += kGroupSize) {
    const std::span<const fs::path> group =
        std::span<const fs::path>(readable).subspan(start, std::min(kGroupSize, readable.size() - start));
    const exif::ExifToolProcessor processor{*invocation, *cache, group.size()};
    // The optional index becomes a plain pointer, null when there is none. All groups get the same
    // index object and the same state, so matches and counts add up over the whole run.
    auto read = ReadGroup(*app, group, processor, in, priors ? &*priors : nullptr, state);
    if (!read) {
      log::Error(kAddChunkTarget, "Failed to process batch with ExifTool: {}", read.error());
      return std::unexpected(
          Fatal("390AC", "Failed to read image metadata. ExifTool processing failed: " + read.error())
              .with_param("detail", read.error()));
    }
  }
  // The closing event is sent before the checks below, so complete means that reading is over, not
  // that the import succeeded; a fatal record can still follow.
  SendProgress(*app, state.Progress(std::nullopt, true));

  const std::size_t loaded = state.loaded.size();
  // Everything after this may rely on at least one loaded image. The choice of the device type
  // below needs that.
  if (loaded == 0) {
    log::Error(kAddChunkTarget, "No valid images could be loaded. {} images were skipped.",
               state.skipped);
    return std::unexpected(
        Fatal("450AC", fmt::format("No valid images could be loaded. {} images were skipped due "
                                   "to missing metadata (image dimensions).",
                                   state.skipped))
            .with_param_value("skipped", static_cast<double>(state.skipped)));
  }
  // One image of another family is enough to refuse the import. With 3 fisheye images among 40
  // loaded ones and frame selected, the message says "3 of 40" and carries the code for frame
  // cameras. Skipped images are not part of either number.
  if (!state.mismatched_names.empty()) {
    log::Error(kAddChunkTarget, "{} image(s) declare a camera family other than the selected one",
               state.mismatched_names.size());
    const std::string names = name_preview(state.mismatched_names);
    return std::unexpected(with_error_params(
        Fatal(FamilyCode(in.family),
              fmt::format("{} of {} image(s) are not {} images ({}). Import each camera family as "
                          "its own segment.",
                          state.mismatched_names.size(), loaded, FamilyNoun(in.family), names)),
        {{"mismatched", static_cast<double>(state.mismatched_names.size())},
         {"loaded", static_cast<double>(loaded)},
         {"names", names}}));
  }

  // Grouping waits until the mismatch check has passed, so the selected family holds for each
  // image that declared one. Images and cameras live in the returned grouping from here on.
  camera_grouping::CameraGrouping grouping = camera_grouping::group_cameras(state.loaded, in.family);
  camera_grouping::sort_images(grouping.images);
  placeholder_focal_warning(*app, grouping.cameras, kContext);
  log::Info(kAddChunkTarget, "Successfully processed {} images ({} skipped)", loaded, state.skipped);
  // The remaining findings are warnings: the import goes on with what was loaded. With 2 of 10
  // images skipped the message names both and says that 8 were loaded.
  if (state.skipped != 0) {
    const std::string names = name_preview(state.skipped_names);
    SendWarning(*app, with_error_params(
                          Warning("1073AC", fmt::format("{} out of {} images were skipped due to "
                                                        "missing or invalid metadata ({}). {} "
                                                        "images were loaded successfully.",
                                                        state.skipped, state.total, names, loaded)),
                          {{"skipped", static_cast<double>(state.skipped)},
                           {"total", static_cast<double>(state.total)},
                           {"names", names},
                           {"loaded", static_cast<double>(loaded)}}));
  }
  if (!state.untimed_names.empty()) {
    const std::string names = name_preview(state.untimed_names);
    log::Warn(kAddChunkTarget, "{} of {} loaded image(s) carry no capture timestamp: {}",
              state.untimed_names.size(), loaded, names);
    SendWarning(*app, with_error_params(
                          Warning("1098AC", fmt::format("{} of {} images have no capture timestamp "
                                                        "({}). They are ordered by file name and "
                                                        "will be left out of NMEA georeferencing.",
                                                        state.untimed_names.size(), loaded, names)),
                          {{"untimed", static_cast<double>(state.untimed_names.size())},
                           {"loaded", static_cast<double>(loaded)},
                           {"names", names}}));
  }
  if (priors) {
    // The name can be empty if the path has no usable last component, since file_name_text was
    // called with an empty fallback; the plain word "file" then stands in for it.
    ReportPriorMatch(*app, *priors, prior_file.empty() ? std::string("file") : prior_file, state);
  }

  // The family decides first, and drone counts matter only for frame cameras. 5 drone images out
  // of 5 give the drone type; 3 out of 5 stay with the generic camera type and are logged as
  // mixed. Had nothing been loaded, 0 == 0 would pick the drone type, which the earlier return
  // rules out.
  common::DeviceType device_type = common::DeviceType::kRgbCamera;
  if (in.family == CameraFamily::kFisheye) {
    device_type = common::DeviceType::kRgbFisheye;
  } else if (in.family == CameraFamily::kSphere) {
    device_type = common::DeviceType::kRgbSphere;
  } else if (state.drones == loaded) {
    device_type = common::DeviceType::kRgbDrone;
  } else if (state.drones != 0) {
    log::Info(kAddChunkTarget,
              "{} of {} image(s) are drone captures; the segment is mixed, so it takes the generic "
              "frame-camera tuning rather than the drone one",
              state.drones, loaded);
  }
  if (grouping.cameras.size() >= 2) {
    log::Info(kAddChunkTarget,
              "Segment holds {} cameras; they are expected to share visual coverage, which cannot "
              "be checked before matching",
              grouping.cameras.size());
  }
  // The count is taken before the image list is moved into the chunk; afterwards grouping.images
  // no longer holds a dependable size.
  const std::size_t image_count = grouping.images.size();
  const common::ProjectChunk chunk = new_chunk_record(
      identity, path_text(chunk_path), in.image_folder, device_type,
      state.make.value_or(common::DeviceMake::kGenericFrameCamera), std::move(grouping.cameras),
      std::move(grouping.images));
  std::optional<FrontendErrorMessage> low_count;
  // Spherical segments are exempt, and the video import makes the same exception. SendResult adds
  // the "minimum" parameter, so it is not set here.
  if (image_count < kMinimumImageCount && in.family != CameraFamily::kSphere) {
    low_count = Warning("729AC", fmt::format("Segment contains fewer than {} images, "
                                             "reconstruction may fail due to inability to "
                                             "properly auto-estimate camera distortion values!",
                                             kMinimumImageCount));
  }
  SendResult(*app, chunk, std::move(low_count));
  return {};
}

}  // namespace

// Uses ordered_json so that the keys keep the order in which they are added; the plain json type
// would sort them by name.
std::string ImageLoadingProgress::to_json() const {
  nlohmann::ordered_json out;
  out["loadedCount"] = loaded_count;
  out["totalCount"] = total_count;
  out["failedCount"] = failed_count;
  // Both branches are wrapped because the conditional operator needs a common type. The key is
  // always present, with null when no single image is concerned, as in the first and last events
  // of a run.
  out["currentImageName"] = current_image_name ? nlohmann::ordered_json(*current_image_name)
                                               : nlohmann::ordered_json(nullptr);
  out["isComplete"] = is_complete;
  return out.dump();
}

// Makes a fresh random id and derives the display name from the last path component without its
// extension: "/data/flight.mp4" gives "flight". If nothing usable remains, such as for "/" or a
// name that is not valid UTF-8, the name stays "New Segment". Serves both folders and video files.
ChunkIdentity default_segment_name(const fs::path& source) {
  ChunkIdentity identity{common::Uuid::NewV4(), "New Segment"};
  fs::path last = source.filename();
  // A trailing separator leaves the file name empty: for "/data/site/" the parent path is
  // "/data/site", whose last component is "site".
  if (last.empty()) last = source.parent_path().filename();
  const std::string stem = last.stem().string();
  if (!stem.empty() && stem != "." && stem != ".." && common::IsValidUtf8(stem)) {
    identity.name = stem;
  }
  return identity;
}

// Prefers the copy in the application's resource folder and falls back to a program found on PATH.
// A resource folder that cannot be resolved does not end the search; it only becomes the error
// text if PATH has nothing either.
std::expected<exif::ExifToolInvocation, std::string> resolve_exiftool(const common::AppHandle& app) {
  auto folder = app.Resolve(std::string(kExifToolFolder), common::BaseFolder::kResource);
  std::expected<exif::ExifToolInvocation, std::string> bundled =
      folder ? exif::ExifToolInvocation::from_dir(*folder)
             : std::unexpected("Failed to resolve the ExifTool resource directory: " +
                               folder.error());
  if (bundled) return bundled;
  // The PATH search of the GDAL tools serves any program.
  if (auto found = gdal_tools::GdalTools{}.find("exiftool")) {
    // A program from PATH is started directly, so it needs no leading arguments.
    return exif::ExifToolInvocation{found->string(), {}};
  }
  // The suffix about PATH is added only to the error from looking inside the folder; when the
  // folder itself could not be resolved, that error is returned unchanged.
  if (!folder) return bundled;
  return std::unexpected(bundled.error() + " nor on PATH");
}

// Shows at most three names and marks the rest with an ellipsis: a, b, c stay as they are, while
// a, b, c, d become "a, b, c, …". The full count has to be given separately, as the callers do in
// their messages.
std::string name_preview(std::span<const std::string> names) {
  std::string text = FirstNames(names, 3);
  if (names.size() >= 4) text += ", \u2026";
  return text;
}

// Returns the fallback instead of a repaired name when the last component is empty or not valid
// UTF-8. path_text, in contrast, keeps the path and replaces only the invalid bytes, so its result
// may not open the file again.
std::string file_name_text(const fs::path& path, std::string_view fallback) {
  const std::string name = path.filename().string();
  if (name.empty() || !common::IsValidUtf8(name)) return std::string(fallback);
  return name;
}

std::string path_text(const fs::path& path) { return common::ToValidUtf8Lossy(path.native()); }

FrontendErrorMessage with_error_params(FrontendErrorMessage record,
                                       std::vector<std::pair<std::string, ParamValue>> params) {
  for (auto& [key, value] : params) {
    // The record is moved through each call and assigned back, so the parameters are added one
    // after another in list order. The list is taken by value, which is what allows moving its
    // keys and values out.
    record = std::move(record).with_param_value(std::move(key), std::move(value));
  }
  return record;
}

// Accepts focal only, focal with k1 to k3, or focal with k1 to k3 and both p1 and p2; a set
// without any distortion value passes as well. The first broken rule is returned as a fatal record
// in the caller's context, and nullopt means the set is usable.
std::optional<FrontendErrorMessage> check_user_priors(const common::UserIntrinsicPriors& p,
                                                      ErrorContext context) {
  const bool any_distortion = p.k1 || p.k2 || p.k3 || p.k4 || p.p1 || p.p2;
  const int radial = (p.k1 ? 1 : 0) + (p.k2 ? 1 : 0) + (p.k3 ? 1 : 0);
  const int tangential = (p.p1 ? 1 : 0) + (p.p2 ? 1 : 0);
  auto fatal = [context](std::string_view code, std::string_view message) {
    return FrontendErrorMessage::FromText(context, true, false, code, message);
  };
  // Comes first, so k4 without a focal length is reported as the missing focal length and not as
  // the unsupported k4.
  if (any_distortion && !p.fx) {
    return fatal("97UIP", "Distortion priors require a focal length prior.");
  }
  if (p.k4) {
    return fatal("98UIP",
                 "Radial k4 is not supported. Use focal only (SIMPLE_RADIAL), k1/k2/k3 "
                 "(RADIAL_EXTENDED), or k1/k2/k3 + p1/p2 (FRAME_BROWN).");
  }
  // Only none or all three pass: k1 and k2 without k3 count as 2 and are refused.
  if (radial != 0 && radial != 3) {
    return fatal("99UIP",
                 "Radial distortion must be the full set k1, k2, k3 (RADIAL_EXTENDED); partial "
                 "radial coefficients are not supported.");
  }
  if (tangential == 1) {
    return fatal("100UIP", "Tangential distortion must provide both p1 and p2 (FRAME_BROWN).");
  }
  // By now the radial count is 0 or 3 and the tangential count 0 or 2, so the only combination
  // left to refuse is p1 and p2 without the radial set.
  if (tangential == 2 && radial == 0) {
    return fatal("101UIP", "Tangential distortion (FRAME_BROWN) also requires k1, k2, k3.");
  }
  return std::nullopt;
}

// Names the cameras whose prior rung is kC0, the ones for which no focal length was supplied, and
// sends one warning for all of them. Both imports call it once their camera lists are complete.
// Nothing is sent if no camera qualifies.
void placeholder_focal_warning(common::AppHandle& app, std::span<const common::ChunkCamera> cameras,
                               ErrorContext context) {
  std::vector<std::string> labels;
  for (const common::ChunkCamera& camera : cameras) {
    // Spherical cameras are left out whatever their rung is, though they still count in the total
    // given in the message.
    if (camera.family == CameraFamily::kSphere || camera.prior_rung != common::CameraPriorRung::kC0) {
      continue;
    }
    std::string label = exports::report::model::cameras::camera_display_name(
        camera.camera_make, camera.camera_model_name, camera.camera_make_model);
    // Falls back to the camera's own name when make and model yield no display name, so the
    // preview has no blank entries.
    labels.push_back(label.empty() ? camera.camera_name : std::move(label));
  }
  if (labels.empty()) return;
  const std::string preview = name_preview(labels);
  auto record = FrontendErrorMessage::New(
      context, false, true, "480AC",
      fmt::format("{} of {} camera(s) supplied no focal length ({}). A placeholder is used "
                  "instead, so the reconstruction has to solve the focal length from the images "
                  "alone and may be less accurate.",
                  labels.size(), cameras.size(), preview));
  SendWarning(app, with_error_params(std::move(record),
                                     {{"placeholderCameras", static_cast<double>(labels.size())},
                                      {"cameras", static_cast<double>(cameras.size())},
                                      {"names", preview}}));
}

// Fills the record that both imports send, with the workflow steps a new segment starts from. The
// string and list parameters are taken by value and moved on, so callers can hand over large image
// lists without a copy.
common::ProjectChunk new_chunk_record(const ChunkIdentity& identity, std::string chunk_path,
                                      std::string image_origin_path, common::DeviceType device_type,
                                      common::DeviceMake make,
                                      std::vector<common::ChunkCamera> cameras,
                                      std::vector<common::ImageExtractedInformation> images) {
  common::ProjectChunk chunk;
  chunk.chunk_format_version = 3;
  chunk.chunk_name = identity.name;
  chunk.chunk_id = identity.id;
  chunk.chunk_path = std::move(chunk_path);
  chunk.image_origin_path = std::move(image_origin_path);
  chunk.image_origin_device_type = device_type;
  chunk.image_origin_make = make;
  // The default suits a folder of images; the video import overwrites it with kVideoSequence after
  // this call.
  chunk.image_order_type = common::DeviceOrderType::kUnordered;
  chunk.camera_list = std::move(cameras);
  chunk.image_extracted_information_list = std::move(images);
  chunk.reconstruction_workflow_step = common::ReconstructionWorkflowStep::kFeatureExtraction;
  chunk.densify_workflow_step = common::DensifyWorkflowStep::kNone;
  chunk.orthophoto_workflow_step = common::OrthophotoWorkflowStep::kDsm;
  chunk.meshify_workflow_step = common::MeshifyWorkflowStep::kDelaunayMeshing;
  return chunk;
}

// Runs the folder import and always answers the call with null, whether it worked or not. The
// caller learns the outcome from the events: the chunk on the result event, or a fatal record on
// the error event.
void add_folder_based_chunk_command(const common::AppHandleRef& app,
                                    ::platform::webview::Call& call, command::DecodedArgs& args) {
  const FolderArgs in{
      .project_root = args.get<std::string>("pathToProjectRoot"),
      .image_folder = args.get<std::string>("pathToImageFolder"),
      .family = args.get<CameraFamily>("cameraFamily"),
      .user_priors = args.get_optional<common::UserIntrinsicPriors>("userPriors"),
      .position_priors = args.get_optional<common::ImagePositionPriorImport>("imagePositionPriors"),
  };
  {
    // The inner block ends the guard's life before the call is answered. Only a successful run
    // marks the job as finished; on a failure the guard is destroyed without that mark.
    process::JobGuard job = process::begin_job(app, process::JobKind::kAddChunk, "");
    auto outcome = RunFolderImport(app, in);
    if (!outcome) {
      common::emit_frontend_error(*app, kErrorEvent, std::move(outcome.error()));
    } else {
      job.mark_finished();
    }
  }
  command::answer_null(call, {});
}

// ---------------------------------------------------------------------------
// The video import.

namespace {

namespace keyframes = keyframe_extraction_pipeline;
using common::DeviceType;

constexpr ErrorContext kVideoContext = ErrorContext::kAddVideoSegment;

struct VideoArgs {
  std::string project_root;
  // The order matters: the first video gives the segment its name, and each position gives the
  // number used for the camera id, the staging folder and the frame file prefix.
  std::vector<std::string> videos;
  DeviceType device_type = DeviceType::kRgbCamera;
  // Must parse as RFC 3339 and is accepted only with a single video, since one start time cannot
  // fit several recordings.
  std::optional<std::string> manual_timestamp;
  std::optional<common::UserIntrinsicPriors> user_priors;
  std::optional<bool> rtk;
  std::optional<common::VideoMotionProfile> motion_profile;
};

FrontendErrorMessage VideoFatal(std::string_view code, std::string message) {
  return FrontendErrorMessage::New(kVideoContext, true, false, code, std::move(message));
}
FrontendErrorMessage VideoWarning(std::string_view code, std::string message) {
  return FrontendErrorMessage::New(kVideoContext, false, true, code, std::move(message));
}

// Text for the debug log, with "null" for an absent value. The constexpr branch is needed because
// the other branch calls enum_name, which must not be instantiated for bool.
template <typename T>
std::string OptionalText(const std::optional<T>& value) {
  if (!value) return "null";
  if constexpr (std::is_same_v<T, bool>) {
    return *value ? "true" : "false";
  } else {
    return std::string(common::enum_name(*value));
  }
}

CameraFamily VideoFamily(DeviceType type) {
  switch (type) {
    case DeviceType::kRgbSphere: return CameraFamily::kSphere;
    case DeviceType::kRgbFisheye: return CameraFamily::kFisheye;
    // Plain cameras and drones both take frame optics, so the default covers them along with any
    // value outside the enumeration.
    default: return CameraFamily::kFrame;
  }
}

common::DeviceMake VideoMake(DeviceType type) {
  switch (type) {
    case DeviceType::kRgbDrone: return common::DeviceMake::kUnknownDrone;
    case DeviceType::kRgbCamera: return common::DeviceMake::kGenericFrameCamera;
    case DeviceType::kRgbSphere: return common::DeviceMake::kSphere;
    case DeviceType::kRgbFisheye: return common::DeviceMake::kFisheye;
  }
  return common::DeviceMake::kGenericFrameCamera;
}

// Includes the principal point cx and cy, which check_user_priors never looks at: for spherical
// video any value at all is a reason to refuse, not just an inconsistent set.
bool AnyValue(const common::UserIntrinsicPriors& p) {
  return p.fx || p.cx || p.cy || p.k1 || p.k2 || p.k3 || p.k4 || p.p1 || p.p2;
}

// "01", "02", ... "10", "100".
std::string VideoNumber(std::size_t i) { return fmt::format("{:02}", i); }

// The run; the error is the fatal record, none after a cancel.
using VideoOutcome = std::expected<void, std::optional<FrontendErrorMessage>>;

VideoOutcome RunVideoImport(const common::AppHandleRef& app, const VideoArgs& in) {
  log::Info(kAddChunkTarget, "Starting add_video_based_chunk_command");
  log::Debug(kAddChunkTarget, "Project root: {}", in.project_root);
  std::vector<std::string> quoted;
  for (const std::string& video : in.videos) quoted.push_back(nlohmann::json(video).dump());
  log::Debug(kAddChunkTarget, "Video files: [{}]", fmt::join(quoted, ", "));
  log::Debug(kAddChunkTarget, "Device type: {}", common::enum_name(in.device_type));
  log::Debug(kAddChunkTarget, "RTK: {}, motion profile: {}", OptionalText(in.rtk),
             OptionalText(in.motion_profile));
  if (in.videos.empty()) {
    return std::unexpected(VideoFatal("18AC", "No video files were selected."));
  }
  const bool spherical = in.device_type == DeviceType::kRgbSphere;
  if (in.user_priors) {
    if (spherical) {
      // A priors object with no value in it is let through, so the frontend may send an empty one
      // for spherical video.
      if (AnyValue(*in.user_priors)) {
        return std::unexpected(VideoFatal(
            "20AC",
            "Spherical (360°) video does not accept intrinsic priors. Please remove the prior "
            "values and try again."));
      }
    } else if (auto broken = check_user_priors(*in.user_priors, kVideoContext)) {
      return std::unexpected(std::move(*broken));
    }
  }
  log::Debug(kAddChunkTarget, "Platform: {}, Architecture: {}", "linux", "x86_64");

  const fs::path first_video(in.videos.front());
  const ChunkIdentity identity = default_segment_name(first_video);
  const fs::path chunk_path = fs::path(in.project_root) / identity.id.ToString();
  const fs::path keyframe_dir = chunk_path / kKeyframeFolder;
  log::Debug(kAddChunkTarget, "Chunk id: {}", identity.id.ToString());
  log::Debug(kAddChunkTarget, "Chunk name: {}", identity.name);
  log::Debug(kAddChunkTarget, "Chunk path: {}", chunk_path.string());
  log::Debug(kAddChunkTarget, "Keyframe root: {}", keyframe_dir.string());
  PreClean(chunk_path);
  log::Debug(kAddChunkTarget, "Spherical video expected: {}", spherical);

  std::optional<common::DateTime> manual_start;
  if (in.manual_timestamp) {
    log::Debug(kAddChunkTarget, "Manual timestamp provided: {}", *in.manual_timestamp);
    // Parsing comes before the check on the number of videos, so a malformed time given for two
    // videos is reported as 35AC and not as 36AC.
    auto parsed = common::DateTime::ParseRfc3339(*in.manual_timestamp);
    if (!parsed) {
      log::Error(kAddChunkTarget, "Failed to parse manual timestamp '{}': {}",
                 *in.manual_timestamp, parsed.error());
      return std::unexpected(
          VideoFatal("35AC", "Invalid timestamp format provided. Expected ISO 8601 format (e.g., "
                             "2024-01-15T10:30:00Z). Error: " +
                                 parsed.error())
              .with_param("detail", parsed.error()));
    }
    manual_start = *parsed;
    log::Debug(kAddChunkTarget, "Parsed manual timestamp: {}", manual_start->ToRfc3339());
    if (in.videos.size() > 1) {
      log::Error(kAddChunkTarget,
                 "A manual timestamp was supplied for {} videos; it can only apply to one",
                 in.videos.size());
      return std::unexpected(VideoFatal(
          "36AC",
          "A manual start time can only be given when importing a single video. Import the "
          "videos without it and correct each video's start time afterwards."));
    }
  } else {
    log::Debug(kAddChunkTarget, "No manual timestamp provided, will use video metadata");
  }

  // The resolver checks nothing on disk: a missing program is a failure to
  // locate it here, before any video is touched.
  std::expected<fs::path, std::string> engine = std::unexpected(std::string());
  if (auto resolved = common::resolve_engine_path(*app); !resolved) {
    engine = std::unexpected(resolved.error().text());
  } else if (std::error_code error; !fs::is_regular_file(*resolved, error)) {
    engine = std::unexpected("quendar executable not found at " + resolved->string());
  } else {
    engine = *resolved;
  }
  if (!engine) {
    log::Error(kAddChunkTarget, "Failed to resolve quendar path: {}", engine.error());
    return std::unexpected(VideoFatal(
        "72AC", "Could not locate quendar. The application may be incorrectly installed."));
  }
  log::Debug(kAddChunkTarget, "Quendar path: {}", engine->string());
  auto invocation = resolve_exiftool(*app);
  if (!invocation) {
    log::Error(kAddChunkTarget, "Failed to resolve ExifTool: {}", invocation.error());
    return std::unexpected(VideoFatal(
        "95AC", "Could not locate ExifTool. The application may be incorrectly installed."));
  }
  log::Debug(kAddChunkTarget, "ExifTool invocation: {}", invocation_text(*invocation));
  auto cache = app->Resolve(std::string(kExifToolCache), common::BaseFolder::kCache);
  if (!cache) {
    log::Error(kAddChunkTarget, "Failed to resolve cache directory: {}", cache.error());
    return std::unexpected(VideoFatal("98AC", "Could not resolve application cache directory."));
  }
  log::Debug(kAddChunkTarget, "ExifTool cache directory: {}", cache->string());

  const std::size_t count = in.videos.size();
  log::Info(kAddChunkTarget, "Starting keyframe extraction from {} video(s)", count);
  std::vector<common::ChunkCamera> cameras;
  std::vector<common::ImageExtractedInformation> frames;
  std::vector<std::string> untimed;
  // Counts from 1 because i is also the visible video number. The second video has camera id 2 and
  // writes frames with the prefix "v02_", so frames of different videos cannot collide by name in
  // the shared keyframe folder.
  for (std::size_t i = 1; i <= count; ++i) {
    const fs::path video(in.videos[i - 1]);
    const std::string video_name = path_text(video.filename());
    log::Info(kAddChunkTarget, "Extracting video {} of {}: {}", i, count, video.string());
    const keyframes::KeyframeRequest request{
        .video_path = video,
        .engine_path = *engine,
        .invocation = *invocation,
        .cache_dir = *cache,
        .staging_dir = chunk_path / (std::string(kStagingPrefix) + VideoNumber(i)),
        .keyframe_dir = keyframe_dir,
        .file_prefix = "v" + VideoNumber(i) + "_",
        .camera_id = static_cast<std::uint32_t>(i),
        .device_type = in.device_type,
        .spherical = spherical,
        .rtk = in.rtk.value_or(false),
        .motion_profile = in.motion_profile.value_or(common::VideoMotionProfile::kWalking),
        .manual_start = manual_start,
        .user_priors = in.user_priors,
        .progress_base = frames.size(),
    };
    auto extracted = keyframes::extract_keyframes(*app, request);
    if (!extracted) {
      log::Error(kAddChunkTarget, "Keyframe extraction failed: {}",
                 extracted.error().message(video_name));
      // An empty record stands for a cancel by the user. It is passed up as an error without a
      // message, so the job is not marked finished and no error event is sent. Any failure ends
      // the run, even if earlier videos were extracted.
      std::optional<FrontendErrorMessage> record = extracted.error().to_frontend_error(video_name);
      if (!record) log::Info(kAddChunkTarget, "Video import cancelled by the user");
      return std::unexpected(std::move(record));
    }
    log::Info(kAddChunkTarget, "Extracted {} keyframes from {}", extracted->frames.size(),
              video.string());
    // Doubts about the spherical metadata are only a warning; the video's frames are used all the
    // same.
    if (spherical) {
      if (auto warning = keyframes::check_spherical_metadata(extracted->metadata, video_name)) {
        log::Warn(kAddChunkTarget, "Spherical video warning: {}", warning->user_friendly_message);
        auto sent = app->Emit(kErrorEvent, warning->serialize());
        if (!sent) log::Error(kAddChunkTarget, "Failed to emit spherical warning: {}", sent.error());
      }
    }
    const exif::VideoMetadata& metadata = extracted->metadata;
    if (!metadata.timestamp) untimed.push_back(video_name);
    std::vector<camera_grouping::GroupedImage> grouped;
    // The frames are copied for the grouping because the originals are still needed: they are
    // moved into the common list at the end of this pass. That move has to stay last.
    for (const common::ImageExtractedInformation& frame : extracted->frames) {
      grouped.push_back({frame, extracted->rung});
    }
    cameras.push_back(camera_grouping::group_video_cameras(
        static_cast<std::uint32_t>(i), grouped, VideoFamily(in.device_type), video,
        metadata.frame_rate, metadata.creation_time, manual_start));
    std::move(extracted->frames.begin(), extracted->frames.end(), std::back_inserter(frames));
  }
  // Sorting waits until all videos are merged, so the order is established over the whole segment
  // and not within each video.
  camera_grouping::sort_images(frames);
  log::Info(kAddChunkTarget, "Successfully extracted {} keyframes across {} camera(s)",
            frames.size(), cameras.size());
  placeholder_focal_warning(*app, cameras, kVideoContext);
  // A missing creation time does not stop the import. One warning is sent for all affected videos,
  // naming at most three of them.
  if (!untimed.empty()) {
    const std::string names = name_preview(untimed);
    log::Warn(kAddChunkTarget, "{} of {} video(s) carry no creation time: {}", untimed.size(),
              count, names);
    auto sent = app->Emit(
        kErrorEvent,
        with_error_params(
            VideoWarning("632AC",
                         fmt::format("{} of {} videos have no embedded creation time ({}). NMEA "
                                     "georeferencing needs a start time for each of them, which "
                                     "can only be set in the Segment viewer before the segment is "
                                     "reconstructed.",
                                     untimed.size(), count, names)),
            {{"untimed", static_cast<double>(untimed.size())},
             {"total", static_cast<double>(count)},
             {"names", names}})
            .serialize());
    if (!sent) log::Error(kAddChunkTarget, "Failed to emit untimed video warning: {}", sent.error());
  }
  const std::size_t frame_count = frames.size();
  common::ProjectChunk chunk =
      new_chunk_record(identity, path_text(chunk_path), path_text(keyframe_dir), in.device_type,
                       VideoMake(in.device_type), std::move(cameras), std::move(frames));
  chunk.image_order_type = common::DeviceOrderType::kVideoSequence;
  std::optional<FrontendErrorMessage> low_count;
  if (frame_count < kMinimumImageCount && !spherical) {
    low_count = VideoWarning("300AC", fmt::format("Segment contains fewer than {} images, "
                                                  "reconstructions may fail due to inability to "
                                                  "properly auto-estimate camera distortion "
                                                  "values!",
                                                  kMinimumImageCount));
  }
  SendResult(*app, chunk, std::move(low_count));
  return {};
}

}  // namespace

// Video counterpart of the folder command, with the same guard scope and the same null answer in
// every case.
void add_video_based_chunk_command(const common::AppHandleRef& app,
                                   ::platform::webview::Call& call, command::DecodedArgs& args) {
  const VideoArgs in{
      .project_root = args.get<std::string>("pathToProjectRoot"),
      .videos = args.get<std::vector<std::string>>("pathToVideoFileList"),
      .device_type = args.get<DeviceType>("deviceType"),
      .manual_timestamp = args.get_optional<std::string>("manualTimestamp"),
      .user_priors = args.get_optional<common::UserIntrinsicPriors>("userPriors"),
      .rtk = args.get_optional<bool>("isRtk"),
      .motion_profile = args.get_optional<common::VideoMotionProfile>("motionProfile"),
  };
  {
    process::JobGuard job = process::begin_job(app, process::JobKind::kAddChunk, "");
    auto outcome = RunVideoImport(app, in);
    if (!outcome) {
      // The error itself may be empty, which means the user cancelled; there is then nothing to
      // report. The check also has to come before the inner optional is dereferenced.
      if (outcome.error()) common::emit_frontend_error(*app, kErrorEvent, std::move(*outcome.error()));
    } else {
      job.mark_finished();
    }
  }
  command::answer_null(call, {});
}

}  // namespace corvane::add_chunk::add_chunk_command
