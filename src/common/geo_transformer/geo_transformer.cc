/*
 * Moves the vertices of PLY and OBJ files from a local east-north-up frame into a projected system
 * given by an EPSG number. The coordinates go through a scratch text file, one line per vertex:
 * enu_to_wgs84_file rewrites it as longitude, latitude and height, gdaltransform projects it, and
 * apply_geoid lowers the heights if a geoid is set. Results are matched to vertices by position
 * alone, which is why the counts are checked between steps. A second pass over the input writes
 * the new file. Separately, read_ply_body and read_ascii_ply_vertices deliver a PLY's vertices one
 * by one.
 */
#include "src/common/geo_transformer/geo_transformer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "src/common/json_text.h"
#include "src/common/log.h"
#include "src/common/number_text.h"
#include "src/common/text_fields.h"
#include "src/common/whole_file.h"
#include "src/gdal_tools/gdal_tools.h"
#include "src/process/process_registry.h"
#include "src/velmora/velmora_view.h"

namespace corvane::common {
namespace {

namespace fs = std::filesystem;
namespace pp = ::platform::process;
constexpr std::string_view kTarget = kGeoTransformerTarget;

// The WGS84 ellipsoid: kA is the semi-major axis in meters, kE2 the squared first eccentricity,
// and kOneMinusE2 must remain 1 - kE2, as the formulas below use both.
constexpr double kA = 6378137.0;
constexpr double kE2 = 0.0066943799901413165;
constexpr double kOneMinusE2 = 0.9933056200098587;
constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;
constexpr std::size_t kBigBuffer = 1 << 20;
constexpr std::size_t kSmallBuffer = 8192;

std::string IoText(std::error_code error) { return process::IoError::FromSystem(error).message; }
// Reads errno, so it has to be called before another library call can change it.
std::string LastIoText() { return IoText(std::error_code(errno, std::system_category())); }
// The error of a read that ended early: the system's, or end of file.
std::string ReadText(std::FILE* file) {
  // A short fread alone does not tell an I/O error from the end of the file; ferror does.
  return std::ferror(file) ? LastIoText() : std::string("failed to fill whole buffer");
}


// One line with its terminator; none at end of file; an error text.
std::expected<std::optional<std::string>, std::string> RawLine(std::FILE* file) {
  std::string line;
  // Stops right behind the line feed. After "end_header" the stream therefore stands on the first
  // byte of the body, where the binary readers go on.
  for (int c; (c = std::getc(file)) != EOF;) {
    line += static_cast<char>(c);
    if (c == '\n') break;
  }
  if (std::ferror(file)) return std::unexpected(LastIoText());
  // A blank line still holds its line feed, so an empty string can only mean the end of the file.
  // A last line without a terminator is returned like the others.
  if (line.empty()) return std::optional<std::string>();
  if (!IsValidUtf8(line)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(line));
}

// A size of 0 succeeds without reading, as an empty list in a PLY row needs.
bool ReadExact(std::FILE* file, void* bytes, std::size_t size) {
  return std::fread(bytes, 1, size, file) == size;
}

// One PLY scalar type under its two spellings, with its size in bytes.
struct ScalarType {
  std::string_view names[2];
  std::uint64_t size;
};
// The position in this table is the case number in read_binary_property; a reordering has to be
// made in both places.
constexpr ScalarType kTypes[] = {
    {{"char", "int8"}, 1},     {{"uchar", "uint8"}, 1},  {{"short", "int16"}, 2},
    {{"ushort", "uint16"}, 2}, {{"int", "int32"}, 4},    {{"uint", "uint32"}, 4},
    {{"float", "float32"}, 4}, {{"double", "float64"}, 8},
};
int TypeIndex(std::string_view type) {
  for (int i = 0; i < 8; ++i) {
    if (kTypes[i].names[0] == type || kTypes[i].names[1] == type) return i;
  }
  return -1;
}
// Besides checking coordinates, this tells color_to_u16 which colors are fractions from 0 to 1.
bool IsCoordinateType(std::string_view type) {
  return type == "float" || type == "float32" || type == "double" || type == "float64";
}

// Copies the bytes out first because a value inside a packed row need not be aligned for T. `swap`
// is set for big-endian files, which presumes a little-endian host: the bytes 00 03 become 03 00
// and load as 3.
template <typename T>
T Load(const std::uint8_t* bytes, bool swap) {
  std::uint8_t copy[sizeof(T)];
  std::memcpy(copy, bytes, sizeof(T));
  if (swap) std::reverse(copy, copy + sizeof(T));
  T value;
  std::memcpy(&value, copy, sizeof(T));
  return value;
}

std::string LineEnding(std::string_view line) {
  // Tested first, since a line that ends in "\r\n" also ends in "\n".
  if (line.ends_with("\r\n")) return "\r\n";
  if (line.ends_with("\n")) return "\n";
  return "";
}

// The coordinate files of one transform, removed when it ends.
struct ScratchFiles {
  // Owns the two files by path; an empty path means that the file was not named yet. Declare it
  // before a stream on one of the files, so that on an early return the stream closes before the
  // removal.
  fs::path input, output;
  ~ScratchFiles() {
    std::error_code ignored;
    if (!input.empty()) fs::remove(input, ignored);
    if (!output.empty()) fs::remove(output, ignored);
  }
};
std::expected<void, std::string> NameScratchFiles(ScratchFiles& files, const fs::path& folder,
                                                  std::string_view prefix) {
  auto input = UniqueFile(folder, std::string(prefix) + "in_", ".txt");
  if (!input) return std::unexpected("Failed to create temp coords file: " + IoText(input.error()));
  // Stored in the caller's struct at once, so that the first file is removed even if naming the
  // second one fails.
  files.input = *input;
  auto output = UniqueFile(folder, std::string(prefix) + "out_", ".txt");
  if (!output) {
    return std::unexpected("Failed to create coords output file: " + IoText(output.error()));
  }
  files.output = *output;
  return {};
}

void AppendTriple(std::string& out, double a, double b, double c) {
  AppendPlainDecimal(out, a);
  out += ' ';
  AppendPlainDecimal(out, b);
  out += ' ';
  AppendPlainDecimal(out, c);
  out += '\n';
}

// Steps 2 to 5 of the protocol on a filled coordinates file.
std::expected<std::vector<std::array<double, 3>>, std::string> TransformFile(
    const ScratchFiles& files, std::size_t count, const CrsTarget& target, bool ply) {
  log::Debug(kTarget, "Converting ENU coordinates to WGS84 geodetic...");
  // Rewrites the input file in place. From here on it holds longitude, latitude and height, which
  // is what gdaltransform reads and what apply_geoid reads again, so this step must come first.
  if (auto converted = enu_to_wgs84_file(files.input, target.origin); !converted) {
    return std::unexpected(converted.error());
  }
  if (ply) log::Debug(kTarget, "ENU to WGS84 conversion complete");
  log::Debug(kTarget, "Running gdaltransform...");
  if (auto ran = run_gdaltransform(target.gdaltransform, target.epsg, files.input, files.output,
                                   target.gdal_folder, ply);
      !ran) {
    return std::unexpected(ran.error());
  }
  if (ply) log::Debug(kTarget, "Reading transformed coordinates...");
  // `count` is the number of vertices extracted; a different number of result lines is an error.
  auto coords = read_transformed_coords(files.output, count);
  if (!coords) return std::unexpected(coords.error());
  if (ply) log::Debug(kTarget, "Read {} transformed coordinate sets", coords->size());
  // Without a geoid the heights stay as gdaltransform returned them. `ply` changes nothing but the
  // amount of logging.
  if (target.geoid != nullptr) {
    if (auto lowered = apply_geoid(files.input, *coords, *target.geoid); !lowered) {
      return std::unexpected(lowered.error());
    }
  }
  return coords;
}

void LogStart(std::string_view what, const fs::path& input, const CrsTarget& target) {
  log::Info(kTarget, "Starting {} CRS transformation", what);
  log::Debug(kTarget, "Input {}: {}", what, input.string());
  log::Debug(kTarget, "ENU origin - Lat: {}, Lon: {}, Alt: {}", target.origin.latitude,
             target.origin.longitude, target.origin.height);
  log::Debug(kTarget, "Target CRS: EPSG:{}", target.epsg);
}

// A byte-for-byte copy, written whole or not at all.
std::expected<void, std::error_code> CopyWhole(const fs::path& input, const fs::path& output) {
  PlyFile in(std::fopen(input.c_str(), "rbe"));
  if (!in) return std::unexpected(std::error_code(errno, std::system_category()));
  auto out = WholeFile::Create(output, kBigBuffer);
  if (!out) return std::unexpected(out.error());
  char buffer[kSmallBuffer];
  // The loop ends on 0 bytes both at the end of the file and on an error; the ferror test below
  // must therefore come before Commit, or a partly read file would be published.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in.get())) > 0;) {
    if (auto ok = out->Write(std::string_view(buffer, n)); !ok) return ok;
  }
  if (std::ferror(in.get())) return std::unexpected(std::error_code(errno, std::system_category()));
  return out->Commit();
}

// A path whose status cannot be read, for instance because a parent folder denies access, counts
// as not existing. Links are followed, so a dangling link does not exist either.
bool Exists(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  return !error && fs::exists(status);
}

}  // namespace

