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

// The text of a minizip result code; ZIP_ERRNO carries the system error.
std::string ArchiveError(int code, int saved_errno) {
  switch (code) {
    case ZIP_ERRNO:
      return SystemError(saved_errno);
    case ZIP_PARAMERROR:
      return "invalid parameter";
    case ZIP_BADZIPFILE:
      return "bad zip file";
    case ZIP_INTERNALERROR:
      return "internal error";
    default:
      return "zip error " + std::to_string(code);
  }
}

// The file-name part of the path when it has one that is valid UTF-8, else
// "file". "." and ".." are not names.
std::string EntryBaseName(const std::string& path) {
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
    unsigned& earlier = count_[name];
    if (taken_.contains(chosen)) {
      const std::size_t point = name.rfind('.');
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

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { ::close(fd_); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

// Starts the entry `name`; failure: the archive error's text.
std::optional<std::string> StartEntry(zipFile archive, const std::string& name, bool large,
                                      const EntryOptions& options) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(options.modified);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  zip_fileinfo info{};
  info.tmz_date.tm_sec = static_cast<uInt>(utc.tm_sec);
  info.tmz_date.tm_min = static_cast<uInt>(utc.tm_min);
  info.tmz_date.tm_hour = static_cast<uInt>(utc.tm_hour);
  info.tmz_date.tm_mday = static_cast<uInt>(utc.tm_mday);
  info.tmz_date.tm_mon = static_cast<uInt>(utc.tm_mon);
  info.tmz_date.tm_year = static_cast<uInt>(utc.tm_year + 1900);
  info.external_fa = 0100644u << 16;  // a plain file readable by everyone
  // Names that are not plain ASCII are marked as UTF-8 (general purpose
  // flag bit 11) so that unpackers do not read them as code page 437.
  const bool ascii = std::all_of(name.begin(), name.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  const uLong flags = ascii ? 0 : (1u << 11);
  constexpr uLong kMadeOnUnix = (3u << 8) | 20u;
  errno = 0;
  const int code =
      zipOpenNewFileInZip4_64(archive, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                              Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, 8,
                              Z_DEFAULT_STRATEGY, nullptr, 0, kMadeOnUnix, flags, large ? 1 : 0);
  if (code != ZIP_OK) return ArchiveError(code, errno);
  return std::nullopt;
}

// Writes `size` bytes into the open entry; failure: the error's text.
std::optional<std::string> WriteEntry(zipFile archive, const char* data, std::size_t size) {
  errno = 0;
  const int code = zipWriteInFileInZip(archive, data, static_cast<unsigned>(size));
  if (code != ZIP_OK) return ArchiveError(code, errno);
  return std::nullopt;
}

std::optional<std::string> CloseEntry(zipFile archive) {
  errno = 0;
  const int code = zipCloseFileInZip(archive);
  if (code != ZIP_OK) return ArchiveError(code, errno);
  return std::nullopt;
}

// Copies the open file into the open entry.
std::optional<std::string> CopyInto(zipFile archive, int fd) {
  std::vector<char> block(1 << 16);
  for (;;) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return SystemError(errno);
    }
    if (got == 0) return CloseEntry(archive);
    if (auto failed = WriteEntry(archive, block.data(), static_cast<std::size_t>(got))) {
      return failed;
    }
  }
}

// The archive under construction: its temporary file is removed unless the
// archive was put in place.
class PendingArchive {
 public:
  explicit PendingArchive(fs::path temporary) : temporary_(std::move(temporary)) {}
  ~PendingArchive() {
    if (archive_ != nullptr) zipClose(archive_, nullptr);
    std::error_code ignored;
    if (!placed_) fs::remove(temporary_, ignored);
  }
  PendingArchive(const PendingArchive&) = delete;
  PendingArchive& operator=(const PendingArchive&) = delete;

  std::optional<std::string> Open() {
    errno = 0;
    archive_ = zipOpen64(temporary_.c_str(), APPEND_STATUS_CREATE);
    if (archive_ == nullptr) return SystemError(errno == 0 ? EIO : errno);
    return std::nullopt;
  }
  zipFile archive() const { return archive_; }

  // Writes the central directory, closes the file and renames it to
  // `final_path`.
  std::optional<std::string> Finish(const fs::path& final_path) {
    errno = 0;
    const int code = zipClose(archive_, nullptr);
    archive_ = nullptr;
    if (code != ZIP_OK) return ArchiveError(code, errno);
    // On disk before the name appears, so a crash cannot leave a short file
    // under the final name.
    const int fd = ::open(temporary_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SystemError(errno);
    const int synced = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    if (synced != 0) return SystemError(synced);
    std::error_code error;
    fs::rename(temporary_, final_path, error);
    if (error) return error.message();
    placed_ = true;
    return std::nullopt;
  }

 private:
  fs::path temporary_;
  zipFile archive_ = nullptr;
  bool placed_ = false;
};

// Creates a fresh, hidden temporary file beside `final_path`.
std::expected<fs::path, std::string> CreateTemporary(const fs::path& final_path) {
  static std::atomic<unsigned> counter{0};
  for (;;) {
    const fs::path temporary = final_path.parent_path() / ("." + final_path.filename().native() +
                                                           "." + std::to_string(::getpid()) + "-" +
                                                           std::to_string(counter++) + ".partial");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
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
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return std::string("corvane-support-") + stamp + ".zip";
}

}  // namespace

std::vector<std::string> collect_log_files(const common::AppHandle& app) {
  std::vector<std::string> files;
  const auto folder = app.Folder(common::BaseFolder::kAppLog);
  if (!folder) return files;
  std::error_code error;
  fs::directory_iterator entries(*folder, error);
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    const fs::directory_entry& entry = *entries;
    std::error_code status_error;
    if (entry.symlink_status(status_error).type() != fs::file_type::regular) continue;
    const std::string name = entry.path().filename().native();
    if (!common::IsValidUtf8(name) || !name.starts_with("corvane")) continue;
    if (!name.ends_with(".log") && !name.ends_with(".log.bak")) continue;
    if (!common::IsValidUtf8(entry.path().native())) continue;
    files.push_back(entry.path().native());
  }
  std::stable_sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
    return common::bytes_less(a, b);
  });
  return files;
}

