/*
 * Runs an external engine that turns Gaussian-splat PLY files into SOG output, then checks and
 * measures what it wrote. `write_sog` checks the input, picks a working folder, runs the child,
 * reads "meta.json" back and, for a bundle, packs that folder into one archive.
 * `write_streamed_sog` hands its inputs over in a temporary JSON manifest and accepts the run once
 * "lod-meta.json" exists. Both append the same engine flags and send a non-zero exit through
 * `classify_engine_failure`, so failures come back as `SogExportError` values, which
 * `into_frontend_error` turns into records for the user interface. Temporary paths are held by
 * destructors, so early returns clean up too.
 */
#include "src/export/sog_writer.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/common/json_text.h"
#include "src/common/log.h"
#include "src/common/text_fields.h"
#include "src/common/zip_writer.h"
#include "src/process/process_registry.h"

namespace corvane::exports {
namespace fs = std::filesystem;

namespace {

std::string error_text(const std::error_code& error) { return error.message(); }

// Removes a temporary folder with everything in it when it goes.
struct TemporaryFolder {
  // Empty means that nothing is owned. `write_sog` leaves it empty when it converts straight into
  // the caller's folder, which must survive the call.
  fs::path path;
  ~TemporaryFolder() {
    if (path.empty()) return;
    std::error_code ignored;
    // The error is dropped because a destructor has no way to report it; the overload with an
    // error code also keeps a failed removal from throwing here.
    fs::remove_all(path, ignored);
  }
};

std::expected<fs::path, std::error_code> make_temporary_folder() {
  std::error_code error;
  fs::path base = fs::temp_directory_path(error);
  if (error) return std::unexpected(error);
  // `mkdtemp` replaces the six X characters in place, so the pattern has to be a writable string
  // of our own, and after the call it holds the real folder name.
  std::string pattern = (base / ".tmpXXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    // `errno` is read directly after the failed call, before another library call can overwrite
    // it.
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return fs::path(pattern);
}

// True when the file system has metadata for `path` (links followed).
bool has_metadata(const fs::path& path) {
  // Folders pass this check as well as files. Any `stat` failure counts as absent, so a path
  // behind an unreadable folder is reported in the same way as a missing one.
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// Returns an owning copy because callers pass temporaries, such as the result of
// `ToValidUtf8Lossy`; a view into one would dangle once the statement ends.
std::string trimmed(std::string_view text) { return std::string(common::TrimBlanks(text)); }

// The engine flags every conversion passes after its own.
void append_engine_flags(std::vector<std::string>& args, const SogOptions& options) {
  // The flags are built in a temporary vector because the elements of a bare initializer list are
  // const and could not be moved from. An unset palette size is passed as "0", so the engine gets
  // the same ten arguments in the same order on each run.
  for (std::string& arg : std::vector<std::string>{
           "--gpu_index", std::to_string(options.gpu_index), "--iterations",
           std::to_string(options.iterations), "--palette_size",
           std::to_string(options.palette_size.value_or(0)), "--max_tile_mb",
           std::to_string(options.max_tile_mb), "--max_resident_sh_mb",
           std::to_string(options.max_resident_sh_mb)}) {
    args.push_back(std::move(arg));
  }
}

}  // namespace

SogExportError SogExportError::io(const fs::path& path, const std::error_code& error) {
  // Turns the code into its system message at once, so the error stores plain text and can be
  // compared field by field.
  return io(path, error_text(error));
}
SogExportError SogExportError::io(const fs::path& path, std::string detail) {
  return {Kind::kIo, path.string(), std::move(detail)};
}
SogExportError SogExportError::spawn_failed(const fs::path& engine, std::string detail) {
  return {Kind::kSpawnFailed, engine.string(), std::move(detail)};
}
SogExportError SogExportError::of(Kind kind, std::string detail) {
  return {kind, "", std::move(detail)};
}
SogExportError SogExportError::input_not_found(const fs::path& path) {
  return {Kind::kInputNotFound, path.string(), ""};
}
SogExportError SogExportError::cancelled() { return {Kind::kCancelled, "", ""}; }

std::string_view SogExportError::code() const {
  // The switch has no default, so a compiler with switch warnings can point out a newly added
  // kind. The return after it covers values outside the enumeration. The same holds for
  // `user_message` and `context_fields`, and the three have to be extended together.
  switch (kind) {
    case Kind::kIo: return "119SW";
    case Kind::kSpawnFailed: return "124SW";
    case Kind::kConversionFailed: return "129SW";
    case Kind::kGpuUnavailable: return "131SW";
    case Kind::kOutputUnreadable: return "134SW";
    case Kind::kArchive: return "135SW";
    case Kind::kInputNotFound: return "137SW";
    case Kind::kCancelled: return "138SW";
  }
  return "";
}

std::string SogExportError::user_message() const {
  switch (kind) {
    case Kind::kIo: return fmt::format("Could not write the SOG export to {}: {}", path, detail);
    case Kind::kSpawnFailed:
      return fmt::format(
          "The SOG converter could not be started ({}): {}. The application may be corrupted "
          "or incompletely installed.",
          path, detail);
    case Kind::kConversionFailed:
      return fmt::format("The Gaussian splat could not be converted to SOG: {}", detail);
    // The detail is left out of this text and of `context_fields`; it reaches the log in
    // `classify_engine_failure` instead.
    case Kind::kGpuUnavailable:
      return "Exporting to SOG needs a working GPU, and none was available. This export runs "
             "its compression on the graphics device and has no processor-only fallback.";
    case Kind::kOutputUnreadable:
      return fmt::format("The SOG converter finished but its output could not be read back: {}.",
                         detail);
    case Kind::kArchive: return fmt::format("The .sog archive could not be written: {}.", detail);
    case Kind::kInputNotFound:
      return fmt::format("The Gaussian splat to convert was not found at {}.", path);
    case Kind::kCancelled: return "The SOG export was canceled.";
  }
  return "";
}

std::vector<std::pair<std::string, std::string>> SogExportError::context_fields() const {
  switch (kind) {
    case Kind::kIo:
    case Kind::kSpawnFailed: return {{"path", path}, {"detail", detail}};
    case Kind::kInputNotFound: return {{"path", path}};
    case Kind::kConversionFailed:
    case Kind::kOutputUnreadable:
    case Kind::kArchive: return {{"detail", detail}};
    case Kind::kGpuUnavailable:
    case Kind::kCancelled: return {};
  }
  return {};
}

common::FrontendErrorMessage SogExportError::into_frontend_error(
    common::ErrorContext context) const {
  auto record =
      common::FrontendErrorMessage::New(context, true, false, code(), user_message());
  // The vector returned by `context_fields` lives until the loop ends, so binding references to
  // its pairs is valid. Kinds without fields skip the loop and keep only code and message.
  for (auto& [key, value] : context_fields()) {
    record = std::move(record).with_param_value(key, value);
  }
  return record;
}

std::string output_suffix(common::SplatOutputFormat format, std::string_view stem) {
  // Formats whose result is a folder have a fixed entry file and ignore `stem`; the others put it
  // in front. For the stem "garden", kSog gives "garden.sog" while kStreamedSog gives
  // "lod-meta.json".
  switch (format) {
    case common::SplatOutputFormat::kSog: return fmt::format("{}.sog", stem);
    case common::SplatOutputFormat::kSogUnbundled: return "meta.json";
    case common::SplatOutputFormat::kStreamedSog: return "lod-meta.json";
    case common::SplatOutputFormat::kCompressedPly: return fmt::format("{}.compressed.ply", stem);
    case common::SplatOutputFormat::kVoxel: return fmt::format("{}.voxel.json", stem);
    case common::SplatOutputFormat::kHtml: return fmt::format("{}.html", stem);
  }
  return "";
}

std::string engine_failure_message(std::string_view stderr_bytes, int exit_code) {
  std::string message = trimmed(common::ToValidUtf8Lossy(stderr_bytes));
  // Text of blanks alone is empty after trimming, so a silent exit with status 4 reads "exit code
  // 4" and the user message never ends in nothing.
  if (message.empty()) message = fmt::format("exit code {}", exit_code);
  return message;
}

SogExportError classify_engine_failure(std::string_view tool, std::string message) {
  // Cancellation is tested before the text, because a child stopped by a cancel also ends in
  // failure and its last output would otherwise be reported as a conversion error.
  if (process::current_job_cancelled() || process::cancel_in_progress()) {
    return SogExportError::cancelled();
  }
  // The search runs on a lowercase copy, so the log and the error keep the engine's own spelling.
  // "No Vulkan physical devices found" becomes "no vulkan physical devices found", matches the
  // first needle and gives kGpuUnavailable.
  std::string lower = message;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view needle :
       {"no vulkan", "no gpu", "without gpu support", "failed to find a suitable"}) {
    if (lower.find(needle) != std::string::npos) {
      log::Error(kSogWriterTarget, "{} found no usable GPU: {}", tool, message);
      return SogExportError::of(SogExportError::Kind::kGpuUnavailable, std::move(message));
    }
  }
  log::Error(kSogWriterTarget, "{} failed: {}", tool, message);
  return SogExportError::of(SogExportError::Kind::kConversionFailed, std::move(message));
}

std::vector<fs::path> list_regular_files(fs::directory_iterator listing) {
  std::vector<fs::path> kept;
  std::error_code error;
  // The iterator is advanced with an error code so that a failing folder read does not throw. Such
  // a failure ends the walk, and the paths gathered until then are returned.
  for (; listing != fs::directory_iterator(); listing.increment(error)) {
    if (error) break;
    std::error_code status_error;
    if (fs::is_regular_file(fs::status(listing->path(), status_error)) && !status_error) {
      kept.push_back(listing->path());
    }
  }
  return kept;
}

void sort_meta_last(std::vector<fs::path>& paths) {
  // The predicate is true for paths that belong in front. From a.webp, meta.json, z.webp it makes
  // a.webp, z.webp, meta.json. The comparison is exact, so "Meta.json" counts as an ordinary file,
  // and a path ending in a slash has no file name and stays in front.
  std::stable_partition(paths.begin(), paths.end(), [](const fs::path& path) {
    return !path.has_filename() || path.filename().native() != "meta.json";
  });
}

std::expected<std::uint64_t, SogExportError> pack_sog_archive(const fs::path& folder,
                                                              const fs::path& archive) {
  using Kind = SogExportError::Kind;
  std::error_code error;
  const fs::path parent = archive.parent_path();
  // A bare archive name has an empty parent, and there is no folder to create for it.
  if (!parent.empty()) {
    fs::create_directories(parent, error);
    if (error) return std::unexpected(SogExportError::io(parent, error));
  }
  // The folder is listed before the archive is created, so a new archive placed inside `folder`
  // does not end up in its own contents.
  fs::directory_iterator listing(folder, error);
  if (error) return std::unexpected(SogExportError::io(folder, error));
  std::vector<fs::path> files = list_regular_files(std::move(listing));
  // Directory order is unspecified. Sorting first and then moving "meta.json" makes the entry
  // order depend on the names alone; swapping the two calls would sort "meta.json" back among the
  // rest.
  std::sort(files.begin(), files.end());
  sort_meta_last(files);
  // Tested before the writer is created, so an empty folder does not produce an archive without
  // entries.
  if (files.empty()) {
    return std::unexpected(SogExportError::of(
        Kind::kOutputUnreadable, fmt::format("{} holds no converter output", folder.string())));
  }

  auto writer = common::ZipWriter::Create(archive);
  if (!writer) return std::unexpected(SogExportError::io(archive, writer.error().text));
  common::ZipEntryOptions entry_options;
  // Entries are stored as they are, because WebP images are already compressed and deflating them
  // again would cost time for little gain.
  entry_options.deflate = false;
  // Taken once before the loop, so the entries of one archive share a single timestamp.
  entry_options.modified = std::chrono::system_clock::now();
  for (const fs::path& file : files) {
    // Only the last path component becomes the entry name, which keeps the working folder's path
    // out of the archive. The names cannot collide because they come from one folder.
    const std::string name = file.filename().string();
    if (!common::IsValidUtf8(name)) {
      return std::unexpected(SogExportError::of(
          Kind::kArchive, fmt::format("{}: unusable file name", file.string())));
    }
    std::ifstream in(file, std::ios::binary);
    const int open_error = errno;
    if (!in.is_open()) {
      return std::unexpected(
          SogExportError::io(file, std::error_code(open_error, std::generic_category())));
    }
    // The whole file is held in memory and released before the next one is read. The extra
    // parentheses keep the line from being parsed as a function declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
      return std::unexpected(SogExportError::io(file, std::make_error_code(std::errc::io_error)));
    }
    auto written = common::write_zip_entry(*writer, name, bytes, entry_options);
    if (!written) {
      return std::unexpected(
          SogExportError::of(Kind::kArchive, fmt::format("{}: {}", name, written.error().text)));
    }
  }
  // Finishing is a separate step that can fail on its own, so success of the last entry is not yet
  // success of the archive.
  if (auto finished = writer->Finish(archive); !finished) {
    return std::unexpected(SogExportError::of(Kind::kArchive, finished.error().text));
  }
  return static_cast<std::uint64_t>(fs::file_size(archive, error));
}

namespace {

// The sum of the sizes of the regular files directly inside `folder` (no
// links, no sub-folders); 0 when it cannot be listed.
std::uint64_t own_files_size(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator listing(folder, error);
  if (error) return 0;
  std::uint64_t total = 0;
  for (; listing != fs::directory_iterator(); listing.increment(error)) {
    if (error) break;
    std::error_code status_error;
    // `symlink_status` does not follow links, so a link is skipped here although
    // `list_regular_files` would keep it. When the status cannot be read, the type is not regular
    // and the entry is skipped too.
    if (!fs::is_regular_file(fs::symlink_status(listing->path(), status_error))) continue;
    const auto size = fs::file_size(listing->path(), status_error);
    if (!status_error) total += size;
  }
  return total;
}

// What the engine's "meta.json" says: the splat count, and for the log the
// spherical-harmonics bands and palette size.
struct MetaSummary {
  // Mandatory: `read_meta` fails without it. The other two fields keep their defaults when the
  // file has no usable "shN" object.
  std::uint64_t count = 0;
  unsigned bands = 0;
  std::string palette = "none";
};

std::expected<MetaSummary, SogExportError> read_meta(const fs::path& folder) {
  using Kind = SogExportError::Kind;
  const fs::path meta = folder / "meta.json";
  std::ifstream in(meta, std::ios::binary);
  const int open_error = errno;
  if (!in.is_open()) {
    return std::unexpected(SogExportError::of(
        Kind::kOutputUnreadable,
        fmt::format("{}: {}", meta.string(),
                    std::error_code(open_error, std::generic_category()).message())));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  nlohmann::json value;
  // Parsing reports broken or empty text by throwing, and the exception is turned into an error
  // value here so that it does not leave the function.
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& parse_error) {
    return std::unexpected(SogExportError::of(
        Kind::kOutputUnreadable, fmt::format("{}: {}", meta.string(), parse_error.what())));
  }
  const auto count = value.is_object() ? value.find("count") : value.end();
  // The object test comes first, since a valid document may also be an array or a number. The
  // parser marks only non-negative integers as unsigned, so 1200 and 0 pass while -1 and 1200.0
  // are refused.
  if (!value.is_object() || count == value.end() || !count->is_number_unsigned()) {
    return std::unexpected(SogExportError::of(
        Kind::kOutputUnreadable, fmt::format("{}: no splat count", meta.string())));
  }
  MetaSummary summary{count->get<std::uint64_t>()};
  // Each optional member is checked for presence and type before it is read, so an unexpected
  // value leaves the default in place and does not fail an otherwise good conversion.
  if (const auto sh = value.find("shN"); sh != value.end() && sh->is_object()) {
    if (const auto b = sh->find("bands"); b != sh->end() && b->is_number_unsigned()) {
      summary.bands = static_cast<std::uint8_t>(b->get<std::uint64_t>());
    }
    if (const auto c = sh->find("count"); c != sh->end() && c->is_number_unsigned()) {
      summary.palette = std::to_string(c->get<std::uint64_t>());
    }
  }
  return summary;
}

}  // namespace

std::expected<SogResult, SogExportError> write_sog(const fs::path& input, const fs::path& output,
                                                   const SogOptions& options,
                                                   const fs::path& engine) {
  const auto started = std::chrono::steady_clock::now();
  if (!has_metadata(input)) return std::unexpected(SogExportError::input_not_found(input));
  std::error_code error;

  // Declared before the folder is created, so its destructor covers each later return, including
  // the one after packing.
  TemporaryFolder temporary;
  // Without bundling the engine writes directly into `output`. With it, the engine writes into the
  // temporary folder and `output` is touched only when packing starts.
  fs::path folder = output;
  if (options.bundle) {
    auto made = make_temporary_folder();
    if (!made) {
      std::error_code ignored;
      return std::unexpected(SogExportError::io(fs::temp_directory_path(ignored), made.error()));
    }
    temporary.path = *made;
    folder = *made;
  }
  // A folder that already exists is no error here, which is the normal case for the temporary one.
  fs::create_directories(folder, error);
  if (error) return std::unexpected(SogExportError::io(folder, error));

  ::platform::process::Command command;
  command.program = engine.string();
  command.args = {"ply_to_sog", "--input_path", input.string(), "--output_path", folder.string()};
  append_engine_flags(command.args, options);
  command.stdout_mode = ::platform::process::Stdio::kPipe;
  command.stderr_mode = ::platform::process::Stdio::kPipe;
  log::Debug(kSogWriterTarget, "ply_to_sog command: {} {}", command.program,
             fmt::join(command.args, " "));

  auto output_bytes = process::output(command);
  if (!output_bytes) {
    return std::unexpected(SogExportError::spawn_failed(engine, output_bytes.error().message));
  }
  // Logs the output line by line, before the exit status is looked at, so a failed run leaves its
  // lines in the log too. For "a\n\nb" it logs "a" and "b".
  for (std::string_view rest = output_bytes->stdout_bytes; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The last line may lack a newline. `npos + 1` wraps to 0, so without this test `rest` would
    // become the whole remainder again and the loop would never end.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    line = common::TrimBlanks(line);
    if (!line.empty()) log::Debug(kSogWriterTarget, "ply_to_sog: {}", line);
  }
  if (!output_bytes->status.success()) {
    return std::unexpected(classify_engine_failure(
        "ply_to_sog",
        engine_failure_message(output_bytes->stderr_bytes, output_bytes->status.code)));
  }

  // Read before packing, so output with an unreadable "meta.json" is refused without an archive
  // being started.
  auto meta = read_meta(folder);
  if (!meta) return std::unexpected(meta.error());
  // Covers the engine run and reading its summary, but not the packing that follows.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  log::Info(kSogWriterTarget, "SOG converted in {:.2f}s: {} gaussians, {} SH band(s), palette {}",
            seconds, meta->count, meta->bands, meta->palette);

