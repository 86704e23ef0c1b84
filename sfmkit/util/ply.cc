/*
 * Reads and writes PLY point clouds and triangle meshes, and writes meshes as OBJ with an optional
 * material file. Reading starts in OpenPlyForReading, which leaves the stream after the "ply"
 * line; a header pass then records where each wanted property lies, and the body loops pick values
 * by byte offset in binary files or by value number in text files. Points and positions share
 * ReadPlyPointLayout, while ReadPlyMesh parses its own header. Output goes to a temporary file
 * that is closed, checked and then moved into place, and TempFileGuard removes it when a step
 * throws.
 */
#include "sfmkit/util/ply.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include "sfmkit/util/file.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;

// Rows of the block reads of ReadPlyPositions.
constexpr uint64_t kPositionBlockRows = 65536;

// Smallest number of bytes a text row can take (one character and its line
// feed) and a binary face (a one-byte count and three one-byte indices); only
// used to bound reservations by the size of the file.
constexpr uint64_t kMinTextRowBytes = 2;
constexpr uint64_t kMinBinaryFaceBytes = 4;

// Bytes between the stream's position and the end of the file.
uint64_t RemainingBytes(std::istream& file) {
  // tellg returns -1 on a failed stream, which counts as nothing left. The position is put back
  // after the jump to the end, so the body can be read right after this call.
  const std::streampos pos = file.tellg();
  if (pos < 0) return 0;
  file.seekg(0, std::ios::end);
  const std::streampos end = file.tellg();
  file.seekg(pos);
  if (end < pos) return 0;
  return static_cast<uint64_t>(end - pos);
}

// The declared row count, bounded by the rows the rest of the file can hold,
// so that a forged count in a small file does not reserve gigabytes.
size_t ReserveCount(uint64_t declared, uint64_t remaining_bytes, uint64_t min_row_bytes) {
  // The division rounds down, so one row is added. With 100 bytes left and 15 bytes a row, at most
  // 7 rows are reserved even if the header declares a billion. The inner max keeps a row size of 0
  // from dividing by zero. Only the reservation is bounded; the readers still expect the declared
  // number of rows.
  const uint64_t possible = remaining_bytes / std::max<uint64_t>(min_row_bytes, 1) + 1;
  return static_cast<size_t>(std::min(declared, possible));
}

// Builds the word by shifts, so the byte order of the host does not matter. A big-endian value is
// taken from its last byte backwards: 3F 80 00 00 gives 0x3F800000, which is 1.0f. `bytes` must
// hold four bytes and needs no alignment.
float ReadPlyFloat(const char* bytes, bool is_little_endian) {
  uint32_t word = 0;
  for (int k = 0; k < 4; ++k) {
    // Goes through unsigned char because a negative char would be sign-extended and set the upper
    // bits of the word.
    const uint32_t byte = static_cast<unsigned char>(bytes[is_little_endian ? k : 3 - k]);
    word |= byte << (8 * k);
  }
  return std::bit_cast<float>(word);
}

// The lowest byte goes first on any host, so 1.0f is written as 00 00 80 3F.
void WriteLittleEndianFloat(std::ostream& stream, float value) {
  const uint32_t word = std::bit_cast<uint32_t>(value);
  char bytes[4];
  for (int k = 0; k < 4; ++k) bytes[k] = static_cast<char>((word >> (8 * k)) & 0xFF);
  stream.write(bytes, 4);
}

// Takes an unsigned value so that the shifts are plain bit moves. A value below 2^31 has the same
// bytes as the PLY type "int" that WritePlyMesh declares.
void WriteLittleEndianInt32(std::ostream& stream, uint32_t value) {
  char bytes[4];
  for (int k = 0; k < 4; ++k) bytes[k] = static_cast<char>((value >> (8 * k)) & 0xFF);
  stream.write(bytes, 4);
}

// Sets the body form from a "format" line; other format lines change nothing.
void ParseFormatLine(const std::string& line, bool* is_binary, bool* is_little_endian) {
  if (line == "format ascii 1.0") {
    *is_binary = false;
    *is_little_endian = false;
  } else if (line == "format binary_little_endian 1.0") {
    *is_binary = true;
    *is_little_endian = true;
  } else if (line == "format binary_big_endian 1.0") {
    *is_binary = true;
    *is_little_endian = false;
  }
}

// Cuts at runs of any whitespace and gives no empty items, unlike SplitString. An indented row
// therefore still has its first value at index 0, where the header's numbering expects it.
std::vector<std::string> SplitWhitespace(const std::string& line) {
  std::istringstream stream(line);
  std::vector<std::string> tokens;
  std::string token;
  while (stream >> token) tokens.push_back(token);
  return tokens;
}

// The values of one text vertex row. A value that is missing, not a number
// or (for a colour) outside 0 to 255 fails with the standard error type
// (out of range, invalid argument) and a message naming the file, the vertex
// and the property.
class PlyTextRow {
 public:
  // Splits the line once, so that Float and Color only have to look up an item by its number.
  PlyTextRow(const fs::path& path, uint64_t vertex, const std::string& line)
      : path_(path), vertex_(vertex), items_(SplitWhitespace(line)) {}

  float Float(int32_t index, const char* name) const {
    const std::string& item = Item(index, name);
    try {
      // std::stof may refuse a tiny number such as 1e-40, which is subnormal as a float.
      // std::stold accepts it, and the cast then narrows it.
      return static_cast<float>(std::stold(item));
    } catch (const std::invalid_argument&) {
      throw std::invalid_argument(Where() + "property " + name + " must be a number, found \"" +
                                  item + "\"");
    } catch (const std::out_of_range&) {
      throw std::out_of_range(Where() + "property " + name + " is out of range: " + item);
    }
  }

  uint8_t Color(int32_t index, const char* name) const {
    const std::string& item = Item(index, name);
    // One text serves the three ways to fail: not a number, too large for int, and outside 0 to
    // 255.
    const std::string expected =
        Where() + "colour " + name + " must be an integer from 0 to 255, found \"" + item + "\"";
    int value = 0;
    try {
      value = std::stoi(item);
    } catch (const std::invalid_argument&) {
      throw std::invalid_argument(expected);
    } catch (const std::out_of_range&) {
      throw std::out_of_range(expected);
    }
    if (value < 0 || value > 255) throw std::out_of_range(expected);
    return static_cast<uint8_t>(value);
  }

 private:
  // The index comes from the header and the row from the body, so a short row is caught here,
  // before the access. The message counts values from 1: index 3 in a row of three reads "is value
  // 4, but the row has 3 values".
  const std::string& Item(int32_t index, const char* name) const {
    if (index < 0 || static_cast<size_t>(index) >= items_.size()) {
      throw std::out_of_range(Where() + "property " + name + " is value " +
                              std::to_string(index + 1) + ", but the row has " +
                              std::to_string(items_.size()) + " values");
    }
    return items_[static_cast<size_t>(index)];
  }

