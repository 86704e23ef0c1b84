/*
 * Parses a PLY header into a `PlyCloud` and decodes vertices from the file body, either all in
 * file order or picked by index. The header loop collects elements and their properties, then
 * turns them into a start position (a line count for text, a byte offset for binary) and one
 * property ref per vertex column. Both readers open the file anew and take those numbers as they
 * stand: text goes through `OpenTextBody` and `DecodeTextVertex`, binary through `SeekTo`,
 * `ReadExactly` and `read_scalar`. Both paths end in `colour_channel_to_byte`, so text and binary
 * follow one colour rule. Nothing is kept between calls.
 */
#include "src/pointcloud/ply.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>
#include <system_error>

#include "src/common/json_text.h"
#include "src/pointcloud/system_text.h"

namespace corvane::pointcloud {
namespace {

// Used where little is read at a time: the header, and single binary records after a seek.
constexpr std::size_t kHeaderBuffer = 8 * 1024;
// Used where the body is read from front to back.
constexpr std::size_t kBodyBuffer = 1024 * 1024;
// Bounds the header loop, so a long file that never says `end_header` is given up instead of being
// read to its end.
constexpr std::uint64_t kHeaderLineLimit = 100000;

// A file read through a stdio buffer of the given size.
class BufferedFile {
 public:
  // On failure the caller gets the raw errno and adds the path to the message itself.
  static std::expected<BufferedFile, int> Open(const std::filesystem::path& path,
                                               std::size_t buffer) {
    // The "e" asks the C library for close-on-exec, so a child process does not inherit the
    // descriptor.
    std::FILE* file = std::fopen(path.c_str(), "rbe");
    if (file == nullptr) return std::unexpected(errno);
    BufferedFile opened(file, buffer);
    return opened;
  }
  // Moving leaves the source without a file or line, so its destructor closes and frees nothing.
  // The stdio buffer is on the heap and keeps its address, so the pointer that setvbuf was given
  // stays valid in the new object.
  BufferedFile(BufferedFile&& other) noexcept
      : file_(std::exchange(other.file_, nullptr)),
        buffer_(std::move(other.buffer_)),
        line_(std::exchange(other.line_, nullptr)),
        line_capacity_(other.line_capacity_) {}
  BufferedFile(const BufferedFile&) = delete;
  // The file is closed here in the body, before the member `buffer_` is destroyed, because stdio
  // may use that buffer until fclose returns. `line_` was allocated by getline and so needs free,
  // not delete.
  ~BufferedFile() {
    if (file_ != nullptr) std::fclose(file_);
    std::free(line_);
  }

  // For seeking and raw reads; the object still owns the handle, so a caller must not close it.
  std::FILE* get() const { return file_; }

  enum class Line { kLine, kEnd, kError };
  // The next line with its line feed; kError sets `error`.
  Line Next(std::string_view& line, std::string& error) {
    // Cleared first so that a nonzero value after a failure comes from this read; if none was set,
    // EIO is reported.
    errno = 0;
    const ssize_t got = ::getline(&line_, &line_capacity_, file_);
    if (got < 0) {
      if (std::ferror(file_)) {
        error = system_text(errno != 0 ? errno : EIO);
        return Line::kError;
      }
      return Line::kEnd;
    }
    // The view points into `line_`, which the next call overwrites or reallocates, so callers must
    // finish with it or copy from it first. Its length comes from getline, so a zero byte inside
    // the line does not cut it short.
    line = std::string_view(line_, static_cast<std::size_t>(got));
    // Applies to lines that are merely skipped as well, since header, preceding elements and text
    // vertices all come through here.
    if (!common::IsValidUtf8(line)) {
      error = "stream did not contain valid UTF-8";
      return Line::kError;
    }
    return Line::kLine;
  }

