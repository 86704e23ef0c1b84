/*
 * Packs in-memory entries and source files into a zip package, and opens such a package to read
 * its JSON entries or extract its files. Writing streams each file through common::ZipWriter into
 * a temporary path and finishes at the destination only when everything has been copied. Reading
 * goes through one minizip handle that has a single current entry, so two reads of the same
 * Archive must not overlap. Extraction checks each entry against the manifest before it creates a
 * file. Errors travel as ArchiveResult, and the copy loops report progress and test for a cancel
 * after each block.
 */
#include "src/project_bundle/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <unzip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <map>
#include <set>
#include <system_error>

#include "src/common/json_text.h"
#include "src/common/log.h"
#include "src/common/zip_writer.h"

namespace corvane::project_bundle {

namespace fs = std::filesystem;

// 8 MiB, used for copying in both directions. It is also the most data handled between two cancel
// tests inside a file.
constexpr std::size_t kCopyBufferBytes = 8u << 20;
constexpr std::size_t kReadBufferBytes = 8192;
// The first part of an entry name to be extracted; it is dropped when the target path is built, so
// files land directly below the root.
constexpr std::string_view kPlacedFolder = "chunks";

// minizip keeps a raw pointer to this object as its opaque value, so it must not move in memory.
// Archive holds it by unique_ptr, and moving an Archive leaves the address as it was.
struct Archive::Impl {
  unzFile zip = nullptr;
  // Set by OpenBuffered. After a failed open it only tells whether fopen succeeded; minizip may
  // have closed the stream by then, so it must not be used for reading.
  std::FILE* file = nullptr;
  // Handed to setvbuf, so it must live, and keep its size, until the stream is closed.
  std::vector<char> buffer;  // the stream's read buffer
  int open_errno = 0;        // why the file could not be opened
};

namespace {

using common::ZipWriteError;

std::string Quoted(std::string_view name) { return "'" + std::string(name) + "'"; }

// A system error keeps its errno value so that it becomes an IoError; everything else is carried
// over as text.
ArchiveError FromWriter(const ZipWriteError& error) {
  if (error.source == ZipWriteError::Source::kSystem) {
    return ArchiveError::Io(error.system_error);
  }
  return ArchiveError::Text(error.text);
}

// A minizip read result below zero; UNZ_ERRNO carries a system error.
ArchiveError ReadError(int code) {
  switch (code) {
    // An errno of 0 would read as success, so it is replaced by EIO. Nothing that may change errno
    // should run between the failed minizip call and this point.
    case UNZ_ERRNO: return ArchiveError::Io(errno == 0 ? EIO : errno);
    case UNZ_BADZIPFILE: return ArchiveError::Text("bad zip file");
    case UNZ_CRCERROR: return ArchiveError::Text("CRC error");
    case UNZ_INTERNALERROR: return ArchiveError::Text("internal error");
    case UNZ_PARAMERROR: return ArchiveError::Text("invalid parameter");
    default: return ArchiveError::Text("zip error " + std::to_string(code));
  }
}

// --- writing ---------------------------------------------------------------

class FileDescriptor {
 public:
  // Sole owner of the descriptor; -1 means it holds none, and then the destructor does nothing.
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // Swapping hands the old descriptor to `other`, which closes it when it is destroyed.
  // CreateTarget relies on this: after each step down, the parent folder is closed at the end of
  // the loop body.
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }
  // Closes now; the close's error, if any.
  int Close() {
    // Ownership is given up before the close, so the destructor cannot close the same number again
    // even when this close fails.
    const int fd = std::exchange(fd_, -1);
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
  }

 private:
  int fd_;
};

// Reads up to `size` bytes; the count, or the errno value negated.
ssize_t ReadSome(int fd, char* data, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd, data, size);
    // EINTR means a signal arrived before any data, so the read is tried again. A result of 0 is
    // the end of the file.
    if (got >= 0 || errno != EINTR) return got < 0 ? -errno : got;
  }
}

