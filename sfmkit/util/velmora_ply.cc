/*
 * Turns a binary splat file into float arrays in two passes: ReadSplatPly() parses and checks the
 * text header and the file's length, then ReadSplatPlyRows() reads the fixed-size rows in blocks
 * and picks columns out by byte offset. Both row readers take row size, first-row offset and
 * column positions from the header object. The f_rest columns can be skipped in the bulk load and
 * fetched later through SplatPlyStream, which keeps its file open and tracks the row it stands at.
 */
#include "sfmkit/util/velmora_ply.h"

#include <algorithm>
#include <bit>
#include <iterator>

#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;

// Rows per read call, for the full load and for tile reads.
constexpr uint64_t kBlockRows = 8192;

struct Element {
  std::string name;
  uint64_t count = 0;
  std::vector<std::string> properties;
};

// Fields of a header line split at spaces, empty fields dropped.
std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t begin = 0;
  // Two spaces in a row give end == begin and hence no field. The last field ends at line.size(),
  // which puts begin one past it and ends the loop.
  while (begin <= line.size()) {
    size_t end = line.find(' ', begin);
    if (end == std::string::npos) end = line.size();
    if (end > begin) fields.push_back(line.substr(begin, end - begin));
    begin = end + 1;
  }
  return fields;
}

// Guards std::stoull, which would also take a sign or stop quietly at trailing text: "+1" and
// "12x" are refused here.
bool IsDecimalDigits(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One little-endian 32-bit word of the file as a float, bit for bit.
float LoadFloat(const char* bytes) {
  uint32_t word = 0;
  for (int k = 0; k < 4; ++k) {
    // The unsigned char step keeps bytes from 0x80 up from sign-extending into the higher ones.
    // Shifting makes the result independent of the host's byte order: 00 00 80 3F gives
    // 0x3F800000, which is 1.0f.
    word |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])) << (8 * k);
  }
  return std::bit_cast<float>(word);
}

// Turns the header lines (the "end_header" line included) into a header
// without its data offset.
SplatPlyHeader ParseSplatPlyHeader(const std::vector<std::string>& header_lines) {
  THROW_CHECK(!header_lines.empty()) << "Malformed ply: the header is empty";
  std::string first = header_lines.front();
  StringTrim(&first);
  THROW_CHECK_EQ(first, "ply") << "Malformed ply: the first line is not `ply`";

  bool format_seen = false;
  std::vector<Element> elements;
  for (std::string line : header_lines) {
    StringTrim(&line);
    if (line.empty()) continue;
    const std::vector<std::string> parts = SplitFields(line);
    if (parts.empty()) continue;
    const std::string& keyword = parts[0];
    if (keyword == "format") {
      const std::string encoding = parts.size() > 1 ? parts[1] : std::string();
      THROW_CHECK_EQ(encoding, "binary_little_endian")
          << "Unsupported splat ply: format is `" << encoding
          << "`, but only `binary_little_endian` rows can be addressed by offset";
      format_seen = true;
    } else if (keyword == "element") {
      THROW_CHECK_GT(parts.size(), 2u) << "Malformed ply: bad element line: `" << line << "`";
      const bool is_digits = IsDecimalDigits(parts[2]);
      THROW_CHECK(is_digits) << "Malformed ply: bad element count in `" << line << "`";
      Element element;
      element.name = parts[1];
      element.count = std::stoull(parts[2]);
      elements.push_back(std::move(element));
    } else if (keyword == "property") {
      THROW_CHECK(!elements.empty())
          << "Malformed ply: property declared before any element: `" << line << "`";
      Element& element = elements.back();
      // Properties of other elements are skipped unchecked, so a list under an empty `face`
      // element is accepted.
      if (element.name != kVertexElement) continue;
      const std::string data_type = parts.size() > 1 ? parts[1] : std::string();
      if (data_type == "list") {
        // In `property list uchar int ids` the name is the fifth field. The check below cannot
        // pass in this branch; it is there to throw with the usual message form.
        const std::string name = parts.size() >= 5 ? parts[4] : std::string("<unnamed>");
        THROW_CHECK_NE(data_type, "list")
            << "Unsupported splat ply: vertex property `" << name
            << "` is a list, which gives rows a variable size";
      }
      THROW_CHECK_GT(parts.size(), 2u) << "Malformed ply: bad property line: `" << line << "`";
      const std::string& name = parts[2];
      THROW_CHECK(data_type != "double" && data_type != "float64")
          << "Unsupported splat ply: vertex property `" << name
          << "` is a double. Splats are processed as 32-bit floats in the pipeline's local ENU "
             "frame, so this looks like a georeferenced (e.g. UTM) export; convert the ENU "
             "splat instead (frames.md)";
      THROW_CHECK(data_type == "float" || data_type == "float32")
          << "Unsupported splat ply: vertex property `" << name << "` has type `" << data_type
          << "`, but every property must be `float`";
      element.properties.push_back(name);
    }
    // "comment", "obj_info", "ply" and "end_header" say nothing about rows.
  }

  THROW_CHECK(format_seen) << "Malformed ply: the header has no `format` line";
  THROW_CHECK(!elements.empty()) << "Malformed ply: the header has no elements";
  THROW_CHECK_EQ(elements.front().name, kVertexElement)
      << "Unsupported splat ply: the first element is `" << elements.front().name
      << "`, not `vertex`";
  // An element without rows adds no bytes to the body, so only a non-zero count is refused.
  for (size_t i = 1; i < elements.size(); ++i) {
    THROW_CHECK_EQ(elements[i].count, 0u)
        << "Unsupported splat ply: the file has a second non-empty element `"
        << elements[i].name << "` (" << elements[i].count << " rows) after `vertex`";
  }
  const Element& vertex = elements.front();
  THROW_CHECK(!vertex.properties.empty())
      << "Malformed ply: the vertex element declares no properties";
  // This bound and the header line limit keep row_bytes * vertex_count far below 2^64 in
  // ReadSplatPly().
  THROW_CHECK_LE(vertex.count, kMaxPlyVertices) << "Ply file declares too many vertices";

  SplatPlyHeader header;
  header.vertex_count = vertex.count;
  header.properties = vertex.properties;
  header.row_bytes = 4 * static_cast<uint64_t>(vertex.properties.size());
  return header;
}

}  // namespace