 private:
  BufferedFile(std::FILE* file, std::size_t buffer)
      : file_(file), buffer_(std::make_unique<char[]>(buffer)) {
    // setvbuf has to come before any other operation on the stream, which holds because `Open`
    // constructs the object right after fopen.
    std::setvbuf(file_, buffer_.get(), _IOFBF, buffer);
  }
  std::FILE* file_;
  std::unique_ptr<char[]> buffer_;
  char* line_ = nullptr;
  std::size_t line_capacity_ = 0;
};

// A fixed set that ignores the locale. Carriage return is in it, so files with CRLF line ends
// parse like the others; vertical tab is not.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Splits at runs of blanks, so no word is empty. The words are views into `text` and live no
// longer than it does.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !IsBlank(text[i])) ++i;
    // Fails for trailing blanks: in "a b " the last round skips to the end with `start` at 4 and
    // `i` at 4, and adds nothing.
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Unsigned decimal with an optional leading "+".
std::optional<std::uint64_t> ParseCount(std::string_view word) {
  // from_chars takes no leading plus, so one is removed: "+12" gives 12, while "++12" still fails.
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  // Requires the whole word to be used, so "1x" is refused. "-1" fails because the type is
  // unsigned, and a number above 64 bits fails with an out-of-range code.
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

// A whole word as a double (decimal, exponent, "inf", "nan" forms); 0 when
// it does not parse.
double ParseWord(std::string_view word) {
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty() || word.front() == '+') return 0.0;
  double value = 0.0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  // Tested before the range error on purpose: from_chars sets `end` past the number even when it
  // is out of range, so "1e999" goes on while "1e999x" and "nope" give 0.
  if (end != word.data() + word.size()) return 0.0;
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range of a double: the standard parser's infinity or zero.
    const double rounded = std::strtod(std::string(word).c_str(), nullptr);
    return rounded;
  }
  if (ec != std::errc()) return 0.0;
  return value;
}

// A list property leaves `type` empty, so `is_list` must be tested before `type` is dereferenced.
struct HeaderProperty {
  std::string name;
  bool is_list = false;
  std::optional<PlyScalarType> type;  // scalar properties only
};

// The order of `properties` is the order of declaration, and the byte offsets and columns are
// derived from it.
struct HeaderElement {
  std::string name;
  std::uint64_t count = 0;
  std::vector<HeaderProperty> properties;
};

bool IsFloating(PlyScalarType type) {
  return type == PlyScalarType::kFloat || type == PlyScalarType::kDouble;
}

// The property refs of a text line's columns, as doubles.
double ColumnValue(const std::vector<std::string_view>& words, const PlyPropertyRef& ref) {
  // A short line is not an error: in "4 5" the column of z does not exist and reads as 0. Words
  // past the declared columns are never looked up.
  return ref.column < words.size() ? ParseWord(words[ref.column]) : 0.0;
}

// Positions stay doubles here so that `read_points_at` can return them unrounded; the streaming
// pass narrows them to float afterwards.
struct TextVertex {
  std::array<double, 3> position{};
  std::array<std::uint8_t, 3> color{255, 255, 255};
};

// Copies numbers out of `line`, so the result remains valid after the next line is read.
TextVertex DecodeTextVertex(std::string_view line, const PlyCloud& cloud) {
  const std::vector<std::string_view> words = Words(line);
  TextVertex vertex;
  vertex.position = {ColumnValue(words, cloud.x), ColumnValue(words, cloud.y),
                     ColumnValue(words, cloud.z)};
  if (cloud.colour) {
    for (std::size_t c = 0; c < 3; ++c) {
      const PlyPropertyRef& ref = (*cloud.colour)[c];
      // The declared type decides the scale, not how the word is written: "1" gives 1 in a uchar
      // column and 255 in a float column.
      vertex.color[c] = colour_channel_to_byte(ColumnValue(words, ref), ref.type);
    }
  }
  return vertex;
}

// Opens the body of a text cloud: the header and preceding elements read
// and dropped.
std::expected<BufferedFile, std::string> OpenTextBody(const PlyCloud& cloud) {
  const std::string name = cloud.path.string();
  auto file = BufferedFile::Open(cloud.path, kBodyBuffer);
  if (!file)
    return std::unexpected(
        fmt::format("Failed to open PLY {}: {}", name, system_text(file.error())));
  std::string_view line;
  std::string error;
  // `skip_lines` was counted with the same `Next`, so blank and comment lines weigh the same here
  // as they did in the header parse.
  for (std::uint64_t i = 0; i < cloud.skip_lines; ++i) {
    switch (file->Next(line, error)) {
      case BufferedFile::Line::kLine:
        break;
      case BufferedFile::Line::kError:
        return std::unexpected(fmt::format("Failed to read PLY {}: {}", name, error));
      // Reached when a preceding element promises more lines than the file has.
      case BufferedFile::Line::kEnd:
        return std::unexpected(
            fmt::format("PLY {} ended inside its header or a preceding element", name));
    }
  }
  // The explicit move is needed because the result type differs from that of `file`, and a
  // `BufferedFile` cannot be copied.
  return std::move(*file);
}

// Tries the candidates in order of preference, so "red" wins over "r" even when "r" is declared
// first; of two properties with the same name, the first is taken. `refs` must run parallel to
// `properties`, and `candidates` must not be empty because the error text names its first entry.
std::expected<PlyPropertyRef, std::string> FindVertexProperty(
    const std::vector<HeaderProperty>& properties, const std::vector<PlyPropertyRef>& refs,
    std::initializer_list<std::string_view> candidates, const std::string& path) {
  for (std::string_view candidate : candidates) {
    for (std::size_t i = 0; i < properties.size(); ++i) {
      if (properties[i].name == candidate) return refs[i];
    }
  }
  return std::unexpected(
      fmt::format("PLY {} has no `{}` vertex property", path, *candidates.begin()));
}

// Leaves errno as fseeko set it, for the caller's message.
bool SeekTo(std::FILE* file, std::uint64_t offset) {
  return ::fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

// Reads exactly `size` bytes; the error text when that fails.
std::optional<std::string> ReadExactly(std::FILE* file, unsigned char* bytes, std::size_t size) {
  // A short read is either a stream error, reported from errno, or the end of the file, reported
  // with a fixed text. In both cases the buffer may be partly filled and callers discard it.
  errno = 0;
  const std::size_t got = std::fread(bytes, 1, size, file);
  if (got == size) return std::nullopt;
  if (std::ferror(file)) return system_text(errno != 0 ? errno : EIO);
  return std::string("failed to fill whole buffer");
}

}  // namespace

// Stride, offsets and the start of binary data are all sums of these sizes, so they must match the
// widths that `read_scalar` decodes.
std::uint64_t scalar_size(PlyScalarType type) {
  switch (type) {
    case PlyScalarType::kChar:
    case PlyScalarType::kUchar:
      return 1;
    case PlyScalarType::kShort:
    case PlyScalarType::kUshort:
      return 2;
    case PlyScalarType::kInt:
    case PlyScalarType::kUint:
    case PlyScalarType::kFloat:
      return 4;
    case PlyScalarType::kDouble:
      return 8;
  }
  // Reached only by a value that is not one of the enumerators.
  return 0;
}

// Compares exactly and with case, so "Float" is unknown. Each type has two spellings that map to
// the same value.
std::optional<PlyScalarType> parse_scalar_type(std::string_view name) {
  struct Name {
    std::string_view text;
    PlyScalarType type;
  };
  static constexpr Name kNames[] = {
      {"char", PlyScalarType::kChar},     {"int8", PlyScalarType::kChar},
      {"uchar", PlyScalarType::kUchar},   {"uint8", PlyScalarType::kUchar},
      {"short", PlyScalarType::kShort},   {"int16", PlyScalarType::kShort},
      {"ushort", PlyScalarType::kUshort}, {"uint16", PlyScalarType::kUshort},
      {"int", PlyScalarType::kInt},       {"int32", PlyScalarType::kInt},
      {"uint", PlyScalarType::kUint},     {"uint32", PlyScalarType::kUint},
      {"float", PlyScalarType::kFloat},   {"float32", PlyScalarType::kFloat},
      {"double", PlyScalarType::kDouble}, {"float64", PlyScalarType::kDouble},
  };
  for (const Name& entry : kNames) {
    if (entry.text == name) return entry.type;
  }
  return std::nullopt;
}

// Puts the bytes into the machine's order in a local array, then copies them into a variable of
// the stored type. Records are packed and a field may start at any address, so memcpy is used
// rather than a pointer cast. Every integer type here has at most 32 bits and fits a double
// exactly.
double read_scalar(PlyScalarType type, const unsigned char* bytes, bool big_endian) {
  unsigned char value[8];
  const std::size_t size = scalar_size(type);
  // A big-endian value is copied back to front: a ushort stored as bytes 1, 2 becomes 2, 1 and
  // reads as 258.
  for (std::size_t i = 0; i < size; ++i) value[i] = bytes[big_endian ? size - 1 - i : i];
  // The bytes are now little-endian, the machine's order.
  static_assert(std::endian::native == std::endian::little);
  switch (type) {
    case PlyScalarType::kChar: {
      std::int8_t v;
      std::memcpy(&v, value, 1);
      return v;
    }
    case PlyScalarType::kUchar:
      return value[0];
    case PlyScalarType::kShort: {
      std::int16_t v;
      std::memcpy(&v, value, 2);
      return v;
    }
    case PlyScalarType::kUshort: {
      std::uint16_t v;
      std::memcpy(&v, value, 2);
      return v;
    }
    case PlyScalarType::kInt: {
      std::int32_t v;
      std::memcpy(&v, value, 4);
      return v;
    }
    case PlyScalarType::kUint: {
      std::uint32_t v;
      std::memcpy(&v, value, 4);
      return v;
    }
    case PlyScalarType::kFloat: {
      float v;
      std::memcpy(&v, value, 4);
      return v;
    }
    case PlyScalarType::kDouble: {
      double v;
      std::memcpy(&v, value, 8);
      return v;
    }
  }
  return 0.0;
}

// Worked values: 0.5 as a float becomes 127.5 and rounds to 128; 1 as a uchar stays 1; 254.5 as a
// float is above 1, is not scaled, and rounds to 255.
std::uint8_t colour_channel_to_byte(double value, PlyScalarType type) {
  // A floating channel within [0, 1] is a fraction of full intensity, so
  // 1.0 is saturated; anything larger is already on the 0-255 scale.
  if (IsFloating(type) && value >= 0.0 && value <= 1.0) value *= 255.0;
  // NaN fails both comparisons above and would pass through the clamp unchanged, and converting it
  // to an integer is undefined.
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);  // halves away from zero
  // The clamp must precede the cast, since converting a double outside the byte's range is
  // undefined. Thus -3 gives 0, and 300 or infinity gives 255.
  return static_cast<std::uint8_t>(std::clamp(rounded, 0.0, 255.0));
}