// Goes from the local frame to earth-centered x, y, z and from there back to angles and height.
// Angles are in degrees, lengths in meters. With the origin at latitude 0, longitude 0, height 0
// and a point 10 m up, x is 6378147 and y and z are 0, so the result is {0, 0, 10}.
std::array<double, 3> enu_to_geodetic(double east, double north, double up, double origin_lat,
                                      double origin_lon, double origin_height) {
  const double phi0 = origin_lat * kDegToRad;
  const double lam0 = origin_lon * kDegToRad;
  const double sp = std::sin(phi0), cp = std::cos(phi0);
  const double sl = std::sin(lam0), cl = std::cos(lam0);
  // The radius of curvature in the prime vertical at the origin's latitude; it links latitude and
  // height to the earth-centered coordinates.
  const double n0 = kA / std::sqrt(1.0 - kE2 * sp * sp);
  // Each of the three sums is the origin's own earth-centered coordinate plus the east, north and
  // up offsets turned into that axis. The signs belong to the axes at the origin and must change
  // together or not at all.
  const double x = (n0 + origin_height) * cp * cl - east * sl - north * sp * cl + up * cp * cl;
  const double y = (n0 + origin_height) * cp * sl + east * cl - north * sp * sl + up * cp * sl;
  const double z = (n0 * kOneMinusE2 + origin_height) * sp + north * cp + up * sp;
  const double lambda = std::atan2(y, x);
  const double p = std::sqrt(x * x + y * y);
  // The start value is exact for a point on the ellipsoid itself; height makes the rounds below
  // necessary.
  double phi = std::atan2(z, kOneMinusE2 * p);
  // Each round computes the radius from the last latitude and a better latitude from that radius.
  // The number of rounds is fixed, with no test for convergence.
  for (int i = 0; i < 10; ++i) {
    const double s = std::sin(phi);
    const double n = kA / std::sqrt(1.0 - kE2 * s * s);
    phi = std::atan2(z + kE2 * n * s, p);
  }
  const double s = std::sin(phi);
  const double n = kA / std::sqrt(1.0 - kE2 * s * s);
  const double c = std::cos(phi);
  // Near the poles the cosine goes to 0 and p / c loses its meaning, so the height is taken from z
  // and the sine instead.
  const double height = std::fabs(c) > 1e-10 ? p / c - n : z / s - n * kOneMinusE2;
  // Longitude comes first, the x y order that gdaltransform reads, although the origin parameters
  // start with the latitude.
  return {lambda * kRadToDeg, phi * kRadToDeg, height};
}

std::string_view PlyFormatName(PlyFormat format) {
  switch (format) {
    case PlyFormat::kAscii: return "Ascii";
    case PlyFormat::kBinaryLittleEndian: return "BinaryLittleEndian";
    case PlyFormat::kBinaryBigEndian: return "BinaryBigEndian";
  }
  return "";
}

bool PlyElement::HasList() const {
  return std::any_of(properties.begin(), properties.end(),
                     [](const PlyProperty& p) { return p.list; });
}
// The bytes of one binary row: float x, y, z and three uchar colors give 3 * 4 + 3 = 15. List
// properties are stored with size 0, so the sum is a row size only if HasList() is false.
std::uint64_t PlyElement::Stride() const {
  std::uint64_t stride = 0;
  for (const PlyProperty& p : properties) stride += p.size;
  return stride;
}

// An unknown name counts as 4 bytes. Types from a parsed header do not get that far, because
// check_ply_type has refused unknown names by then.
std::uint64_t ply_type_size(std::string_view type) {
  const int index = TypeIndex(type);
  return index < 0 ? 4 : kTypes[index].size;
}

std::expected<void, std::string> check_ply_type(std::string_view type) {
  if (TypeIndex(type) < 0) {
    return std::unexpected(fmt::format("Unsupported PLY property type '{}'", type));
  }
  return {};
}

