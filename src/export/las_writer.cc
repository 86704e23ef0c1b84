/*
 * Writes the vertices of a PLY file as LAS 1.2 or 1.4 points, optionally compressed, with
 * replacement coordinates and classes matched to the vertices by index. The header needs scale and
 * offset before the first point, so `write_las` first finds the bounds, reading the PLY an extra
 * time when no coordinates are passed in. It then builds and checks the header, and only after
 * that opens the output and lets `WritePoints` stream the points through. Once the output has been
 * opened, a returned error also removes it.
 */
#include "src/export/las_writer.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "platform/las/las.h"
#include "src/common/geo_transformer/geo_transformer.h"
#include "src/common/log.h"

namespace corvane::exports {
namespace {

constexpr std::string_view kTarget = "corvane_lib::export::las_writer";
// Inclusive limit for codes put into a key. It lies below 65535, so the casts to 16 bits in
// `GeoKeyDirectory` never cut a code.
constexpr std::uint32_t kGeoKeyLimit = 32766;
constexpr std::size_t kOutputBuffer = 8192;

using common::PlyVertexReader;

// 10^exponent as the double nearest to the exact decimal power.
double PowerOfTen(int exponent) {
  // Goes through text because parsing rounds to the nearest double, while std::pow may be off in
  // the last bit: -3 becomes "1e-3" and then the same double as the literal 0.001. std::pow serves
  // only when parsing fails.
  const std::string text = fmt::format("1e{}", exponent);
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && end == text.data() + text.size()) return value;
  return std::pow(10.0, exponent);
}

// Starts inverted, with min at +infinity and max at -infinity, so the first ordinary point sets
// both. If nothing was added, or an axis saw only NaN, the infinities remain until `Settle` clears
// them.
struct Bounds {
  std::array<double, 3> min = {std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::infinity()};
  std::array<double, 3> max = {-std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity()};
  void Add(const std::array<double, 3>& p) {
    for (int axis = 0; axis < 3; ++axis) {
      // A NaN fails both comparisons and never becomes a bound.
      if (p[axis] < min[axis]) min[axis] = p[axis];
      if (p[axis] > max[axis]) max[axis] = p[axis];
    }
  }
  // All six at 0 unless every one is finite.
  void Settle() {
    // One bad axis resets all three: a single infinite x also discards good y and z bounds.
    for (int axis = 0; axis < 3; ++axis) {
      if (!std::isfinite(min[axis]) || !std::isfinite(max[axis])) {
        min = {0, 0, 0};
        max = {0, 0, 0};
        return;
      }
    }
  }
};

// Opens a reader of its own, so the caller's reader still stands at the first vertex when the
// points are written. The bounds come back unsettled.
std::expected<Bounds, std::string> PlyBounds(const std::filesystem::path& ply_path) {
  auto reader = common::read_ply_body(ply_path);
  if (!reader) return std::unexpected(reader.error());
  Bounds bounds;
  while (true) {
    auto vertex = common::read_ascii_ply_vertices(*reader);
    if (!vertex) return std::unexpected(vertex.error());
    if (!*vertex) break;
    bounds.Add({(*vertex)->x, (*vertex)->y, (*vertex)->z});
  }
  return bounds;
}

std::string GeoKeyDirectory(const LasCrs& crs, bool& declared) {
  // Set first, so that the early return below reports no CRS. A horizontal code above the limit
  // drops the vertical one as well, whereas a vertical code above it drops only itself.
  declared = false;
  if (crs.horizontal_epsg > kGeoKeyLimit) {
    log::Warn(kTarget, "  EPSG:{} does not fit a GeoTIFF key; the LAS 1.2 file declares no CRS",
              crs.horizontal_epsg);
    return {};
  }
  // Each key takes four words: its id, 0, a count of 1, and the value.
  std::vector<std::uint16_t> keys = {1024, 0, 1, 1, 3072, 0, 1,
                                     static_cast<std::uint16_t>(crs.horizontal_epsg)};
  if (crs.vertical_epsg) {
    if (*crs.vertical_epsg > kGeoKeyLimit) {
      log::Warn(kTarget,
                "  Vertical EPSG:{} does not fit a GeoTIFF key; the LAS 1.2 file declares no "
                "vertical CRS",
                *crs.vertical_epsg);
    } else {
      keys.insert(keys.end(), {4096, 0, 1, static_cast<std::uint16_t>(*crs.vertical_epsg), 4099,
                               0, 1, 9001});
    }
  }
  // The key count must be computed after the optional vertical keys are added. A horizontal code
  // alone gives 2 keys, 12 words and 24 bytes; with a vertical code it is 4 keys, 20 words and 40
  // bytes.
  std::vector<std::uint16_t> words = {1, 1, 0, static_cast<std::uint16_t>(keys.size() / 4)};
  words.insert(words.end(), keys.begin(), keys.end());
  std::string data;
  // Low byte first on every machine: 32633 is 0x7F79 and is stored as 79 7F.
  for (std::uint16_t word : words) {
    data.push_back(static_cast<char>(word & 0xFF));
    data.push_back(static_cast<char>(word >> 8));
  }
  declared = true;
  return data;
}

// Closes the file if an exception leaves `write_las` early. The normal path releases the pointer
// and closes it by hand, since a deleter can't report a failed close.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Steps from the started writer on; any failure deletes the file.
std::expected<std::uint64_t, std::string> WritePoints(
    std::FILE* file, platform::las::Header header, PlyVertexReader& reader,
    std::optional<std::span<const std::array<double, 3>>> positions,
    const LasWriteOptions& options) {
  // Read before the header is moved into the writer on the next statement.
  const bool v14 = header.version_minor == 4;
  auto writer = platform::las::Writer::Start(file, std::move(header));
  if (!writer) return std::unexpected(fmt::format("Failed to start the LAS file: {}", writer.error()));
  std::uint64_t unclassified = 0;
  std::expected<std::uint64_t, std::string> loop;
  // `i` indexes the vertices, `positions` and `options.classes` alike; `write_las` has already
  // matched both sizes to the reader's vertex count.
  for (std::uint64_t i = 0;; ++i) {
    auto vertex = common::read_ascii_ply_vertices(reader);
    if (!vertex) {
      loop = std::unexpected(vertex.error());
      break;
    }
    if (!*vertex) {
      // At the end of the body `i` equals the number of points written, as each earlier round
      // wrote one.
      loop = i;
      break;
    }
    const common::PlyVertex& v = **vertex;
    platform::las::Point point;
    if (positions) {
      const auto& p = (*positions)[i];
      point.x = p[0], point.y = p[1], point.z = p[2];
    } else {
      point.x = v.x, point.y = v.y, point.z = v.z;
    }
    point.red = v.red, point.green = v.green, point.blue = v.blue;
    if (options.classes) {
      const std::uint8_t c = (*options.classes)[i];
      // Class 12 becomes 1 in both versions. Codes from 32 up don't fit the five class bits of the
      // LAS 1.2 formats: 40 becomes 1 there but stays 40 in 1.4, and 31 is kept in both.
      if (c == 12 || (c >= 32 && !v14)) {
        point.classification = 1;
        ++unclassified;
      } else {
        point.classification = c;
      }
    }
    if (auto written = writer->Write(point); !written) {
      loop = std::unexpected(fmt::format("Failed to write LAS point {}: {}", i, written.error()));
      break;
    }
  }
  // Gives one total instead of a line per point, and only when all points were written.
  if (loop && unclassified != 0) {
    log::Warn(kTarget,
              "  {} points carried a class this LAS point format cannot store and were written "
              "as unclassified (1); LAS 1.4 stores codes up to 255",
              unclassified);
  }
  // Runs after a failed loop too, but the loop's error is returned first because it came first.
  auto finished = writer->Finish();
  if (!loop) return loop;
  if (!finished) return std::unexpected(fmt::format("Failed to finish the LAS file: {}", finished.error()));
  return loop;
}

}  // namespace