std::optional<std::string> add_files_under(zipFile archive, std::span<const std::string> paths,
                                           std::string_view folder, const EntryOptions& options) {
  FolderNames names;
  for (const std::string& path : paths) {
    struct stat metadata {};
    if (::stat(path.c_str(), &metadata) != 0) continue;
    const std::string entry = std::string(folder) + "/" + names.Take(EntryBaseName(path));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "Could not open " + path + ": " + SystemError(errno);
    FileCloser closer(fd);
    const bool large = metadata.st_size >= 0xffffffffLL;
    if (auto failed = StartEntry(archive, entry, large, options)) {
      return "Could not add " + entry + ": " + *failed;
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
  if (error) archive_path = *downloads / ArchiveName(now);
  // Checked before anything is written, so a path that cannot be answered
  // leaves no file behind.
  if (!common::IsValidUtf8(archive_path.native())) {
    return std::unexpected(std::string("Archive path is not valid UTF-8"));
  }

  const auto temporary = CreateTemporary(archive_path);
  if (!temporary) return std::unexpected("Could not create archive file: " + temporary.error());
  PendingArchive pending(*temporary);
  if (auto failed = pending.Open()) {
    return std::unexpected("Could not create archive file: " + *failed);
  }
  const EntryOptions options{now};
  const bool large_diagnostics = diagnostics_json.size() >= 0xffffffffULL;
  if (auto failed = StartEntry(pending.archive(), "diagnostics.json", large_diagnostics, options)) {
    return std::unexpected("Could not add diagnostics.json: " + *failed);
  }
  // Written in blocks: one write takes at most 4 GiB - 1 bytes.
  std::optional<std::string> written;
  for (std::size_t at = 0; !written && at < diagnostics_json.size(); at += 1u << 30) {
    const std::size_t size = std::min<std::size_t>(1u << 30, diagnostics_json.size() - at);
    written = WriteEntry(pending.archive(), diagnostics_json.data() + at, size);
  }
  if (!written) written = CloseEntry(pending.archive());
  if (written) return std::unexpected("Could not write diagnostics.json: " + *written);

  const std::vector<std::string> logs = collect_log_files(app);
  if (auto failed = add_files_under(pending.archive(), logs, "logs", options)) {
    return std::unexpected(*failed);
  }
  if (auto failed = add_files_under(pending.archive(), image_paths, "images", options)) {
    return std::unexpected(*failed);
  }
  if (auto failed = add_files_under(pending.archive(), attachment_paths, "attachments", options)) {
    return std::unexpected(*failed);
  }
  if (auto failed = pending.Finish(archive_path)) {
    return std::unexpected("Could not finalize archive: " + *failed);
  }
  return archive_path.native();
}

void generate_support_case_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                                   command::DecodedArgs& args) {
  auto outcome = generate_support_case(*app, args.get<std::string>("diagnosticsJson"),
                                       args.get<std::vector<std::string>>("imagePaths"),
                                       args.get<std::vector<std::string>>("attachmentPaths"),
                                       std::chrono::system_clock::now());
  if (!outcome) {
    call.reply->RejectText(outcome.error());
    return;
  }
  std::string json;
  common::AppendJsonString(json, *outcome);
  call.reply->Resolve(std::move(json));
}

}  // namespace corvane::support_case