// Reads the header up to "end_header" and hands back the open file, placed on the first body byte.
// It accepts a header only if the vertex element has float or double x, y and z and no list, which
// the later steps rely on without checking again.
std::expected<PlyHeader, std::string> read_ply_vertices(const fs::path& path) {
  PlyHeader header;
  // The "e" mode opens the file close-on-exec, so a child process such as gdaltransform does not
  // inherit it.
  header.file.reset(std::fopen(path.c_str(), "rbe"));
  if (!header.file) {
    return std::unexpected(fmt::format("Failed to open PLY {}: {}", path.string(), LastIoText()));
  }
  // The buffer has to be set before the first read from the stream.
  std::setvbuf(header.file.get(), nullptr, _IOFBF, kBigBuffer);
  auto first = RawLine(header.file.get());
  if (!first) return std::unexpected("Failed to read PLY magic number: " + first.error());
  // An empty file yields no line at all and is reported as an empty magic word.
  const std::string magic = first->value_or("");
  if (TrimBlanks(magic) != "ply") {
    return std::unexpected(
        fmt::format("Not a valid PLY file: expected 'ply' magic, got '{}'", TrimBlanks(magic)));
  }
  header.lines.push_back(magic);
  for (;;) {
    auto next = RawLine(header.file.get());
    if (!next) return std::unexpected("Failed to read PLY header line: " + next.error());
    if (!*next) return std::unexpected(std::string("Unexpected end of file while reading PLY header"));
    // The raw line is kept with its terminator, so that write_transformed_ply can repeat the
    // header unchanged apart from the types it rewrites.
    header.lines.push_back(std::move(**next));
    // A view into the stored line; it and the words cut from it hold until the next line is
    // appended.
    const std::string_view line = header.lines.back();
    if (TrimBlanks(line) == "end_header") break;
    const std::vector<std::string_view> words = SplitBlanks(line);
    // Blank lines are passed over. Lines with other keywords, such as comments, match no branch
    // below and survive in `lines`.
    if (words.empty()) continue;
    if (words[0] == "format") {
      if (words.size() < 2) return std::unexpected(std::string("Malformed format line in PLY header"));
      if (words[1] == "ascii") {
        header.format = PlyFormat::kAscii;
      } else if (words[1] == "binary_little_endian") {
        header.format = PlyFormat::kBinaryLittleEndian;
      } else if (words[1] == "binary_big_endian") {
        header.format = PlyFormat::kBinaryBigEndian;
      } else {
        return std::unexpected(fmt::format("Unsupported PLY format: {}", words[1]));
      }
    } else if (words[0] == "element") {
      if (words.size() < 3) return std::unexpected(std::string("Malformed element line in PLY header"));
      std::string_view digits = words[2];
      // std::from_chars accepts no plus sign, so one is taken off here: "+12" reads as 12, while
      // "++12" is refused by the test on the first character.
      if (digits.starts_with("+")) digits.remove_prefix(1);
      std::uint64_t count = 0;
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
      // Comparing `end` with the end of the word refuses trailing characters: for "12x" the parser
      // stops at the "x" and reports no error of its own.
      if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
          digits[0] == '-' || digits[0] == '+') {
        const std::string_view reason =
            digits.empty() ? "cannot parse integer from empty string"
            : error == std::errc::result_out_of_range ? "number too large to fit in target type"
                                                      : "invalid digit found in string";
        return std::unexpected(fmt::format("Invalid element count '{}': {}", words[2], reason));
      }
      header.elements.push_back({std::string(words[1]), {}, count});
    } else if (words[0] == "property") {
      // A property belongs to the element declared last, so there has to be one.
      if (header.elements.empty()) {
        return std::unexpected(std::string("Property defined before any element in PLY header"));
      }
      if (words.size() < 2) return std::unexpected(std::string("Malformed property line in PLY header"));
      PlyProperty property;
      if (words[1] == "list") {
        if (words.size() < 5) {
          return std::unexpected(std::string("Malformed list property line in PLY header"));
        }
        if (auto ok = check_ply_type(words[2]); !ok) return std::unexpected(ok.error());
        if (auto ok = check_ply_type(words[3]); !ok) return std::unexpected(ok.error());
        // Both types are packed into one text that read_list_row splits again: "property list
        // uchar int vertex_indices" is stored as type "list uchar int". The size 0 marks a length
        // that is known only row by row.
        property = {std::string(words[4]), fmt::format("list {} {}", words[2], words[3]), 0, true};
      } else {
        if (words.size() < 3) return std::unexpected(std::string("Malformed property line in PLY header"));
        if (auto ok = check_ply_type(words[1]); !ok) return std::unexpected(ok.error());
        property = {std::string(words[2]), std::string(words[1]), ply_type_size(words[1]), false};
      }
      header.elements.back().properties.push_back(std::move(property));
    }
  }
  // If several elements have this name, the first is used.
  const auto vertex = std::find_if(header.elements.begin(), header.elements.end(),
                                   [](const PlyElement& e) { return e.name == "vertex"; });
  if (vertex == header.elements.end()) {
    return std::unexpected(std::string("PLY file has no 'vertex' element"));
  }
  // Kept as an index because it stays right when the header is moved into another object.
  header.vertex_element = static_cast<std::size_t>(vertex - header.elements.begin());
  for (const char* axis : {"x", "y", "z"}) {
    const auto found = std::find_if(vertex->properties.begin(), vertex->properties.end(),
                                    [&](const PlyProperty& p) { return p.name == axis; });
    if (found == vertex->properties.end()) {
      return std::unexpected(fmt::format("Vertex element missing required property '{}'", axis));
    }
    // Integer coordinates could not hold the projected fractions. Moreover, write_transformed_ply
    // widens just float declarations to double, so an integer declaration would no longer fit the
    // 8-byte values in the rows.
    if (!IsCoordinateType(found->type)) {
      return std::unexpected(fmt::format(
          "Vertex property '{}' has type '{}'; only float or double coordinates can be "
          "transformed",
          axis, found->type));
    }
  }
  // A list would give the rows different lengths, and the fixed stride and offsets used for
  // vertices would not hold.
  for (const PlyProperty& p : vertex->properties) {
    if (p.list) {
      return std::unexpected(fmt::format(
          "Vertex element has list property '{}', which is not supported for transformation",
          p.name));
    }
  }
  return header;
}

// `row` must hold one full record, and `offsets` must come from ply_property_offsets for the same
// properties. The integer types have at most 32 bits, so the double takes their values exactly.
double read_binary_property(std::span<const std::uint8_t> row,
                            std::span<const std::uint64_t> offsets,
                            std::span<const PlyProperty> properties, std::size_t index,
                            PlyFormat format) {
  const std::uint8_t* at = row.data() + offsets[index];
  const bool swap = format == PlyFormat::kBinaryBigEndian;
  // The case numbers are positions in kTypes.
  switch (TypeIndex(properties[index].type)) {
    case 0: return Load<std::int8_t>(at, swap);
    case 1: return Load<std::uint8_t>(at, swap);
    case 2: return Load<std::int16_t>(at, swap);
    case 3: return Load<std::uint16_t>(at, swap);
    case 4: return Load<std::int32_t>(at, swap);
    case 5: return Load<std::uint32_t>(at, swap);
    case 6: return Load<float>(at, swap);
    case 7: return Load<double>(at, swap);
    default: return 0.0;
  }
}

double decode_coordinate(std::span<const std::uint8_t> bytes, std::string_view type,
                         bool little_endian) {
  if ((type == "float" || type == "float32") && bytes.size() >= 4) {
    return Load<float>(bytes.data(), !little_endian);
  }
  if ((type == "double" || type == "float64") && bytes.size() >= 8) {
    return Load<double>(bytes.data(), !little_endian);
  }
  // Returned for other types and for too few bytes. The header check and the span cut to the
  // property's size keep transform_ply_crs from getting here.
  return 0.0;
}

// Running sums of the sizes: float x, y, z followed by uchar red gives 0, 4, 8, 12. As lists count
// 0, the result is valid for elements without lists.
std::vector<std::uint64_t> ply_property_offsets(std::span<const PlyProperty> properties) {
  std::vector<std::uint64_t> offsets;
  offsets.reserve(properties.size());
  std::uint64_t at = 0;
  for (const PlyProperty& p : properties) {
    offsets.push_back(at);
    at += p.size;
  }
  return offsets;
}

// Moves the stream behind one element. Rows with lists have to be parsed one after the other
// because their length stands in the data; other elements have a computable size.
std::expected<void, std::string> skip_binary_element(std::FILE* file, const PlyElement& element,
                                                     PlyFormat format) {
  if (element.HasList()) {
    for (std::uint64_t row = 0; row < element.count; ++row) {
      if (auto read = read_list_row(file, element.properties, format); !read) {
        return std::unexpected(
            fmt::format("Failed to skip element '{}' row {}: {}", element.name, row, read.error()));
      }
    }
    return {};
  }
  // Read in pieces, not skipped by a seek, so that a file cut short is noticed here. An element of
  // 1000 rows of 12 bytes takes one piece of 8192 and one of 3808.
  std::uint64_t left = element.count * element.Stride();
  char buffer[kSmallBuffer];
  while (left > 0) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof buffer));
    if (!ReadExact(file, buffer, piece)) {
      return std::unexpected(
          fmt::format("Failed to skip element '{}' data: {}", element.name, ReadText(file)));
    }
    left -= piece;
  }
  return {};
}