bool SplatPlyHeader::HasProperty(const std::string& name) const {
  return std::find(properties.begin(), properties.end(), name) != properties.end();
}

uint8_t SplatPlyHeader::Validate(uint64_t* num_sh_rest) const {
  const SplatPlyHeader& layout = *this;
  // Counting by prefix and then requiring every index below n also rules out duplicates and gaps:
  // nine columns with f_rest_9 in place of f_rest_8 pass the count but fail the loop.
  const uint64_t n = static_cast<uint64_t>(
      std::count_if(properties.begin(), properties.end(),
                    [](const std::string& name) { return StringStartsWith(name, "f_rest_"); }));
  const uint64_t* found = std::find(std::begin(kSplatShRestCounts), std::end(kSplatShRestCounts), n);
  THROW_CHECK(found != std::end(kSplatShRestCounts))
      << "Unsupported splat ply: the ply has " << n
      << " `f_rest_*` columns; a gaussian splat carries 0, 9, 24 or 45";
  for (uint64_t index = 0; index < n; ++index) {
    THROW_CHECK(layout.HasProperty("f_rest_" + std::to_string(index)))
        << "Unsupported splat ply: the ply declares " << n << " `f_rest_*` columns but `f_rest_"
        << index << "` is not among them";
  }
  if (num_sh_rest != nullptr) *num_sh_rest = n;
  return static_cast<uint8_t>(found - std::begin(kSplatShRestCounts));
}

uint64_t SplatPlyHeader::ByteOffset(const std::string& name) const {
  const auto it = std::find(properties.begin(), properties.end(), name);
  // -1 stands for a missing column, so the check fails and its message shows the value. With x, y,
  // z and three f_dc columns ahead of it, f_rest_0 has index 6 and offset 24.
  const int64_t index = it == properties.end() ? -1 : it - properties.begin();
  THROW_CHECK_GE(index, 0) << "Unsupported splat ply: the ply has no `" << name
                           << "` column, so it is not a gaussian splat";
  return 4 * static_cast<uint64_t>(index);
}

std::vector<uint64_t> SplatPlyHeader::ShRestOffsets(uint64_t n) const {
  std::vector<uint64_t> offsets;
  // The bound keeps a huge n from reserving memory up front; ByteOffset() throws at the first
  // index that has no column.
  offsets.reserve(std::min<uint64_t>(n, properties.size()));
  for (uint64_t index = 0; index < n; ++index) {
    offsets.push_back(ByteOffset("f_rest_" + std::to_string(index)));
  }
  return offsets;
}