  // Gives each message of this class the same start. The vertex number counts from 0, as the
  // reading loops do.
  std::string Where() const {
    return "PLY file " + path_.string() + ", vertex " + std::to_string(vertex_) + ": ";
  }

  // A reference, so the path must outlive the row. The readers create a row inside their loop from
  // their own parameter, which meets this.
  const fs::path& path_;
  uint64_t vertex_;
  std::vector<std::string> items_;
};

// Removes "<path>.tmp" when a write fails before the file was put in place.
class TempFileGuard {
 public:
  // Responsible for the file from here until Release. The guard is created before the file is
  // opened, so the file may not exist yet when it runs; removing a missing path is not an error.
  explicit TempFileGuard(fs::path tmp_path) : tmp_path_(std::move(tmp_path)) {}
  // A copy would delete the temporary file at the end of its own scope while the first guard still
  // stands for it.
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard() {
    if (!released_) {
      // The error_code overload does not report a failed removal by throwing. That matters because
      // this destructor can run during unwinding, where a second exception would end the program.
      std::error_code ec;
      fs::remove(tmp_path_, ec);
    }
  }
  void Release() { released_ = true; }

 private:
  fs::path tmp_path_;
  bool released_ = false;
};

// Opens the temporary sibling of `path` for writing. A directory at `path`
// counts as a path that cannot be opened: putting a file in its place would
// delete it.
void OpenTempOutput(std::ofstream* file, const fs::path& path, const fs::path& tmp_path,
                    std::ios::openmode mode) {
  std::error_code ec;
  // For a directory the stream just stays closed, and the caller's open check then reports the
  // final path. A path that does not exist yet is not a directory and is opened as usual.
  if (!fs::is_directory(path, ec)) file->open(tmp_path, mode);
}

// Closes a written file and fails when any write to it did not succeed.
void CloseWrittenFile(std::ofstream& file, const fs::path& path) {
  // Buffered bytes may reach the file only in close, so the state is tested afterwards. An error
  // from an earlier write stays set until then, which lets the writers do without a test per
  // value.
  file.close();
  THROW_CHECK(!file.fail()) << "Could not write " << path;
}

// Puts a completely written temporary file in place.
void CommitTempFile(const fs::path& path, const fs::path& tmp_path, TempFileGuard* guard) {
  // The order matters: if the replacement throws, the guard is still armed and removes the
  // temporary file.
  ReplaceFileAtomically(path, tmp_path);
  guard->Release();
}

size_t PlyPointTypeSize(const std::string& type) {
  if (type == "float" || type == "float32") return 4;
  if (type == "double" || type == "float64") return 8;
  return 1;  // "uchar"; other types are refused before they are measured.
}

// Size in bytes of a mesh vertex property, 0 for an unknown type.
size_t PlyMeshVertexTypeSize(const std::string& type) {
  if (type == "float" || type == "float32" || type == "int" || type == "int32" ||
      type == "uint" || type == "uint32") {
    return 4;
  }
  if (type == "double" || type == "float64") return 8;
  if (type == "short" || type == "int16" || type == "ushort" || type == "uint16") return 2;
  if (type == "uchar" || type == "uint8" || type == "char" || type == "int8") return 1;
  // No valid type has size 0, so the caller can recognise an unknown type and refuse it. A guessed
  // size would shift the offset of each property after it.
  return 0;
}

// Serves both the count and the indices of a face list. Its results are at most 4, which the
// four-byte buffer in ReadPlyMesh relies on; wider and floating types are refused.
size_t PlyFaceTypeSize(const std::string& type) {
  if (type == "int" || type == "int32" || type == "uint" || type == "uint32") return 4;
  if (type == "short" || type == "int16" || type == "ushort" || type == "uint16") return 2;
  if (type == "char" || type == "int8" || type == "uchar" || type == "uint8") return 1;
  THROW_ERROR() << "Unsupported PLY face data type: " << type;
  return 0;
}

// Enough for the names PlyFaceTypeSize accepts: uint, uint32, ushort, uint16, uchar and uint8
// start with "u", and the signed names do not.
bool IsUnsignedPlyType(const std::string& type) { return !type.empty() && type[0] == 'u'; }

// Ties one header line to the two layout fields it fills. Pointers to members let a single loop
// set different fields, so a further spelling of a property is just one more table row.
struct RecognisedProperty {
  const char* line;
  int32_t PlyPointLayout::*index;
  int32_t PlyPointLayout::*byte_pos;
};

// Lines are compared whole, so the type is part of the match. "property uchar red" is recorded,
// while "property float red" matches no row and only takes up its four bytes in the vertex.
constexpr RecognisedProperty kRecognisedProperties[] = {
    {"property float x", &PlyPointLayout::X_index, &PlyPointLayout::X_byte_pos},
    {"property float32 x", &PlyPointLayout::X_index, &PlyPointLayout::X_byte_pos},
    {"property float y", &PlyPointLayout::Y_index, &PlyPointLayout::Y_byte_pos},
    {"property float32 y", &PlyPointLayout::Y_index, &PlyPointLayout::Y_byte_pos},
    {"property float z", &PlyPointLayout::Z_index, &PlyPointLayout::Z_byte_pos},
    {"property float32 z", &PlyPointLayout::Z_index, &PlyPointLayout::Z_byte_pos},
    {"property float nx", &PlyPointLayout::NX_index, &PlyPointLayout::NX_byte_pos},
    {"property float32 nx", &PlyPointLayout::NX_index, &PlyPointLayout::NX_byte_pos},
    {"property float ny", &PlyPointLayout::NY_index, &PlyPointLayout::NY_byte_pos},
    {"property float32 ny", &PlyPointLayout::NY_index, &PlyPointLayout::NY_byte_pos},
    {"property float nz", &PlyPointLayout::NZ_index, &PlyPointLayout::NZ_byte_pos},
    {"property float32 nz", &PlyPointLayout::NZ_index, &PlyPointLayout::NZ_byte_pos},
    {"property uchar r", &PlyPointLayout::R_index, &PlyPointLayout::R_byte_pos},
    {"property uchar red", &PlyPointLayout::R_index, &PlyPointLayout::R_byte_pos},
    {"property uchar diffuse_red", &PlyPointLayout::R_index, &PlyPointLayout::R_byte_pos},
    {"property uchar ambient_red", &PlyPointLayout::R_index, &PlyPointLayout::R_byte_pos},
    {"property uchar specular_red", &PlyPointLayout::R_index, &PlyPointLayout::R_byte_pos},
    {"property uchar g", &PlyPointLayout::G_index, &PlyPointLayout::G_byte_pos},
    {"property uchar green", &PlyPointLayout::G_index, &PlyPointLayout::G_byte_pos},
    {"property uchar diffuse_green", &PlyPointLayout::G_index, &PlyPointLayout::G_byte_pos},
    {"property uchar ambient_green", &PlyPointLayout::G_index, &PlyPointLayout::G_byte_pos},
    {"property uchar specular_green", &PlyPointLayout::G_index, &PlyPointLayout::G_byte_pos},
    {"property uchar b", &PlyPointLayout::B_index, &PlyPointLayout::B_byte_pos},
    {"property uchar blue", &PlyPointLayout::B_index, &PlyPointLayout::B_byte_pos},
    {"property uchar diffuse_blue", &PlyPointLayout::B_index, &PlyPointLayout::B_byte_pos},
    {"property uchar ambient_blue", &PlyPointLayout::B_index, &PlyPointLayout::B_byte_pos},
    {"property uchar specular_blue", &PlyPointLayout::B_index, &PlyPointLayout::B_byte_pos},
};