// Returns 0 or an errno value. write() may take less than it was offered: with 100 bytes given and
// 60 taken, the next round starts 60 bytes further on with 40 left.
int WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, data, size);
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return 0;
}

// The entry's time is the moment of packing, not that of the source file; extraction takes
// modification times from the manifest instead.
common::ZipEntryOptions EntryOptions(bool deflate, bool zip64) {
  return {.deflate = deflate,
          .level = 6,
          .modified = std::chrono::system_clock::now(),
          .zip64 = zip64};
}

ArchiveResult<> WriteFile(common::ZipWriter& writer, const FileRecord& file,
                          std::vector<char>& buffer, ArchiveProgress& counters,
                          const ProgressReport& progress, const CancelTest& cancelled) {
  // The zip64 choice is made from the recorded size before any data is seen, because the entry's
  // header goes ahead of its data. That is one reason why the file must turn out to be exactly
  // `file.size` bytes long.
  if (auto started = writer.StartEntry(
          file.entry_name,
          EntryOptions(entry_is_compressed(file.entry_name), entry_needs_zip64(file.size)));
      !started) {
    return std::unexpected(FromWriter(started.error()));
  }
  FileDescriptor source(::open(file.source.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.get() < 0) return std::unexpected(ArchiveError::Io(errno));
  const std::string changed = Quoted(common::ToValidUtf8Lossy(file.source.native())) +
                              " changed while it was being exported";
  std::uint64_t copied = 0;
  for (;;) {
    const ssize_t got = ReadSome(source.get(), buffer.data(), buffer.size());
    if (got < 0) return std::unexpected(ArchiveError::Io(static_cast<int>(-got)));
    if (got == 0) break;
    copied += static_cast<std::uint64_t>(got);
    // A file that keeps growing is not read to its end.
    if (copied > file.size) return std::unexpected(ArchiveError::Text(changed));
    if (auto written = writer.Write(buffer.data(), static_cast<std::size_t>(got)); !written) {
      return std::unexpected(FromWriter(written.error()));
    }
    counters.bytes_done += static_cast<std::uint64_t>(got);
    progress(counters);
    if (cancelled()) return std::unexpected(ArchiveError{ArchiveError::Cancelled{}});
  }
  // Reached at the end of the file, where only a file that has become shorter can still differ.
  if (copied != file.size) return std::unexpected(ArchiveError::Text(changed));
  if (auto closed = writer.CloseEntry(); !closed) {
    return std::unexpected(FromWriter(closed.error()));
  }
  ++counters.files_done;
  progress(counters);
  return {};
}

// --- reading ---------------------------------------------------------------

voidpf ZCALLBACK OpenBuffered(voidpf opaque, const void* filename, int) {
  auto* impl = static_cast<Archive::Impl*>(opaque);
  // The mode argument is ignored, since archives are only read here. "b" asks for binary and "e"
  // keeps the descriptor from being inherited by child processes.
  impl->file = std::fopen(static_cast<const char*>(filename), "rbe");
  if (impl->file == nullptr) {
    // Saved at once, because minizip reports a failed open only as a null handle and errno may
    // change before open_archive looks.
    impl->open_errno = errno;
    return nullptr;
  }
  impl->buffer.resize(kReadBufferBytes);
  // setvbuf has to come before the first read on the stream, so it is done here, before minizip
  // gets the stream.
  std::setvbuf(impl->file, impl->buffer.data(), _IOFBF, impl->buffer.size());
  return impl->file;
}

struct EntryInfo {
  std::string name;
  std::uint64_t size = 0;
  bool link = false;
};

ArchiveResult<EntryInfo> CurrentEntry(unzFile zip) {
  unz_file_info64 info{};
  // The first call is made only for the sizes; the name's length is needed before the string for
  // it can be allocated.
  int code = unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0);
  if (code != UNZ_OK) return std::unexpected(ReadError(code));
  // Read with its length, so that a NUL inside the name stays visible.
  std::string name(info.size_filename, '\0');
  // The extra byte is the string's own terminator, and minizip writes its closing NUL there.
  code = unzGetCurrentFileInfo64(zip, nullptr, name.data(), name.size() + 1, nullptr, 0, nullptr,
                                 0);
  if (code != UNZ_OK) return std::unexpected(ReadError(code));
  // Unix archivers keep the file mode in the upper 16 bits of the external attributes. For
  // 0xA1FF0000 the shift gives 0xA1FF, and the type bits 0xA000 are those of a symbolic link.
  const auto unix_type = static_cast<mode_t>((info.external_fa >> 16) & S_IFMT);
  return EntryInfo{std::move(name), info.uncompressed_size, unix_type == S_IFLNK};
}

