// "generate_support_case_command": packs what a support request needs into
// one zip archive in the user's Downloads folder and answers its absolute
// path as a JSON string.
//
// The archive "corvane-support-<local time %Y%m%d-%H%M%S>.zip" holds, in
// this order: "diagnostics.json" (the front end's text, unchanged), the
// application's log files under "logs/" (ascending byte order of their
// paths), the existing files of "imagePaths" under "images/" and those of
// "attachmentPaths" under "attachments/", each in the order given. Every
// entry is deflated at the default level, unencrypted, and stamped with the
// UTC time of the call. Listed files that do not exist are skipped.
//
// An entry is named after the file-name part of its path ("file" when there
// is none). Within one folder a repeated name gets "_<n>" before its last
// point, n counting the earlier files of that name ("a.jpg", "a_1.jpg",
// "a_2.jpg"), moving on to the next n while that name is already taken.
//
// The archive is written whole or not at all: it is built under a hidden
// temporary name in the Downloads folder and renamed into place once
// complete (an older archive of the same name is replaced); a failure
// removes the temporary and answers the failure's text:
//   "Could not resolve downloads directory: <reason>"
//   "Archive path is not valid UTF-8"
//   "Could not create archive file: <system error>"
//   "Could not add diagnostics.json: <archive error>"
//   "Could not write diagnostics.json: <error>"
//   "Could not open <path>: <system error>"
//   "Could not add <entry>: <archive error>"
//   "Could not write <entry>: <error>"
//   "Could not finalize archive: <error>"
// The command starts no child process, registers no job and sends no event.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webview/host.h"
#include "src/command/command_args.h"
#include "src/common/app_handle.h"
#include "src/common/zip_writer.h"

namespace corvane::support_case {

// What every entry of one archive shares: Deflate at the default level, no
// encryption, and this modification time (stored as UTC).
struct EntryOptions {
  std::chrono::system_clock::time_point modified;
};

// The log files to include: the regular files (links not followed) of the
// application's log folder whose names are valid UTF-8, start with
// "corvane" and end with ".log" or ".log.bak", as full path texts in
// ascending byte order. A log folder that cannot be resolved or read gives
// an empty list.
std::vector<std::string> collect_log_files(const common::AppHandle& app);

// Adds each existing file of `paths`, in order, as "<folder>/<name>" to the
// open archive; a path whose metadata cannot be read is skipped. Answers
// nothing on success, else the failure's text (the archive then holds the
// entries written before it).
std::optional<std::string> add_files_under(common::ZipWriter& archive,
                                           std::span<const std::string> paths,
                                           std::string_view folder, const EntryOptions& options);

// Writes the archive for a call made at `now` and answers its absolute
// path, or the failure's text.
std::expected<std::string, std::string> generate_support_case(
    const common::AppHandle& app, std::string_view diagnostics_json,
    std::span<const std::string> image_paths, std::span<const std::string> attachment_paths,
    std::chrono::system_clock::time_point now);

// The command body: arguments "diagnosticsJson", "imagePaths",
// "attachmentPaths".
void generate_support_case_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                                   command::DecodedArgs& args);

}  // namespace corvane::support_case