std::expected<std::uint64_t, std::string> write_las(
    const std::filesystem::path& ply_path,
    std::optional<std::span<const std::array<double, 3>>> positions,
    const std::filesystem::path& out_path, const LasWriteOptions& options) {
  auto reader = common::read_ply_body(ply_path);
  if (!reader) return std::unexpected(reader.error());
  const std::uint64_t vertices = reader->count();
  // `WritePoints` indexes both spans without a bounds check, so a differing size has to be refused
  // here.
  if (positions && positions->size() != vertices) {
    return std::unexpected(
        fmt::format("{} transformed coordinates for {} vertices", positions->size(), vertices));
  }
  if (options.classes && options.classes->size() != vertices) {
    return std::unexpected(
        fmt::format("{} classifications for {} vertices", options.classes->size(), vertices));
  }

  // The bounds must describe the coordinates that will be written, so passed positions replace the
  // PLY's own completely.
  Bounds bounds;
  if (positions) {
    for (const auto& p : *positions) bounds.Add(p);
  } else {
    auto read = PlyBounds(ply_path);
    if (!read) return std::unexpected(read.error());
    bounds = *read;
  }
  bounds.Settle();

  // The longest side decides one scale for all axes. Two finite bounds can still be so far apart
  // that their difference overflows to infinity, hence the isfinite test below.
  double extent = 0.0;
  for (int axis = 0; axis < 3; ++axis) {
    extent = std::max(extent, bounds.max[axis] - bounds.min[axis]);
  }
  // The scale is 0.001 for georeferenced, empty or single-point clouds. Others get finer steps
  // when small: an extent of 500 gives 2 - 7 = -5, 2.5 gives -7, and 0.001 would give -10 but is
  // held at -9. From 10,000 up it is -3 again.
  int e = -3;
  if (std::isfinite(extent) && extent > 0.0 && !options.georeferenced) {
    e = std::clamp(static_cast<int>(std::floor(std::log10(extent))) - 7, -9, -3);
  }
  const double scale = PowerOfTen(e);
  // The offset grid is 10^7 scale steps wide. With an extent of 500 it is 100, so no point lies
  // more than 600 from the offset, or 60 million steps, well inside LAS's signed 32-bit
  // coordinates.
  const double step = PowerOfTen(e + 7);

  platform::las::Header header;
  header.version_minor = options.las_1_4 ? 4 : 2;
  // Colour picks the second format of each pair. Formats 6 and 7 store the class in a full byte,
  // which `WritePoints` relies on for codes above 31.
  header.point_format = options.las_1_4 ? (reader->has_color() ? 7 : 6)
                                        : (reader->has_color() ? 2 : 0);
  if (auto format = platform::las::CheckPointFormat(header.version_minor, header.point_format);
      !format) {
    return std::unexpected(fmt::format("Invalid LAS point format: {}", format.error()));
  }
  header.compressed = options.compress;
  header.system_identifier = "OTHER";
  header.generating_software = "Corvane";
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_yday counts from 0 and tm_year from 1900, so 1 January 2024 arrives as 0 and 124 and is
  // stored as 1 and 2024.
  header.day_of_year = static_cast<std::uint16_t>(local.tm_yday + 1);
  header.year = static_cast<std::uint16_t>(local.tm_year + 1900);
  header.scale = {scale, scale, scale};
  for (int axis = 0; axis < 3; ++axis) {
    // Rounds down, also below zero: with a step of 10,000 a minimum of 123,456.7 gives 120,000,
    // and -5 gives -10,000. Stored coordinates therefore count upward from the offset.
    header.offset[axis] = std::floor(bounds.min[axis] / step) * step;
  }

  if (options.crs) {
    const LasCrs& crs = *options.crs;
    // LAS 1.2 carries the CRS as GeoTIFF keys, and a code that doesn't fit merely leaves it out;
    // in 1.4 a missing WKT is an error.
    if (!options.las_1_4) {
      bool declared = false;
      std::string keys = GeoKeyDirectory(crs, declared);
      if (declared) {
        header.records.push_back(
            {"LASF_Projection", 34735, "GeoTIFF GeoKeyDirectoryTag", std::move(keys)});
      }
    } else {
      if (!crs.wkt) return std::unexpected(std::string("LAS 1.4 needs its CRS as WKT, and none was looked up"));
      std::string wkt = *crs.wkt;
      // Makes the terminating zero part of the string's size, so it is passed on with the text.
      wkt.push_back('\0');
      if (auto set = platform::las::SetWkt(header, wkt); !set) {
        return std::unexpected(fmt::format("Failed to set the LAS CRS: {}", set.error()));
      }
    }
  }
  // The last check before the output is opened. Opening with "wb" empties an existing file, so
  // every error up to here leaves one untouched.
  if (auto checked = platform::las::CheckHeader(header); !checked) {
    return std::unexpected(fmt::format("Invalid LAS header: {}", checked.error()));
  }

  log::Debug(kTarget, "  LAS {} point format {}{}, {} points, transforms {}",
             options.las_1_4 ? "1.4" : "1.2", header.point_format,
             options.compress ? " (LAZ)" : "", vertices,
             fmt::format("x {}/{}, y {}/{}, z {}/{} (scale/offset)", header.scale[0],
                         header.offset[0], header.scale[1], header.offset[1], header.scale[2],
                         header.offset[2]));

  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(out_path.c_str(), "wb"));
  if (!file) {
    return std::unexpected(
        fmt::format("Failed to create {}: {}", out_path.string(), std::strerror(errno)));
  }
  // Must come before the first read or write on the stream; the null buffer lets the library
  // allocate its own.
  std::setvbuf(file.get(), nullptr, _IOFBF, kOutputBuffer);
  auto result = WritePoints(file.get(), std::move(header), *reader, positions, options);
  // Closing flushes the last buffered bytes, so a full disk may show up only here. An earlier
  // error from `WritePoints` is kept over a failed close.
  const bool closed = std::fclose(file.release()) == 0;
  if (result && !closed) {
    result = std::unexpected(
        fmt::format("Failed to finish the LAS file: {}", std::strerror(errno)));
  }
  if (!result) {
    // A failed removal is ignored so that the caller gets the error that spoiled the file.
    std::error_code ignored;
    std::filesystem::remove(out_path, ignored);
  }
  return result;
}

}  // namespace corvane::exports
