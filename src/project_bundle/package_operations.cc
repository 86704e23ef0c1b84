#include "src/project_bundle/package_operations.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "src/common/uuid.h"
#include "src/project_bundle/package_errors.h"

namespace corvane::project_bundle {

namespace fs = std::filesystem;
using common::FrontendErrorMessage;

namespace {

FrontendErrorMessage Damaged(std::string detail) {
  return package_damaged_error(ArchiveError::Text(std::move(detail)));
}

// The version as a non-negative JSON integer; none for any other value.
std::optional<std::uint64_t> FormatVersion(const nlohmann::json& manifest) {
  if (!manifest.is_object()) return std::nullopt;
  const auto found = manifest.find("bundleFormatVersion");
  if (found == manifest.end() || !found->is_number_integer()) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  const auto value = found->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

std::string AppVersion(const nlohmann::json& manifest) {
  const auto found = manifest.find("appVersion");
  if (found == manifest.end() || !found->is_string()) return "?";
  return found->get<std::string>();
}

// The id as a UUID when it is written with hexadecimal digits and hyphens
// only, in the 32-digit or the grouped form.
std::optional<common::Uuid> ParseId(const std::string& id) {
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
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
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
    return project_bundle::read_package(package_path);
  }
  ImageFolderCheck check_image_folder(const std::vector<common::LinkedImage>& images,
                                      const fs::path& folder) override {
    return project_bundle::check_image_folder(images, folder);
  }
  bool has_import() const override { return false; }
  std::expected<ImportPackageResult, FrontendErrorMessage> import_package(
      const fs::path&, const std::map<std::string, std::string>&, const fs::path&,
      ProgressReporter&) override {
    return std::unexpected(unpack_failed_error("importing is not available in this build"));
  }
};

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
  for (const common::BundleSegment& segment : summary.manifest.segments) {
    if (segment.chunk_format_version > kNewestChunkFormatVersion) {
      return std::unexpected(newer_version_error(summary.manifest.app_version));
    }
  }
  auto project = read_json_entry<common::BundleProject>(archive, "project.json");
  if (!project) return std::unexpected(package_damaged_error(project.error()));
  summary.project = std::move(*project);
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
    const bool found = StaysInside(image.name) &&
                       ::stat((folder / image.name).c_str(), &metadata) == 0 &&
                       S_ISREG(metadata.st_mode);
    if (!found) {
      ++check.missing_count;
      if (!check.first_missing) check.first_missing = image.name;
    } else if (image.size && *image.size != static_cast<std::uint64_t>(metadata.st_size)) {
      ++check.mismatched_count;
    }
  }
  return check;
}

std::shared_ptr<PackageOperations> make_package_operations() {
  return std::make_shared<FilePackageOperations>();
}

}  // namespace corvane::project_bundle