// Calls `visit` with each entry in archive order until it answers false.
template <typename Visit>
ArchiveResult<> ForEachEntry(unzFile zip, Visit&& visit) {
  // The visitor may open and read the current entry, but must not move to another one, because the
  // next step starts from wherever the handle stands.
  int code = unzGoToFirstFile(zip);
  while (code == UNZ_OK) {
    auto entry = CurrentEntry(zip);
    if (!entry) return std::unexpected(std::move(entry.error()));
    ArchiveResult<bool> more = visit(*entry);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    code = unzGoToNextFile(zip);
  }
  // Running off the end of the list is the normal way out; any other code is a read failure.
  if (code != UNZ_END_OF_LIST_OF_FILE) return std::unexpected(ReadError(code));
  return {};
}

// Closes the entry opened last, unless it was closed by hand.
class OpenEntry {
 public:
  // To be created only after unzOpenCurrentFile has succeeded, so that there is an open entry to
  // close.
  explicit OpenEntry(unzFile zip) : zip_(zip) {}
  ~OpenEntry() {
    if (zip_ != nullptr) unzCloseCurrentFile(zip_);
  }
  OpenEntry(const OpenEntry&) = delete;
  OpenEntry& operator=(const OpenEntry&) = delete;
  // The close's result: UNZ_CRCERROR when the data read does not match.
  int Close() { return unzCloseCurrentFile(std::exchange(zip_, nullptr)); }

 private:
  unzFile zip_;
};

// --- extraction ------------------------------------------------------------