// Returns the row's bytes exactly as they stand in the file, in file byte order, so that
// write_transformed_ply can copy them without knowing their meaning.
std::expected<std::string, std::string> read_list_row(std::FILE* file,
                                                      std::span<const PlyProperty> properties,
                                                      PlyFormat format) {
  std::string row;
  for (const PlyProperty& p : properties) {
    if (!p.list) {
      std::string bytes(p.size, '\0');
      if (!ReadExact(file, bytes.data(), bytes.size())) {
        return std::unexpected(fmt::format("Failed to read property '{}': {}", p.name, ReadText(file)));
      }
      row += bytes;
      continue;
    }
    // The words are "list", the count type and the item type, as read_ply_vertices stored them.
    const std::vector<std::string_view> words = SplitBlanks(p.type);
    const std::uint64_t count_size = ply_type_size(words.size() > 1 ? words[1] : "");
    const std::uint64_t item_size = ply_type_size(words.size() > 2 ? words[2] : "");
    std::uint8_t count_bytes[8] = {};
    if (!ReadExact(file, count_bytes, static_cast<std::size_t>(count_size))) {
      return std::unexpected(
          fmt::format("Failed to read list count for '{}': {}", p.name, ReadText(file)));
    }
    // The swap concerns just the decoded count; the row keeps the bytes as read.
    const bool swap = format != PlyFormat::kBinaryLittleEndian;
    std::uint64_t count = 0;
    switch (count_size) {
      case 1: count = count_bytes[0]; break;
      case 2: count = Load<std::uint16_t>(count_bytes, swap); break;
      case 4: count = Load<std::uint32_t>(count_bytes, swap); break;
      // The header check lets "double" pass as a count type, so a count of 8 bytes is refused
      // here.
      default:
        return std::unexpected(
            fmt::format("Unsupported list count type size {} for '{}'", count_size, p.name));
    }
    row.append(reinterpret_cast<const char*>(count_bytes), static_cast<std::size_t>(count_size));
    // A uchar count of 3 with int items reads 12 bytes here and makes a row part of 13 bytes. A
    // count of 0 reads nothing.
    std::string items(static_cast<std::size_t>(count * item_size), '\0');
    if (!ReadExact(file, items.data(), items.size())) {
      return std::unexpected(fmt::format("Failed to read {} list values for '{}': {}", count,
                                         p.name, ReadText(file)));
    }
    row += items;
  }
  return row;
}

// Brings a color of whatever declared type to the range 0 to 65535. The input is clamped first,
// since converting a double outside the target range to an integer is undefined in C++.
std::uint16_t color_to_u16(double value, std::string_view type) {
  // Must come before the clamping and the casts, for which NaN has no meaningful result.
  if (std::isnan(value)) return 0;
  value = std::max(value, 0.0);
  // Floating-point colors are fractions: 0.5 gives 32767.5, which rounds to 32768; values above 1
  // count as 1.
  if (IsCoordinateType(type)) return static_cast<std::uint16_t>(std::round(std::min(value, 1.0) * 65535.0));
  if (type == "ushort" || type == "uint16" || type == "short" || type == "int16") {
    return static_cast<std::uint16_t>(std::min(value, 65535.0));
  }
  // Other types are taken as 8-bit colors. The factor 257 maps 255 exactly to 65535, and 128 to
  // 32896; a fraction in the text is cut off before the multiplication.
  return static_cast<std::uint16_t>(static_cast<std::uint16_t>(std::min(value, 255.0)) * 257);
}

// Prepares a reader that owns the open file, placed on the first vertex. Elements declared before
// the vertices are passed over here, as PLY stores the element data in header order.
std::expected<PlyVertexReader, std::string> read_ply_body(const fs::path& path) {
  auto header = read_ply_vertices(path);
  if (!header) return std::unexpected(header.error());
  std::FILE* file = header->file.get();
  for (std::size_t e = 0; e < header->vertex_element; ++e) {
    const PlyElement& element = header->elements[e];
    if (header->format != PlyFormat::kAscii) {
      if (auto skipped = skip_binary_element(file, element, header->format); !skipped) {
        return std::unexpected(skipped.error());
      }
      continue;
    }
    // In a text file one row is one line, so counting lines is enough and their content is not
    // parsed.
    for (std::uint64_t row = 0; row < element.count; ++row) {
      auto line = RawLine(file);
      if (!line) return std::unexpected("Failed to read PLY body line: " + line.error());
      if (!*line) {
        return std::unexpected(
            fmt::format("Unexpected end of file at element '{}' row {}", element.name, row));
      }
    }
  }
  PlyVertexReader reader;
  const PlyElement& vertex = header->elements[header->vertex_element];
  const auto index = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < vertex.properties.size(); ++i) {
      if (vertex.properties[i].name == name) return i;
    }
    return std::nullopt;
  };
  const auto x = index("x"), y = index("y"), z = index("z");
  // read_ply_vertices has already made sure of the three axes; the test guards the dereferences
  // below.
  if (!x || !y || !z) return std::unexpected(std::string("Vertex element missing x, y or z"));
  reader.xyz_[0] = *x, reader.xyz_[1] = *y, reader.xyz_[2] = *z;
  const auto r = index("red"), g = index("green"), b = index("blue");
  // Color needs all three channels. With one missing, the others are listed as dropped and the
  // vertices come without color.
  reader.color_ = r && g && b;
  if (reader.color_) reader.rgb_[0] = *r, reader.rgb_[1] = *g, reader.rgb_[2] = *b;
  std::vector<std::string> dropped;
  for (const PlyProperty& p : vertex.properties) {
    const bool kept = p.name == "x" || p.name == "y" || p.name == "z" ||
                      (reader.color_ && (p.name == "red" || p.name == "green" || p.name == "blue"));
    if (!kept) dropped.push_back(p.name);
  }
  if (!dropped.empty()) {
    // Tells in the log what the reader leaves out, for example normals, since PlyVertex receives
    // position and color alone.
    log::Debug(kTarget, "PLY vertex properties not carried over: {}", fmt::join(dropped, ", "));
  }
  // Text rows are split into words, so just the binary formats need byte offsets and a row buffer.
  if (header->format != PlyFormat::kAscii) {
    reader.offsets_ = ply_property_offsets(vertex.properties);
    reader.row_.resize(static_cast<std::size_t>(vertex.Stride()));
  }
  reader.count_ = reader.remaining_ = vertex.count;
  // Moved last, because `vertex` refers into this header and is still needed for the lines above.
  reader.header_ = std::move(*header);
  return reader;
}

// Returns the next vertex, or none once the declared count is used up; the binary formats are
// handled as well as text. Rows must be taken in order, since the stream is not repositioned.
std::expected<std::optional<PlyVertex>, std::string> read_ascii_ply_vertices(
    PlyVertexReader& reader) {
  if (reader.remaining_ == 0) return std::optional<PlyVertex>();
  const std::uint64_t index = reader.count_ - reader.remaining_;
  // Counted down before the read, so a row that fails is used up too, and error texts carry its
  // zero-based index.
  --reader.remaining_;
  const PlyHeader& header = reader.header_;
  const std::vector<PlyProperty>& properties = header.elements[header.vertex_element].properties;
  std::FILE* file = header.file.get();
  double values[6] = {};  // r, g, b, x, y, z
  // Maps each of the six value slots to its property index, so that both formats below fill
  // `values` in the same order whatever the order in the file.
  const std::size_t order[6] = {reader.rgb_[0], reader.rgb_[1], reader.rgb_[2],
                                reader.xyz_[0], reader.xyz_[1], reader.xyz_[2]};
  // Without color the first three slots are passed over, because their property indexes were not
  // set.
  const int first = reader.color_ ? 0 : 3;
  if (header.format != PlyFormat::kAscii) {
    if (!ReadExact(file, reader.row_.data(), reader.row_.size())) {
      return std::unexpected(fmt::format("Failed to read vertex {}: {}", index, ReadText(file)));
    }
    for (int k = first; k < 6; ++k) {
      values[k] = read_binary_property(reader.row_, reader.offsets_, properties, order[k], header.format);
    }
  } else {
    auto line = RawLine(file);
    if (!line) return std::unexpected(fmt::format("Failed to read vertex {}: {}", index, line.error()));
    if (!*line) return std::unexpected(fmt::format("Unexpected end of file at vertex {}", index));
    const std::vector<std::string_view> words = SplitBlanks(**line);
    // More words than properties are tolerated, fewer are not, since a coordinate might then be
    // missing.
    if (words.size() < properties.size()) {
      return std::unexpected(fmt::format("Vertex {} has {} fields, expected {}", index,
                                         words.size(), properties.size()));
    }
    for (int k = first; k < 6; ++k) {
      const std::string_view word = words[order[k]];
      const std::optional<double> value = ParseDecimal(word);
      if (!value) {
        return std::unexpected(
            fmt::format("Bad value '{}' at vertex {}: {}", word, index, ParseDecimalError(word)));
      }
      values[k] = *value;
    }
  }
  PlyVertex vertex;
  vertex.has_color = reader.color_;
  if (reader.color_) {
    // The declared type decides the scaling: the text "1" is full intensity for a float channel
    // but 257 for a uchar one.
    vertex.red = color_to_u16(values[0], properties[order[0]].type);
    vertex.green = color_to_u16(values[1], properties[order[1]].type);
    vertex.blue = color_to_u16(values[2], properties[order[2]].type);
  }
  vertex.x = values[3], vertex.y = values[4], vertex.z = values[5];
  return std::optional<PlyVertex>(vertex);
}

