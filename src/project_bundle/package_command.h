// The project package commands: reading a package's summary, checking an
// image folder against a package segment's linked images, and importing a
// package into the application's projects folder.
//
// The commands hold the command-level logic; the work on the package file
// itself is done by the package operations (`PackageOperations`), which the
// application registers as managed state of its handle. Without them a
// command answers "`<name>` is not available in this build" at the point
// where it would run them, having registered no job and sent no event.
//
// Importing:
//  1. While any job is registered, the answer is the record 91PB ("A
//     processing step is still running. ...", context projectImport).
//  2. The application data folder must resolve, else 244PB ("The app's
//     project folder can't be used: <reason>", parameter "detail").
//  3. A job of kind ProjectPackage with an empty chunk id is opened only
//     while no other job is registered (one registry step), so two imports
//     started together cannot both pass; the loser answers 91PB.
//  4. The import runs with the package path, the image folders by chunk id,
//     "<app data>/projects" and a progress reporter named "import"; a
//     failure is logged at error level ("Project package import failed:
//     <message>") and its record answered unchanged; a cancelled import
//     answers {"status":"cancelled"} after the job's end has sent
//     "task_cancelled".
// Reading and checking neither refuse while a job runs nor register one.
//
// Progress ("project_package_progress", `emit_package_progress`): at most
// one event every 200 ms while files remain, and always the one that
// reports the last file; a failed send is logged as a warning.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/webview/host.h"
#include "src/command/command_args.h"
#include "src/common/app_handle.h"
#include "src/common/frontend_error_message.h"
#include "src/common/json_record.h"
#include "src/common/package_manifest.h"
#include "src/common/package_records.h"
#include "src/common/project_chunk.h"
#include "src/process/process_registry.h"
#include "src/project_bundle/archive.h"

namespace corvane::project_bundle {

inline constexpr std::string_view kPackageCommandTarget =
    "corvane_lib::project_bundle::package_command";

// A failure while a package's contents are read: the archive layer's.
using PackageReadFailure = ArchiveError;

// The record 198PB ("The project package is damaged: <detail>", parameter
// "detail"), fatal, in the context projectImport.
common::FrontendErrorMessage package_damaged_error(const PackageReadFailure& failure);

// The record 91PB: a package job cannot start while another job runs;
// `context` is the package operation's (projectImport or projectExport).
common::FrontendErrorMessage still_running_error(common::ErrorContext context);

// The answer of reading a package.
struct PackageSummary : common::JsonRecord<PackageSummary> {
  common::BundleManifest manifest;
  common::BundleProject project;

  bool operator==(const PackageSummary&) const = default;
};

// The answer of checking an image folder.
struct ImageFolderCheck : common::JsonRecord<ImageFolderCheck> {
  std::uint64_t image_count = 0;
  std::uint64_t missing_count = 0;
  std::uint64_t mismatched_count = 0;
  std::optional<std::string> first_missing;

  bool operator==(const ImageFolderCheck&) const = default;
};

// The answer of an import: done with the imported project, or cancelled.
struct ImportPackageResult {
  struct Done {
    common::BundleProject project;
    std::string project_root_path;
    std::vector<common::ProjectChunk> chunks;
    std::string app_version;
  };
  std::optional<Done> done;  // none: cancelled

  // {"status":"done","project",...,"appVersion"} or {"status":"cancelled"};
  // fails only for a path that is not valid Unicode.
  common::JsonResult<std::string> to_json() const;
};

// Counts of an import or export under way: the archive layer's.
using PackageProgress = ArchiveProgress;

// Sends the progress of one package operation; safe from any thread.
class ProgressReporter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` gives the time of each event (the steady clock when empty).
  ProgressReporter(std::string operation, common::AppHandleRef app, Clock clock = nullptr);

  const std::string& operation() const { return operation_; }

 private:
  friend void emit_package_progress(ProgressReporter& reporter, const PackageProgress& progress);

  const std::string operation_;  // "import" or "export"
  const common::AppHandleRef app_;
  const Clock clock_;
  std::mutex lock_;
  std::optional<std::chrono::steady_clock::time_point> last_sent_;
};

// Sends "project_package_progress" {"operation", "filesDone", "filesTotal",
// "bytesDone", "bytesTotal"} unless files remain and the last event went out
// less than 200 ms ago.
void emit_package_progress(ProgressReporter& reporter, const PackageProgress& progress);

// The work on package files, as the commands use it.
class PackageOperations {
 public:
  virtual ~PackageOperations() = default;

  // Opens the package and reads its manifest and project record.
  virtual std::expected<PackageSummary, common::FrontendErrorMessage> read_package(
      const std::filesystem::path& package_path) = 0;
  // Looks for each image in `folder`; never fails.
  virtual ImageFolderCheck check_image_folder(const std::vector<common::LinkedImage>& images,
                                              const std::filesystem::path& folder) = 0;
  // Whether import_package is built; the import command answers "not
  // available in this build" without it.
  virtual bool has_import() const { return true; }
  // Unpacks the package into `projects_folder`, relinking the images of
  // linked segments from `image_folders` (by chunk id). Stops with a
  // cancelled result once the calling thread's job is cancelled.
  virtual std::expected<ImportPackageResult, common::FrontendErrorMessage> import_package(
      const std::filesystem::path& package_path,
      const std::map<std::string, std::string>& image_folders,
      const std::filesystem::path& projects_folder, ProgressReporter& progress) = 0;
};

// The command bodies ("packagePath"; "folder", "images"; "packagePath",
// "imageFolders").
void read_project_package_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                                  command::DecodedArgs& args);
void check_package_image_folder_command(const common::AppHandleRef& app,
                                        ::platform::webview::Call& call,
                                        command::DecodedArgs& args);
void import_project_package_command(const common::AppHandleRef& app,
                                    ::platform::webview::Call& call, command::DecodedArgs& args);
// ("request"): writes the package (export.h) as a job of kind
// ProjectPackage for the request's project id, refused with 91PB (context
// projectExport) while any job is registered; a failure is logged at error
// level ("Project package export failed: <message>") and answered with its
// record; a cancelled export answers {"status":"cancelled"} after the job's
// end has sent "task_cancelled".
void export_project_package_command(const common::AppHandleRef& app,
                                    ::platform::webview::Call& call, command::DecodedArgs& args);

}  // namespace corvane::project_bundle