// `record` must hold at least `stride` bytes. Coordinates are narrowed to float here;
// `read_points_at` decodes its own records to keep the doubles.
CloudPoint decode_binary_vertex(const unsigned char* record, const PlyCloud& cloud, bool big_endian,
                                std::uint32_t index) {
  CloudPoint point;
  point.x = static_cast<float>(read_scalar(cloud.x.type, record + cloud.x.offset, big_endian));
  point.y = static_cast<float>(read_scalar(cloud.y.type, record + cloud.y.offset, big_endian));
  point.z = static_cast<float>(read_scalar(cloud.z.type, record + cloud.z.offset, big_endian));
  // Without colour the white defaults of `CloudPoint` stay.
  if (cloud.colour) {
    const auto& c = *cloud.colour;
    point.red =
        colour_channel_to_byte(read_scalar(c[0].type, record + c[0].offset, big_endian), c[0].type);
    point.green =
        colour_channel_to_byte(read_scalar(c[1].type, record + c[1].offset, big_endian), c[1].type);
    point.blue =
        colour_channel_to_byte(read_scalar(c[2].type, record + c[2].offset, big_endian), c[2].type);
  }
  point.index = index;
  return point;
}

// Reads lines up to `end_header`, and works out positions only after that, because the format line
// may stand anywhere in the header and the layout needs the complete list of elements.
std::expected<PlyCloud, std::string> read_point_cloud(const std::filesystem::path& path) {
  const std::string name = path.string();
  auto file = BufferedFile::Open(path, kHeaderBuffer);
  if (!file)
    return std::unexpected(
        fmt::format("Failed to open PLY {}: {}", name, system_text(file.error())));

  std::string_view line;
  std::string error;
  // Captures by reference, so it formats whatever `error` holds at the time of the call.
  auto read_failure = [&] { return fmt::format("Failed to read PLY {}: {}", name, error); };
  switch (file->Next(line, error)) {
    case BufferedFile::Line::kError:
      return std::unexpected(read_failure());
    case BufferedFile::Line::kEnd:
      return std::unexpected(fmt::format("{} is not a PLY file", name));
    case BufferedFile::Line::kLine:
      break;
  }
  // Blanks around the word are accepted, but "PLY" and "ply 1.0" are not.
  if (Trim(line) != "ply") return std::unexpected(fmt::format("{} is not a PLY file", name));
  // The first line is already counted. `lines` becomes the start of a text body and `header_bytes`
  // that of a binary one, so both must take in every line read.
  std::uint64_t lines = 1;
  std::uint64_t header_bytes = line.size();

  std::optional<PlyFormat> format;
  std::vector<HeaderElement> elements;
  for (;;) {
    // Tested before each read, so a header may have 100,001 lines: at 100,000 one more is read,
    // and it must be `end_header`.
    if (lines > kHeaderLineLimit) {
      return std::unexpected(fmt::format(
          "PLY {} header exceeds {} lines — refusing to keep reading", name, kHeaderLineLimit));
    }
    switch (file->Next(line, error)) {
      case BufferedFile::Line::kError:
        return std::unexpected(read_failure());
      case BufferedFile::Line::kEnd:
        return std::unexpected(fmt::format("PLY {} ended before `end_header`", name));
      case BufferedFile::Line::kLine:
        break;
    }
    ++lines;
    // Adds the untrimmed size with its line ending, since this sum becomes a byte offset: "ply"
    // with CRLF counts 5.
    header_bytes += line.size();
    const std::string_view trimmed = Trim(line);
    const std::vector<std::string_view> words = Words(trimmed);
    // Comes after the counting, so blank lines are skipped as content but still move the start of
    // the body.
    if (words.empty()) continue;
    // A missing word reads as empty, so a bare "format" line ends in the unsupported-format error
    // rather than indexing past the end.
    auto word = [&words](std::size_t i) {
      return i < words.size() ? words[i] : std::string_view();
    };
    const std::string_view keyword = words[0];
    // The version after the format name is not looked at. When the line is repeated, the last one
    // counts.
    if (keyword == "format") {
      const std::string_view kind = word(1);
      if (kind == "ascii") {
        format = PlyFormat::kAscii;
      } else if (kind == "binary_little_endian") {
        format = PlyFormat::kBinaryLittleEndian;
      } else if (kind == "binary_big_endian") {
        format = PlyFormat::kBinaryBigEndian;
      } else {
        return std::unexpected(fmt::format("PLY {} declares unsupported format `{}`", name, kind));
      }
    } else if (keyword == "element") {
      const auto count = ParseCount(word(2));
      if (!count) {
        return std::unexpected(
            fmt::format("PLY {} has an element line without a valid count: `{}`", name, trimmed));
      }
      // The name is copied because the words point into the line buffer, which the next read
      // reuses.
      elements.push_back(HeaderElement{std::string(word(1)), *count, {}});
    } else if (keyword == "property") {
      // A property belongs to the element declared last, so there has to be one.
      if (elements.empty()) {
        return std::unexpected(fmt::format("PLY {} declares a property before any element", name));
      }
      // In "property list uchar int vertex_indices" the name is the word at position 4. The two
      // types are not checked, because a list is either skipped by lines or refused later.
      if (word(1) == "list") {
        elements.back().properties.push_back(HeaderProperty{std::string(word(4)), true, {}});
      } else {
        const auto type = parse_scalar_type(word(1));
        if (!type) {
          return std::unexpected(
              fmt::format("PLY {} declares unsupported property type `{}`", name, word(1)));
        }
        elements.back().properties.push_back(HeaderProperty{std::string(word(2)), false, type});
      }
    } else if (keyword == "end_header") {
      // Leaves the header loop. Other keywords, such as "comment", match no branch and are
      // ignored.
      break;
    }
  }

  if (!format) return std::unexpected(fmt::format("PLY {} has no `format` line", name));
  // Takes the first element with this name; elements after it play no part in the result.
  const auto vertex = std::find_if(elements.begin(), elements.end(),
                                   [](const HeaderElement& e) { return e.name == "vertex"; });
  if (vertex == elements.end()) {
    return std::unexpected(
        fmt::format("PLY {} declares no `vertex` element — nothing to index", name));
  }

  PlyCloud cloud;
  cloud.path = path;
  cloud.format = *format;
  cloud.vertex_count = vertex->count;
  if (*format == PlyFormat::kAscii) {
    // Counts one line for each item of a preceding element: 11 header lines and 2 faces put the
    // first vertex after 13 lines.
    cloud.skip_lines = lines;
    for (auto it = elements.begin(); it != vertex; ++it) cloud.skip_lines += it->count;
  } else {
    // Binary data begins right behind the line feed of `end_header`. Each preceding element adds
    // count times record size: 2 items of a float and a uchar add 2 * 5 = 10 bytes.
    cloud.data_offset = header_bytes;
    for (auto it = elements.begin(); it != vertex; ++it) {
      std::uint64_t record = 0;
      for (const HeaderProperty& property : it->properties) {
        // Items of a list vary in length, so the element has no fixed size to jump over. Text
        // needs no such test, as it skips whole lines.
        if (property.is_list) {
          return std::unexpected(fmt::format(
              "PLY {} has a list property in element `{}` before `vertex`; its size cannot be "
              "computed",
              name, it->name));
        }
        record += scalar_size(*property.type);
      }
      cloud.data_offset += it->count * record;
    }
  }

  std::vector<PlyPropertyRef> refs;
  for (const HeaderProperty& property : vertex->properties) {
    // Refused for text too: a list would shift the columns behind it from line to line, just as it
    // would shift the bytes.
    if (property.is_list) {
      return std::unexpected(fmt::format(
          "PLY {} has a list property in its `vertex` element, which this reader does not "
          "support",
          name));
    }
    // The stride so far is the offset of this property, so it is raised only afterwards. Records
    // have no padding: float x, uchar red, float y get offsets 0, 4, 5 and columns 0, 1, 2, with a
    // stride of 9.
    refs.push_back(PlyPropertyRef{cloud.stride, refs.size(), *property.type});
    cloud.stride += scalar_size(*property.type);
  }

  const auto& properties = vertex->properties;
  auto x = FindVertexProperty(properties, refs, {"x"}, name);
  if (!x) return std::unexpected(x.error());
  auto y = FindVertexProperty(properties, refs, {"y"}, name);
  if (!y) return std::unexpected(y.error());
  auto z = FindVertexProperty(properties, refs, {"z"}, name);
  if (!z) return std::unexpected(z.error());
  cloud.x = *x;
  cloud.y = *y;
  cloud.z = *z;
  // A missing colour is no failure, so these errors are dropped. Each channel is searched on its
  // own, and "red" may be combined with "g" and "diffuse_blue".
  const auto red = FindVertexProperty(properties, refs, {"red", "r", "diffuse_red"}, name);
  const auto green = FindVertexProperty(properties, refs, {"green", "g", "diffuse_green"}, name);
  const auto blue = FindVertexProperty(properties, refs, {"blue", "b", "diffuse_blue"}, name);
  if (red && green && blue) cloud.colour = std::array{*red, *green, *blue};
  return cloud;
}