  SogResult result{meta->count, 0};
  if (options.bundle) {
    auto bytes = pack_sog_archive(folder, output);
    if (!bytes) return std::unexpected(bytes.error());
    result.bytes = *bytes;
  } else {
    result.bytes = own_files_size(folder);
  }
  return result;
}

std::expected<void, SogExportError> write_streamed_sog(bool update,
                                                       const common::StreamManifest& manifest,
                                                       const fs::path& output,
                                                       const SogOptions& options,
                                                       const fs::path& engine,
                                                       const quendar::SogProgressContext& progress) {
  using Kind = SogExportError::Kind;
  const auto started = std::chrono::steady_clock::now();
  const std::string_view mode = update ? "update" : "build";
  std::error_code error;
  std::size_t level_count = 0;
  // Goes through the tiles to check each level file and counts the levels for the log line. One
  // missing file stops the export before a manifest or a child process exists.
  for (const common::StreamManifestTile& tile : manifest.tiles) {
    for (const auto& [level, path] : tile.levels) {
      ++level_count;
      if (!has_metadata(path)) return std::unexpected(SogExportError::input_not_found(path));
    }
  }
  if (!has_metadata(manifest.blocks_json)) {
    return std::unexpected(SogExportError::input_not_found(manifest.blocks_json));
  }

  const fs::path temporary_base = fs::temp_directory_path(error);
  if (error) return std::unexpected(SogExportError::io(temporary_base, error));
  std::string pattern = (temporary_base / "stream_manifest_XXXXXX.json").string();
  // The 5 is the length of ".json", which must stay behind the six replaced characters. The call
  // creates the file, so the name is reserved, and it rewrites `pattern`, which later serves as
  // the command argument.
  const int fd = ::mkstemps(pattern.data(), 5);
  if (fd < 0) {
    return std::unexpected(
        SogExportError::io(temporary_base, std::error_code(errno, std::generic_category())));
  }
  ::close(fd);
  // Removes the manifest file on every return from here on.
  struct RemoveFile {
    fs::path path;
    ~RemoveFile() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } manifest_file{pattern};

  auto text = manifest.to_pretty_json();
  if (!text) {
    return std::unexpected(
        SogExportError::of(Kind::kOutputUnreadable, "stream manifest: " + text.error()));
  }
  {
    std::ofstream out(manifest_file.path, std::ios::binary | std::ios::trunc);
    out.write(text->data(), static_cast<std::streamsize>(text->size()));
    // Closing flushes the buffer, so an error such as a full disk may show only now; the test has
    // to come after it. It also makes the manifest complete before the engine opens it.
    out.close();
    if (out.fail()) {
      return std::unexpected(SogExportError::io(
          manifest_file.path, fmt::format("could not write {}", manifest_file.path.string())));
    }
  }
  // Only the parent is created here; the stream folder itself is left to the engine.
  const fs::path parent = output.parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, error);
    if (error) return std::unexpected(SogExportError::io(parent, error));
  }

  ::platform::process::Command command;
  command.program = engine.string();
  command.args = {"ply_to_streamed_sog", "--mode",        std::string(mode),
                  "--input_manifest",    pattern,         "--output_path",
                  output.string()};
  append_engine_flags(command.args, options);
  log::Info(kSogWriterTarget, "Streamed SOG {} of {} tile level(s) into {}", mode, level_count,
            output.string());

  auto run = quendar::run_streamed_sog(command, "ply_to_streamed_sog", progress);
  if (!run) {
    // An interrupted run is told apart from an engine that could not be run, so a cancel is not
    // shown as a broken installation.
    if (run.error().interrupted()) return std::unexpected(SogExportError::cancelled());
    return std::unexpected(SogExportError::spawn_failed(engine, run.error().message));
  }
  if (run->exit_code != 0) {
    std::string message = trimmed(run->output);
    if (message.empty()) message = fmt::format("exit code {}", run->exit_code);
    return std::unexpected(classify_engine_failure("ply_to_streamed_sog", std::move(message)));
  }
  const fs::path lod_meta = output / "lod-meta.json";
  // An exit status of 0 is not enough. The entry file must exist, though its content is not read;
  // an error while looking counts as absent.
  if (!fs::exists(lod_meta, error)) {
    return std::unexpected(SogExportError::of(
        Kind::kOutputUnreadable, fmt::format("{} was not written", lod_meta.string())));
  }
  log::Info(kSogWriterTarget, "Streamed SOG {} finished in {:.2f}s", mode,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  return {};
}

}  // namespace corvane::exports
