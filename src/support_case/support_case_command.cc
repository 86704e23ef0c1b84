/*
 * Builds a support archive and answers its path to the front end. The command unpacks its
 * arguments and hands them to generate_support_case, which settles the final path, reserves a
 * temporary file beside it, writes the diagnostics, logs, images and attachments in turn, and
 * gives the archive its real name as the last step. A failure that stops the run travels up as
 * text, and the first one ends it. One EntryOptions value made from the call's time is passed to
 * each entry, so all carry the same stamp.
 */
#include "src/support_case/support_case_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include "src/common/json_text.h"
#include "src/common/orderings.h"

namespace corvane::support_case {
namespace {

namespace fs = std::filesystem;

std::string SystemError(int error) { return std::system_category().message(error); }

// The file-name part of the path when it has one that is valid UTF-8, else
// "file". "." and ".." are not names.
std::string EntryBaseName(const std::string& path) {
  // Kept in a local because native() answers a reference into it. A path ending in a slash, such
  // as "/tmp/x/", has an empty file name here.
  const fs::path name = fs::path(path).filename();
  const std::string& text = name.native();
  if (text.empty() || text == "." || text == ".." || !common::IsValidUtf8(text)) return "file";
  return text;
}

// Hands out the names of one archive folder, each once.
class FolderNames {
 public:
  std::string Take(const std::string& name) {
    std::string chosen = name;
    // The counter belongs to the requested name, not the chosen one. After two "a.jpg" this count
    // is 1 and "a_1.jpg" is taken; a later file really called "a_1.jpg" starts its own count at 0
    // and becomes "a_1_1.jpg".
    unsigned& earlier = count_[name];
    if (taken_.contains(chosen)) {
      const std::size_t point = name.rfind('.');
      // Each round raises the counter, so the loop ends at the first free candidate. When the only
      // point leads the name, the stem is empty: a second ".env" becomes "_1.env".
      do {
        const std::string n = std::to_string(++earlier);
        chosen = point == std::string::npos
                     ? name + "_" + n
                     : name.substr(0, point) + "_" + n + "." + name.substr(point + 1);
      } while (taken_.contains(chosen));
    }
    taken_.insert(chosen);
    return chosen;
  }

 private:
  std::map<std::string, unsigned> count_;
  std::set<std::string> taken_;
};

// Owns an open descriptor and closes it on each way out of the scope. Copying is deleted because
// two owners would close the same number twice.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { ::close(fd_); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

common::ZipEntryOptions Deflated(const EntryOptions& options, bool large) {
  return {.deflate = true, .level = Z_DEFAULT_COMPRESSION, .modified = options.modified,
          .zip64 = large};
}

// Copies the open file into the open entry.
std::optional<std::string> CopyInto(common::ZipWriter& archive, int fd) {
  std::vector<char> block(1 << 16);
  for (;;) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0) {
      // A signal can interrupt the read before any byte arrives. That is no failure, so the same
      // read is repeated.
      if (errno == EINTR) continue;
      return SystemError(errno);
    }
    // Zero means end of file. The entry is closed only after a complete copy; a failure return
    // leaves it open, and the callers then give up the whole archive.
    if (got == 0) {
      if (auto closed = archive.CloseEntry(); !closed) return closed.error().text;
      return std::nullopt;
    }
    if (auto written = archive.Write(block.data(), static_cast<std::size_t>(got)); !written) {
      return written.error().text;
    }
  }
}

// Creates a fresh, hidden temporary file beside `final_path`.
std::expected<fs::path, std::string> CreateTemporary(const fs::path& final_path) {
  // Shared by the calls of this process and atomic, so calls running at once get different
  // numbers. The process id in the name keeps other processes apart.
  static std::atomic<unsigned> counter{0};
  for (;;) {
    const fs::path temporary = final_path.parent_path() / ("." + final_path.filename().native() +
                                                           "." + std::to_string(::getpid()) + "-" +
                                                           std::to_string(counter++) + ".partial");
    // O_EXCL makes the open fail when the name exists, so a file already there is not reused.
    // EEXIST leads to another round with the next number; another error ends the search.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // Only the name is reserved here: the file stays behind empty, and the caller passes its path
    // to ZipWriter::Create.
    if (fd >= 0) {
      ::close(fd);
      return temporary;
    }
    if (errno != EEXIST) return std::unexpected(SystemError(errno));
  }
}

std::string ArchiveName(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char stamp[32];
  // The stamp takes 15 characters, as in "20250102-083406". Two calls within one second get the
  // same name, and the later archive replaces the earlier.
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return std::string("corvane-support-") + stamp + ".zip";
}

}  // namespace