std::vector<std::string_view> SplitParts(std::string_view name) {
  // The parts are views into `name`, which must outlive them. Empty parts are kept, so "chunks//a"
  // gives "chunks", "" and "a", and is_safe_entry_name can see and refuse the empty one.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    parts.push_back(name.substr(start, slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// Opens (making it when missing) the folder `part` inside `parent`, never
// through a link.
int OpenFolderIn(int parent, const std::string& part) {
  // An existing name is accepted at this point whatever it is. The open that follows then fails if
  // it is a plain file or a link, because of O_DIRECTORY and O_NOFOLLOW.
  if (::mkdirat(parent, part.c_str(), 0777) != 0 && errno != EEXIST) return -1;
  return ::openat(parent, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Creates the new file for the parts after "chunks" below `root`.
ArchiveResult<FileDescriptor> CreateTarget(const fs::path& root,
                                           const std::vector<std::string_view>& parts) {
  std::error_code made;
  fs::create_directories(root, made);
  if (made) return std::unexpected(ArchiveError::Io(made.value()));
  // The root itself may be reached through a link, as the caller chose it; the rule against links
  // begins with the folders below it.
  FileDescriptor folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return std::unexpected(ArchiveError::Io(errno));
  // Starts after "chunks" and stops before the file name. For "chunks/c1/img/a.jpg" it opens c1
  // and then img, each relative to the folder before it, and a.jpg is created in the last one.
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    FileDescriptor inner(OpenFolderIn(folder.get(), std::string(parts[i])));
    if (inner.get() < 0) return std::unexpected(ArchiveError::Io(errno));
    folder = std::move(inner);
  }
  // O_EXCL makes an existing file an error (EEXIST), so extraction does not overwrite anything and
  // needs a root without files of the same names.
  FileDescriptor file(::openat(folder.get(), std::string(parts.back()).c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (file.get() < 0) return std::unexpected(ArchiveError::Io(errno));
  return file;
}

// Used only to name the file in a warning; the file itself is reached through its descriptor.
fs::path TargetPath(const fs::path& root, const std::vector<std::string_view>& parts) {
  fs::path target = root;
  for (std::size_t i = 1; i < parts.size(); ++i) target /= std::string(parts[i]);
  return target;
}

// UTIME_OMIT leaves the access time as it is. A failure is only logged, because the file's data is
// already complete.
void RestoreTime(int fd, std::int64_t mtime, const fs::path& target) {
  const std::array<timespec, 2> times{timespec{0, UTIME_OMIT},
                                      timespec{static_cast<time_t>(mtime), 0}};
  if (::futimens(fd, times.data()) == 0) return;
  log::Warn(kArchiveTarget, "Could not restore the modification time of '{}': {}",
            common::ToValidUtf8Lossy(target.native()), std::system_category().message(errno));
}

// Writes the open entry's data to `fd`, at most `size` bytes.
ArchiveResult<> CopyEntry(unzFile zip, const EntryInfo& entry, std::uint64_t size, int fd,
                          std::vector<char>& buffer, ArchiveProgress& counters,
                          const ProgressReport& progress, const CancelTest& cancelled) {
  const std::string damaged = Quoted(entry.name) + " is damaged";
  const std::string truncated = Quoted(entry.name) + " is truncated";
  std::uint64_t written = 0;
  for (;;) {
    // One byte more than is left shows data beyond the recorded size.
    const std::uint64_t left = size - written;
    // With 10 bytes expected the first read asks for 11. If 10 arrive, the next read asks for 1
    // and should get 0; if 11 arrive, the entry holds more than its recorded size and the copy
    // stops before writing them.
    const auto want = static_cast<unsigned>(std::min<std::uint64_t>(buffer.size(), left + 1));
    const int got = unzReadCurrentFile(zip, buffer.data(), want);
    if (got == UNZ_ERRNO) return std::unexpected(ArchiveError::Io(errno == 0 ? EIO : errno));
    if (got < 0) return std::unexpected(ArchiveError::Text(damaged));
    if (got == 0) break;
    if (static_cast<std::uint64_t>(got) > left) {
      return std::unexpected(ArchiveError::Text(truncated));
    }
    if (const int error = WriteAll(fd, buffer.data(), static_cast<std::size_t>(got))) {
      return std::unexpected(ArchiveError::Io(error));
    }
    written += static_cast<std::uint64_t>(got);
    counters.bytes_done += static_cast<std::uint64_t>(got);
    progress(counters);
    if (cancelled()) return std::unexpected(ArchiveError{ArchiveError::Cancelled{}});
  }
  if (written != size) return std::unexpected(ArchiveError::Text(truncated));
  return {};
}

}  // namespace

// --- errors ----------------------------------------------------------------

ArchiveError ArchiveError::Io(int error) {
  return ArchiveError{process::IoError::FromSystem(std::error_code(error, std::system_category()))};
}

ArchiveError ArchiveError::Text(std::string text) { return ArchiveError{Message{std::move(text)}}; }

std::string ArchiveError::detail() const {
  // One overload for each kind of cause, so a new kind added to the variant does not compile until
  // it has a text here.
  struct Detail {
    std::string operator()(const Cancelled&) const { return "cancelled"; }
    std::string operator()(const process::IoError& error) const { return error.message; }
    std::string operator()(const Message& message) const { return message.text; }
  };
  return std::visit(Detail{}, cause);
}

// --- writing ---------------------------------------------------------------

bool entry_is_compressed(std::string_view name) {
  // Looks at what follows the last point, ignoring ASCII case: "chunks/c1/Notes.TXT" is
  // compressed, "a.jpg" is stored. With a point only in a folder name, as in "a.b/c", the
  // extension becomes "b/c", matches nothing, and the entry is stored.
  const std::size_t point = name.rfind('.');
  if (point == std::string_view::npos) return false;
  std::string extension(name.substr(point + 1));
  std::transform(extension.begin(), extension.end(), extension.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  static constexpr std::array<std::string_view, 10> kTextKinds = {
      "json", "txt", "cfg", "ini", "csv", "xml", "mtl", "prj", "tfw", "obj"};
  return std::find(kTextKinds.begin(), kTextKinds.end(), extension) != kTextKinds.end();
}

bool entry_needs_zip64(std::uint64_t size) { return size >= common::kZip64EntrySize; }

// The temporary file lies in the destination's own folder, and the process number keeps two
// running programs apart. For "/out/site.zip" and 42 the result is "/out/.site.zip.42.partial"; a
// destination without a file name uses "bundle.zip".
fs::path temporary_package_path(const fs::path& destination, long pid) {
  const std::string name = destination.has_filename()
                               ? common::ToValidUtf8Lossy(destination.filename().native())
                               : std::string("bundle.zip");
  return destination.parent_path() / ("." + name + "." + std::to_string(pid) + ".partial");
}

ArchiveResult<> write_zip(const fs::path& destination, const std::vector<MemoryEntry>& entries,
                          const std::vector<FileRecord>& files, const ProgressReport& progress,
                          const CancelTest& cancelled) {
  auto writer = common::ZipWriter::Create(temporary_package_path(destination, ::getpid()));
  if (!writer) return std::unexpected(FromWriter(writer.error()));
  // These entries come first in the archive and are not part of the progress totals. They are
  // written without zip64, so their content must stay below that limit.
  for (const MemoryEntry& entry : entries) {
    if (auto written =
            common::write_zip_entry(*writer, entry.name, entry.content, EntryOptions(true, false));
        !written) {
      return std::unexpected(FromWriter(written.error()));
    }
  }
  ArchiveProgress counters;
  counters.files_total = files.size();
  for (const FileRecord& file : files) counters.bytes_total += file.size;
  // Reports the totals with nothing done yet, so a listener knows the full amount before the first
  // block.
  progress(counters);
  std::vector<char> buffer(kCopyBufferBytes, 0);
  for (const FileRecord& file : files) {
    if (cancelled()) return std::unexpected(ArchiveError{ArchiveError::Cancelled{}});
    if (auto written = WriteFile(*writer, file, buffer, counters, progress, cancelled);
        !written) {
      return written;
    }
  }
  // The last step, reached only after every file was copied at its recorded size. Earlier returns,
  // a cancel included, leave without finishing at the destination.
  if (auto finished = writer->Finish(destination); !finished) {
    return std::unexpected(FromWriter(finished.error()));
  }
  return {};
}

// --- reading ---------------------------------------------------------------

Archive::Archive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() {
  // A moved-from Archive has no Impl. The handle is closed before the Impl is freed, because
  // closing still uses the stream and its buffer.
  if (impl_ && impl_->zip != nullptr) unzClose(impl_->zip);
}

ArchiveResult<Archive> open_archive(const fs::path& path) {
  auto impl = std::make_unique<Archive::Impl>();
  zlib_filefunc64_def functions;
  fill_fopen64_filefunc(&functions);
  // Only the open function is replaced. The other stdio functions still fit, because OpenBuffered
  // also returns a FILE pointer.
  functions.zopen64_file = &OpenBuffered;
  functions.opaque = impl.get();
  impl->zip = unzOpen2_64(path.c_str(), &functions);
  if (impl->zip != nullptr) return Archive(std::move(impl));
  // No stream means that the file could not be opened; a stream without a handle means that it
  // opened but minizip found no zip directory in it.
  if (impl->file == nullptr) return std::unexpected(ArchiveError::Io(impl->open_errno));
  // minizip has closed the stream it was given.
  return std::unexpected(ArchiveError::Text("not a zip archive"));
}

namespace detail {

ArchiveResult<std::string> read_entry_text(Archive& archive, std::string_view name) {
  unzFile zip = archive.impl().zip;
  int found = 0;
  unz64_file_pos position{};
  std::uint64_t size = 0;
  auto listed = ForEachEntry(zip, [&](const EntryInfo& entry) -> ArchiveResult<bool> {
    // The walk goes on after a match, since a second entry of the same name has to be found and
    // refused. Only the first match's position and size are kept.
    if (entry.name != name) return true;
    if (++found == 1) {
      unzGetFilePos64(zip, &position);
      size = entry.size;
    }
    return true;
  });
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (found == 0) return std::unexpected(ArchiveError::Text(Quoted(name) + " is missing"));
  if (found > 1) {
    return std::unexpected(ArchiveError::Text(Quoted(name) + " is in the package twice"));
  }
  // Checked against the limit before any data is unpacked.
  if (size > kJsonEntryMaxBytes) {
    return std::unexpected(ArchiveError::Text(Quoted(name) + " is too large"));
  }
  // The walk has left the handle at the end of the list, so it must go back to the entry before
  // opening it.
  if (const int code = unzGoToFilePos64(zip, &position); code != UNZ_OK) {
    return std::unexpected(ReadError(code));
  }
  if (const int code = unzOpenCurrentFile(zip); code != UNZ_OK) {
    return std::unexpected(ReadError(code));
  }
  OpenEntry open(zip);
  // Grown as the data comes, so that a recorded size that lies costs no
  // memory; one byte more than recorded shows data beyond it.
  std::string text;
  std::vector<char> block(1u << 20);
  for (;;) {
    const int got = unzReadCurrentFile(zip, block.data(), static_cast<unsigned>(block.size()));
    if (got < 0) return std::unexpected(ReadError(got));
    if (got == 0) break;
    if (text.size() + static_cast<std::size_t>(got) > size) {
      return std::unexpected(ArchiveError::Text(Quoted(name) + " is damaged"));
    }
    text.append(block.data(), static_cast<std::size_t>(got));
  }
  if (text.size() != size) return std::unexpected(ArchiveError::Text(Quoted(name) + " is truncated"));
  // Closed by hand to get the checksum result, which minizip gives only once all the data has been
  // read; the loop above ensures that.
  if (const int code = open.Close(); code != UNZ_OK) {
    if (code == UNZ_CRCERROR) {
      return std::unexpected(ArchiveError::Text(Quoted(name) + " is damaged"));
    }
    return std::unexpected(ReadError(code));
  }
  return text;
}

common::JsonResult<nlohmann::json> parse_refusing_repeated_fields(
    const std::string& text, const std::function<bool(std::string_view)>& is_field) {
  struct Repeated {
    std::string key;
  };
  std::set<std::string> seen;
  // Keys of the outermost object are the ones met at depth 1.
  const nlohmann::json::parser_callback_t watch = [&](int depth, nlohmann::json::parse_event_t event,
                                                      nlohmann::json& parsed) {
    // By itself the parser keeps the last of several equal keys without a word. Here a repeated
    // known field, as in {"a":1,"a":2}, is an error, while repeats of unknown keys and of keys in
    // nested objects pass.
    if (event == nlohmann::json::parse_event_t::key && depth == 1) {
      const std::string& key = parsed.get_ref<const std::string&>();
      // Throwing is the way out of the parser at the first repeat; returning false would only
      // discard the value and go on.
      if (is_field(key) && !seen.insert(key).second) throw Repeated{key};
    }
    return true;
  };
  try {
    return nlohmann::json::parse(text, watch);
  } catch (const Repeated& repeated) {
    return std::unexpected(common::DuplicateField(repeated.key));
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace detail

// The untyped form does not look for repeated fields; the last value of a repeated key is the one
// kept.
ArchiveResult<nlohmann::json> read_json_entry(Archive& archive, std::string_view name) {
  auto text = detail::read_entry_text(archive, name);
  if (!text) return std::unexpected(std::move(text.error()));
  try {
    return nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(ArchiveError::Text(Quoted(name) + ": " + error.what()));
  }
}

template <typename R>
ArchiveResult<R> read_json_entry(Archive& archive, std::string_view name) {
  // Every field is written, so a written default record holds each key.
  static const nlohmann::json kFields = R{}.to_json_value().value();
  auto text = detail::read_entry_text(archive, name);
  if (!text) return std::unexpected(std::move(text.error()));
  auto value = detail::parse_refusing_repeated_fields(
      *text, [](std::string_view key) { return kFields.contains(key); });
  // A parse failure is carried over as a failed decode, so both kinds of error get the entry's
  // name in front in one place.
  common::JsonResult<R> decoded = value ? R::from_json_value(*value)
                                        : common::JsonResult<R>(std::unexpect, value.error());
  if (!decoded) return std::unexpected(ArchiveError::Text(Quoted(name) + ": " + decoded.error()));
  return std::move(*decoded);
}

// The template's body is visible only here, so a record type that other code wants to read needs
// its own instantiation.
template ArchiveResult<common::BundleProject> read_json_entry<common::BundleProject>(
    Archive&, std::string_view);
template ArchiveResult<common::BundleManifest> read_json_entry<common::BundleManifest>(
    Archive&, std::string_view);

// --- extraction ------------------------------------------------------------

bool is_safe_entry_name(std::string_view name) {
  // At least three parts are needed, so "chunks/c1/a.jpg" passes but "chunks/a.jpg" does not.
  // "/chunks/c1/a" fails on its empty first part, and "chunks/../a" on the "..".
  const std::vector<std::string_view> parts = SplitParts(name);
  if (parts.size() < 3 || parts.front() != kPlacedFolder) return false;
  return std::all_of(parts.begin() + 1, parts.end(), [](std::string_view part) {
    return !part.empty() && part != "." && part != ".." &&
           std::none_of(part.begin(), part.end(), [](char c) {
             // Without the cast, bytes of UTF-8 letters could be negative and would count as
             // control characters. A NUL is refused as well, because it would cut the name short
             // when passed to the system.
             const auto byte = static_cast<unsigned char>(c);
             return c == '\\' || byte < 0x20 || byte == 0x7f;
           });
  });
}

ArchiveResult<> extract_zip(Archive& archive, const common::BundleManifest& manifest,
                            const fs::path& root, const ProgressReport& progress,
                            const CancelTest& cancelled) {
  // The keys are views into the manifest, which outlives the map. A path listed twice is kept once
  // here but counted twice in files_total, so such a manifest ends in the error about missing
  // files.
  std::map<std::string_view, const common::BundleFileEntry*> listed;
  ArchiveProgress counters;
  counters.files_total = manifest.files.size();
  for (const common::BundleFileEntry& file : manifest.files) {
    listed.emplace(file.path, &file);
    counters.bytes_total += file.size;
  }
  progress(counters);
  unzFile zip = archive.impl().zip;
  std::vector<char> buffer(kCopyBufferBytes, 0);
  // Holds its own copies, because an entry's name is gone once its visit ends.
  std::set<std::string> placed;
  const std::string prefix = std::string(kPlacedFolder) + "/";
  auto walked = ForEachEntry(zip, [&](const EntryInfo& entry) -> ArchiveResult<bool> {
    if (cancelled()) return std::unexpected(ArchiveError{ArchiveError::Cancelled{}});
    const std::string& name = entry.name;
    // Entries outside "chunks/", such as the package's JSON records, and folder entries are passed
    // over without an error; needed folders are made by CreateTarget.
    if (!name.starts_with(prefix) || name.ends_with('/') || name.ends_with('\\')) return true;
    const auto found = listed.find(name);
    if (found == listed.end()) {
      return std::unexpected(ArchiveError::Text(Quoted(name) + " is not in the manifest"));
    }
    if (!placed.insert(name).second) {
      return std::unexpected(ArchiveError::Text(Quoted(name) + " is in the package twice"));
    }
    if (entry.link) return std::unexpected(ArchiveError::Text(Quoted(name) + " is a link"));
    const common::BundleFileEntry& file = *found->second;
    // The zip's own size must agree with the manifest before anything is created on disk.
    // CopyEntry then holds the unpacked data to that same number.
    if (entry.size != file.size) {
      return std::unexpected(ArchiveError::Text(Quoted(name) + " has the wrong size"));
    }
    if (!is_safe_entry_name(name)) {
      return std::unexpected(ArchiveError::Text(Quoted(name) + " is not a safe file name"));
    }
    const std::vector<std::string_view> parts = SplitParts(name);
    auto target = CreateTarget(root, parts);
    if (!target) return std::unexpected(std::move(target.error()));
    if (const int code = unzOpenCurrentFile(zip); code != UNZ_OK) {
      return std::unexpected(ReadError(code));
    }
    OpenEntry open(zip);
    auto copied = CopyEntry(zip, entry, file.size, target->get(), buffer, counters, progress,
                            cancelled);
    // A failure from here on leaves the partly written file, and those placed before it, below the
    // root; cleaning up is left to the caller.
    if (!copied) return std::unexpected(std::move(copied.error()));
    if (const int code = open.Close(); code != UNZ_OK) {
      if (code == UNZ_CRCERROR) {
        return std::unexpected(ArchiveError::Text(Quoted(name) + " is damaged"));
      }
      return std::unexpected(ReadError(code));
    }
    // Must come after the last write, which would set the time anew, and before the close, since
    // it works on the descriptor. A time of 0 or less leaves the file with the time of extraction.
    if (file.mtime > 0) RestoreTime(target->get(), file.mtime, TargetPath(root, parts));
    // Some write errors show up only at the close, so the file counts as done only after it has
    // succeeded.
    if (const int error = target->Close()) return std::unexpected(ArchiveError::Io(error));
    ++counters.files_done;
    progress(counters);
    return true;
  });
  if (!walked) return walked;
  // Each listed path is placed at most once, so a shortfall means entries were absent: with 3
  // listed and 2 placed the text is "1 of 3 files are missing".
  if (counters.files_done < counters.files_total) {
    return std::unexpected(ArchiveError::Text(
        std::to_string(counters.files_total - counters.files_done) + " of " +
        std::to_string(counters.files_total) + " files are missing"));
  }
  return {};
}

// --- free space ------------------------------------------------------------

std::optional<std::uint64_t> available_space(const fs::path& path) {
  std::error_code error;
  // Made absolute so that the climb below ends at the root folder instead of running out of a
  // relative path.
  fs::path existing = fs::absolute(path, error);
  if (error) return std::nullopt;
  struct stat metadata {};
  // The path may not exist yet, so its nearest reachable ancestor is measured: for "/data/new/out"
  // with only "/data" present, that is "/data". If even the root cannot be read, the answer is
  // nullopt.
  while (::stat(existing.c_str(), &metadata) != 0) {
    if (!existing.has_relative_path()) return std::nullopt;
    existing = existing.parent_path();
  }
  const fs::path canonical = fs::canonical(existing, error);
  if (error) return std::nullopt;
  struct statvfs volume {};
  if (::statvfs(canonical.c_str(), &volume) != 0) return std::nullopt;
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1,000 blocks of 4,096
  // bytes give 4,096,000. The cast makes the multiplication 64 bits wide.
  return static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
}

}  // namespace corvane::project_bundle