PlyStatus read_points_streaming(const PlyCloud& cloud, const PointVisitor& visitor) {
  const std::string name = cloud.path.string();
  std::vector<CloudPoint> chunk;
  // Room for a full chunk up front, so adding points never reallocates; `clear` keeps the storage
  // for the next chunk.
  chunk.reserve(kPlyChunkPoints);

  if (cloud.format == PlyFormat::kAscii) {
    auto file = OpenTextBody(cloud);
    if (!file) return std::unexpected(file.error());
    std::string_view line;
    std::string error;
    // Stops after the declared number of vertices, so lines of later elements are left unread.
    for (std::uint64_t k = 0; k < cloud.vertex_count; ++k) {
      switch (file->Next(line, error)) {
        case BufferedFile::Line::kError:
          return std::unexpected(fmt::format("Failed to read PLY {}: {}", name, error));
        case BufferedFile::Line::kEnd:
          return std::unexpected(
              fmt::format("PLY {} ended early — expected {} points", name, cloud.vertex_count));
        case BufferedFile::Line::kLine:
          break;
      }
      const TextVertex vertex = DecodeTextVertex(line, cloud);
      CloudPoint point;
      point.x = static_cast<float>(vertex.position[0]);
      point.y = static_cast<float>(vertex.position[1]);
      point.z = static_cast<float>(vertex.position[2]);
      point.index = static_cast<std::uint32_t>(k);
      point.red = vertex.color[0];
      point.green = vertex.color[1];
      point.blue = vertex.color[2];
      chunk.push_back(point);
      if (chunk.size() == kPlyChunkPoints) {
        if (auto status = visitor(chunk); !status) return status;
        chunk.clear();
      }
    }
    // The last, shorter chunk. It is empty for a cloud of no vertices or an exact multiple of the
    // chunk size, and then the visitor is not called.
    if (!chunk.empty()) return visitor(chunk);
    return {};
  }

  auto file = BufferedFile::Open(cloud.path, kBodyBuffer);
  if (!file)
    return std::unexpected(
        fmt::format("Failed to open PLY {}: {}", name, system_text(file.error())));
  if (!SeekTo(file->get(), cloud.data_offset)) {
    return std::unexpected(fmt::format("Failed to seek into PLY {}: {}", name, system_text(errno)));
  }
  const bool big_endian = cloud.format == PlyFormat::kBinaryBigEndian;
  // Raw bytes of one full chunk, reused in each round; a stride of 15 makes it 983,040 bytes.
  std::vector<unsigned char> records(cloud.stride * kPlyChunkPoints);
  std::uint64_t remaining = cloud.vertex_count;
  std::uint32_t index = 0;
  while (remaining > 0) {
    // The minimum is taken in 64 bits, before the conversion to size_t, so a large remainder
    // cannot be cut off.
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kPlyChunkPoints));
    // Reads all records of the chunk at once. When the file falls short, none of this chunk
    // reaches the visitor, though earlier chunks already have.
    if (auto failed = ReadExactly(file->get(), records.data(), n * cloud.stride)) {
      return std::unexpected(fmt::format("PLY {} ended early — expected {} points: {}", name,
                                         cloud.vertex_count, *failed));
    }
    for (std::size_t i = 0; i < n; ++i) {
      // `index` is not reset between chunks, so it stays the vertex's ordinal in the file.
      chunk.push_back(
          decode_binary_vertex(records.data() + i * cloud.stride, cloud, big_endian, index++));
    }
    if (auto status = visitor(chunk); !status) return status;
    chunk.clear();
    remaining -= n;
  }
  return {};
}