// A folder opens as a stream on Linux and then reads as an empty file; it is
// refused by name instead. The returned stream stands after the "ply" line.
std::ifstream OpenPlyForReading(const fs::path& path) {
  // With an error_code, is_directory returns false for a missing path instead of throwing, and the
  // open check below reports that case.
  std::error_code error;
  THROW_CHECK(!fs::is_directory(path, error))
      << "Could not read " << path << ": it is a folder, not a PLY file";
  std::ifstream file(path, std::ios::binary);
  THROW_CHECK_FILE_OPEN(file, path);
  // A PLY file starts with the line "ply"; anything else would otherwise be
  // read as a header without properties.
  std::string first_line;
  if (!std::getline(file, first_line)) {
    THROW_ERROR() << "Could not read " << path << ": it is an empty file, not a PLY file";
  }
  // Removes the carriage return that stays behind when a file has CR LF line ends.
  StringTrim(&first_line);
  if (first_line != "ply") {
    THROW_ERROR() << "Could not read " << path
                  << ": it is not a PLY file (its first line is not \"ply\")";
  }
  return file;
}

}  // namespace

// Positions and normals are later decoded as four-byte floats, so an eight-byte value would be
// read as a wrong number rather than fail. The header readers call this for x, y and z, and
// ReadPlyPointLayout also for normals on request.
void RejectDoublePlyProperty(const std::string& type, const std::string& name) {
  THROW_CHECK(type != "double" && type != "float64")
      << "PLY property `" << name
      << "` is a double, but positions and normals must be 32-bit float. This looks like "
         "a georeferenced (e.g. UTM) export rather than a file in the pipeline's local "
         "frame (frames.md)";
}

// Consumes the header including "end_header", which leaves the stream at the first byte of the
// body. For each recognised vertex property it records the number of the value in a text row and
// the byte offset in a binary row. Properties of no interest advance both counters too, or those
// after them would be misplaced. For example, float x, y, z followed by uchar red puts red at
// index 3 and offset 12, in a row of 13 bytes.
PlyPointLayout ReadPlyPointLayout(std::istream& file, bool check_normal_types) {
  PlyPointLayout layout;
  int32_t property_idx = 0;
  // Properties belong to the latest element line. Without this flag, those of a face element would
  // lengthen the vertex row.
  bool in_vertex_element = false;

  std::string line;
  while (std::getline(file, line)) {
    // Takes off a carriage return as well, so that the whole-line comparisons below also match
    // files with CR LF line ends.
    StringTrim(&line);
    if (line == "end_header") break;

    if (line.size() >= 6 && line.compare(0, 6, "format") == 0) {
      ParseFormatLine(line, &layout.is_binary, &layout.is_little_endian);
    }

    const std::vector<std::string> line_elems = SplitString(line, " ");
    // Blank lines and short comments end here; the element and property lines that matter have at
    // least three words.
    if (line_elems.size() < 3) continue;

    if (line_elems[0] == "element") {
      // A count that does not start with a number leaves this function as the exception of
      // std::stoll.
      const int64_t count = std::stoll(line_elems[2]);
      if (line_elems[1] == "vertex") {
        // A negative count wraps to 2^63 or more here, which leaves it to the kMaxPlyVertices
        // limit at the end.
        layout.num_vertices = static_cast<uint64_t>(count);
        in_vertex_element = true;
      } else {
        if (count > 0) {
          LOG(WARNING) << "Only vertex elements supported; ignoring " << line_elems[1];
        }
        in_vertex_element = false;
      }
      continue;
    }

    if (!in_vertex_element || line_elems[0] != "property") continue;

    // Must come before the type is measured, because PlyPointTypeSize gives one byte for any name
    // it does not know.
    THROW_CHECK(line_elems[1] == "float" || line_elems[1] == "float32" ||
                line_elems[1] == "double" || line_elems[1] == "float64" ||
                line_elems[1] == "uchar")
        << "PLY import only supports float, double, and uchar data types";

    const std::string& name = line_elems[2];
    // A caller that wants positions alone can accept double normals: they are not read, and their
    // eight bytes are still counted in the row.
    if (name == "x" || name == "y" || name == "z" ||
        (check_normal_types && (name == "nx" || name == "ny" || name == "nz"))) {
      RejectDoublePlyProperty(line_elems[1], name);
    }

    for (const RecognisedProperty& property : kRecognisedProperties) {
      if (line == property.line) {
        layout.*property.index = property_idx;
        // The row length so far is the offset of this property, so it has to be taken before the
        // property's own size is added below.
        layout.*property.byte_pos = static_cast<int32_t>(layout.num_bytes_per_line);
        break;
      }
    }

    property_idx += 1;
    layout.num_bytes_per_line += PlyPointTypeSize(line_elems[1]);
  }

  // An index of -1 marks a property that was not found. The readers use these three without a
  // further test.
  THROW_CHECK(layout.X_index != -1 && layout.Y_index != -1 && layout.Z_index != -1)
      << "Invalid PLY file format: x, y, z properties missing";

  if (layout.is_binary && layout.num_bytes_per_line > 0) {
    // The name, offset and size of each value the readers may take from a binary row. They index
    // into the row without a bounds test of their own, so each value must end inside it; z at
    // offset 8 needs a row of at least 12 bytes.
    const std::tuple<const char*, int32_t, size_t> properties[] = {
        {"x", layout.X_byte_pos, 4},   {"y", layout.Y_byte_pos, 4},
        {"z", layout.Z_byte_pos, 4},   {"nx", layout.NX_byte_pos, 4},
        {"ny", layout.NY_byte_pos, 4}, {"nz", layout.NZ_byte_pos, 4},
        {"r", layout.R_byte_pos, 1},   {"g", layout.G_byte_pos, 1},
        {"b", layout.B_byte_pos, 1},
    };
    for (const auto& [name, byte_pos, type_size] : properties) {
      // Skipped before the cast below, which would turn -1 into a huge number.
      if (byte_pos == -1) continue;
      THROW_CHECK_LE(static_cast<size_t>(byte_pos) + type_size, layout.num_bytes_per_line)
          << "PLY property " << name << " byte position exceeds line buffer size";
    }
  }

  THROW_CHECK_LE(layout.num_vertices, kMaxPlyVertices) << "PLY file declares too many vertices";
  return layout;
}

