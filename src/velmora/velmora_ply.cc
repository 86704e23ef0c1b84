/*
 * Reads PLY splat files and writes filtered or joined copies of them without re-encoding a row.
 * `read_splat_ply` checks the header strictly and yields a `SplatHeader` with the row size, the
 * data offset and the header lines, which the other entry points then rely on. `read_positions`
 * parses the same file again through `PlyRowReader`, decodes each vertex into columns and compares
 * the row count with that header. `write_filtered_ply` and `concatenate` check masks and paths,
 * then hand over to `WriteJoined`, which copies kept rows as raw bytes from an `InputFile` to an
 * `OutputFile`. The target path changes only at the final `commit`, so a write that fails earlier
 * leaves an existing target as it was.
 */
#include "src/velmora/velmora_ply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "src/common/binary_reader.h"
#include "src/common/json_text.h"

namespace corvane::velmora {
namespace {

// Header parsing needs only the first few kilobytes, so it reads through a small buffer; row data
// goes through the larger one below.
constexpr std::size_t kHeaderBufferSize = 8192;
constexpr std::size_t kBodyBufferSize = 1 << 20;
// Bounds how much of a file that is not a PLY gets collected as header lines before
// `read_splat_ply` gives up.
constexpr std::size_t kMaxHeaderLines = 100000;
// Caps the scratch buffer of `copy_kept_rows`: at 68 bytes a row, 4096 rows take 278,528 bytes.
constexpr std::uint64_t kMaxRunRows = 4096;

// The errno value comes in as an argument because later calls may overwrite errno; callers pass it
// straight after the failed call.
std::string ErrnoText(int error) {
  return common::FileIoError::FromSystem(std::error_code(error, std::generic_category())).message;
}

// A file read front to back through a buffer of a chosen size.
class InputFile {
 public:
  // The object owns its descriptor and closes it when destroyed, so a copy would close the same
  // descriptor twice.
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Opens `path`; the error text on failure.
  static std::expected<std::unique_ptr<InputFile>, std::string> Open(
      const std::filesystem::path& path, std::size_t buffer_size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(ErrnoText(errno));
    return std::unique_ptr<InputFile>(new InputFile(fd, buffer_size));
  }

  // The file's size from its metadata.
  std::expected<std::uint64_t, std::string> size() const {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return std::unexpected(ErrnoText(errno));
    // `read_splat_ply` uses this to detect truncation and `read_positions` to bound its
    // reservations.
    return static_cast<std::uint64_t>(info.st_size);
  }

  // Appends the bytes up to and including the next LF (or the end of the
  // file) to `line`; answers the number appended, 0 at the end.
  std::expected<std::size_t, std::string> read_line(std::string& line) {
    std::size_t appended = 0;
    while (true) {
      // The buffer is refilled only once it is used up, since `fill` overwrites it from the start.
      if (begin_ == end_) {
        auto filled = fill();
        if (!filled) return std::unexpected(filled.error());
        // Reached at the end of the file. A last line without LF has been appended by then and its
        // length is returned; the next call returns 0.
        if (*filled == 0) return appended;
      }
      const char* start = buffer_.data() + begin_;
      const void* lf = std::memchr(start, '\n', end_ - begin_);
      // Without an LF in the buffer, everything left is taken and the loop refills. With an
      // 8192-byte buffer, a 10,000-byte line arrives as 8192 and then 1808 bytes.
      const std::size_t take =
          lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1
                        : end_ - begin_;
      line.append(start, take);
      begin_ += take;
      appended += take;
      if (lf != nullptr) return appended;
    }
  }

  // Reads up to `length` bytes into `out`; answers the number read, fewer
  // only at the end of the file.
  std::expected<std::size_t, std::string> read(char* out, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
      if (begin_ == end_) {
        // Only tried with an empty buffer, so bytes already buffered are always delivered first
        // and the order of the file is kept.
        if (length - done >= buffer_.size()) {
          // Large reads bypass the buffer.
          const ssize_t n = ::read(fd_, out + done, length - done);
          if (n < 0) {
            // A signal interrupted the call before any byte was read, so the same read is tried
            // again.
            if (errno == EINTR) continue;
            return std::unexpected(ErrnoText(errno));
          }
          if (n == 0) return done;
          done += static_cast<std::size_t>(n);
          continue;
        }
        auto filled = fill();
        if (!filled) return std::unexpected(filled.error());
        if (*filled == 0) return done;
      }
      const std::size_t take = std::min(length - done, end_ - begin_);
      std::memcpy(out + done, buffer_.data() + begin_, take);
      begin_ += take;
      done += take;
    }
    return done;
  }

  // One byte, or none at the end of the file.
  std::expected<std::optional<char>, std::string> read_byte() {
    if (begin_ == end_) {
      auto filled = fill();
      if (!filled) return std::unexpected(filled.error());
      // An empty optional inside a successful result marks the end of the file and keeps it apart
      // from a read error.
      if (*filled == 0) return std::optional<char>();
    }
    return std::optional<char>(buffer_[begin_++]);
  }

  // Exactly `length` bytes, the fast path of fixed-size values.
  bool read_exact(char* out, std::size_t length, std::string* error) {
    if (end_ - begin_ >= length) {
      std::memcpy(out, buffer_.data() + begin_, length);
      begin_ += length;
      return true;
    }
    // The value straddles the end of the buffer. With 3 bytes left and 8 wanted, `read` copies the
    // 3, refills and copies the other 5.
    auto n = read(out, length);
    if (!n) {
      *error = n.error();
      return false;
    }
    // A partial value counts as a failure, unlike in `read`, where a short count is a normal
    // answer. `out` may hold the leading bytes by then.
    if (*n < length) {
      *error = "unexpected end of file";
      return false;
    }
    return true;
  }