// The ordered JSON type keeps keys in the order of insertion, so these lines fix the order in the
// output.
nlohmann::ordered_json PickedPoint::to_json() const {
  nlohmann::ordered_json out;
  out["sourceIndex"] = source_index;
  out["position"] = position;
  out["color"] = color;
  return out;
}

std::expected<std::vector<PickedPoint>, std::string> read_points_at(
    const PlyCloud& cloud, std::span<const std::uint32_t> indices) {
  if (indices.empty()) return std::vector<PickedPoint>{};
  const std::string name = cloud.path.string();
  // Checks the whole request first, so one bad index refuses it before any reading is done.
  for (std::uint32_t index : indices) {
    if (index >= cloud.vertex_count) {
      return std::unexpected(fmt::format("PLY {} holds {} points; point {} was asked for", name,
                                         cloud.vertex_count, index));
    }
  }
  // Sorts positions of the request rather than the indices, so each answer can go back to its own
  // slot: for {7, 3, 7} the order is {1, 0, 2}. Sorting lets text be read forward once and puts
  // repeats next to each other.
  std::vector<std::size_t> order(indices.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return indices[a] < indices[b]; });
  std::vector<PickedPoint> answers(indices.size());

  if (cloud.format == PlyFormat::kAscii) {
    auto file = OpenTextBody(cloud);
    if (!file) return std::unexpected(file.error());
    std::uint64_t consumed = 0;  // vertex lines read so far
    std::string_view line;
    std::string error;
    TextVertex vertex;
    // Empty at first and so unequal to any index, which makes even vertex 0 get read.
    std::optional<std::uint32_t> last;
    for (std::size_t slot : order) {
      const std::uint32_t index = indices[slot];
      if (last != index) {
        // Ends with `line` holding vertex `index`. For 1 and then 2, the first round reads two
        // lines and the second reads one. A new index is larger than the last, so at least one
        // line is read before the decoding below.
        while (consumed <= index) {
          switch (file->Next(line, error)) {
            case BufferedFile::Line::kError:
              return std::unexpected(fmt::format("Failed to read PLY {}: {}", name, error));
            case BufferedFile::Line::kEnd:
              return std::unexpected(fmt::format("PLY {} ended before point {}", name, index));
            case BufferedFile::Line::kLine:
              break;
          }
          ++consumed;
        }
        vertex = DecodeTextVertex(line, cloud);
        last = index;
      }
      // A repeated index reuses the decoded vertex, since its line has already been passed.
      answers[slot] = PickedPoint{index, vertex.position, vertex.color};
    }
    return answers;
  }

  auto file = BufferedFile::Open(cloud.path, kHeaderBuffer);
  if (!file)
    return std::unexpected(
        fmt::format("Failed to open PLY {}: {}", name, system_text(file.error())));
  const bool big_endian = cloud.format == PlyFormat::kBinaryBigEndian;
  std::vector<unsigned char> record(cloud.stride);
  std::optional<std::uint32_t> last;
  PickedPoint picked;
  for (std::size_t slot : order) {
    const std::uint32_t index = indices[slot];
    if (last != index) {
      // The fixed stride gives the position directly: with data at byte 200 and a stride of 15,
      // vertex 7 starts at 200 + 7 * 15 = 305.
      if (!SeekTo(file->get(), cloud.data_offset + std::uint64_t{index} * cloud.stride)) {
        return std::unexpected(
            fmt::format("Failed to seek into PLY {}: {}", name, system_text(errno)));
      }
      if (auto failed = ReadExactly(file->get(), record.data(), record.size())) {
        return std::unexpected(
            fmt::format("PLY {} ended before point {}: {}", name, index, *failed));
      }
      const unsigned char* bytes = record.data();
      picked.source_index = index;
      // Keeps the stored doubles, unlike the float coordinates of a streaming pass.
      picked.position = {read_scalar(cloud.x.type, bytes + cloud.x.offset, big_endian),
                         read_scalar(cloud.y.type, bytes + cloud.y.offset, big_endian),
                         read_scalar(cloud.z.type, bytes + cloud.z.offset, big_endian)};
      picked.color = {255, 255, 255};
      if (cloud.colour) {
        for (std::size_t c = 0; c < 3; ++c) {
          const PlyPropertyRef& ref = (*cloud.colour)[c];
          picked.color[c] = colour_channel_to_byte(
              read_scalar(ref.type, bytes + ref.offset, big_endian), ref.type);
        }
      }
      last = index;
    }
    // Copies, because `picked` is reused for a repeat or overwritten by the next index.
    answers[slot] = picked;
  }
  return answers;
}

}  // namespace corvane::pointcloud