// Reads each vertex with its normal and colour where present. The header must be read first, as it
// gives the row size and puts the stream at the body, from where RemainingBytes measures.
std::vector<PlyPoint> ReadPly(const fs::path& path) {
  std::ifstream file = OpenPlyForReading(path);

  const PlyPointLayout layout = ReadPlyPointLayout(file, /*check_normal_types=*/true);
  // Normals and colours count only as complete triples. If one component is missing, the others
  // are ignored and the point keeps the values PlyPoint starts with.
  const bool has_normals =
      layout.NX_index != -1 && layout.NY_index != -1 && layout.NZ_index != -1;
  const bool has_colors = layout.R_index != -1 && layout.G_index != -1 && layout.B_index != -1;

  std::vector<PlyPoint> points;
  points.reserve(ReserveCount(layout.num_vertices, RemainingBytes(file),
                              layout.is_binary ? layout.num_bytes_per_line : kMinTextRowBytes));

  if (layout.is_binary) {
    const bool le = layout.is_little_endian;
    // One buffer serves all rows. It spans the properties that are not used too, so each read ends
    // exactly at the start of the next vertex.
    std::vector<char> row(layout.num_bytes_per_line);
    for (uint64_t i = 0; i < layout.num_vertices; ++i) {
      file.read(row.data(), static_cast<std::streamsize>(row.size()));
      // A short read sets the fail bit. A read that takes exactly the last bytes leaves the stream
      // good, so a file may end with its last vertex.
      THROW_CHECK(file.good()) << "Unexpected end of PLY file at vertex " << i;
      PlyPoint point;
      point.x = ReadPlyFloat(row.data() + layout.X_byte_pos, le);
      point.y = ReadPlyFloat(row.data() + layout.Y_byte_pos, le);
      point.z = ReadPlyFloat(row.data() + layout.Z_byte_pos, le);
      if (has_normals) {
        point.nx = ReadPlyFloat(row.data() + layout.NX_byte_pos, le);
        point.ny = ReadPlyFloat(row.data() + layout.NY_byte_pos, le);
        point.nz = ReadPlyFloat(row.data() + layout.NZ_byte_pos, le);
      }
      if (has_colors) {
        // The buffer holds plain char, which may be signed; the cast turns a stored -1 back into
        // 255.
        point.r = static_cast<uint8_t>(row[layout.R_byte_pos]);
        point.g = static_cast<uint8_t>(row[layout.G_byte_pos]);
        point.b = static_cast<uint8_t>(row[layout.B_byte_pos]);
      }
      points.push_back(point);
    }
  } else {
    std::string line;
    for (uint64_t i = 0; i < layout.num_vertices; ++i) {
      // A text body that ends before its declared vertices is as broken as a
      // binary one: returning the points read so far would hide it.
      THROW_CHECK(static_cast<bool>(std::getline(file, line)))
          << "Unexpected end of PLY file at vertex " << i;
      const PlyTextRow row(path, i, line);
      PlyPoint point;
      // Text rows are addressed by value number, since their byte positions differ from row to
      // row.
      point.x = row.Float(layout.X_index, "x");
      point.y = row.Float(layout.Y_index, "y");
      point.z = row.Float(layout.Z_index, "z");
      if (has_normals) {
        point.nx = row.Float(layout.NX_index, "nx");
        point.ny = row.Float(layout.NY_index, "ny");
        point.nz = row.Float(layout.NZ_index, "nz");
      }
      if (has_colors) {
        point.r = row.Color(layout.R_index, "red");
        point.g = row.Color(layout.G_index, "green");
        point.b = row.Color(layout.B_index, "blue");
      }
      points.push_back(point);
    }
  }
  return points;
}

// Takes only x, y and z, and reads binary files in blocks of 65536 rows instead of one read per
// vertex. `progress` receives the rows done and the total: 150000 vertices report 65536, 131072
// and 150000. A binary file without vertices makes no call, a text file without vertices one call
// with 0 of 0.
std::vector<Eigen::Vector3d> ReadPlyPositions(
    const fs::path& path, const std::function<void(size_t, size_t)>& progress) {
  std::ifstream file = OpenPlyForReading(path);

  const PlyPointLayout layout = ReadPlyPointLayout(file, /*check_normal_types=*/false);
  const uint64_t num_vertices = layout.num_vertices;
  // Measured once, at the first byte of the body; the block loop compares its needs with this
  // number.
  const uint64_t available = RemainingBytes(file);

  std::vector<Eigen::Vector3d> positions;
  positions.reserve(ReserveCount(num_vertices, available,
                                 layout.is_binary ? layout.num_bytes_per_line : kMinTextRowBytes));

  if (layout.is_binary) {
    const bool le = layout.is_little_endian;
    const uint64_t row_bytes = layout.num_bytes_per_line;
    // The buffer grows to one block of rows, but never beyond what the file
    // still holds: a block the file cannot fill fails without being read.
    std::vector<char> buffer;
    // Grows only by blocks that fitted into the rest, so it stays at or below `available` and the
    // subtraction in the loop cannot wrap.
    uint64_t consumed = 0;
    for (uint64_t off = 0; off < num_vertices; off += kPositionBlockRows) {
      const uint64_t n = std::min(kPositionBlockRows, num_vertices - off);
      const uint64_t wanted = n * row_bytes;
      // With rows of 15 bytes, 100 declared vertices want 1500 bytes. If only 1400 are left, the
      // block is refused before the buffer grows.
      if (wanted > available - consumed) {
        // Setting the bit by hand sends this case through the same check and message as a failed
        // read.
        file.setstate(std::ios::failbit);
      } else {
        // The first block is the largest, so the buffer is sized once and a shorter last block
        // reuses it.
        if (buffer.size() < wanted) buffer.resize(wanted);
        file.read(buffer.data(), static_cast<std::streamsize>(wanted));
        consumed += wanted;
      }
      THROW_CHECK(file.good()) << "Unexpected end of PLY file within vertices " << off << " to "
                               << (off + n) << " of " << num_vertices;
      for (uint64_t k = 0; k < n; ++k) {
        // Rows lie back to back in the block, so row k starts k times the row size into it.
        const char* row = buffer.data() + k * row_bytes;
        positions.emplace_back(ReadPlyFloat(row + layout.X_byte_pos, le),
                               ReadPlyFloat(row + layout.Y_byte_pos, le),
                               ReadPlyFloat(row + layout.Z_byte_pos, le));
      }
      // Tested first because calling an empty std::function throws std::bad_function_call.
      if (progress) progress(static_cast<size_t>(off + n), static_cast<size_t>(num_vertices));
    }
  } else {
    std::string line;
    for (uint64_t i = 0; i < num_vertices; ++i) {
      THROW_CHECK(static_cast<bool>(std::getline(file, line)))
          << "PLY file ends after " << i << " of " << num_vertices << " vertices";
      const PlyTextRow row(path, i, line);
      positions.emplace_back(row.Float(layout.X_index, "x"), row.Float(layout.Y_index, "y"),
                             row.Float(layout.Z_index, "z"));
      // Reports at the same steps as the binary branch, after rows 65536, 131072 and so on.
      if (progress && (i + 1) % kPositionBlockRows == 0) {
        progress(static_cast<size_t>(i + 1), static_cast<size_t>(num_vertices));
      }
    }
    // The closing report covers a last partial block. When the count is an exact multiple of
    // 65536, the final number is reported twice.
    if (progress) progress(static_cast<size_t>(num_vertices), static_cast<size_t>(num_vertices));
  }
  return positions;
}