// Replaces "east north up" lines by "longitude latitude height" lines in the same file. Blank
// lines are dropped, and words after the third are ignored.
std::expected<void, std::string> enu_to_wgs84_file(const fs::path& coords,
                                                   const EnuFrameOrigin& origin) {
  std::ifstream in(coords, std::ios::binary);
  std::ostringstream whole;
  if (in) whole << in.rdbuf();
  if (!in || !IsValidUtf8(whole.str())) {
    return std::unexpected("Failed to read coords file for ENU conversion: " +
                           (in ? std::string("stream did not contain valid UTF-8") : LastIoText()));
  }
  // The whole text is in memory by now; that is needed because opening the same path for writing
  // empties the file.
  in.close();
  const std::string text = whole.str();
  PlyFile out(std::fopen(coords.c_str(), "wbe"));
  if (!out) return std::unexpected("Failed to rewrite coords file: " + LastIoText());
  std::setvbuf(out.get(), nullptr, _IOFBF, kBigBuffer);
  std::string buffer;
  std::string_view rest = text;
  // `number` counts from 0 and includes blank lines, so error texts point to the place in the
  // file.
  for (std::size_t number = 0; !rest.empty(); ++number) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = TrimBlanks(rest.substr(0, end));
    // A last line without a line feed leaves an empty rest, which ends the loop.
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
    if (line.empty()) continue;
    const std::vector<std::string_view> fields = SplitBlanks(line);
    if (fields.size() < 3) {
      return std::unexpected(fmt::format("ENU coord line {} has {} fields, expected 3: '{}'",
                                         number, fields.size(), line));
    }
    double enu[3];
    const char* names[] = {"E", "N", "U"};
    for (int k = 0; k < 3; ++k) {
      const std::optional<double> value = ParseDecimal(fields[k]);
      if (!value) {
        return std::unexpected(
            fmt::format("Bad {} at line {}: {}", names[k], number, ParseDecimalError(fields[k])));
      }
      enu[k] = *value;
    }
    // The conversion takes the latitude of the origin first but returns the longitude first.
    const auto [lon, lat, height] =
        enu_to_geodetic(enu[0], enu[1], enu[2], origin.latitude, origin.longitude, origin.height);
    buffer.clear();
    AppendTriple(buffer, lon, lat, height);
    if (std::fwrite(buffer.data(), 1, buffer.size(), out.get()) != buffer.size()) {
      return std::unexpected("Failed to write WGS84 coord: " + LastIoText());
    }
  }
  // Flushed here so that a late write error, such as a full disk, still becomes an error text
  // before gdaltransform reads the file.
  if (std::fflush(out.get()) != 0) return std::unexpected("Failed to flush WGS84 coords: " + LastIoText());
  return {};
}

// Feeds the coordinate file to gdaltransform as its standard input and collects its standard
// output in `output`. No shell is involved. EPSG:4979 is WGS84 with ellipsoidal height, which
// keeps the third value part of the transformation.
std::expected<void, std::string> run_gdaltransform(const fs::path& gdaltransform,
                                                   std::uint32_t epsg, const fs::path& input,
                                                   const fs::path& output,
                                                   const fs::path& gdal_folder, bool log_command) {
  const std::string target = fmt::format("EPSG:{}", epsg);
  if (log_command) {
    log::Debug(kTarget, "Source SRS: {}", "EPSG:4979");
    log::Debug(kTarget, "Target SRS: {}", target);
  }
  pp::Fd in(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return std::unexpected("Failed to open coords input file: " + LastIoText());
  // An existing file is emptied, so no lines of an earlier run remain; the mode 0600 matters only
  // if the file is created here.
  pp::Fd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out.valid()) return std::unexpected("Failed to create coords output file: " + LastIoText());
  pp::Command command;
  command.program = gdaltransform.string();
  command.args = {"-s_srs", "EPSG:4979", "-t_srs", target};
  command.stdin_mode = command.stdout_mode = pp::Stdio::kFd;
  // Plain descriptor numbers, so `in` and `out` have to stay open until process::output has
  // returned.
  command.fds[0] = in.get();
  command.fds[1] = out.get();
  // Captured so that the tool's own message can be part of the error text.
  command.stderr_mode = pp::Stdio::kPipe;
  gdal_tools::apply_gdal_environment(command, gdal_folder);
  if (log_command) log::Debug(kTarget, "gdaltransform command: {}", command.DebugText());
  auto ran = process::output(command);
  if (!ran) return std::unexpected("Failed to execute gdaltransform: " + ran.error().message);
  // A successful exit does not prove that each point was transformed; read_transformed_coords
  // looks for failure lines in the output.
  if (!ran->status.success()) {
    return std::unexpected(fmt::format("gdaltransform failed with exit code {}: {}",
                                       ran->status.code, ToValidUtf8Lossy(ran->stderr_bytes)));
  }
  log::Debug(kTarget, "gdaltransform completed successfully");
  return {};
}

// Reads one triple per line and insists on exactly `expected` of them. Blank lines are passed over
// but still counted in the line numbers of error texts.
std::expected<std::vector<std::array<double, 3>>, std::string> read_transformed_coords(
    const fs::path& output, std::size_t expected) {
  PlyFile file(std::fopen(output.c_str(), "rbe"));
  if (!file) return std::unexpected("Failed to open transformed coords file: " + LastIoText());
  std::setvbuf(file.get(), nullptr, _IOFBF, kSmallBuffer);
  std::vector<std::array<double, 3>> coords;
  coords.reserve(expected);
  for (std::size_t number = 0;; ++number) {
    auto raw = RawLine(file.get());
    if (!raw) {
      return std::unexpected(fmt::format("Failed to read transformed coord line {}: {}", number, raw.error()));
    }
    if (!*raw) break;
    const std::string_view line = TrimBlanks(**raw);
    if (line.empty()) continue;
    // gdaltransform writes this text in place of a coordinate it cannot convert, so it is looked
    // for before the line is parsed as numbers.
    if (line.find("transformation failed") != std::string_view::npos) {
      return std::unexpected(fmt::format(
          "gdaltransform failed to transform coordinate at line {}. This usually means the "
          "source or target CRS definition is invalid, or the coordinates are outside the valid "
          "domain of the projection.",
          number));
    }
    const std::vector<std::string_view> fields = SplitBlanks(line);
    if (fields.size() < 3) {
      return std::unexpected(fmt::format(
          "Transformed coord line {} has {} fields, expected at least 3: '{}'", number,
          fields.size(), line));
    }
    std::array<double, 3> triple;
    const char* names[] = {"X", "Y", "Z"};
    for (int k = 0; k < 3; ++k) {
      const std::optional<double> value = ParseDecimal(fields[k]);
      if (!value) {
        return std::unexpected(fmt::format("Failed to parse {} at line {}: {}", names[k], number,
                                           ParseDecimalError(fields[k])));
      }
      triple[k] = *value;
    }
    coords.push_back(triple);
  }
  // The triples carry no vertex number; a single missing line would give the following vertices
  // the position of a neighbor.
  if (coords.size() != expected) {
    return std::unexpected(
        fmt::format("gdaltransform produced {} coordinates, expected {}", coords.size(), expected));
  }
  return coords;
}