std::vector<std::string> collect_log_files(const common::AppHandle& app) {
  std::vector<std::string> files;
  const auto folder = app.Folder(common::BaseFolder::kAppLog);
  if (!folder) return files;
  // The error_code forms keep a missing or unreadable folder from throwing; the loop is then not
  // entered. An error while advancing ends the loop but keeps the files found so far.
  std::error_code error;
  fs::directory_iterator entries(*folder, error);
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    const fs::directory_entry& entry = *entries;
    std::error_code status_error;
    // A failed status query gives the type "none", so such an entry is skipped as well.
    if (entry.symlink_status(status_error).type() != fs::file_type::regular) continue;
    const std::string name = entry.path().filename().native();
    if (!common::IsValidUtf8(name) || !name.starts_with("corvane")) continue;
    if (!name.ends_with(".log") && !name.ends_with(".log.bak")) continue;
    if (!common::IsValidUtf8(entry.path().native())) continue;
    files.push_back(entry.path().native());
  }
  // Directory order is unspecified, so sorting makes the archive order repeatable. "corvane.log"
  // precedes "corvane_2025-01-01.log" because '.' is 0x2e and '_' is 0x5f.
  std::stable_sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
    return common::bytes_less(a, b);
  });
  return files;
}

std::optional<std::string> add_files_under(common::ZipWriter& archive,
                                           std::span<const std::string> paths,
                                           std::string_view folder, const EntryOptions& options) {
  // Lives for one call, so numbering starts afresh per folder. A second call with the same
  // `folder` would not know the names already used.
  FolderNames names;
  for (const std::string& path : paths) {
    struct stat metadata {};
    // Unlike the log search, stat follows links. The skip comes before Take, so a missing file
    // uses up no number.
    if (::stat(path.c_str(), &metadata) != 0) continue;
    const std::string entry = std::string(folder) + "/" + names.Take(EntryBaseName(path));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "Could not open " + path + ": " + SystemError(errno);
    FileCloser closer(fd);
    // ZIP reserves 0xffffffff in its 32-bit size fields to say that the real size is in the Zip64
    // field, so a file of exactly that size already counts as large.
    const bool large = metadata.st_size >= 0xffffffffLL;
    if (auto started = archive.StartEntry(entry, Deflated(options, large)); !started) {
      return "Could not add " + entry + ": " + started.error().text;
    }
    if (auto failed = CopyInto(archive, fd)) return "Could not write " + entry + ": " + *failed;
  }
  return std::nullopt;
}

std::expected<std::string, std::string> generate_support_case(
    const common::AppHandle& app, std::string_view diagnostics_json,
    std::span<const std::string> image_paths, std::span<const std::string> attachment_paths,
    std::chrono::system_clock::time_point now) {
  const auto downloads = app.Folder(common::BaseFolder::kDownload);
  if (!downloads) {
    return std::unexpected("Could not resolve downloads directory: " + downloads.error());
  }
  std::error_code error;
  fs::path archive_path = fs::absolute(*downloads / ArchiveName(now), error);
  // On failure fs::absolute answers an empty path, so the path is built again from the folder as
  // given.
  if (error) archive_path = *downloads / ArchiveName(now);
  // Checked before anything is written, so a path that cannot be answered
  // leaves no file behind.
  if (!common::IsValidUtf8(archive_path.native())) {
    return std::unexpected(std::string("Archive path is not valid UTF-8"));
  }

  const auto temporary = CreateTemporary(archive_path);
  if (!temporary) return std::unexpected("Could not create archive file: " + temporary.error());
  auto archive = common::ZipWriter::Create(*temporary);
  if (!archive) return std::unexpected("Could not create archive file: " + archive.error().text);
  const EntryOptions options{now};
  const bool large_diagnostics = diagnostics_json.size() >= 0xffffffffULL;
  if (auto started = archive->StartEntry("diagnostics.json", Deflated(options, large_diagnostics));
      !started) {
    return std::unexpected("Could not add diagnostics.json: " + started.error().text);
  }
  auto written = archive->Write(diagnostics_json.data(), diagnostics_json.size());
  // CloseEntry runs only after a successful Write, so `written` holds the first error of the two
  // steps.
  if (written) written = archive->CloseEntry();
  if (!written) return std::unexpected("Could not write diagnostics.json: " + written.error().text);

  const std::vector<std::string> logs = collect_log_files(app);
  if (auto failed = add_files_under(*archive, logs, "logs", options)) {
    return std::unexpected(*failed);
  }
  if (auto failed = add_files_under(*archive, image_paths, "images", options)) {
    return std::unexpected(*failed);
  }
  if (auto failed = add_files_under(*archive, attachment_paths, "attachments", options)) {
    return std::unexpected(*failed);
  }
  // On disk before the name appears, so a crash cannot leave a short file
  // under the final name.
  if (auto finished = archive->Finish(archive_path); !finished) {
    return std::unexpected("Could not finalize archive: " + finished.error().text);
  }
  return archive_path.native();
}

void generate_support_case_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                                   command::DecodedArgs& args) {
  // Temporaries made for these arguments live until the call returns, which is long enough because
  // generate_support_case keeps no view or span of them.
  auto outcome = generate_support_case(*app, args.get<std::string>("diagnosticsJson"),
                                       args.get<std::vector<std::string>>("imagePaths"),
                                       args.get<std::vector<std::string>>("attachmentPaths"),
                                       std::chrono::system_clock::now());
  if (!outcome) {
    call.reply->RejectText(outcome.error());
    return;
  }
  std::string json;
  // The path was checked to be valid UTF-8 before the archive was begun, so it can stand in a JSON
  // string. Failure texts go out through RejectText without this quoting.
  common::AppendJsonString(json, *outcome);
  call.reply->Resolve(std::move(json));
}

}  // namespace corvane::support_case