// Writes the header and the rows through two streams on one temporary file. The first is closed
// before the second opens in append mode, so the rows start directly behind "end_header" and its
// line feed. `path` is replaced only in the last step, so a write that fails earlier leaves an
// existing file as it was.
void WritePlyPoints(const fs::path& path, const std::vector<PlyPoint>& points,
                    bool write_normals) {
  const fs::path tmp_path = MakeTempPath(path);
  // Declared before the streams, so it is destroyed after them: when an exception passes through,
  // the file is already closed by the time it is removed.
  TempFileGuard guard(tmp_path);

  std::ofstream text_file;
  OpenTempOutput(&text_file, path, tmp_path, std::ios::out | std::ios::binary | std::ios::trunc);
  // Names the final path, the one the caller knows, although the stream belongs to the temporary
  // file.
  THROW_CHECK_FILE_OPEN(text_file, path);
  text_file << "ply\n";
  text_file << "format binary_little_endian 1.0\n";
  text_file << "element vertex " << points.size() << "\n";
  text_file << "property float x\n";
  text_file << "property float y\n";
  text_file << "property float z\n";
  // The properties must be declared in the order the loop below writes them. A row takes 15 bytes,
  // or 27 with normals.
  if (write_normals) {
    text_file << "property float nx\n";
    text_file << "property float ny\n";
    text_file << "property float nz\n";
  }
  text_file << "property uchar red\n";
  text_file << "property uchar green\n";
  text_file << "property uchar blue\n";
  text_file << "end_header\n";
  CloseWrittenFile(text_file, path);

  std::ofstream binary_file(tmp_path, std::ios::out | std::ios::binary | std::ios::app);
  THROW_CHECK_FILE_OPEN(binary_file, path);
  for (const PlyPoint& point : points) {
    WriteLittleEndianFloat(binary_file, point.x);
    WriteLittleEndianFloat(binary_file, point.y);
    WriteLittleEndianFloat(binary_file, point.z);
    if (write_normals) {
      WriteLittleEndianFloat(binary_file, point.nx);
      WriteLittleEndianFloat(binary_file, point.ny);
      WriteLittleEndianFloat(binary_file, point.nz);
    }
    // Collected into three bytes and written unformatted, with no padding before the next row.
    const char color[3] = {static_cast<char>(point.r), static_cast<char>(point.g),
                           static_cast<char>(point.b)};
    binary_file.write(color, 3);
  }
  CloseWrittenFile(binary_file, path);
  CommitTempFile(path, tmp_path, &guard);
}

// Assembles one, two or four bytes into a 64-bit value. For a signed type, flipping the sign bit
// and subtracting it again extends the sign: the single byte FF gives (255 ^ 128) - 128 = -1, and
// 7F gives (127 ^ 128) - 128 = 127. An unsigned value is at most 2^32 - 1, so it fits the signed
// result unchanged.
int64_t ReadPlyInteger(bool is_little_endian, const char* bytes, size_t size,
                       bool is_unsigned) {
  THROW_CHECK(size == 4 || size == 2 || size == 1);
  uint64_t value = 0;
  for (size_t k = 0; k < size; ++k) {
    const uint64_t byte =
        static_cast<unsigned char>(bytes[is_little_endian ? k : size - 1 - k]);
    value |= byte << (8 * k);
  }
  if (is_unsigned) return static_cast<int64_t>(value);
  const uint64_t sign_bit = uint64_t{1} << (8 * size - 1);
  return static_cast<int64_t>((value ^ sign_bit) - sign_bit);
}