// Lowers the third value of each triple by the geoid's height at that point. The positions come
// from the WGS84 file, as `coords` already holds projected values, so the file must still be there
// and in vertex order.
std::expected<void, std::string> apply_geoid(const fs::path& wgs84_coords,
                                             std::vector<std::array<double, 3>>& coords,
                                             const geoid::GeoidSampler& sampler) {
  PlyFile file(std::fopen(wgs84_coords.c_str(), "rbe"));
  if (!file) return std::unexpected("Failed to reopen the WGS84 coordinates: " + LastIoText());
  std::setvbuf(file.get(), nullptr, _IOFBF, kBigBuffer);
  std::vector<geoid::GeoPosition> positions;
  positions.reserve(coords.size());
  for (std::size_t number = 0;; ++number) {
    auto raw = RawLine(file.get());
    if (!raw) {
      return std::unexpected(fmt::format("Failed to read WGS84 coordinate {}: {}", number, raw.error()));
    }
    if (!*raw) break;
    const std::vector<std::string_view> fields = SplitBlanks(**raw);
    // Passes over blank lines; a vertex line lost this way would show in the count check below.
    if (fields.size() < 2) continue;
    const std::optional<double> lon = ParseDecimal(fields[0]);
    if (!lon) {
      return std::unexpected(fmt::format("Bad longitude at WGS84 coordinate {}: {}", number,
                                         ParseDecimalError(fields[0])));
    }
    const std::optional<double> lat = ParseDecimal(fields[1]);
    if (!lat) {
      return std::unexpected(fmt::format("Bad latitude at WGS84 coordinate {}: {}", number,
                                         ParseDecimalError(fields[1])));
    }
    // The file has the longitude first, the position takes the latitude first.
    positions.push_back({*lat, *lon});
  }
  if (positions.size() != coords.size()) {
    return std::unexpected(fmt::format("{} WGS84 positions for {} transformed coordinates",
                                       positions.size(), coords.size()));
  }
  log::Info(kTarget, "Applying geoid model {} to {} heights", sampler.model.name, coords.size());
  auto undulations = geoid::sample_on_lattice(sampler, positions);
  if (!undulations) return std::unexpected(undulations.error().text());
  // Height above the geoid is ellipsoidal height minus undulation: 560.0 with an undulation of
  // 46.5 gives 513.5. The loop runs after the sampling has succeeded as a whole, so on an error
  // the heights are unchanged.
  for (std::size_t i = 0; i < coords.size(); ++i) coords[i][2] -= (*undulations)[i];
  return {};
}

// Returns the new positions in vertex order and writes no PLY; write_transformed_ply does that in
// a second pass. The scratch files lie in `working_folder` and are gone when the function returns.
std::expected<std::vector<std::array<double, 3>>, std::string> transform_ply_crs(
    const fs::path& input, const CrsTarget& target, const fs::path& working_folder) {
  LogStart("PLY", input, target);
  log::Debug(kTarget, "gdaltransform binary: {}", target.gdaltransform.string());
  if (!Exists(input)) return std::unexpected("Input PLY file does not exist: " + input.string());
  if (!Exists(target.gdaltransform)) {
    return std::unexpected("gdaltransform binary not found: " + target.gdaltransform.string());
  }
  log::Debug(kTarget, "Parsing PLY header...");
  auto header = read_ply_vertices(input);
  if (!header) return std::unexpected(header.error());
  log::Debug(kTarget, "PLY format: {}", PlyFormatName(header->format));
  for (const PlyElement& element : header->elements) {
    log::Debug(kTarget, "Element '{}': {} instances, {} properties", element.name, element.count,
               element.properties.size());
  }
  const PlyElement& vertex = header->elements[header->vertex_element];
  log::Debug(kTarget, "Vertex count: {}", vertex.count);
  // With no vertices there is nothing to give to gdaltransform. The empty result is accepted by
  // write_transformed_ply, which then copies the file.
  if (vertex.count == 0) {
    log::Warn(kTarget, "PLY has zero vertices, nothing to transform");
    return std::vector<std::array<double, 3>>{};
  }
  ScratchFiles files;
  if (auto named = NameScratchFiles(files, working_folder, "geo_transform_coords_"); !named) {
    return std::unexpected(named.error());
  }
  log::Debug(kTarget, "Extracting vertex coordinates...");
  PlyFile coords(std::fopen(files.input.c_str(), "wbe"));
  if (!coords) return std::unexpected("Failed to create temp coords file: " + LastIoText());
  std::setvbuf(coords.get(), nullptr, _IOFBF, kBigBuffer);
  // The places of x, y and z among the vertex properties. The searches succeed because
  // read_ply_vertices refuses a header without them.
  std::size_t xyz[3] = {};
  for (int k = 0; k < 3; ++k) {
    const char* axis = k == 0 ? "x" : k == 1 ? "y" : "z";
    xyz[k] = static_cast<std::size_t>(
        std::find_if(vertex.properties.begin(), vertex.properties.end(),
                     [&](const PlyProperty& p) { return p.name == axis; }) -
        vertex.properties.begin());
  }
  std::FILE* file = header->file.get();
  std::string buffer;
  // Writes out the collected text and empties the buffer for the next rows.
  const auto write = [&]() -> std::expected<void, std::string> {
    if (std::fwrite(buffer.data(), 1, buffer.size(), coords.get()) != buffer.size()) {
      return std::unexpected("Failed to write coords: " + LastIoText());
    }
    buffer.clear();
    return {};
  };
  const std::vector<std::uint64_t> offsets = ply_property_offsets(vertex.properties);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(vertex.Stride()));
  const bool little = header->format == PlyFormat::kBinaryLittleEndian;
  // Runs through the elements behind the vertices too, though their data is not used: a file cut
  // short there fails now and not after the transformation.
  for (std::size_t e = 0; e < header->elements.size(); ++e) {
    const PlyElement& element = header->elements[e];
    const bool is_vertex = e == header->vertex_element;
    if (header->format == PlyFormat::kAscii) {
      for (std::uint64_t r = 0; r < element.count; ++r) {
        auto line = RawLine(file);
        if (!line) return std::unexpected("Failed to read PLY body line: " + line.error());
        if (!*line) {
          return std::unexpected(
              fmt::format("Unexpected end of file at element '{}' row {}", element.name, r));
        }
        if (!is_vertex) continue;
        const std::vector<std::string_view> words = SplitBlanks(**line);
        if (words.size() < element.properties.size()) {
          return std::unexpected(fmt::format("Vertex row {} has {} fields, expected at least {}",
                                             r, words.size(), element.properties.size()));
        }
        // The words are copied as they stand, so a text coordinate loses no digits here; whether
        // they are numbers is found out by enu_to_wgs84_file.
        buffer += fmt::format("{} {} {}\n", words[xyz[0]], words[xyz[1]], words[xyz[2]]);
        if (auto ok = write(); !ok) return std::unexpected(ok.error());
      }
      continue;
    }
    if (!is_vertex) {
      if (auto skipped = skip_binary_element(file, element, header->format); !skipped) {
        return std::unexpected(skipped.error());
      }
      continue;
    }
    for (std::uint64_t r = 0; r < element.count; ++r) {
      if (!ReadExact(file, row.data(), row.size())) {
        return std::unexpected(fmt::format("Failed to read vertex record {}: {}", r, ReadText(file)));
      }
      double value[3];
      for (int k = 0; k < 3; ++k) {
        const PlyProperty& p = element.properties[xyz[k]];
        // A float is widened to double, which changes no value, so the rest of the way works with
        // one type.
        value[k] = decode_coordinate(std::span(row).subspan(offsets[xyz[k]], p.size), p.type, little);
      }
      AppendTriple(buffer, value[0], value[1], value[2]);
      // Rows are gathered to about 1 MiB per write; what is left goes out after the loop.
      if (buffer.size() >= kBigBuffer) {
        if (auto ok = write(); !ok) return std::unexpected(ok.error());
      }
    }
    if (auto ok = write(); !ok) return std::unexpected(ok.error());
  }
  if (std::fflush(coords.get()) != 0) {
    return std::unexpected("Failed to flush coords temp file: " + LastIoText());
  }
  // Closed before TransformFile, which reads the same path and then rewrites it.
  coords.reset();
  log::Debug(kTarget, "Extracted {} vertex coordinates", vertex.count);
  auto transformed = TransformFile(files, static_cast<std::size_t>(vertex.count), target, true);
  if (transformed) log::Info(kTarget, "PLY CRS transformation completed successfully");
  return transformed;
}