  // Moves to `offset` from the start.
  std::expected<void, std::string> seek(std::uint64_t offset) {
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
      return std::unexpected(ErrnoText(errno));
    }
    // The buffered bytes belong to the old offset. Marking the buffer empty makes the next read
    // fetch from the new one.
    begin_ = end_ = 0;
    return {};
  }

  // Passes over `length` bytes, within the buffer when they are there.
  std::expected<void, std::string> skip(std::uint64_t length) {
    const std::size_t buffered = end_ - begin_;
    if (length <= buffered) {
      begin_ += static_cast<std::size_t>(length);
      return {};
    }
    // The descriptor already stands at the end of the buffered bytes, so it moves only by the
    // remainder. With 300 bytes buffered, skipping 1000 seeks forward by 700.
    const std::uint64_t beyond = length - buffered;
    begin_ = end_ = 0;
    // Seeking beyond the end of a regular file succeeds, so a file that is too short shows up at
    // the next read, not here.
    if (::lseek(fd_, static_cast<off_t>(beyond), SEEK_CUR) < 0) {
      return std::unexpected(ErrnoText(errno));
    }
    return {};
  }

 private:
  InputFile(int fd, std::size_t buffer_size) : fd_(fd), buffer_(buffer_size) {}

  // Replaces the buffer with the next bytes of the file and answers how many there are, 0 at the
  // end. Callers must have used up the buffer first, because unread bytes would be overwritten.
  std::expected<std::size_t, std::string> fill() {
    while (true) {
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(ErrnoText(errno));
      }
      // At the end of the file both indices become 0, which is again the empty state, so later
      // calls simply read again.
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
      return end_;
    }
  }

  int fd_ = -1;
  std::vector<char> buffer_;
  // The unread bytes are those from `begin_` up to but not including `end_`, and equal indices
  // mean an empty buffer. The descriptor's offset stands just past the byte at `end_`, which
  // `skip` relies on for its relative seek.
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// A new file under a temporary sibling name, written through a 1 MiB
// buffer and renamed over its target by `commit`. Dropped before that, it
// removes the sibling.
class OutputFile {
 public:
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() {
    // `commit` sets `fd_` to -1 before it closes the file, so the descriptor is not closed a
    // second time here.
    if (fd_ >= 0) ::close(fd_);
    // Covers each path that ends before the rename, including a failure inside `commit` itself.
    if (!committed_) ::unlink(temporary_.c_str());
  }

  // Opens the temporary file beside `target` without touching `target`. Errors name the target,
  // since that is the path the caller knows.
  static std::expected<std::unique_ptr<OutputFile>, SplatPlyError> Create(
      const std::filesystem::path& target) {
    // Shared by the whole process and atomic, so several writers, even on different threads and
    // for the same target, get different names.
    static std::atomic<std::uint64_t> counter{0};
    std::filesystem::path temporary = target;
    // For target `a.ply` in process 12 the first name is `a.ply.12-0.tmp`. Staying in the target's
    // directory keeps the later rename within one file system, which `rename` requires.
    temporary += fmt::format(".{}-{}.tmp", ::getpid(), counter++);
    // O_EXCL makes the open fail when the name already exists, so a leftover file is never
    // overwritten or shared.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(SplatPlyError::Io(target, ErrnoText(errno)));
    return std::unique_ptr<OutputFile>(new OutputFile(fd, target, std::move(temporary)));
  }

  const std::filesystem::path& target() const { return target_; }

  // Collects small writes in the buffer and flushes it when the next piece would not fit. An error
  // can therefore stem from earlier data, and success does not yet mean the bytes have reached the
  // file.
  std::expected<void, SplatPlyError> write(const char* data, std::size_t length) {
    // With 1,000,000 bytes held and 65,536 arriving, the sum of 1,065,536 exceeds 1,048,576, so
    // the buffer is written out first.
    if (buffer_.size() + length > kBodyBufferSize) {
      if (auto flushed = flush_buffer(); !flushed) return flushed;
      // The buffer has just been emptied, so writing a large piece directly keeps the bytes in
      // order and saves a copy.
      if (length >= kBodyBufferSize) return write_all(data, length);
    }
    buffer_.append(data, length);
    return {};
  }

  // Flushes, syncs and closes the file and renames it over the target.
  std::expected<void, SplatPlyError> commit() {
    if (auto flushed = flush_buffer(); !flushed) return flushed;
    // The data is synced before the rename, so that the target name is not switched to a file
    // whose contents could still be lost in a crash.
    if (::fsync(fd_) != 0) return std::unexpected(Error(errno));
    // Ownership of the descriptor is given up before the close, so the destructor does not close
    // it again even when `close` reports an error.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return std::unexpected(Error(errno));
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) return std::unexpected(Error(errno));
    // Set only after the rename has succeeded; until then the destructor still has a temporary
    // file to remove.
    committed_ = true;
    return {};
  }

 private:
  OutputFile(int fd, std::filesystem::path target, std::filesystem::path temporary)
      : fd_(fd), target_(std::move(target)), temporary_(std::move(temporary)) {
    // `write` never lets the buffer grow past this size, so appending needs no reallocation.
    buffer_.reserve(kBodyBufferSize);
  }

  SplatPlyError Error(int error) const { return SplatPlyError::Io(target_, ErrnoText(error)); }

  std::expected<void, SplatPlyError> flush_buffer() {
    auto written = write_all(buffer_.data(), buffer_.size());
    // Cleared on failure as well: part of the data may already be written, and flushing it again
    // would duplicate those bytes.
    buffer_.clear();
    return written;
  }

  std::expected<void, SplatPlyError> write_all(const char* data, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
      const ssize_t n = ::write(fd_, data + done, length - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(Error(errno));
      }
      // `write` may accept fewer bytes than asked, so the loop goes on from the first byte not yet
      // taken.
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  int fd_ = -1;
  std::filesystem::path target_;
  std::filesystem::path temporary_;
  std::string buffer_;
  bool committed_ = false;
};