// Works in three stages: the header, then checks and reservations, then the body, which is read as
// the vertices followed by the faces. Other vertex properties are measured and stepped over.
PlyTexturedMesh ReadPlyMesh(const fs::path& path) {
  std::ifstream file = OpenPlyForReading(path);

  PlyTexturedMesh mesh;
  bool is_binary = false;
  bool is_little_endian = false;
  bool has_texcoords = false;
  // These types apply when the header declares no index list for its faces.
  std::string face_count_type = "uchar";
  std::string face_index_type = "int";
  uint64_t num_vertices = 0;
  uint64_t num_faces = 0;
  uint64_t num_bytes_per_vertex = 0;
  int32_t property_idx = 0;
  int32_t X_index = -1, Y_index = -1, Z_index = -1;
  int32_t R_index = -1, G_index = -1, B_index = -1;
  int32_t X_byte_pos = -1, Y_byte_pos = -1, Z_byte_pos = -1;
  int32_t R_byte_pos = -1, G_byte_pos = -1, B_byte_pos = -1;
  bool in_vertex_element = false;
  bool in_face_element = false;

  std::string line;
  while (std::getline(file, line)) {
    StringTrim(&line);
    if (line.empty()) continue;
    if (line == "end_header") break;

    if (line.size() >= 6 && line.compare(0, 6, "format") == 0) {
      ParseFormatLine(line, &is_binary, &is_little_endian);
    }

    // The texture name is carried in a comment line, in the form WritePlyMesh writes it. The test
    // stands ahead of the element and property tests, which such a line does not match.
    if (line.size() >= 19 && line.compare(0, 19, "comment TextureFile") == 0) {
      const std::vector<std::string> comment_elems = SplitString(line, " ");
      if (comment_elems.size() >= 3) mesh.texture_file = comment_elems[2];
    }

    const std::vector<std::string> line_elems = SplitString(line, " ");

    if (line_elems.size() >= 3 && line_elems[0] == "element") {
      // Cleared on each element line and set again only for "face", so that the lists of other
      // elements are not taken for face lists.
      in_face_element = false;
      if (line_elems[1] == "vertex") {
        num_vertices = static_cast<uint64_t>(std::stoll(line_elems[2]));
        in_vertex_element = true;
      } else if (line_elems[1] == "face") {
        num_faces = static_cast<uint64_t>(std::stoll(line_elems[2]));
        in_face_element = true;
        in_vertex_element = false;
      } else {
        in_vertex_element = false;
      }
      continue;
    }

    if (in_face_element && line_elems.size() >= 5 && line_elems[0] == "property" &&
        line_elems[1] == "list") {
      // A texcoord list only raises a flag, because the body loops expect a fixed form for it: a
      // count of six and six floats. The index list also supplies its two types, which set the
      // size of each binary face.
      if (line_elems[4] == "texcoord") {
        has_texcoords = true;
      } else {
        face_count_type = line_elems[2];
        face_index_type = line_elems[3];
      }
    }

    if (in_vertex_element && line_elems.size() >= 3 && line_elems[0] == "property") {
      const std::string& type = line_elems[1];
      const std::string& name = line_elems[2];
      // The sizes of the properties before this one add up to its offset, so it is taken before
      // the size is added below.
      const int32_t byte_pos = static_cast<int32_t>(num_bytes_per_vertex);
      if (name == "x" || name == "y" || name == "z") {
        RejectDoublePlyProperty(type, name);
        // The references select the pair of variables for the axis, so one branch fills all three.
        int32_t& index = name == "x" ? X_index : (name == "y" ? Y_index : Z_index);
        int32_t& pos = name == "x" ? X_byte_pos : (name == "y" ? Y_byte_pos : Z_byte_pos);
        index = property_idx;
        pos = byte_pos;
      } else if (name == "red" || name == "r" || name == "diffuse_red") {
        R_index = property_idx;
        R_byte_pos = byte_pos;
      } else if (name == "green" || name == "g" || name == "diffuse_green") {
        G_index = property_idx;
        G_byte_pos = byte_pos;
      } else if (name == "blue" || name == "b" || name == "diffuse_blue") {
        B_index = property_idx;
        B_byte_pos = byte_pos;
      }
      property_idx += 1;
      const size_t type_size = PlyMeshVertexTypeSize(type);
      // A property of unknown size cannot be stepped over: the offsets after it and the length of
      // the row would be wrong.
      if (type_size == 0) THROW_ERROR() << "Invalid vertex data type: " << type;
      num_bytes_per_vertex += type_size;
    }
  }

  THROW_CHECK(X_index != -1 && Y_index != -1 && Z_index != -1)
      << "Invalid PLY mesh format: x, y, z properties missing";
  // With a channel missing, the file counts as colourless and make_vertex supplies the colour.
  const bool has_colors = R_index != -1 && G_index != -1 && B_index != -1;

  if (is_binary && num_bytes_per_vertex > 0) {
    std::vector<std::tuple<const char*, int32_t, size_t>> properties = {
        {"x", X_byte_pos, 4}, {"y", Y_byte_pos, 4}, {"z", Z_byte_pos, 4}};
    // Colour offsets are looked at only when all three were found, since a missing one is still
    // -1.
    if (has_colors) {
      properties.insert(properties.end(),
                        {{"r", R_byte_pos, 1}, {"g", G_byte_pos, 1}, {"b", B_byte_pos, 1}});
    }
    for (const auto& [name, byte_pos, type_size] : properties) {
      THROW_CHECK_LE(static_cast<size_t>(byte_pos) + type_size, num_bytes_per_vertex)
          << "PLY mesh property " << name << " byte position exceeds vertex buffer size";
    }
  }

  // Both limits are applied before memory is reserved for the declared counts.
  THROW_CHECK_LE(num_vertices, kMaxPlyVertices) << "PLY mesh declares too many vertices";
  THROW_CHECK_LE(num_faces, kMaxPlyFaces) << "PLY mesh declares too many faces";

  const uint64_t remaining = RemainingBytes(file);
  // Each list is measured against the whole rest of the file. The two results are upper limits for
  // each list alone, not a split of the bytes between them.
  const size_t vertices_reserve =
      ReserveCount(num_vertices, remaining, is_binary ? num_bytes_per_vertex : kMinTextRowBytes);
  const size_t faces_reserve =
      ReserveCount(num_faces, remaining, is_binary ? kMinBinaryFaceBytes : kMinTextRowBytes);
  mesh.mesh.vertices.reserve(vertices_reserve);
  mesh.mesh.faces.reserve(faces_reserve);
  // Six values a face: u and v for each of its three corners.
  if (has_texcoords) mesh.face_uvs.reserve(6 * faces_reserve);

  // Without a full set of channels each vertex becomes grey, 200 in each channel. The colour
  // arguments are then ignored, which is why the binary and text loops can pass 0.
  auto make_vertex = [has_colors](float x, float y, float z, uint8_t r, uint8_t g, uint8_t b) {
    PlyMeshVertex vertex;
    vertex.x = x;
    vertex.y = y;
    vertex.z = z;
    vertex.r = has_colors ? r : 200;
    vertex.g = has_colors ? g : 200;
    vertex.b = has_colors ? b : 200;
    return vertex;
  };

  if (is_binary) {
    const bool le = is_little_endian;
    std::vector<char> row(num_bytes_per_vertex);
    for (uint64_t i = 0; i < num_vertices; ++i) {
      file.read(row.data(), static_cast<std::streamsize>(row.size()));
      THROW_CHECK(file.good()) << "Unexpected end of PLY file at vertex " << i;
      mesh.mesh.vertices.push_back(make_vertex(
          ReadPlyFloat(row.data() + X_byte_pos, le), ReadPlyFloat(row.data() + Y_byte_pos, le),
          ReadPlyFloat(row.data() + Z_byte_pos, le),
          has_colors ? static_cast<uint8_t>(row[R_byte_pos]) : 0,
          has_colors ? static_cast<uint8_t>(row[G_byte_pos]) : 0,
          has_colors ? static_cast<uint8_t>(row[B_byte_pos]) : 0));
    }

    // Looked up once for the whole loop. An unsupported type is refused here even when the mesh
    // has no faces.
    const size_t count_size = PlyFaceTypeSize(face_count_type);
    const size_t index_size = PlyFaceTypeSize(face_index_type);
    const bool count_unsigned = IsUnsignedPlyType(face_count_type);
    const bool index_unsigned = IsUnsignedPlyType(face_index_type);
    // Shared by the count and the indices, which are read one after the other and take at most
    // four bytes each.
    char bytes[4] = {0, 0, 0, 0};
    for (uint64_t i = 0; i < num_faces; ++i) {
      file.read(bytes, static_cast<std::streamsize>(count_size));
      THROW_CHECK(file.good()) << "Unexpected end of PLY file at face " << i;
      const int64_t num_face_vertices = ReadPlyInteger(le, bytes, count_size, count_unsigned);
      // PlyMeshFace holds three indices, so a quad is refused rather than divided. With a uchar
      // count and int indices a face takes 1 + 3 * 4 = 13 bytes.
      THROW_CHECK_EQ(num_face_vertices, 3) << "Only triangular faces are supported";
      int64_t indices[3] = {0, 0, 0};
      for (int j = 0; j < 3; ++j) {
        file.read(bytes, static_cast<std::streamsize>(index_size));
        THROW_CHECK(file.good()) << "Unexpected end of PLY file at face " << i << " index " << j;
        // The 64-bit result keeps a large unsigned index positive, so it fails the test against
        // the vertex count, while a signed -1 is reported as negative.
        indices[j] = ReadPlyInteger(le, bytes, index_size, index_unsigned);
        THROW_CHECK_GE(indices[j], 0) << "Negative face vertex index at face " << i;
        THROW_CHECK_LT(indices[j], static_cast<int64_t>(num_vertices))
            << "Face vertex index out of bounds at face " << i;
      }
      PlyMeshFace face;
      face.vertex_idx1 = static_cast<uint64_t>(indices[0]);
      face.vertex_idx2 = static_cast<uint64_t>(indices[1]);
      face.vertex_idx3 = static_cast<uint64_t>(indices[2]);
      mesh.mesh.faces.push_back(face);

      if (has_texcoords) {
        char count_byte = 0;
        file.read(&count_byte, 1);
        // A failed read leaves the byte at 0, so the check below refuses that case as well. The
        // cast keeps a count above 127 from showing up as negative.
        const int num_texcoords = static_cast<unsigned char>(count_byte);
        THROW_CHECK_EQ(num_texcoords, 6) << "Expected 6 texture coordinates per triangular face";
        // Six floats of four bytes, read in one go; value k starts at byte 4 * k.
        char uv_bytes[24];
        file.read(uv_bytes, sizeof(uv_bytes));
        // Without this the coordinates of a cut face would be garbage.
        THROW_CHECK(file.good()) << "Unexpected end of PLY file at face " << i;
        for (int k = 0; k < 6; ++k) mesh.face_uvs.push_back(ReadPlyFloat(uv_bytes + 4 * k, le));
      }
    }
  } else {
    for (uint64_t i = 0; i < num_vertices; ++i) {
      THROW_CHECK(static_cast<bool>(std::getline(file, line)))
          << "Unexpected end of PLY file at vertex " << i;
      StringTrim(&line);
      const std::vector<std::string> items = SplitWhitespace(line);
      // at throws std::out_of_range for a row with fewer values than the header promised, where
      // operator[] would read beyond the vector.
      const float x = std::stof(items.at(X_index));
      const float y = std::stof(items.at(Y_index));
      const float z = std::stof(items.at(Z_index));
      uint8_t r = 0, g = 0, b = 0;
      if (has_colors) {
        r = static_cast<uint8_t>(std::stoi(items.at(R_index)));
        g = static_cast<uint8_t>(std::stoi(items.at(G_index)));
        b = static_cast<uint8_t>(std::stoi(items.at(B_index)));
      }
      mesh.mesh.vertices.push_back(make_vertex(x, y, z, r, g, b));
    }

    for (uint64_t i = 0; i < num_faces; ++i) {
      THROW_CHECK(static_cast<bool>(std::getline(file, line)))
          << "Unexpected end of PLY file at face " << i;
      StringTrim(&line);
      // One stream serves the whole line, so the texture coordinates further down continue where
      // the indices stopped.
      std::istringstream face_stream(line);
      // Stays 0 when the line is empty, and the check below then refuses the face.
      int num_face_vertices = 0;
      face_stream >> num_face_vertices;
      THROW_CHECK_EQ(num_face_vertices, 3) << "Only triangular faces are supported";
      // Once an extraction fails, those after it do nothing and the fail bit stays set, so a
      // single test after the three reads is enough.
      int idx1 = 0, idx2 = 0, idx3 = 0;
      face_stream >> idx1 >> idx2 >> idx3;
      // A line cut short would otherwise read its missing indices as 0.
      THROW_CHECK(!face_stream.fail()) << "Unexpected end of PLY file at face " << i;
      THROW_CHECK_GE(idx1, 0) << "Negative face vertex index at face " << i;
      THROW_CHECK_GE(idx2, 0) << "Negative face vertex index at face " << i;
      THROW_CHECK_GE(idx3, 0) << "Negative face vertex index at face " << i;
      THROW_CHECK_LT(idx1, static_cast<int>(num_vertices))
          << "Face vertex index out of bounds at face " << i;
      THROW_CHECK_LT(idx2, static_cast<int>(num_vertices))
          << "Face vertex index out of bounds at face " << i;
      THROW_CHECK_LT(idx3, static_cast<int>(num_vertices))
          << "Face vertex index out of bounds at face " << i;
      PlyMeshFace face;
      face.vertex_idx1 = static_cast<uint64_t>(idx1);
      face.vertex_idx2 = static_cast<uint64_t>(idx2);
      face.vertex_idx3 = static_cast<uint64_t>(idx3);
      mesh.mesh.faces.push_back(face);

      if (has_texcoords) {
        int num_texcoords = 0;
        face_stream >> num_texcoords;
        THROW_CHECK_EQ(num_texcoords, 6) << "Expected 6 texture coordinates per triangular face";
        for (int k = 0; k < 6; ++k) {
          float uv = 0.0f;
          face_stream >> uv;
          // Pushed before the line is known to be complete. If it is not, the check after the loop
          // throws and the mesh is dropped with these values in it.
          mesh.face_uvs.push_back(uv);
        }
        THROW_CHECK(!face_stream.fail()) << "Unexpected end of PLY file at face " << i;
      }
    }
  }
  return mesh;
}