// Reads the input a second time and writes it out with the new positions; the other properties and
// elements are carried over. `positions` must come from the same unchanged file, as row r takes
// positions[r]. Before the final Commit an error return leaves the output unpublished.
std::expected<void, std::string> write_transformed_ply(
    const fs::path& input, std::span<const std::array<double, 3>> positions,
    const fs::path& output, const std::optional<std::string>& comment) {
  log::Debug(kTarget, "Writing output PLY with transformed coordinates: {}", output.string());
  auto header = read_ply_vertices(input);
  if (!header) return std::unexpected(header.error());
  const PlyElement& vertex = header->elements[header->vertex_element];
  // Guards the indexing by row number further down.
  if (positions.size() != vertex.count) {
    return std::unexpected(
        fmt::format("{} transformed coordinates for {} vertices", positions.size(), vertex.count));
  }
  // No row needs a new position, so the header keeps its float types too. The input is closed
  // first because the copy opens it again by path.
  if (vertex.count == 0) {
    header->file.reset();
    if (comment) return velmora::copy_splat_ply_with_comment(input, output, *comment);
    if (auto copied = CopyWhole(input, output); !copied) {
      return std::unexpected("Failed to copy empty PLY to output: " + IoText(copied.error()));
    }
    return {};
  }
  auto out = WholeFile::Create(output, kBigBuffer);
  if (!out) return std::unexpected("Failed to create output PLY: " + IoText(out.error()));

  std::vector<std::string> lines;
  std::string current;
  for (const std::string& line : header->lines) {
    const std::vector<std::string_view> words = SplitBlanks(line);
    // Remembers the element the following properties belong to, so that an x declared in another
    // element keeps its type.
    if (words.size() >= 2 && words[0] == "element") current = std::string(words[1]);
    // Rows carry 8-byte x, y and z, so every float declaration of them
    // becomes double, also one with further words after the name.
    if (current == "vertex" && words.size() >= 3 && words[0] == "property" &&
        (words[1] == "float" || words[1] == "float32") &&
        (words[2] == "x" || words[2] == "y" || words[2] == "z")) {
      // Keeps the line's own terminator: "property float x\r\n" becomes "property double x\r\n".
      lines.push_back(fmt::format("property double {}{}", words[2], LineEnding(line)));
    } else {
      lines.push_back(line);
    }
  }
  if (comment) lines = velmora::insert_header_comment(lines, *comment);
  for (const std::string& line : lines) {
    if (auto ok = out->Write(line); !ok) return std::unexpected("Failed to write PLY header: " + IoText(ok.error()));
  }

  std::FILE* file = header->file.get();
  // The new positions are in host order and have to match the byte order the header declares.
  const bool swap = header->format == PlyFormat::kBinaryBigEndian;
  for (std::size_t e = 0; e < header->elements.size(); ++e) {
    const PlyElement& element = header->elements[e];
    const bool is_vertex = e == header->vertex_element;
    if (header->format == PlyFormat::kAscii) {
      std::size_t xyz[3] = {};
      if (is_vertex) {
        for (int k = 0; k < 3; ++k) {
          const char axis[2] = {"xyz"[k], '\0'};
          xyz[k] = static_cast<std::size_t>(
              std::find_if(element.properties.begin(), element.properties.end(),
                           [&](const PlyProperty& p) { return p.name == axis; }) -
              element.properties.begin());
        }
      }
      for (std::uint64_t r = 0; r < element.count; ++r) {
        auto line = RawLine(file);
        if (!line) return std::unexpected("Failed to read PLY body line: " + line.error());
        if (!*line) {
          return std::unexpected(
              fmt::format("Unexpected end of file at element '{}' row {}", element.name, r));
        }
        if (!is_vertex) {
          // Written with its terminator as read, so rows of other elements stay byte for byte.
          if (auto ok = out->Write(**line); !ok) {
            return std::unexpected("Failed to write element data: " + IoText(ok.error()));
          }
          continue;
        }
        // The vertex line is put together anew from its words: the separators become single blanks
        // and the end a line feed, while words beyond the declared properties are kept.
        std::vector<std::string_view> words = SplitBlanks(**line);
        if (words.size() < element.properties.size()) {
          return std::unexpected(fmt::format("Vertex row {} has {} fields, expected at least {}",
                                             r, words.size(), element.properties.size()));
        }
        std::string text;
        for (std::size_t w = 0; w < words.size(); ++w) {
          if (w > 0) text += ' ';
          // Tells whether this word is x, y or z and so which part of the new position replaces
          // it; -1 means that the word is copied.
          const int k = w == xyz[0] ? 0 : w == xyz[1] ? 1 : w == xyz[2] ? 2 : -1;
          if (k >= 0) {
            AppendPlainDecimal(text, positions[r][static_cast<std::size_t>(k)]);
          } else {
            text += words[w];
          }
        }
        text += '\n';
        if (auto ok = out->Write(text); !ok) {
          return std::unexpected("Failed to write vertex: " + IoText(ok.error()));
        }
      }
      continue;
    }
    if (is_vertex) {
      const std::vector<std::uint64_t> offsets = ply_property_offsets(element.properties);
      std::vector<char> row(static_cast<std::size_t>(element.Stride()));
      std::string written;
      for (std::uint64_t r = 0; r < element.count; ++r) {
        if (!ReadExact(file, row.data(), row.size())) {
          return std::unexpected(fmt::format("Failed to read vertex record {}: {}", r, ReadText(file)));
        }
        written.clear();
        // Follows the declared property order, so the new rows match the header. With float x, y,
        // z and three uchar colors a row grows from 15 to 27 bytes.
        for (std::size_t i = 0; i < element.properties.size(); ++i) {
          const PlyProperty& p = element.properties[i];
          const int k = p.name == "x" ? 0 : p.name == "y" ? 1 : p.name == "z" ? 2 : -1;
          // Copied as raw bytes, which are in the file's byte order already and need no swap.
          if (k < 0) {
            written.append(row.data() + offsets[i], static_cast<std::size_t>(p.size));
            continue;
          }
          char bytes[8];
          std::memcpy(bytes, &positions[r][static_cast<std::size_t>(k)], 8);
          if (swap) std::reverse(bytes, bytes + 8);
          written.append(bytes, 8);
        }
        if (auto ok = out->Write(written); !ok) {
          return std::unexpected(fmt::format("Failed to write vertex record {}: {}", r, IoText(ok.error())));
        }
      }
    } else if (!element.HasList()) {
      // Rows of a fixed size need no parsing, so the element is copied in blocks of up to 8192
      // bytes.
      std::uint64_t left = element.count * element.Stride();
      char buffer[kSmallBuffer];
      while (left > 0) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof buffer));
        if (!ReadExact(file, buffer, piece)) {
          return std::unexpected(fmt::format("Failed to read element '{}' data: {}", element.name, ReadText(file)));
        }
        if (auto ok = out->Write(std::string_view(buffer, piece)); !ok) {
          return std::unexpected(fmt::format("Failed to write element '{}' data: {}", element.name, IoText(ok.error())));
        }
        left -= piece;
      }
    } else {
      for (std::uint64_t r = 0; r < element.count; ++r) {
        // Rows with lists differ in length, and parsing them is how the end of the element is
        // found, where the next one begins.
        auto bytes = read_list_row(file, element.properties, header->format);
        if (!bytes) {
          return std::unexpected(fmt::format("Failed to read element '{}' row {}: {}", element.name, r, bytes.error()));
        }
        if (auto ok = out->Write(*bytes); !ok) {
          return std::unexpected(fmt::format("Failed to write element '{}' row {}: {}", element.name, r, IoText(ok.error())));
        }
      }
    }
  }
  // The output counts as written only when this succeeds, so it comes after the last element.
  if (auto committed = out->Commit(); !committed) {
    return std::unexpected("Failed to flush output PLY: " + IoText(committed.error()));
  }
  return {};
}

