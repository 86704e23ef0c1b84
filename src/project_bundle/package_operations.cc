/*
 * Reads project packages, compares folders of images with the lists in a manifest, and imports a
 * package as a project folder. Reading and importing both go through `read_package_contents`, so
 * they accept the same packages, and later steps can rely on its checks of the ids. An import
 * first runs the checks that only read, then unpacks into a staging folder beside the target,
 * rewrites the segment records for their final place and renames the staging folder as its last
 * step. Until that rename nothing stands under the target's name, so a failure only has to remove
 * the staging folder. `FilePackageOperations` puts these functions behind the `PackageOperations`
 * interface.
 */
#include "src/project_bundle/package_operations.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "src/common/json_text.h"
#include "src/common/log.h"
#include "src/common/uuid.h"
#include "src/project_bundle/package_errors.h"
#include "src/project_bundle/portable_paths.h"

namespace corvane::project_bundle {

namespace fs = std::filesystem;
using common::FrontendErrorMessage;

namespace {

// Wraps the text in an ArchiveError, so a check made here gives the same kind of error as a
// failure inside the archive.
FrontendErrorMessage Damaged(std::string detail) {
  return package_damaged_error(ArchiveError::Text(std::move(detail)));
}

// The version as a non-negative JSON integer; none for any other value.
std::optional<std::uint64_t> FormatVersion(const nlohmann::json& manifest) {
  if (!manifest.is_object()) return std::nullopt;
  const auto found = manifest.find("bundleFormatVersion");
  // 1.0 is a floating-point number to the JSON library and is refused here, although it equals 1.
  if (found == manifest.end() || !found->is_number_integer()) return std::nullopt;
  // Unsigned values are taken first, because one above the signed 64-bit maximum would not survive
  // the read as `int64_t` below.
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  const auto value = found->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

// Works on the raw JSON because a manifest of a newer layout may not decode. A missing or
// non-string value gives "?", so the error still has something to show.
std::string AppVersion(const nlohmann::json& manifest) {
  const auto found = manifest.find("appVersion");
  if (found == manifest.end() || !found->is_string()) return "?";
  return found->get<std::string>();
}

// The id as a UUID when it is written with hexadecimal digits and hyphens
// only, in the 32-digit or the grouped form.
std::optional<common::Uuid> ParseId(const std::string& id) {
  // Runs before the parser so that other notations, such as an id in braces, never reach it. An
  // empty id passes this test and is left to the parser.
  const bool plain = std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
  });
  if (!plain) return std::nullopt;
  auto parsed = common::Uuid::Parse(id);
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::string NotValid(const std::string& id) { return "'" + id + "' is not a valid id"; }

// Whether `name` stays inside the folder it is joined to.
bool StaysInside(const std::string& name) {
  // A NUL would end the C string given to `stat` early, and another file than the named one would
  // be looked up.
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    // Without a further slash the count is huge and `substr` cuts it to the rest of the name.
    // "a/../b" gives "a" and then "..", which is refused; "a/" gives "a" and then an empty part,
    // also refused.
    const std::string_view part = std::string_view(name).substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

class FilePackageOperations : public PackageOperations {
 public:
  std::expected<PackageSummary, FrontendErrorMessage> read_package(
      const fs::path& package_path) override {
    // The namespace is spelled out because the member of the same name hides the free function.
    return project_bundle::read_package(package_path);
  }
  ImageFolderCheck check_image_folder(const std::vector<common::LinkedImage>& images,
                                      const fs::path& folder) override {
    return project_bundle::check_image_folder(images, folder);
  }
  std::expected<ImportPackageResult, FrontendErrorMessage> import_package(
      const fs::path& package_path, const std::map<std::string, std::string>& image_folders,
      const fs::path& projects_folder, ProgressReporter& progress) override {
    // The request takes the projects folder before the image folders, unlike this method's own
    // parameters. Cancelling is asked of the current job.
    return project_bundle::import_package({package_path, projects_folder, image_folders}, progress,
                                          [] { return process::current_job_cancelled(); },
                                          system_);
  }

  explicit FilePackageOperations(PackageSystem system) : system_(std::move(system)) {}

 private:
  const PackageSystem system_;
};

FrontendErrorMessage ImportError(std::string_view code, std::string message) {
  return FrontendErrorMessage::New(common::ErrorContext::kProjectImport, true, false, code,
                                   std::move(message));
}

// Paths are raw bytes and need not be UTF-8, which JSON text has to be. The result is for messages
// and answers; file operations keep using the `fs::path`.
std::string PathText(const fs::path& path) { return common::ToValidUtf8Lossy(path.native()); }

std::string SystemText(std::error_code error) {
  return process::IoError::FromSystem(error).message;
}

// Errors are dropped so that the failure that led to the clean-up stays the one reported. A folder
// that does not exist is no error either.
void RemoveQuietly(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

// The segment records of the package in manifest order, checked: each names
// its own segment and keeps its own folder, and decodes as a chunk record.
std::expected<std::vector<nlohmann::json>, FrontendErrorMessage> ReadSegmentRecords(
    Archive& archive, const common::BundleManifest& manifest) {
  std::vector<nlohmann::json> records;
  for (const common::BundleSegment& segment : manifest.segments) {
    // The id has passed `ParseId`, so it holds only hexadecimal digits and hyphens and can't add a
    // folder part to the entry name.
    auto value = read_json_entry(archive, "segments/" + segment.chunk_id + ".json");
    if (!value) return std::unexpected(package_damaged_error(value.error()));
    const auto id = value->is_object() ? value->find("chunkId") : value->end();
    // The object test comes first, so `id` is never dereferenced for another kind of value. The
    // ids are compared as text: the same UUID in another letter case is refused.
    if (!value->is_object() || id == value->end() || !id->is_string() ||
        id->get<std::string>() != segment.chunk_id) {
      return std::unexpected(
          Damaged("the record of segment " + segment.chunk_id + " names another segment"));
    }
    // The folder the record keeps is the one the import gives it, whatever
    // the package says: later steps delete and write below it.
    const auto folder = value->find("chunkPath");
    // The match is exact: "<segment>/x" or a value that is no string is refused too.
    if (folder == value->end() || *folder != kSegmentPlaceholder) {
      return std::unexpected(
          Damaged("the record of segment " + segment.chunk_id + " does not keep its own folder"));
    }
    // Decoded only as a check, before anything is written. The JSON itself is kept, because the
    // path rewriting in `RewriteRecords` works on JSON.
    if (auto decoded = common::ProjectChunk::from_json_value(*value); !decoded) {
      return std::unexpected(
          Damaged("segments/" + segment.chunk_id + ".json: " + decoded.error()));
    }
    records.push_back(std::move(*value));
  }
  return records;
}

// Rewrites the records' paths for their final folders below `target`.
std::expected<std::vector<common::ProjectChunk>, FrontendErrorMessage> RewriteRecords(
    const ImportRequest& request, const common::BundleManifest& manifest,
    std::vector<nlohmann::json>& records, const fs::path& staging, const fs::path& target) {
  std::vector<common::ProjectChunk> chunks;
  for (std::size_t i = 0; i < records.size(); ++i) {
    // `ReadSegmentRecords` adds one record per segment in manifest order or fails, so both lists
    // share the index.
    const common::BundleSegment& segment = manifest.segments[i];
    std::error_code error;
    // A segment without files of its own still gets its folder; one that unpacking already made is
    // no error.
    fs::create_directories(staging / segment.chunk_id, error);
    if (error) return std::unexpected(unpack_failed_error(SystemText(error)));
    // The records get paths below the target while the files still lie in staging, so they become
    // true only with the rename.
    const fs::path folder = target / segment.chunk_id;
    std::optional<fs::path> images;
    if (auto chosen = request.image_folders.find(segment.chunk_id);
        chosen != request.image_folders.end()) {
      images = fs::path(chosen->second);
    }
    // Goes before the outside-path check, which needs the placeholders already turned into real
    // paths to compare them with the two folders.
    if (auto failed = resolve_portable_paths(records[i], folder, images)) {
      return std::unexpected(Damaged(*failed));
    }
    for (const std::string& pointer : drop_outside_paths(records[i], folder, images)) {
      log::Warn(kPackageCommandTarget, "Project package: segment '{}' drops the outside path at {}",
                segment.chunk_name, pointer);
    }
    // Decoded again, since the chunks handed back must carry the rewritten paths.
    auto chunk = common::ProjectChunk::from_json_value(records[i]);
    if (!chunk) {
      return std::unexpected(Damaged("segments/" + segment.chunk_id + ".json: " + chunk.error()));
    }
    chunks.push_back(std::move(*chunk));
  }
  return chunks;
}

}  // namespace

std::expected<PackageSummary, FrontendErrorMessage> read_package(const fs::path& package_path) {
  auto archive = open_archive(package_path);
  if (!archive) return std::unexpected(not_a_package_error(archive.error().detail()));
  return read_package_contents(*archive);  // the archive closes on return
}

std::expected<PackageSummary, FrontendErrorMessage> read_package_contents(Archive& archive) {
  auto value = read_json_entry(archive, "manifest.json");
  if (!value) return std::unexpected(not_a_package_error(value.error().detail()));
  const std::optional<std::uint64_t> version = FormatVersion(*value);
  if (!version) return std::unexpected(not_a_package_error("no bundleFormatVersion"));
  if (*version > kNewestBundleFormatVersion) {
    return std::unexpected(newer_version_error(AppVersion(*value)));
  }
  PackageSummary summary;
  auto manifest = common::BundleManifest::from_json_value(*value);
  if (!manifest) return std::unexpected(Damaged("manifest.json: " + manifest.error()));
  summary.manifest = std::move(*manifest);
  // These versions are known only once the manifest is decoded, unlike the bundle version above.
  for (const common::BundleSegment& segment : summary.manifest.segments) {
    if (segment.chunk_format_version > kNewestChunkFormatVersion) {
      return std::unexpected(newer_version_error(summary.manifest.app_version));
    }
  }
  auto project = read_json_entry<common::BundleProject>(archive, "project.json");
  if (!project) return std::unexpected(package_damaged_error(project.error()));
  summary.project = std::move(*project);
  // Compared as text, so two spellings of one UUID count as different. Afterwards one validity
  // check covers both ids.
  if (summary.project.project_id != summary.manifest.project_id) {
    return std::unexpected(Damaged("the project and the manifest name different projects"));
  }
  if (!ParseId(summary.manifest.project_id)) {
    return std::unexpected(Damaged(NotValid(summary.manifest.project_id)));
  }
  std::vector<common::Uuid> ids;
  for (const common::BundleSegment& segment : summary.manifest.segments) {
    const auto id = ParseId(segment.chunk_id);
    if (!id) return std::unexpected(Damaged(NotValid(segment.chunk_id)));
    ids.push_back(*id);
  }
  // Compared as UUIDs: every later step names a chunk by its UUID, so ids
  // that differ only in case or form would become one chunk.
  std::set<common::Uuid> seen;
  // Starts only when every id has parsed, so an invalid id is reported before a repeated one. The
  // message quotes the later spelling.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!seen.insert(ids[i]).second) {
      return std::unexpected(
          Damaged("segment " + summary.manifest.segments[i].chunk_id + " is listed twice"));
    }
  }
  return summary;
}

ImageFolderCheck check_image_folder(const std::vector<common::LinkedImage>& images,
                                    const fs::path& folder) {
  ImageFolderCheck check;
  check.image_count = images.size();
  for (const common::LinkedImage& image : images) {
    struct stat metadata {};
    // The name test must come first: joining an absolute name to `folder` would replace the folder
    // altogether. `metadata` is filled only when `found` is true, and the size comparison below
    // relies on that.
    const bool found = StaysInside(image.name) &&
                       ::stat((folder / image.name).c_str(), &metadata) == 0 &&
                       S_ISREG(metadata.st_mode);
    if (!found) {
      ++check.missing_count;
      // Only missing images are named, not those of another size. A name listed twice is counted
      // twice.
      if (!check.first_missing) check.first_missing = image.name;
    } else if (image.size && *image.size != static_cast<std::uint64_t>(metadata.st_size)) {
      ++check.mismatched_count;
    }
  }
  return check;
}

std::expected<ImportPackageResult, FrontendErrorMessage> import_package(
    const ImportRequest& request, ProgressReporter& progress, const CancelTest& cancelled,
    const PackageSystem& system) {
  auto archive = open_archive(request.package_path);
  if (!archive) return std::unexpected(not_a_package_error(archive.error().detail()));
  auto summary = read_package_contents(*archive);
  if (!summary) return std::unexpected(std::move(summary.error()));
  // Refers into `summary`, which therefore has to live until the end of the import.
  const common::BundleManifest& manifest = summary->manifest;

  for (const common::BundleSegment& segment : manifest.segments) {
    if (!segment.linked_images) continue;
    const auto chosen = request.image_folders.find(segment.chunk_id);
    if (chosen == request.image_folders.end()) {
      return std::unexpected(
          ImportError("226PB", "No image folder was selected for segment " + segment.chunk_name + ".")
              .with_param("segment", segment.chunk_name));
    }
    const ImageFolderCheck check = check_image_folder(segment.linked_images->images, chosen->second);
    // Images of another size count as missing here: two absent and one of another length are
    // reported as 3.
    if (const std::uint64_t missing = check.missing_count + check.mismatched_count; missing > 0) {
      return std::unexpected(
          ImportError("216PB", std::to_string(missing) + " images of segment " +
                                   segment.chunk_name + " are missing from the selected folder.")
              .with_param_value("missing", static_cast<double>(missing))
              .with_param("segment", segment.chunk_name));
    }
  }

  auto records = ReadSegmentRecords(*archive, manifest);
  if (!records) return std::unexpected(std::move(records.error()));

  const fs::path target = request.projects_folder / manifest.project_id;
  struct stat metadata {};
  // `lstat` does not follow links, so even a link that leads nowhere counts as an existing target.
  if (::lstat(target.c_str(), &metadata) == 0) {
    const std::string text = PathText(target);
    return std::unexpected(
        ImportError("207PB", "The folder " + text + " already exists, so the project can't be "
                                                    "imported into it.")
            .with_param("path", text));
  }
  std::error_code error;
  // Made before the space check, which asks about this very folder.
  fs::create_directories(request.projects_folder, error);
  if (error) return std::unexpected(project_folder_error(SystemText(error)));

  std::uint64_t needed = kFreeSpaceMargin;
  for (const common::BundleFileEntry& file : manifest.files) needed += file.size;
  // When the system can't tell the free space, the import goes on.
  if (const auto available = system.free_space(request.projects_folder);
      available && *available < needed) {
    return std::unexpected(not_enough_space_error(true, needed, *available));
  }

  // Beside the target, so that the final rename stays within one parent folder; the process id
  // keeps imports of two processes apart.
  const fs::path staging = request.projects_folder / (".import-" + manifest.project_id + "-" +
                                                      std::to_string(::getpid()));
  // A folder left under this name by an earlier process with the same id would otherwise mix its
  // files into the project.
  RemoveQuietly(staging);
  fs::create_directories(staging, error);
  if (error) return std::unexpected(project_folder_error(SystemText(error)));

  auto extracted = extract_zip(
      *archive, manifest, staging,
      [&progress](const ArchiveProgress& counts) { emit_package_progress(progress, counts); },
      cancelled);
  if (!extracted) {
    RemoveQuietly(staging);
    const ArchiveError& failure = extracted.error();
    // A cancel is an answer without `done`, not an error, so it is sorted out before the two kinds
    // of failure.
    if (failure.cancelled()) return ImportPackageResult{};
    if (std::holds_alternative<process::IoError>(failure.cause)) {
      return std::unexpected(unpack_failed_error(failure.detail()));
    }
    return std::unexpected(package_damaged_error(failure));
  }
  auto chunks = RewriteRecords(request, manifest, *records, staging, target);
  if (!chunks) {
    RemoveQuietly(staging);
    return std::unexpected(std::move(chunks.error()));
  }

  // The replacement and the real rename both leave their result in `error`. A target that has
  // appeared since the check and is not empty makes the real rename fail.
  if (system.rename_folder) {
    error = system.rename_folder(staging, target);
  } else {
    fs::rename(staging, target, error);
  }
  if (error) {
    RemoveQuietly(staging);
    return std::unexpected(unpack_failed_error(SystemText(error)));
  }
  return ImportPackageResult{ImportPackageResult::Done{summary->project, PathText(target),
                                                       std::move(*chunks), manifest.app_version}};
}

std::shared_ptr<PackageOperations> make_package_operations(PackageSystem system) {
  return std::make_shared<FilePackageOperations>(std::move(system));
}

}  // namespace corvane::project_bundle