// Writes in the same two steps as WritePlyPoints: the header, then the body in append mode, then
// the move into place. Vertex colours are not part of the output, so ReadPlyMesh gives the
// vertices of such a file its default grey.
void WritePlyMesh(const fs::path& path, const PlyTexturedMesh& mesh) {
  const fs::path tmp_path = MakeTempPath(path);
  TempFileGuard guard(tmp_path);

  std::ofstream text_file;
  OpenTempOutput(&text_file, path, tmp_path, std::ios::out | std::ios::binary | std::ios::trunc);
  THROW_CHECK_FILE_OPEN(text_file, path);

  const bool has_uvs = !mesh.face_uvs.empty();
  if (has_uvs) {
    // Face i uses face_uvs from 6 * i to 6 * i + 5, so two faces need exactly 12 values. Checking
    // this before the header keeps the loop below inside the vector.
    THROW_CHECK_EQ(mesh.face_uvs.size(), mesh.mesh.faces.size() * 6)
        << "Expected 6 UV coordinates per face";
  }

  text_file << "ply\n";
  text_file << "format binary_little_endian 1.0\n";
  if (!mesh.texture_file.empty()) text_file << "comment TextureFile " << mesh.texture_file << "\n";
  text_file << "element vertex " << mesh.mesh.vertices.size() << "\n";
  text_file << "property float x\n";
  text_file << "property float y\n";
  text_file << "property float z\n";
  text_file << "element face " << mesh.mesh.faces.size() << "\n";
  if (has_uvs) {
    // The list name differs between the two forms, which ReadPlyMesh does not mind: it takes any
    // face list not called texcoord for the indices.
    text_file << "property list uchar int vertex_indices\n";
    text_file << "property list uchar float texcoord\n";
  } else {
    text_file << "property list uchar int vertex_index\n";
  }
  text_file << "end_header\n";
  CloseWrittenFile(text_file, path);

  std::ofstream binary_file(tmp_path, std::ios::out | std::ios::binary | std::ios::app);
  THROW_CHECK_FILE_OPEN(binary_file, path);

  for (const PlyMeshVertex& vertex : mesh.mesh.vertices) {
    WriteLittleEndianFloat(binary_file, vertex.x);
    WriteLittleEndianFloat(binary_file, vertex.y);
    WriteLittleEndianFloat(binary_file, vertex.z);
  }

  for (size_t i = 0; i < mesh.mesh.faces.size(); ++i) {
    const PlyMeshFace& face = mesh.mesh.faces[i];
    // Indices are tested as they are written. A bad one throws with the temporary file half done;
    // the guard then deletes it and `path` stays untouched.
    THROW_CHECK_LT(face.vertex_idx1, mesh.mesh.vertices.size());
    THROW_CHECK_LT(face.vertex_idx2, mesh.mesh.vertices.size());
    THROW_CHECK_LT(face.vertex_idx3, mesh.mesh.vertices.size());
    const char num_face_vertices = 3;
    binary_file.write(&num_face_vertices, 1);
    // Narrowed to the four bytes that the header declares as "int".
    WriteLittleEndianInt32(binary_file, static_cast<uint32_t>(face.vertex_idx1));
    WriteLittleEndianInt32(binary_file, static_cast<uint32_t>(face.vertex_idx2));
    WriteLittleEndianInt32(binary_file, static_cast<uint32_t>(face.vertex_idx3));
    if (has_uvs) {
      // The coordinates follow directly behind the indices of their face, so such a face takes 13
      // + 1 + 24 = 38 bytes.
      const char num_texcoords = 6;
      binary_file.write(&num_texcoords, 1);
      for (size_t k = 0; k < 6; ++k) WriteLittleEndianFloat(binary_file, mesh.face_uvs[6 * i + k]);
    }
  }
  CloseWrittenFile(binary_file, path);
  CommitTempFile(path, tmp_path, &guard);
}