uint64_t SplatPlyReader::ShRestCount(const SplatPlyHeader& header, uint8_t* sh_bands) {
  uint64_t num_sh_rest = 0;
  const uint8_t bands = header.Validate(&num_sh_rest);
  if (sh_bands != nullptr) *sh_bands = bands;
  return num_sh_rest;
}

SplatPlyHeader ReadSplatPly(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  THROW_CHECK_FILE_OPEN(file, path);
  file.seekg(0, std::ios::end);
  const std::streamoff end = file.tellg();
  // tellg() gives -1 on failure; treating that as an empty file makes the length check refuse any
  // header with rows.
  const uint64_t file_size = end > 0 ? static_cast<uint64_t>(end) : 0;
  file.seekg(0, std::ios::beg);

  std::vector<std::string> header_lines;
  uint64_t header_bytes = 0;
  std::string line;
  while (true) {
    if (!std::getline(file, line)) {
      THROW_ERROR() << "Malformed ply " << path << ": the file ended before `end_header`";
    }
    // Counted before the line ends are stripped: in binary mode getline() keeps a '\r' and drops
    // the '\n', which the + 1 restores. `ply\r\n` counts as 5 bytes.
    header_bytes += line.size() + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    header_lines.push_back(line);
    std::string trimmed = line;
    StringTrim(&trimmed);
    if (trimmed == "end_header") break;
    // Tested after the break, so `end_header` may follow exactly kMaxHeaderLines other lines.
    THROW_CHECK_LE(header_lines.size(), kMaxHeaderLines)
        << "Malformed ply " << path << ": no `end_header` in the first " << kMaxHeaderLines
        << " lines — this is probably not a ply file";
  }

  SplatPlyHeader header = ParseSplatPlyHeader(header_lines);
  header.data_offset = header_bytes;

  // The comparison avoids an unsigned wrap: if `end_header` is the last line and has no newline,
  // the counted offset is one more than the file size.
  const uint64_t available = file_size > header.data_offset ? file_size - header.data_offset : 0;
  const uint64_t payload = header.row_bytes * header.vertex_count;
  THROW_CHECK_GE(available, payload)
      << "Malformed ply: the header declares " << header.vertex_count << " vertices (" << payload
      << " bytes) but only " << available << " bytes follow it — the file is truncated";
  return header;
}

// Resolves columns first, then allocates, then reads, so a missing column fails before memory is
// taken or the file opened. ReadSplatPly() compared the declared size with the file, but the file
// may shrink in between, hence the check on each block.
SplatPlyData ReadSplatPlyRows(const fs::path& path, const SplatPlyHeader& header,
                              bool stream_sh_rest) {
  SplatPlyData data;
  data.count = header.vertex_count;
  data.sh_bands = header.Validate(&data.num_sh_rest);

  // The row loop below relies on this order through its offsets[] indices: 0 to 2 position, 3 to 5
  // scale, 6 to 9 rotation, 10 opacity, 11 to 13 f_dc. Both have to change together.
  static constexpr const char* kColumns[] = {
      "x",     "y",     "z",     "scale_0", "scale_1", "scale_2", "rot_0",
      "rot_1", "rot_2", "rot_3", "opacity", "f_dc_0",  "f_dc_1",  "f_dc_2"};
  constexpr size_t kNumColumns = std::size(kColumns);
  uint64_t offsets[kNumColumns];
  for (size_t k = 0; k < kNumColumns; ++k) offsets[k] = header.ByteOffset(kColumns[k]);

  const bool load_rest = !stream_sh_rest && data.num_sh_rest > 0;
  std::vector<uint64_t> rest_offsets;
  if (load_rest) rest_offsets = header.ShRestOffsets(data.num_sh_rest);

  const uint64_t count = data.count;
  data.positions.assign(3 * count, 0.0f);
  data.scales.assign(3 * count, 0.0f);
  data.rotations.assign(4 * count, 0.0f);
  data.opacities.assign(count, 0.0f);
  data.sh_dc.assign(3 * count, 0.0f);
  if (load_rest) data.sh_rest.assign(data.num_sh_rest * count, 0.0f);

  std::ifstream file(path, std::ios::binary);
  THROW_CHECK_FILE_OPEN(file, path);
  file.seekg(static_cast<std::streamoff>(header.data_offset));

  const uint64_t row_bytes = header.row_bytes;
  std::vector<char> buffer(row_bytes * std::min(count, kBlockRows));
  // Zero when the rest columns are left out, which skips the innermost loop; data.sh_rest is then
  // empty and must not be indexed.
  const uint64_t num_rest = rest_offsets.size();
  for (uint64_t first = 0; first < count; first += kBlockRows) {
    const uint64_t n = std::min(kBlockRows, count - first);
    const std::streamsize wanted = static_cast<std::streamsize>(n * row_bytes);
    file.read(buffer.data(), wanted);
    // On a short read the integer division counts whole rows only, so a partly read row is not
    // reported as present.
    THROW_CHECK_EQ(file.gcount(), wanted)
        << "Malformed ply " << path << ": the vertex payload ended after "
        << first + static_cast<uint64_t>(file.gcount()) / row_bytes << " of " << count
        << " rows";
    for (uint64_t k = 0; k < n; ++k) {
      const char* row = buffer.data() + k * row_bytes;
      const uint64_t i = first + k;
      for (int c = 0; c < 3; ++c) data.positions[3 * i + c] = LoadFloat(row + offsets[c]);
      for (int c = 0; c < 3; ++c) data.scales[3 * i + c] = LoadFloat(row + offsets[3 + c]);
      for (int c = 0; c < 4; ++c) data.rotations[4 * i + c] = LoadFloat(row + offsets[6 + c]);
      data.opacities[i] = LoadFloat(row + offsets[10]);
      for (int c = 0; c < 3; ++c) data.sh_dc[3 * i + c] = LoadFloat(row + offsets[11 + c]);
      for (uint64_t c = 0; c < num_rest; ++c) {
        data.sh_rest[num_rest * i + c] = LoadFloat(row + rest_offsets[c]);
      }
    }
  }
  return data;
}