// ---------------------------------------------------------------------------
// Words of header lines.

// The length of the White_Space character at the start of `text`, or 0.
std::size_t WhiteSpaceLength(std::string_view text) {
  const unsigned char c = static_cast<unsigned char>(text[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (text.size() >= 2 && c == 0xc2) {
    const unsigned char d = static_cast<unsigned char>(text[1]);
    // U+0085 and U+00A0, the two-byte cases.
    return d == 0x85 || d == 0xa0 ? 2 : 0;
  }
  if (text.size() >= 3) {
    const unsigned char d = static_cast<unsigned char>(text[1]);
    const unsigned char e = static_cast<unsigned char>(text[2]);
    if (c == 0xe1 && d == 0x9a && e == 0x80) return 3;  // U+1680
    // U+2000 to U+200A, then U+2028, U+2029 and U+202F.
    if (c == 0xe2 && d == 0x80 && (e <= 0x8a || e == 0xa8 || e == 0xa9 || e == 0xaf)) return 3;
    if (c == 0xe2 && d == 0x81 && e == 0x9f) return 3;  // U+205F
    if (c == 0xe3 && d == 0x80 && e == 0x80) return 3;  // U+3000
  }
  return 0;
}

// The words of `line`, split at white space.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  // `npos` means that no word is open; otherwise this is the index where the current word began.
  std::size_t start = std::string_view::npos;
  while (i < line.size()) {
    const std::size_t space = WhiteSpaceLength(line.substr(i));
    if (space > 0) {
      if (start != std::string_view::npos) words.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
      i += space;
    } else {
      if (start == std::string_view::npos) start = i;
      // One byte at a time is enough even inside a multi-byte character: in valid UTF-8 its
      // remaining bytes lie in 0x80 to 0xbf, and none of the white space tested starts with such a
      // byte.
      ++i;
    }
  }
  if (start != std::string_view::npos) words.push_back(line.substr(start));
  return words;
}

// `line` without surrounding white space.
std::string_view Trimmed(std::string_view line) {
  const std::vector<std::string_view> words = Words(line);
  if (words.empty()) return {};
  const char* begin = words.front().data();
  const char* end = words.back().data() + words.back().size();
  return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

// A decimal unsigned 64-bit count with an optional leading '+'.
std::optional<std::uint64_t> ParseCount(std::string_view word) {
  // Only one sign is removed, so `+12` gives 12 while `++12`, `-12` and a lone `+` give nothing.
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  for (const char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  // Only digits are left here, so this catches values that do not fit, such as
  // 18446744073709551616, which is 2 to the power of 64.
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

// One `element` line with the properties that follow it. `line` is its index in the header lines,
// which lets `HeaderText` replace exactly that line later.
struct ElementDecl {
  std::string name;
  std::uint64_t count = 0;
  std::vector<std::string> properties;
  std::size_t line = 0;
};

// The checks of every header line and of the whole header.
std::expected<SplatHeader, SplatPlyError> InterpretHeader(std::vector<std::string> lines) {
  using E = SplatPlyError;
  if (Trimmed(lines.front()) != "ply") return std::unexpected(E::Malformed("the first line is not `ply`"));
  bool has_format = false;
  std::vector<ElementDecl> elements;
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const std::string& line = lines[index];
    const std::vector<std::string_view> words = Words(line);
    // Lines with other first words, among them `ply`, `comment` and `end_header`, match no branch
    // below and are passed over as well.
    if (words.empty()) continue;
    if (words[0] == "format") {
      const std::string_view format = words.size() > 1 ? words[1] : std::string_view();
      if (format != "binary_little_endian") {
        return std::unexpected(E::Unsupported(
            fmt::format("format is `{}`, but only `binary_little_endian` can be filtered without "
                        "re-encoding every column",
                        format)));
      }
      has_format = true;
    } else if (words[0] == "element") {
      const std::optional<std::uint64_t> count =
          words.size() > 2 ? ParseCount(words[2]) : std::nullopt;
      if (!count) return std::unexpected(E::Malformed(fmt::format("bad element line: `{}`", line)));
      elements.push_back(ElementDecl{std::string(words[1]), *count, {}, index});
    } else if (words[0] == "property") {
      if (elements.empty()) {
        return std::unexpected(
            E::Malformed(fmt::format("property declared before any element: `{}`", line)));
      }
      ElementDecl& element = elements.back();
      // Properties of other elements need no check, because those elements are required to have no
      // rows further down.
      if (element.name != "vertex") continue;
      if (words.size() < 2) {
        return std::unexpected(E::Malformed(fmt::format("bad property line: `{}`", line)));
      }
      // Tested before the word count, so even a bare `property list` is reported as a list, with
      // `<unnamed>` in place of its name.
      if (words[1] == "list") {
        const std::string_view name = words.size() > 4 ? words[4] : std::string_view("<unnamed>");
        return std::unexpected(E::Unsupported(fmt::format(
            "vertex property `{}` is a list, which gives rows a variable size", name)));
      }
      if (words.size() == 2) {
        return std::unexpected(E::Malformed(fmt::format("bad property line: `{}`", line)));
      }
      if (words[1] != "float" && words[1] != "float32") {
        return std::unexpected(E::Unsupported(
            fmt::format("vertex property `{}` has type `{}`, but every property must be `float`",
                        words[2], words[1])));
      }
      element.properties.emplace_back(words[2]);
    }
  }
  if (!has_format) return std::unexpected(E::Malformed("the header has no `format` line"));
  // Vertex rows must start right at the data offset, which holds only when no element is declared
  // before them.
  if (elements.empty() || elements.front().name != "vertex") {
    return std::unexpected(E::Unsupported(fmt::format(
        "the first element is `{}`, not `vertex`",
        elements.empty() ? std::string("<none>") : elements.front().name)));
  }
  // Rows of a later element would not be copied while its declaration stays in the header, so only
  // elements with a count of 0 may follow.
  for (std::size_t i = 1; i < elements.size(); ++i) {
    if (elements[i].count != 0) {
      return std::unexpected(E::Unsupported(
          fmt::format("the file has a second non-empty element `{}` ({} rows) after `vertex`",
                      elements[i].name, elements[i].count)));
    }
  }
  ElementDecl& vertex = elements.front();
  if (vertex.properties.empty()) {
    return std::unexpected(E::Malformed("the vertex element declares no properties"));
  }
  SplatHeader header;
  header.properties = std::move(vertex.properties);
  header.vertex_line = vertex.line;
  header.vertex_count = vertex.count;
  // Every property was checked to be a 4-byte float, so 17 properties make a row of 68 bytes.
  header.row_size = 4 * static_cast<std::uint64_t>(header.properties.size());
  // Moved last: the names taken from the lines were copied into strings of their own, so nothing
  // still refers to the vector.
  header.header_lines = std::move(lines);
  return header;
}

// ---------------------------------------------------------------------------
// The general PLY row reader behind `read_positions`.

enum class PlyFormat : std::uint8_t { kAscii, kBinaryLittleEndian, kBinaryBigEndian };
// The item types a PLY property can declare. `ScalarSize` gives the width each one has in the
// binary formats.
enum class PlyScalar : std::uint8_t {
  kInt8,
  kUint8,
  kInt16,
  kUint16,
  kInt32,
  kUint32,
  kFloat32,
  kFloat64
};

// Accepts both spellings of each type, so `uchar` and `uint8` give the same result. An unknown
// name gives nothing, and the caller turns that into a header error.
std::optional<PlyScalar> ScalarType(std::string_view name) {
  struct Entry {
    std::string_view a;
    std::string_view b;
    PlyScalar type;
  };
  static constexpr Entry kTypes[] = {
      {"char", "int8", PlyScalar::kInt8},       {"uchar", "uint8", PlyScalar::kUint8},
      {"short", "int16", PlyScalar::kInt16},    {"ushort", "uint16", PlyScalar::kUint16},
      {"int", "int32", PlyScalar::kInt32},      {"uint", "uint32", PlyScalar::kUint32},
      {"float", "float32", PlyScalar::kFloat32}, {"double", "float64", PlyScalar::kFloat64},
  };
  for (const Entry& entry : kTypes) {
    if (name == entry.a || name == entry.b) return entry.type;
  }
  return std::nullopt;
}

std::size_t ScalarSize(PlyScalar type) {
  switch (type) {
    case PlyScalar::kInt8:
    case PlyScalar::kUint8:
      return 1;
    case PlyScalar::kInt16:
    case PlyScalar::kUint16:
      return 2;
    case PlyScalar::kInt32:
    case PlyScalar::kUint32:
    case PlyScalar::kFloat32:
      return 4;
    case PlyScalar::kFloat64:
      return 8;
  }
  return 0;
}

// A parsed `property` line. Lists are accepted in the header, since they may belong to an element
// that is never read; `read_row` refuses them once their row is wanted.
struct PlyProperty {
  std::string name;
  PlyScalar type = PlyScalar::kFloat32;  // of the items for a list
  bool is_list = false;
  PlyScalar count_type = PlyScalar::kUint8;
};

struct PlyElement {
  std::string name;
  std::uint64_t count = 0;
  std::vector<PlyProperty> properties;
};

template <typename T>
T FromBytes(const char* bytes, bool big_endian) {
  using U = std::conditional_t<sizeof(T) == 1, std::uint8_t,
                               std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                                  std::conditional_t<sizeof(T) == 4, std::uint32_t,
                                                                     std::uint64_t>>>;
  U raw;
  // Copied instead of read through a cast pointer, since `bytes` has no guaranteed alignment for
  // `U`.
  std::memcpy(&raw, bytes, sizeof(U));
  if constexpr (sizeof(U) > 1) {
    if (big_endian) raw = std::byteswap(raw);
  }
  return std::bit_cast<T>(raw);
}

// Parses a header from the start of `input` and hands out the rows of its
// elements one value at a time, decoded by the file's format.
class PlyRowReader {
 public:
  // Reads `input` from its current position through the `end_header` line and leaves it at the
  // first byte of row data. The reader keeps a pointer to `input`, which must outlive it. The
  // grammar is wider than in `InterpretHeader`: ASCII, both byte orders and every scalar type are
  // accepted.
  static std::expected<PlyRowReader, std::string> Open(InputFile& input) {
    PlyRowReader reader(input);
    std::string line;
    bool first = true;
    bool has_format = false;
    while (true) {
      line.clear();
      auto n = input.read_line(line);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return std::unexpected(std::string("Unexpected end of file in the header"));
      // Compared with the whole line including its LF, before it is split into words. Row data
      // begins at the next byte, so nothing after this line may be consumed here.
      if (line == "end_header\n") break;
      const std::vector<std::string_view> words = Words(line);
      if (first) {
        if (words.size() != 1 || words[0] != "ply") {
          return std::unexpected(std::string("Invalid magic number: the file does not start with ply"));
        }
        first = false;
        continue;
      }
      if (words.empty() || words[0] == "comment" || words[0] == "obj_info") continue;
      if (words[0] == "format") {
        if (words.size() != 3) return std::unexpected(std::string("Invalid format line"));
        if (words[1] == "ascii") {
          reader.format_ = PlyFormat::kAscii;
        } else if (words[1] == "binary_little_endian") {
          reader.format_ = PlyFormat::kBinaryLittleEndian;
        } else if (words[1] == "binary_big_endian") {
          reader.format_ = PlyFormat::kBinaryBigEndian;
        } else {
          return std::unexpected(fmt::format("Unknown format: {}", words[1]));
        }
        has_format = true;
      } else if (words[0] == "element") {
        const std::optional<std::uint64_t> count =
            words.size() >= 3 ? ParseCount(words[2]) : std::nullopt;
        if (!count) return std::unexpected(std::string("Invalid element line"));
        reader.elements_.push_back(PlyElement{std::string(words[1]), *count, {}});
      } else if (words[0] == "property") {
        if (reader.elements_.empty()) {
          return std::unexpected(std::string("Property line before any element"));
        }
        PlyProperty property;
        if (words.size() >= 2 && words[1] == "list") {
          if (words.size() < 5) return std::unexpected(std::string("Invalid list property line"));
          const std::optional<PlyScalar> count_type = ScalarType(words[2]);
          const std::optional<PlyScalar> item_type = ScalarType(words[3]);
          if (!count_type) return std::unexpected(fmt::format("Unknown scalar type: {}", words[2]));
          if (!item_type) return std::unexpected(fmt::format("Unknown scalar type: {}", words[3]));
          property = PlyProperty{std::string(words[4]), *item_type, true, *count_type};
        } else {
          if (words.size() < 3) return std::unexpected(std::string("Invalid property line"));
          const std::optional<PlyScalar> type = ScalarType(words[1]);
          if (!type) return std::unexpected(fmt::format("Unknown scalar type: {}", words[1]));
          property = PlyProperty{std::string(words[2]), *type, false, PlyScalar::kUint8};
        }
        reader.elements_.back().properties.push_back(std::move(property));
      }
      // Other keywords are passed over.
    }
    // Needed because the end test comes before the magic test: a file that begins with
    // `end_header` leaves the loop with `first` still set.
    if (first) return std::unexpected(std::string("Invalid magic number: the file does not start with ply"));
    if (!has_format) return std::unexpected(std::string("The header has no format line"));
    return reader;
  }

  const std::vector<PlyElement>& elements() const { return elements_; }

  // Reads one row of `element`: `scalar(index, value)` for each scalar
  // property, in declaration order. A list property fails the row.
  template <typename Scalar>
  std::expected<void, std::string> read_row(const PlyElement& element, Scalar&& scalar) {
    for (std::size_t i = 0; i < element.properties.size(); ++i) {
      const PlyProperty& property = element.properties[i];
      if (property.is_list) {
        return std::unexpected(
            fmt::format("Property `{}` is a list, not a single value", property.name));
      }
      auto value = read_scalar(property.type);
      if (!value) return std::unexpected(value.error());
      scalar(i, *value);
    }
    return {};
  }

 private:
  explicit PlyRowReader(InputFile& input) : input_(&input) {}

  // Returns a double for every type, which holds each 32-bit integer and each float exactly. The
  // eight bytes of the local array match the widest type.
  std::expected<double, std::string> read_scalar(PlyScalar type) {
    if (format_ == PlyFormat::kAscii) return read_ascii(type);
    char bytes[8];
    std::string error;
    if (!input_->read_exact(bytes, ScalarSize(type), &error)) return std::unexpected(error);
    const bool big = format_ == PlyFormat::kBinaryBigEndian;
    switch (type) {
      case PlyScalar::kInt8:
        return FromBytes<std::int8_t>(bytes, big);
      case PlyScalar::kUint8:
        return FromBytes<std::uint8_t>(bytes, big);
      case PlyScalar::kInt16:
        return FromBytes<std::int16_t>(bytes, big);
      case PlyScalar::kUint16:
        return FromBytes<std::uint16_t>(bytes, big);
      case PlyScalar::kInt32:
        return FromBytes<std::int32_t>(bytes, big);
      case PlyScalar::kUint32:
        return FromBytes<std::uint32_t>(bytes, big);
      case PlyScalar::kFloat32:
        return FromBytes<float>(bytes, big);
      case PlyScalar::kFloat64:
        return FromBytes<double>(bytes, big);
    }
    return 0.0;
  }

  // Takes the next token delimited by white space. Line breaks count like spaces, so a row may
  // span several lines, and the one delimiter after the token is consumed with it.
  std::expected<double, std::string> read_ascii(PlyScalar type) {
    std::string token;
    while (true) {
      auto byte = input_->read_byte();
      if (!byte) return std::unexpected(byte.error());
      // The end of the file also ends a token, so the last value needs no line break after it.
      if (!*byte) break;
      const char c = **byte;
      if (c == ' ' || (c >= 0x09 && c <= 0x0d)) {
        if (token.empty()) continue;
        break;
      }
      token.push_back(c);
    }
    if (token.empty()) return std::unexpected(std::string("Unexpected end of file in a row"));
    const char* begin = token.data();
    const char* end = token.data() + token.size();
    if (type == PlyScalar::kFloat32 || type == PlyScalar::kFloat64) {
      double value = 0;
      const auto [stop, ec] = std::from_chars(begin, end, value);
      // The whole token must be consumed: `1.5x` stops at `x` and falls through to the error
      // below.
      if (ec == std::errc() && stop == end) return value;
    } else if (type == PlyScalar::kUint8 || type == PlyScalar::kUint16 ||
               type == PlyScalar::kUint32) {
      std::uint64_t value = 0;
      const auto [stop, ec] = std::from_chars(begin, end, value);
      // One past the largest value of the type: for a one-byte type this is 1 shifted left by 8,
      // so 256, and 255 is the last value accepted.
      const std::uint64_t limit = std::uint64_t{1} << (8 * ScalarSize(type));
      if (ec == std::errc() && stop == end && value < limit) return static_cast<double>(value);
    } else {
      std::int64_t value = 0;
      const auto [stop, ec] = std::from_chars(begin, end, value);
      // One bit goes to the sign: for a one-byte type the limit is 128, which admits -128 to 127.
      const std::int64_t limit = std::int64_t{1} << (8 * ScalarSize(type) - 1);
      if (ec == std::errc() && stop == end && value >= -limit && value < limit) {
        return static_cast<double>(value);
      }
    }
    return std::unexpected(fmt::format("Invalid number in a row: {}", token));
  }

  InputFile* input_;
  PlyFormat format_ = PlyFormat::kBinaryLittleEndian;
  std::vector<PlyElement> elements_;
};

// The column slot a property name fills in a row.
enum class Slot : std::uint8_t { kNone, kPosition, kScale, kRotation, kOpacity };

// Where a property's value goes: the column and the component within it. The default, `kNone`,
// stands for names that fill no column.
struct SlotOf {
  Slot slot = Slot::kNone;
  std::uint8_t index = 0;
};

SlotOf SlotOfName(std::string_view name) {
  static constexpr std::pair<std::string_view, SlotOf> kSlots[] = {
      {"x", {Slot::kPosition, 0}},     {"y", {Slot::kPosition, 1}},
      {"z", {Slot::kPosition, 2}},     {"scale_0", {Slot::kScale, 0}},
      {"scale_1", {Slot::kScale, 1}},  {"scale_2", {Slot::kScale, 2}},
      {"rot_0", {Slot::kRotation, 0}}, {"rot_1", {Slot::kRotation, 1}},
      {"rot_2", {Slot::kRotation, 2}}, {"rot_3", {Slot::kRotation, 3}},
      {"opacity", {Slot::kOpacity, 0}},
  };
  for (const auto& [slot_name, slot] : kSlots) {
    if (slot_name == name) return slot;
  }
  return {};
}

// True only when the header lists every one of `names`, in any order and position.
bool Declares(const SplatHeader& header, std::initializer_list<std::string_view> names) {
  return std::all_of(names.begin(), names.end(), [&](std::string_view name) {
    return std::find(header.properties.begin(), header.properties.end(), name) !=
           header.properties.end();
  });
}

// ---------------------------------------------------------------------------
// Writing.

// Whether two paths name the same file by their components: doubled
// separators and "." components do not count.
bool SamePath(const std::filesystem::path& a, const std::filesystem::path& b) {
  // An empty component comes from a trailing separator. Dropping it and `.` makes `./a//b.ply`
  // equal to `a/b.ply`, while a leading `/` stays a component, so absolute and relative paths
  // differ.
  const auto components = [](const std::filesystem::path& path) {
    std::vector<std::filesystem::path> parts;
    for (const std::filesystem::path& part : path) {
      if (part.empty() || part == ".") continue;
      parts.push_back(part);
    }
    return parts;
  };
  return components(a) == components(b);
}

std::expected<void, SplatPlyError> CreateParent(const std::filesystem::path& output) {
  const std::filesystem::path parent = output.parent_path();
  // A bare file name has an empty parent, so there is no directory to create.
  if (parent.empty()) return {};
  std::error_code error;
  std::filesystem::create_directories(parent, error);
  if (error) {
    return std::unexpected(SplatPlyError::Io(parent, ErrnoText(error.value())));
  }
  return {};
}

// Counts mask bytes equal to exactly 1, the same test `copy_kept_rows` applies. The two must
// agree, or the header would announce a different number of rows than follow it.
std::uint64_t CountKept(std::span<const std::uint8_t> keep) {
  return static_cast<std::uint64_t>(std::count(keep.begin(), keep.end(), std::uint8_t{1}));
}

// Repeats the stored header with only the vertex count changed. Every line is ended with a plain
// LF, whatever ending the input had, and the last one is followed directly by row data.
std::string HeaderText(const SplatHeader& header, std::uint64_t rows) {
  std::string text;
  for (std::size_t i = 0; i < header.header_lines.size(); ++i) {
    if (i == header.vertex_line) {
      text += fmt::format("element vertex {}\n", rows);
    } else {
      text += header.header_lines[i];
      text += '\n';
    }
  }
  return text;
}

// Copies the rows of `input` whose mask byte is 1 to `output`, in runs.
std::expected<void, SplatPlyError> copy_kept_rows(const std::filesystem::path& input,
                                                  const SplatHeader& header,
                                                  std::span<const std::uint8_t> keep,
                                                  OutputFile& output) {
  auto file = InputFile::Open(input, kBodyBufferSize);
  if (!file) return std::unexpected(SplatPlyError::Io(input, file.error()));
  // The header is not parsed again; `data_offset` must be the byte right after the `end_header`
  // line of this same file.
  if (auto sought = (*file)->seek(header.data_offset); !sought) {
    return std::unexpected(SplatPlyError::Io(input, sought.error()));
  }
  const std::uint64_t run_limit =
      std::min<std::uint64_t>(std::max<std::uint64_t>(header.vertex_count, 1), kMaxRunRows);
  std::vector<char> scratch(static_cast<std::size_t>(header.row_size * run_limit));
  std::size_t row = 0;
  while (row < keep.size()) {
    // Neighbouring rows with equal mask bytes are handled as one run. With 68-byte rows, the mask
    // 1 1 0 0 0 1 becomes a read of 136 bytes, a skip of 204 and a read of 68.
    const std::uint8_t value = keep[row];
    std::size_t run = 1;
    while (row + run < keep.size() && run < run_limit && keep[row + run] == value) ++run;
    const std::size_t bytes = static_cast<std::size_t>(run * header.row_size);
    // Any other value, not just 0, skips the run.
    if (value == 1) {
      auto n = (*file)->read(scratch.data(), bytes);
      if (!n) return std::unexpected(SplatPlyError::Io(input, n.error()));
      // The file ended inside rows the header promises, for example because it became shorter
      // after the header was read.
      if (*n < bytes) {
        return std::unexpected(SplatPlyError::Io(input, "failed to fill whole buffer"));
      }
      if (auto written = output.write(scratch.data(), bytes); !written) return written;
    } else if (auto skipped = (*file)->skip(bytes); !skipped) {
      return std::unexpected(SplatPlyError::Io(input, skipped.error()));
    }
    row += run;
  }
  return {};
}

// One input of a write, borrowed from the caller.
struct InputRef {
  const std::filesystem::path& path;
  const SplatHeader& header;
  std::span<const std::uint8_t> keep;
};

// Writes the first input's header with the kept count, then every input's
// kept rows, and renames the result over `output`.
std::expected<std::uint64_t, SplatPlyError> WriteJoined(std::span<const InputRef> inputs,
                                                        const std::filesystem::path& output) {
  if (auto created = CreateParent(output); !created) return std::unexpected(created.error());
  std::uint64_t rows = 0;
  // The total has to be known before the first row is written, because the count stands in the
  // header ahead of the rows. Keeping 3 rows of one input and 2 of another announces 5.
  for (const InputRef& input : inputs) rows += CountKept(input.keep);
  auto file = OutputFile::Create(output);
  if (!file) return std::unexpected(file.error());
  const std::string header = HeaderText(inputs.front().header, rows);
  if (auto written = (*file)->write(header.data(), header.size()); !written) {
    return std::unexpected(written.error());
  }
  for (const InputRef& input : inputs) {
    if (auto copied = copy_kept_rows(input.path, input.header, input.keep, **file); !copied) {
      return std::unexpected(copied.error());
    }
  }
  // The last step that can fail; only after it does `output` name the new file.
  if (auto committed = (*file)->commit(); !committed) return std::unexpected(committed.error());
  return rows;
}

}  // namespace

// The only kind that carries a path; the other two leave it empty and describe the fault in the
// message alone.
SplatPlyError SplatPlyError::Io(std::filesystem::path path, std::string error) {
  return SplatPlyError{Kind::kIo, std::move(path), std::move(error)};
}
SplatPlyError SplatPlyError::Unsupported(std::string message) {
  return SplatPlyError{Kind::kUnsupported, {}, std::move(message)};
}
SplatPlyError SplatPlyError::Malformed(std::string message) {
  return SplatPlyError{Kind::kMalformed, {}, std::move(message)};
}

// Puts the path in front for I/O errors and a fixed prefix in front for the other kinds.
std::string SplatPlyError::text() const {
  switch (kind) {
    case Kind::kIo:
      return fmt::format("{}: {}", path.string(), message);
    case Kind::kUnsupported:
      return "unsupported splat ply: " + message;
    case Kind::kMalformed:
      return "malformed ply: " + message;
  }
  return message;
}

// Collects the header lines, has `InterpretHeader` check them, and then makes sure the file is
// long enough for the rows they declare. The result is what the reading and writing functions
// expect as `header`.
std::expected<SplatHeader, SplatPlyError> read_splat_ply(const std::filesystem::path& path) {
  auto file = InputFile::Open(path, kHeaderBufferSize);
  if (!file) return std::unexpected(SplatPlyError::Io(path, file.error()));
  const auto size = (*file)->size();
  if (!size) return std::unexpected(SplatPlyError::Io(path, size.error()));

  std::vector<std::string> lines;
  std::uint64_t offset = 0;
  std::string raw;
  while (true) {
    raw.clear();
    auto n = (*file)->read_line(raw);
    if (!n) return std::unexpected(SplatPlyError::Io(path, n.error()));
    if (*n == 0) return std::unexpected(SplatPlyError::Malformed("the file ended before `end_header`"));
    // Counts the raw bytes, before the line ending is stripped below, since the sum must be the
    // exact position of the first row in the file.
    offset += *n;
    std::string line = common::ToValidUtf8Lossy(raw);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    // Compared without surrounding white space. The line itself is stored too, so a header rebuilt
    // from these lines is complete.
    const bool end = Trimmed(line) == "end_header";
    lines.push_back(std::move(line));
    if (end) break;
    if (lines.size() > kMaxHeaderLines) {
      return std::unexpected(SplatPlyError::Malformed(fmt::format(
          "no `end_header` in the first {} lines — this is probably not a ply file",
          kMaxHeaderLines)));
    }
  }
  auto header = InterpretHeader(std::move(lines));
  if (!header) return header;
  // Only this loop knows how many bytes the header took, so the offset is filled in after the
  // check of the lines.
  header->data_offset = offset;

  std::uint64_t needed = 0;
  if (__builtin_mul_overflow(header->vertex_count, header->row_size, &needed)) {
    // A product that does not fit is replaced by the largest value, so an absurd vertex count
    // fails the size comparison instead of wrapping to a small number that passes it.
    needed = std::numeric_limits<std::uint64_t>::max();
  }
  // The subtraction is unsigned, so it is done only when the file is larger than the header;
  // otherwise nothing is available.
  const std::uint64_t available = *size > offset ? *size - offset : 0;
  // 1000 vertices of 68 bytes need 68,000 bytes after the header. Fewer is an error, while extra
  // bytes at the end are accepted.
  if (available < needed) {
    return std::unexpected(SplatPlyError::Malformed(fmt::format(
        "the header declares {} vertices ({} bytes) but only {} bytes follow it — the file is "
        "truncated",
        header->vertex_count, needed, available)));
  }
  return header;
}

// Decodes every row of the first element into parallel columns, with entry `i` of each filled
// column belonging to row `i`. `header` decides which optional columns are filled and how many
// rows are expected; the layout comes from parsing the file again.
std::expected<SplatColumns, SplatPlyError> read_positions(const std::filesystem::path& path,
                                                          const SplatHeader& header) {
  auto file = InputFile::Open(path, kBodyBufferSize);
  if (!file) return std::unexpected(SplatPlyError::Io(path, file.error()));
  auto reader = PlyRowReader::Open(**file);
  if (!reader) return std::unexpected(SplatPlyError::Malformed(reader.error()));

  // A column is filled only when all its parts are declared. With `scale_0` and `scale_1` alone,
  // `log_scales` stays empty.
  const bool has_scales = Declares(header, {"scale_0", "scale_1", "scale_2"});
  const bool has_rotations = Declares(header, {"rot_0", "rot_1", "rot_2", "rot_3"});
  const bool has_opacities = Declares(header, {"opacity"});
  SplatColumns columns;
  if (!reader->elements().empty()) {
    const PlyElement& element = reader->elements().front();
    // Never more rows than the file could hold at one byte each.
    const auto size = (*file)->size();
    // A header may declare far more rows than exist: 1,000,000,000 rows in a 5000-byte file
    // reserve room for only 5000. If the size cannot be read, nothing is reserved and the columns
    // grow as needed.
    const std::size_t reserve =
        static_cast<std::size_t>(std::min(element.count, size ? *size : std::uint64_t{0}));
    columns.positions.reserve(reserve);
    columns.finite.reserve(reserve);
    if (has_scales) columns.log_scales.reserve(reserve);
    if (has_rotations) columns.rotations.reserve(reserve);
    if (has_opacities) columns.opacities.reserve(reserve);

    // Names are looked up once per property, so each value in the row loop finds its place by
    // index.
    std::vector<SlotOf> slots;
    for (const PlyProperty& property : element.properties) slots.push_back(SlotOfName(property.name));
    for (std::uint64_t r = 0; r < element.count; ++r) {
      // Fresh zeros for each row, so a property that is not declared leaves 0 and not the value of
      // the row before.
      Vec3f position{};
      Vec3f scale{};
      std::array<float, 4> rotation{};
      float opacity = 0;
      bool finite = true;
      auto row = reader->read_row(element, [&](std::size_t i, double decoded) {
        const float value = static_cast<float>(decoded);
        // Tested for every property, including those without a column, so one NaN or infinite
        // value anywhere in the row marks the whole row as not finite. The test follows the
        // narrowing to float, the precision that is stored.
        if (!std::isfinite(value)) finite = false;
        const SlotOf slot = slots[i];
        switch (slot.slot) {
          case Slot::kPosition:
            position[slot.index] = value;
            break;
          case Slot::kScale:
            scale[slot.index] = value;
            break;
          case Slot::kRotation:
            rotation[slot.index] = value;
            break;
          case Slot::kOpacity:
            opacity = value;
            break;
          case Slot::kNone:
            break;
        }
      });
      if (!row) return std::unexpected(SplatPlyError::Malformed(row.error()));
      columns.positions.push_back(position);
      columns.finite.push_back(finite);
      if (has_scales) columns.log_scales.push_back(scale);
      if (has_rotations) columns.rotations.push_back(rotation);
      if (has_opacities) columns.opacities.push_back(opacity);
      ++columns.rows;
    }
  }
  // The counts come from two separate parses of the file, so a file replaced in between by one
  // with another row count is caught here.
  if (columns.rows != header.vertex_count) {
    return std::unexpected(SplatPlyError::Malformed(
        fmt::format("the header declares {} vertices but only {} could be read",
                    header.vertex_count, columns.rows)));
  }
  if (!Declares(header, {"x", "y", "z"})) {
    return std::unexpected(SplatPlyError::Malformed("the vertex element has no x/y/z properties"));
  }
  return columns;
}

// Writes the rows of `input` whose mask byte is 1 to `output` and answers how many there were.
// `header` must come from `read_splat_ply` on the same input. Both checks run before any directory
// or file is created.
std::expected<std::uint64_t, SplatPlyError> write_filtered_ply(const std::filesystem::path& input,
                                                               const std::filesystem::path& output,
                                                               const SplatHeader& header,
                                                               std::span<const std::uint8_t> keep) {
  if (keep.size() != header.vertex_count) {
    return std::unexpected(SplatPlyError::Malformed(fmt::format(
        "keep mask has {} entries for {} vertices", keep.size(), header.vertex_count)));
  }
  // The final rename would replace the input with its filtered copy, so the original rows would be
  // lost.
  if (SamePath(input, output)) {
    return std::unexpected(SplatPlyError::Unsupported(fmt::format(
        "the cleaned splat cannot be written over its own input ({})", input.string())));
  }
  const InputRef only{input, header, keep};
  return WriteJoined(std::span<const InputRef>(&only, 1), output);
}

// Joins the kept rows of all inputs in the order given, under the header of the first. Every input
// is checked before anything is written, so a bad last input leaves no output behind.
std::expected<std::uint64_t, SplatPlyError> concatenate(std::span<const SplatInput> inputs,
                                                        const std::filesystem::path& output) {
  if (inputs.empty()) return std::unexpected(SplatPlyError::Malformed("there is nothing to concatenate"));
  for (const SplatInput& input : inputs) {
    // Names and order must both match: rows are copied as raw bytes, so a different order would
    // put values under the wrong column name.
    if (input.header.properties != inputs.front().header.properties) {
      return std::unexpected(SplatPlyError::Unsupported(
          fmt::format("{} has different columns from the other splats it is being joined with",
                      input.path.string())));
    }
    if (input.keep.size() != input.header.vertex_count) {
      return std::unexpected(SplatPlyError::Malformed(
          fmt::format("keep mask has {} entries for {} vertices in {}", input.keep.size(),
                      input.header.vertex_count, input.path.string())));
    }
    if (SamePath(input.path, output)) {
      return std::unexpected(SplatPlyError::Unsupported(fmt::format(
          "the joined splat cannot be written over one of its inputs ({})", input.path.string())));
    }
  }
  // Each entry refers to the path and header inside the caller's `inputs`, not to copies, so
  // `inputs` must stay alive until the write has finished.
  std::vector<InputRef> refs;
  for (const SplatInput& input : inputs) refs.push_back(InputRef{input.path, input.header, input.keep});
  return WriteJoined(refs, output);
}

}  // namespace corvane::velmora