// Runs both passes for one file: first the positions, then the rewritten copy. The input is opened
// anew for the second pass and must not change in between.
std::expected<void, std::string> transform_splat_ply(const fs::path& input,
                                                     const CrsTarget& target,
                                                     const fs::path& output,
                                                     const std::optional<std::string>& comment) {
  const fs::path folder = output.parent_path();
  // The scratch files go beside the output, so a bare file name without a folder is refused.
  if (folder.empty()) return std::unexpected(std::string("Output PLY path has no parent directory"));
  auto positions = transform_ply_crs(input, target, folder);
  if (!positions) return std::unexpected(positions.error());
  return write_transformed_ply(input, *positions, output, comment);
}

// Keeps the whole text in memory and walks its lines twice, first to extract the vertices and then
// to write them back. Faces refer to vertices by number, so the order and number of lines must
// stay as they are.
std::expected<void, std::string> transform_obj_crs(const fs::path& input,
                                                   const CrsTarget& target,
                                                   const fs::path& output) {
  log::Info(kTarget, "Starting OBJ CRS transformation");
  log::Debug(kTarget, "Input OBJ: {}", input.string());
  log::Debug(kTarget, "Output OBJ: {}", output.string());
  log::Debug(kTarget, "ENU origin - Lat: {}, Lon: {}, Alt: {}", target.origin.latitude,
             target.origin.longitude, target.origin.height);
  log::Debug(kTarget, "Target CRS: EPSG:{}", target.epsg);
  if (!Exists(input)) return std::unexpected("Input OBJ file does not exist: " + input.string());
  if (!Exists(target.gdaltransform)) {
    return std::unexpected("gdaltransform binary not found: " + target.gdaltransform.string());
  }
  if (output.parent_path().empty()) {
    return std::unexpected(std::string("Output OBJ path has no parent directory"));
  }
  ScratchFiles files;
  if (auto named = NameScratchFiles(files, output.parent_path(), ".geo_transform_obj_coords_"); !named) {
    return std::unexpected(named.error());
  }
  log::Debug(kTarget, "Pass 1: Extracting vertex coordinates from OBJ...");
  std::ifstream in(input, std::ios::binary);
  std::ostringstream whole;
  if (in) whole << in.rdbuf();
  if (!in || !IsValidUtf8(whole.str())) {
    return std::unexpected("Failed to read input OBJ: " +
                           (in ? std::string("stream did not contain valid UTF-8") : LastIoText()));
  }
  const std::string text = whole.str();
  // Views into `text`, which therefore has to live as long as both passes.
  std::vector<std::string_view> lines;
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The carriage return is taken off here and not put back, so a transformed file has plain line
    // feeds, also behind a last line that had none.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
  }
  // Used by both passes, which keeps extracted and replaced vertices in step. The blank after the
  // "v" keeps out normals and texture coordinates ("vn", "vt").
  const auto is_vertex = [](std::string_view line) { return TrimBlanks(line).starts_with("v "); };
  PlyFile coords(std::fopen(files.input.c_str(), "wbe"));
  if (!coords) return std::unexpected("Failed to create temp coords file: " + LastIoText());
  std::setvbuf(coords.get(), nullptr, _IOFBF, kBigBuffer);
  std::size_t count = 0;
  for (std::string_view line : lines) {
    if (!is_vertex(line)) continue;
    const std::vector<std::string_view> words = SplitBlanks(line);
    // The first word is "v" itself, so three coordinates need at least four words.
    if (words.size() <= 3) {
      return std::unexpected(fmt::format(
          "OBJ vertex line has {} fields, expected at least 4 (v x y z): '{}'", words.size(), TrimBlanks(line)));
    }
    const std::string triple = fmt::format("{} {} {}\n", words[1], words[2], words[3]);
    if (std::fwrite(triple.data(), 1, triple.size(), coords.get()) != triple.size()) {
      return std::unexpected("Failed to write coords: " + LastIoText());
    }
    ++count;
  }
  if (std::fflush(coords.get()) != 0) {
    return std::unexpected("Failed to flush coords temp file: " + LastIoText());
  }
  // Closes the scratch file before TransformFile rewrites it under the same path.
  coords.reset();
  log::Debug(kTarget, "Extracted {} vertex coordinates", count);
  // gdaltransform is not started for an empty list; unlike the path below, this copy keeps the
  // line endings.
  if (count == 0) {
    log::Warn(kTarget, "OBJ has zero vertices, copying as-is");
    if (auto copied = CopyWhole(input, output); !copied) {
      return std::unexpected("Failed to copy empty OBJ to output: " + IoText(copied.error()));
    }
    return {};
  }
  auto positions = TransformFile(files, count, target, false);
  if (!positions) return std::unexpected(positions.error());
  log::Debug(kTarget, "Pass 2: Writing output OBJ with transformed coordinates...");
  auto out = WholeFile::Create(output, kBigBuffer);
  if (!out) return std::unexpected("Failed to create output OBJ: " + IoText(out.error()));
  std::size_t index = 0;
  std::string buffer;
  for (std::string_view line : lines) {
    buffer.clear();
    if (is_vertex(line)) {
      const std::vector<std::string_view> words = SplitBlanks(line);
      // Advances once per vertex line. TransformFile returned exactly `count` triples, and the
      // same test on the same lines counted them, so the index stays inside.
      const std::array<double, 3>& p = (*positions)[index++];
      buffer += 'v';
      for (double value : p) {
        buffer += ' ';
        AppendPlainDecimal(buffer, value);
      }
      // Every word after z stays: a weight, or a vertex colour.
      for (std::size_t w = 4; w < words.size(); ++w) {
        buffer += ' ';
        buffer += words[w];
      }
      buffer += '\n';
      if (auto ok = out->Write(buffer); !ok) return std::unexpected("Failed to write vertex: " + IoText(ok.error()));
    } else {
      buffer += line;
      // Restores the terminator that was cut off when the text was split.
      buffer += '\n';
      if (auto ok = out->Write(buffer); !ok) return std::unexpected("Failed to write OBJ line: " + IoText(ok.error()));
    }
  }
  // Publishes the file after the last line; the earlier error returns leave without this call.
  if (auto ok = out->Commit(); !ok) return std::unexpected("Failed to flush output OBJ: " + IoText(ok.error()));
  return {};
}

}  // namespace corvane::common
