// Reading a project package and checking an image folder against a
// package segment's linked images: the package operations the commands run.
//
// Reading opens the package, reads "manifest.json" and "project.json" and
// runs the acceptance checks in this order; the first failure is the answer
// (all in the context projectImport, one parameter each):
//   177PB  the file is no readable zip archive; "manifest.json" is missing,
//          too large or no JSON; or its "bundleFormatVersion" is not a
//          non-negative JSON integer ("no bundleFormatVersion")
//   187PB  "bundleFormatVersion" 2 or more, told before the manifest is
//          decoded ("version": its "appVersion" when that is a string, else
//          "?"), or a segment's "chunkFormatVersion" above 3
//   198PB  the manifest does not decode ("manifest.json: <message>");
//          "project.json" is missing, too large or does not decode, or
//          repeats one of its fields; the two name different projects; the
//          project id or a chunk id is no UUID of hexadecimal digits and
//          hyphens in the 32-digit or the 8-4-4-4-12 form ("'<id>' is not a
//          valid id"); a chunk id names the same UUID as an earlier one,
//          whatever its letter case or form ("segment <id> is listed twice")
//
// The image check looks up each listed name in the folder, following links:
// a name with no regular file behind it is missing, one whose file has
// another length than its recorded size is mismatched. A name that is
// absolute or has an empty, "." or ".." part would reach outside the folder
// and counts as missing without a look-up. The check never fails.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <memory>
#include <vector>

#include "src/common/frontend_error_message.h"
#include "src/common/package_records.h"
#include "src/project_bundle/archive.h"
#include "src/project_bundle/package_command.h"

namespace corvane::project_bundle {

inline constexpr std::uint64_t kNewestBundleFormatVersion = 1;
inline constexpr std::uint64_t kNewestChunkFormatVersion = 3;

// Opens the package at `package_path`, reads it and closes it again.
std::expected<PackageSummary, common::FrontendErrorMessage> read_package(
    const std::filesystem::path& package_path);
// Reads the manifest and project of a package already open.
std::expected<PackageSummary, common::FrontendErrorMessage> read_package_contents(
    Archive& archive);

ImageFolderCheck check_image_folder(const std::vector<common::LinkedImage>& images,
                                    const std::filesystem::path& folder);

// Importing puts a package into "<projects folder>/<project id>": it reads
// the package as above, checks the image folder of every segment with
// linked images (226PB none chosen, 216PB images missing or of another
// size), reads every segment record (198PB unreadable, naming another
// segment, not decodable, or not keeping its own folder: its "chunkPath"
// must be exactly "<segment>"), refuses an existing target folder (207PB),
// creates the projects folder (244PB), checks the free space (99PB),
// unpacks into the staging folder ".import-<project id>-<pid>" beside the
// target (235PB for a system error, 198PB for the archive's message),
// rewrites each record's portable paths into the final segment folder and
// the chosen image folder (198PB), and renames the staging folder into
// place (235PB). Each absolute path of a rewritten record that names a
// place outside its segment folder and its image folder is made empty with
// the warning "Project package: segment '<name>' drops the outside path at
// <pointer>". Nothing is written outside the staging folder, which is
// removed after every failure and after a cancel.
struct ImportRequest {
  std::filesystem::path package_path;
  std::filesystem::path projects_folder;
  std::map<std::string, std::string> image_folders;  // by chunk id
};

std::expected<ImportPackageResult, common::FrontendErrorMessage> import_package(
    const ImportRequest& request, ProgressReporter& progress, const CancelTest& cancelled,
    const PackageSystem& system = {});

// The operations registered with the application at set-up, on `system`.
std::shared_ptr<PackageOperations> make_package_operations(PackageSystem system = {});

}  // namespace corvane::project_bundle