void WriteTexturedMeshObj(const fs::path& path, const PlyTexturedMesh& mesh) {
  const bool has_uvs = !mesh.face_uvs.empty();
  if (has_uvs) {
    THROW_CHECK_EQ(mesh.face_uvs.size(), mesh.mesh.faces.size() * 6)
        << "Expected 6 UV coordinates per face";
  }

  fs::path mtl_path = path;
  mtl_path.replace_extension(".mtl");
  // Only the file name goes into the OBJ, without its folder, so the reference still holds when
  // both files are moved together.
  const std::string mtl_name = mtl_path.filename().string();
  const bool has_texture = !mesh.texture_file.empty();

  const fs::path mtl_tmp_path = MakeTempPath(mtl_path);
  TempFileGuard mtl_guard(mtl_tmp_path);
  if (!has_texture) mtl_guard.Release();  // No material file is written.
  if (has_texture) {
    std::ofstream mtl_file;
    OpenTempOutput(&mtl_file, mtl_path, mtl_tmp_path, std::ios::out | std::ios::trunc);
    THROW_CHECK_FILE_OPEN(mtl_file, mtl_path);
    mtl_file << "newmtl material0\n";
    mtl_file << "Ka 1.0 1.0 1.0\n";
    mtl_file << "Kd 1.0 1.0 1.0\n";
    mtl_file << "Ks 0.0 0.0 0.0\n";
    mtl_file << "d 1.0\n";
    // The texture name is passed on as the mesh gives it; the image itself is neither opened nor
    // copied here.
    mtl_file << "map_Kd " << mesh.texture_file << "\n";
    CloseWrittenFile(mtl_file, mtl_path);
  }

  const fs::path obj_tmp_path = MakeTempPath(path);
  TempFileGuard obj_guard(obj_tmp_path);
  std::ofstream obj_file;
  OpenTempOutput(&obj_file, path, obj_tmp_path, std::ios::out | std::ios::trunc);
  THROW_CHECK_FILE_OPEN(obj_file, path);
  // A stream takes on the global locale, which could write 0,5 for a half or put separators into
  // large indices. The classic locale keeps the numbers in the form OBJ uses.
  obj_file.imbue(std::locale::classic());

  if (has_texture) {
    obj_file << "mtllib " << mtl_name << "\n";
    obj_file << "usemtl material0\n";
  }
  for (const PlyMeshVertex& vertex : mesh.mesh.vertices) {
    obj_file << "v " << vertex.x << " " << vertex.y << " " << vertex.z << "\n";
  }
  if (has_uvs && !mesh.mesh.faces.empty()) {
    for (size_t i = 0; i < mesh.mesh.faces.size(); ++i) {
      // Each corner gets its own line, even where faces share a vertex, because the coordinates
      // are stored per face. Corner 2 of face 1 takes values 10 and 11.
      for (size_t corner = 0; corner < 3; ++corner) {
        obj_file << "vt " << mesh.face_uvs[6 * i + 2 * corner] << " "
                 << mesh.face_uvs[6 * i + 2 * corner + 1] << "\n";
      }
    }
  }
  for (size_t i = 0; i < mesh.mesh.faces.size(); ++i) {
    const PlyMeshFace& face = mesh.mesh.faces[i];
    // OBJ counts vertices from 1. The texture numbers follow the order of the "vt" lines above, so
    // face 0 uses 1, 2 and 3, and face 1 uses 4, 5 and 6.
    const uint64_t a = face.vertex_idx1 + 1;
    const uint64_t b = face.vertex_idx2 + 1;
    const uint64_t c = face.vertex_idx3 + 1;
    if (has_uvs) {
      obj_file << "f " << a << "/" << (3 * i + 1) << " " << b << "/" << (3 * i + 2) << " " << c
               << "/" << (3 * i + 3) << "\n";
    } else {
      obj_file << "f " << a << " " << b << " " << c << "\n";
    }
  }
  CloseWrittenFile(obj_file, path);

  // The material first: an OBJ in place always finds the material it names.
  if (has_texture) CommitTempFile(mtl_path, mtl_tmp_path, &mtl_guard);
  // If this move throws, the new material file is already in place, and obj_guard removes the
  // temporary OBJ.
  CommitTempFile(path, obj_tmp_path, &obj_guard);
}

}  // namespace sfmkit
