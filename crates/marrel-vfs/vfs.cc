/*
 * Presents a folder, a zip archive or a single ply file as one read-only table of paths, looked up
 * without regard to case or slash style. FromSource tells the kinds apart by file type and leading
 * bytes and gathers candidate paths, which the constructor filters into table_. OpenFile turns a
 * request into the same kind of key and returns a ByteReader. Folder files and zip entries get a
 * handle of their own per call, so their readers share no position; a ply stream has one reader,
 * which can be taken once. Failures are returned as values through std::expected.
 */
#include "crates/marrel-vfs/vfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <minizip/unzip.h>
#include <zlib.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "crates/marrel-error/text.h"

namespace marrel::vfs {
namespace fs = std::filesystem;

namespace {

// Each open folder file allocates a buffer of this size, so the cost is 5 MiB per live reader.
constexpr size_t kFolderBuffer = 5 * 1024 * 1024;
constexpr size_t kSourceBuffer = 8192;
// Must be at least 15, the length of the longest signature FromSource tests for.
constexpr size_t kSniffBytes = 64;

// Backslashes count too, so an entry stored as `a\b` splits like `a/b`.
bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Runs of separators yield no empty parts: `/a//b/` gives `a` and `b`. The views point into
// `text`, which must outlive them.
std::vector<std::string_view> SplitComponents(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSeparator(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !IsSeparator(text[j])) ++j;
    if (j > i) parts.push_back(text.substr(i, j - i));
    i = j;
  }
  return parts;
}

// Works on the text alone and never touches the disk, so links are not resolved. `a/./b/../c`
// becomes `a/c`. Cleaning a cleaned path changes nothing, which the zip lookup depends on.
std::string CleanText(std::string_view text) {
  const bool rooted = !text.empty() && IsSeparator(text[0]);
  std::vector<std::string_view> kept;
  for (std::string_view part : SplitComponents(text)) {
    if (part == ".") continue;
    if (part == "..") {
      // A `..` cancels the name before it. With none to cancel it is kept in a relative path, so
      // `../../x` stays as it is, but dropped at a root, so `/../x` becomes `/x`.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!(rooted && kept.empty())) {
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out.append(kept[i]);
  }
  // A relative path that cancels out entirely, such as `a/..`, becomes `.` rather than an empty
  // text.
  return out.empty() ? "." : out;
}

// The last component of a cleaned path, none for a root or an empty path.
std::optional<std::string_view> LastName(std::string_view cleaned) {
  const auto parts = SplitComponents(cleaned);
  if (parts.empty()) return std::nullopt;
  return parts.back();
}

// ---- Readers ----

// A file descriptor behind a read buffer of a fixed size.
class FileReader : public ByteReader {
 public:
  // Takes ownership of the descriptor, which must be open; the destructor closes it.
  FileReader(int fd, size_t buffer_size) : fd_(fd), buffer_(buffer_size) {}
  ~FileReader() override { ::close(fd_); }

  IoResult<size_t> Read(std::span<uint8_t> into) override {
    // Zero otherwise means the end of the data, so callers looking for the end must pass a
    // non-empty span.
    if (into.empty()) return 0;
    if (pos_ == len_) {
      // Large requests skip the buffer and its extra copy. This is allowed only once the buffer is
      // drained, or bytes would come out of order. After a 64-byte sniff of a large file through
      // an 8192-byte buffer, a 65536-byte request first gets the 8128 bytes left over.
      if (into.size() >= buffer_.size()) return ReadFd(into);
      auto n = ReadFd(buffer_);
      if (!n) return n;
      // The positions change only after a successful read, so a failed one leaves the buffer empty
      // and a later call tries again.
      pos_ = 0;
      len_ = *n;
      if (len_ == 0) return 0;
    }
    const size_t n = std::min(into.size(), len_ - pos_);
    std::memcpy(into.data(), buffer_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  IoResult<size_t> ReadFd(std::span<uint8_t> into) {
    while (true) {
      const ssize_t n = ::read(fd_, into.data(), into.size());
      if (n >= 0) return static_cast<size_t>(n);
      // A signal can interrupt a read before any byte arrives; that isn't a failure, so the loop
      // repeats it.
      if (errno != EINTR) return std::unexpected(IoError::FromErrno(errno));
    }
  }

  int fd_;
  std::vector<uint8_t> buffer_;
  size_t pos_ = 0, len_ = 0;
};

// Bytes already read, then the rest of another reader.
class ReplayReader : public ByteReader {
 public:
  ReplayReader(std::vector<uint8_t> head, std::unique_ptr<ByteReader> rest)
      : head_(std::move(head)), rest_(std::move(rest)) {}

  IoResult<size_t> Read(std::span<uint8_t> into) override {
    // One call never spans both sources. With a 64-byte head, a request for 100 bytes returns 64,
    // and the next call goes to the other reader.
    if (pos_ < head_.size()) {
      const size_t n = std::min(into.size(), head_.size() - pos_);
      std::memcpy(into.data(), head_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    return rest_->Read(into);
  }

 private:
  std::vector<uint8_t> head_;
  size_t pos_ = 0;
  std::unique_ptr<ByteReader> rest_;
};

IoResult<int> OpenForReading(const fs::path& path) {
  // O_CLOEXEC keeps the descriptor from leaking into programs started by this process. The caller
  // must close it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::FromErrno(errno));
  return fd;
}

IoError ZipError(std::string message) {
  return InvalidDataError("zip archive: " + std::move(message));
}

// One entry of an archive, inflated as it is read through an archive handle
// of its own.
class ZipEntryReader : public ByteReader {
 public:
  // Takes ownership of an archive handle whose current entry has already been opened.
  ZipEntryReader(unzFile zip, std::string name) : zip_(zip), name_(std::move(name)) {}
  ~ZipEntryReader() override {
    // Read closes the entry itself when it reaches the end, so it is closed here only if reading
    // stopped early.
    if (!ended_) unzCloseCurrentFile(zip_);
    unzClose(zip_);
  }

  IoResult<size_t> Read(std::span<uint8_t> into) override {
    // A failure is remembered, so reading on after an error repeats it instead of looking like a
    // normal end.
    if (failure_) return std::unexpected(*failure_);
    if (ended_ || into.empty()) return 0;
    // The library returns the count as an int, so one request is capped at 1 GiB to keep the
    // result in range.
    const unsigned chunk = static_cast<unsigned>(std::min<size_t>(into.size(), 1u << 30));
    const int n = unzReadCurrentFile(zip_, into.data(), chunk);
    if (n > 0) return static_cast<size_t>(n);
    ended_ = true;
    // The library compares the checksum when the entry is closed after being read in full. A
    // mismatch therefore surfaces on the final call, after the data was handed out, and a caller
    // that stops early never learns of it.
    const int closed = unzCloseCurrentFile(zip_);
    if (n < 0) {
      failure_ = ZipError(fmt::format("entry {}: inflate failed (code {})", name_, n));
    } else if (closed == UNZ_CRCERROR) {
      failure_ = ZipError(fmt::format("entry {}: CRC-32 mismatch", name_));
    } else if (closed != UNZ_OK) {
      failure_ = ZipError(fmt::format("entry {}: read failed (code {})", name_, closed));
    }
    if (failure_) return std::unexpected(*failure_);
    return 0;
  }

 private:
  unzFile zip_;
  std::string name_;
  bool ended_ = false;
  std::optional<IoError> failure_;
};

uint32_t Crc32(std::string_view bytes) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()),
                                     static_cast<uInt>(bytes.size())));
}

// The name an entry is listed under, or none when it is not text.
std::optional<std::string> EntryName(std::string_view stored, uint64_t flag,
                                     std::string_view extra) {
  // Flag bit 11 declares the name to be UTF-8. If it isn't, the entry gets no name at all, and the
  // extra field is not consulted.
  if (flag & (1u << 11)) {
    if (Utf8Problem(stored)) return std::nullopt;
    return std::string(stored);
  }
  // Info-ZIP Unicode path field 0x7075: version, CRC-32 of the stored name,
  // then the UTF-8 name.
  size_t at = 0;
  // The extra field is a chain of records, each with a two-byte id and a two-byte size, both
  // little-endian, so the bytes 75 70 read as 0x7075.
  while (at + 4 <= extra.size()) {
    const uint16_t id = static_cast<uint8_t>(extra[at]) | static_cast<uint8_t>(extra[at + 1]) << 8;
    const uint16_t size =
        static_cast<uint8_t>(extra[at + 2]) | static_cast<uint8_t>(extra[at + 3]) << 8;
    // A record claiming more bytes than remain ends the search, and the stored name is judged on
    // its own.
    if (at + 4 + size > extra.size()) break;
    const std::string_view data = extra.substr(at + 4, size);
    if (id == 0x7075 && data.size() >= 5 && data[0] == 1) {
      uint32_t crc = 0;
      for (int k = 0; k < 4; ++k) crc |= static_cast<uint32_t>(static_cast<uint8_t>(data[1 + k])) << (8 * k);
      const std::string_view name = data.substr(5);
      // The checksum ties the field to the stored name. If the entry was renamed and the field
      // left behind, they disagree and the field is ignored.
      if (crc == Crc32(stored) && !Utf8Problem(name)) return std::string(name);
    }
    at += 4 + size;
  }
  // Without a UTF-8 marker the encoding of bytes from 0x80 up is unknown, so only pure ASCII names
  // are accepted.
  for (unsigned char c : stored) {
    if (c >= 0x80) return std::nullopt;
  }
  return std::string(stored);
}

}  // namespace

// ---- Text helpers ----

fs::path LexicalClean(const fs::path& path) { return fs::path(CleanText(path.native())); }

std::string UnicodeLower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// `Images\A.PNG` becomes `/images/a.png`. Dots such as `./` are not resolved here, so paths that
// may hold them go through LookupKey.
std::string LookupKeyFromStr(std::string_view text) {
  std::string key = UnicodeLower(text);
  for (char& c : key) {
    if (c == '\\') c = '/';
  }
  // The leading slash gives relative and rooted paths one form, and lets FilesEndingIn match whole
  // names.
  if (key.empty() || key[0] != '/') key.insert(key.begin(), '/');
  return key;
}

std::string LookupKey(const fs::path& path) {
  return LookupKeyFromStr(LossyUtf8(CleanText(path.native())));
}

// The result has no dot: `a.tar.gz` gives `gz`. A name whose only dot comes first, like `.hidden`,
// has no extension, while `name.` has an empty one, which still counts as present.
std::optional<std::string_view> NameExtension(std::string_view name) {
  if (name == "..") return std::nullopt;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string_view NameStem(std::string_view name) {
  // Uses the same rule as NameExtension, so `.hidden` is returned whole instead of as an empty
  // stem.
  if (!NameExtension(name)) return name;
  return name.substr(0, name.rfind('.'));
}

// Returns nothing for valid text, else a message with the byte index of the first fault. Each lead
// byte sets the sequence length and the smallest code point that length may encode.
std::optional<std::string> Utf8Problem(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char c = bytes[i];
    size_t len = 0;
    uint32_t min = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      len = 2, min = 0x80;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3, min = 0x800;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4, min = 0x10000;
    } else {
      // Covers stray continuation bytes, 0xc0 and 0xc1, which could only start overlong forms, and
      // bytes above 0xf4, which would pass 0x10ffff.
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    // The shift leaves the payload bits of the lead byte: five, four or three for lengths two to
    // four. For e2 82 ac this gives 0x2, then 0x82, then 0x20ac.
    uint32_t cp = c & (0x7f >> len);
    size_t k = 1;
    for (; k < len; ++k) {
      // Running out of input is reported as incomplete, unlike a wrong byte in the middle.
      if (i + k >= bytes.size()) {
        return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      }
      const unsigned char cc = bytes[i + k];
      if ((cc & 0xc0) != 0x80) break;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Besides a broken continuation, this rejects overlong forms, surrogates and values past the
    // Unicode range: e0 80 80 decodes to 0, below the minimum of 0x800.
    if (k < len || cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += len;
  }
  return std::nullopt;
}

std::unique_ptr<ByteReader> MakeReplayReader(std::vector<uint8_t> head,
                                             std::unique_ptr<ByteReader> rest) {
  return std::make_unique<ReplayReader>(std::move(head), std::move(rest));
}

// Holds the whole content in memory, and drops what was read so far if a later read fails.
IoResult<std::string> ReadAll(ByteReader& reader) {
  std::string out;
  std::vector<uint8_t> chunk(65536);
  while (true) {
    auto n = reader.Read(chunk);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
}

// ---- Errors ----

std::string VfsError::Text() const {
  switch (kind_) {
    case Kind::kIo: return "I/O error while constructing MarrelVfs.";
    case Kind::kStatusPage: return "Got a status page instead of content: \n\n " + page_;
    case Kind::kUnknownDataType: return "Unknown data type. Only zip and ply files are supported";
  }
  return {};
}

Error VfsError::ToError() const {
  // The underlying error becomes the inner message and the general text its context; kinds without
  // a cause give the text alone.
  if (cause_) return Error(cause_->message()).Context(Text());
  return Error(Text());
}

// ---- Containers ----

struct ZipEntry {
  // Recorded while listing, so opening an entry can jump to it without scanning the directory
  // again.
  unz64_file_pos position;
  std::string name;
};

struct MarrelVfs::Container {
  struct Directory {
    fs::path root;
  };
  struct Zip {
    // A path, not an open handle: the archive is opened again for each entry read, so it must stay
    // in place and unchanged while the object lives.
    fs::path archive;
    std::unordered_map<std::string, ZipEntry> entries;  // by cleaned path
  };
  struct Stream {
    // Guards the hand-over of the reader, so two threads opening the file can't both receive it.
    std::mutex mutex;
    // Null once it has been handed out.
    std::unique_ptr<ByteReader> reader;
  };
  std::variant<Directory, Zip, Stream> store;
};

namespace {

using Container = MarrelVfs::Container;

// Lists paths relative to `root` with an explicit stack instead of recursion. Since stat follows
// links, linked folders are entered as well.
std::expected<std::vector<fs::path>, IoError> WalkFolder(const fs::path& root) {
  std::vector<fs::path> found;
  // Device and inode identify a folder whatever its path, which stops link cycles. A folder
  // reachable by two paths is listed under the first one visited.
  std::set<std::pair<dev_t, ino_t>> seen;
  struct stat st {};
  if (::stat(root.c_str(), &st) == 0) seen.insert({st.st_dev, st.st_ino});
  std::vector<std::pair<fs::path, fs::path>> stack = {{root, {}}};  // full, relative
  while (!stack.empty()) {
    auto [folder, relative] = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // One unreadable subfolder fails the whole walk rather than giving a partial list.
    if (ec) return std::unexpected(IoError::FromErrno(ec.value()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path name = it->path().filename();
      const fs::path full = folder / name;
      const fs::path rel = relative / name;
      struct stat entry {};
      if (::stat(full.c_str(), &entry) == 0 && S_ISDIR(entry.st_mode)) {
        if (seen.insert({entry.st_dev, entry.st_ino}).second) stack.push_back({full, rel});
      } else {
        // Whatever is not a folder lands here, including links whose target is missing; those fail
        // later, when opened.
        found.push_back(rel);
      }
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops normally and
    // the error has to be checked afterwards.
    if (ec) return std::unexpected(IoError::FromErrno(ec.value()));
  }
  return found;
}

std::expected<Container::Zip, IoError> ListArchive(const fs::path& archive,
                                                   std::vector<fs::path>& candidates) {
  Container::Zip zip{archive, {}};
  unzFile uf = unzOpen64(archive.c_str());
  if (!uf) return std::unexpected(ZipError("no readable central directory"));
  // Closes the handle on every return, including the early ones on bad entries.
  struct Closer {
    unzFile f;
    ~Closer() { unzClose(f); }
  } closer{uf};
  // Zip stores these lengths in 16 bits, so 65536 bytes hold the longest possible value.
  std::vector<char> name(65536);
  std::vector<char> extra(65536);
  for (int status = unzGoToFirstFile(uf); status != UNZ_END_OF_LIST_OF_FILE;
       status = unzGoToNextFile(uf)) {
    if (status != UNZ_OK) return std::unexpected(ZipError(fmt::format("bad entry (code {})", status)));
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(uf, &info, name.data(), name.size(), extra.data(), extra.size(),
                                nullptr, 0) != UNZ_OK) {
      return std::unexpected(ZipError("bad central directory entry"));
    }
    const std::string_view stored(name.data(), std::min<size_t>(info.size_filename, name.size()));
    // Bit 0 marks encryption. A single encrypted entry rejects the whole archive, so the problem
    // appears on loading and not at a later open.
    if (info.flag & 1u) {
      return std::unexpected(ZipError(fmt::format("entry {} is encrypted", LossyUtf8(stored))));
    }
    if (info.compression_method != 0 && info.compression_method != Z_DEFLATED) {
      return std::unexpected(ZipError(fmt::format("entry {} uses the unsupported compression method {}",
                                                  LossyUtf8(stored), info.compression_method)));
    }
    const auto listed = EntryName(
        stored, info.flag,
        std::string_view(extra.data(), std::min<size_t>(info.size_file_extra, extra.size())));
    // An entry without a usable name is skipped, unlike the cases above, which fail the listing.
    if (!listed) continue;
    ZipEntry entry{{}, *listed};
    if (unzGetFilePos64(uf, &entry.position) != UNZ_OK) {
      return std::unexpected(ZipError("bad central directory entry"));
    }
    const std::string cleaned = CleanText(*listed);
    // When two entries clean to the same path, the path is offered once and the later entry
    // replaces the earlier one.
    if (!zip.entries.contains(cleaned)) candidates.emplace_back(cleaned);
    zip.entries.insert_or_assign(cleaned, std::move(entry));
  }
  return zip;
}

}  // namespace

std::expected<std::shared_ptr<const MarrelVfs>, VfsError> MarrelVfs::FromSource(
    const fs::path& source) {
  auto container = std::make_unique<Container>();
  std::vector<fs::path> candidates;
  std::error_code ec;
  // The error_code form doesn't throw. A missing source is not a regular file, so it goes to the
  // folder walk, which reports the error.
  if (fs::is_regular_file(fs::status(source, ec))) {
    auto fd = OpenForReading(source);
    if (!fd) return std::unexpected(VfsError::Io(fd.error()));
    auto file = std::make_unique<FileReader>(*fd, kSourceBuffer);
    std::vector<uint8_t> head(kSniffBytes, 0);
    auto n = file->Read(head);
    if (!n) return std::unexpected(VfsError::Io(n.error()));
    // Short files fill only part of the head; without this cut its zero padding would be replayed
    // as file content.
    head.resize(*n);
    auto starts = [&](std::string_view magic) {
      return head.size() >= magic.size() &&
             std::memcmp(head.data(), magic.data(), magic.size()) == 0;
    };
    // These must be worked out before the next statement moves the head away.
    const bool ply = starts("ply"), zip = starts("PK"), page = starts("<!DOCTYPE html>");
    auto reader = MakeReplayReader(std::move(head), std::move(file));
    if (ply) {
      // Fallback for a file name that isn't valid UTF-8; it carries an extension because the table
      // drops names without one.
      std::string name = "input.ply";
      if (source.has_filename() && !Utf8Problem(source.filename().native())) {
        name = source.filename().native();
      }
      candidates.emplace_back(name);
      // Built in place, since the mutex makes a Stream impossible to copy or move.
      auto& stream = container->store.emplace<Container::Stream>();
      stream.reader = std::move(reader);
    } else if (zip) {
      // The archive is opened again by path, so this descriptor is no longer needed and is closed
      // first.
      reader.reset();
      auto listed = ListArchive(source, candidates);
      if (!listed) return std::unexpected(VfsError::Io(listed.error()));
      container->store = std::move(*listed);
    } else if (page) {
      auto text = ReadAll(*reader);
      if (!text) return std::unexpected(VfsError::Io(text.error()));
      if (auto problem = Utf8Problem(*text)) {
        return std::unexpected(VfsError::Io(InvalidDataError(*problem)));
      }
      return std::unexpected(VfsError::StatusPage(std::move(*text)));
    } else {
      return std::unexpected(VfsError::UnknownDataType());
    }
  } else {
    auto found = WalkFolder(source);
    if (!found) return std::unexpected(VfsError::Io(found.error()));
    candidates = std::move(*found);
    container->store = Container::Directory{source};
  }
  return std::shared_ptr<const MarrelVfs>(new MarrelVfs(std::move(container), candidates));
}

MarrelVfs::MarrelVfs(std::unique_ptr<Container> container, const std::vector<fs::path>& candidates)
    : container_(std::move(container)) {
  for (const fs::path& candidate : candidates) {
    const std::string cleaned = CleanText(candidate.native());
    const auto name = LastName(cleaned);
    // Names without an extension never enter the table, so such files can be neither listed nor
    // opened.
    if (!name || !NameExtension(*name)) continue;
    bool in_macosx = false;
    // Compares every component, so such a folder is left out at any depth.
    for (std::string_view part : SplitComponents(cleaned)) in_macosx |= part == "__MACOSX";
    if (in_macosx) continue;
    // Paths differing only in case share a key, so of `A.ply` and `a.ply` the later candidate
    // remains.
    table_.insert_or_assign(LookupKeyFromStr(LossyUtf8(cleaned)), fs::path(cleaned));
  }
}

// Defined here because destroying the unique_ptr needs the complete Container type.
MarrelVfs::~MarrelVfs() = default;

bool MarrelVfs::Contains(const fs::path& path) const { return table_.contains(LookupKey(path)); }

IoResult<std::unique_ptr<ByteReader>> MarrelVfs::OpenFile(const fs::path& path) const {
  const std::string key = LookupKey(path);
  auto found = table_.find(key);
  if (found == table_.end()) {
    // Folder sources also accept paths that include the root. With root `/data/scene`, the request
    // `/data/scene/img/a.png` is retried as `/img/a.png`, while the slash test keeps
    // `/data/scene2/a.png` from matching.
    if (const auto* dir = std::get_if<Container::Directory>(&container_->store)) {
      const std::string root = LookupKey(dir->root);
      if (key.size() > root.size() && key.compare(0, root.size(), root) == 0 &&
          key[root.size()] == '/') {
        found = table_.find(key.substr(root.size()));
      }
    }
  }
  if (found == table_.end()) {
    return std::unexpected(IoError(IoError::Kind::kNotFound, "File not found: " + PathText(path)));
  }
  const fs::path& listed = found->second;
  if (auto* dir = std::get_if<Container::Directory>(&container_->store)) {
    // Opens the path as listed, not as requested, because the disk may distinguish case.
    auto fd = OpenForReading(dir->root / listed);
    if (!fd) return std::unexpected(fd.error());
    return std::make_unique<FileReader>(*fd, kFolderBuffer);
  }
  if (auto* zip = std::get_if<Container::Zip>(&container_->store)) {
    // Entries are keyed by cleaned path, the same form the table stores, so at() finds each listed
    // path.
    const ZipEntry& entry = zip->entries.at(listed.native());
    unzFile uf = unzOpen64(zip->archive.c_str());
    if (!uf) return std::unexpected(ZipError("no readable central directory"));
    unz64_file_pos position = entry.position;
    if (unzGoToFilePos64(uf, &position) != UNZ_OK || unzOpenCurrentFile(uf) != UNZ_OK) {
      // No reader owns the handle yet, so it has to be closed by hand on this path.
      unzClose(uf);
      return std::unexpected(ZipError(fmt::format("entry {}: bad local header", entry.name)));
    }
    return std::make_unique<ZipEntryReader>(uf, entry.name);
  }
  auto& stream = std::get<Container::Stream>(container_->store);
  std::lock_guard lock(stream.mutex);
  if (!stream.reader) {
    return std::unexpected(IoError(IoError::Kind::kOther, "Streaming file has already been read"));
  }
  // Moving the reader out leaves null behind, which makes the next open report that it was already
  // read.
  return std::move(stream.reader);
}

// The extension is given without its dot: `PNG` finds `a.png`, but `.png` finds nothing.
std::vector<fs::path> MarrelVfs::FilesWithExtension(std::string_view extension) const {
  const std::string wanted = UnicodeLower(extension);
  std::vector<fs::path> out;
  for (const auto& [key, path] : table_) {
    const auto name = LastName(path.native());
    if (!name) continue;
    const auto ext = NameExtension(*name);
    if (!ext || Utf8Problem(*ext)) continue;
    if (UnicodeLower(*ext) == wanted) out.push_back(path);
  }
  return out;
}

std::vector<fs::path> MarrelVfs::FilesEndingIn(std::string_view tail) const {
  // The key form adds a leading slash, so `a.png` matches `/images/a.png` but not
  // `/images/data.png`.
  const std::string wanted = LookupKeyFromStr(tail);
  std::vector<fs::path> out;
  for (const auto& [key, path] : table_) {
    if (key.size() >= wanted.size() &&
        key.compare(key.size() - wanted.size(), wanted.size(), wanted) == 0) {
      out.push_back(path);
    }
  }
  return out;
}

std::vector<fs::path> MarrelVfs::Files() const {
  std::vector<fs::path> out;
  out.reserve(table_.size());
  for (const auto& [key, path] : table_) out.push_back(path);
  return out;
}

std::optional<fs::path> MarrelVfs::BasePath() const {
  // Only a folder has a base path; archives and streams return none.
  if (const auto* dir = std::get_if<Container::Directory>(&container_->store)) return dir->root;
  return std::nullopt;
}

}  // namespace marrel::vfs