// Copies what it needs from the header and does not seek: next_row_ is still -1, so the first
// ReadShRows() with something to read positions the file.
SplatPlyStream::SplatPlyStream(const fs::path& path, const SplatPlyHeader& header)
    : path_(path),
      file_(path, std::ios::binary),
      data_offset_(header.data_offset),
      row_bytes_(header.row_bytes),
      vertex_count_(header.vertex_count) {
  THROW_CHECK_FILE_OPEN(file_, path_);
  header.Validate(&num_sh_rest_);
  rest_offsets_ = header.ShRestOffsets(num_sh_rest_);
}

// Reads whole rows through buffer_ and keeps only the rest columns. The file position thus moves
// on by complete rows, and a call starting at the previous end can go on without a seek.
void SplatPlyStream::ReadShRows(uint64_t first_row, uint64_t num_rows, float* out) {
  THROW_CHECK_LE(first_row + num_rows, vertex_count_);
  // Comes before the null check, so a caller with nothing to fetch may pass null.
  if (num_rows == 0 || num_sh_rest_ == 0) return;
  float* dst = THROW_CHECK_NOTNULL(out);

  if (static_cast<int64_t>(first_row) != next_row_) {
    // A read that hit the end leaves the stream in a failed state, in which seekg() would not move
    // it.
    file_.clear();
    file_.seekg(static_cast<std::streamoff>(data_offset_ + first_row * row_bytes_));
    next_row_ = static_cast<int64_t>(first_row);
    ++num_seeks_;
  }

  const uint64_t block_rows = std::min(num_rows, kBlockRows);
  if (buffer_.size() < block_rows * row_bytes_) buffer_.resize(block_rows * row_bytes_);

  for (uint64_t done = 0; done < num_rows; done += block_rows) {
    const uint64_t n = std::min(block_rows, num_rows - done);
    const std::streamsize wanted = static_cast<std::streamsize>(n * row_bytes_);
    file_.read(buffer_.data(), wanted);
    if (file_.gcount() != wanted) {
      // After a partial read the file may stand inside a row. -1 matches no first_row, so the next
      // call seeks. Blocks finished earlier are already in `out`, and the message names the first
      // row of the failing block.
      next_row_ = -1;
      THROW_ERROR() << "Malformed ply " << path_
                    << ": the vertex payload ended inside the tile at splat " << first_row + done;
    }
    for (uint64_t k = 0; k < n; ++k) {
      const char* row = buffer_.data() + k * row_bytes_;
      for (uint64_t c = 0; c < num_sh_rest_; ++c) *dst++ = LoadFloat(row + rest_offsets_[c]);
    }
  }
  next_row_ = static_cast<int64_t>(first_row + num_rows);
}

std::unique_ptr<SplatPlyStream> OpenSplatPlyStream(const fs::path& path,
                                                   const SplatPlyHeader& header) {
  return std::make_unique<SplatPlyStream>(path, header);
}

}  // namespace sfmkit
