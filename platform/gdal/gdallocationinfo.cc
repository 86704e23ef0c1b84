// gdallocationinfo with resampling: the raster values at many positions,
// one line out per line in.
//
// Argument lists with "-r bilinear" or "-r nearest" are served here; every
// other list runs the system's gdallocationinfo unchanged (exec), which
// answers the forms it knows (such as "-valonly <raster> 0 0").
//
// Served form: gdallocationinfo -valonly (-wgs84 | -geoloc) [-b band]
//              -r (bilinear | nearest) <raster> [x y]
// - Positions come as "x y" per line on standard input (or once as the two
//   trailing arguments): longitude then latitude in WGS84 with -wgs84, the
//   raster's own georeferenced coordinates with -geoloc.
// - Each position gives one output line: the value as the shortest decimal
//   that reads back to the same double, or an empty line when the position
//   lies off the raster or the line does not hold two numbers.
// - Bilinear interpolates between pixel centres and holds the edge value
//   beyond the outermost centres. A raster in geographic coordinates that
//   spans the whole 360° of longitude is periodic in longitude: the columns
//   wrap around and no longitude lies off it.
// - "nan" is printed where a cell that the value is made of holds the
//   band's no-data value (or is not a number), so a gap never reads as a
//   height; GTX grids, for instance, mark gaps with -88.8888.
// Errors (an unreadable raster, bad arguments) go to standard error with
// exit code 1.
#include <gdal.h>
#include <ogr_srs_api.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

int Fail(const std::string& message) {
  std::fprintf(stderr, "gdallocationinfo: %s\n", message.c_str());
  return 1;
}

std::optional<double> Number(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct Raster {
  std::vector<double> cells;  // row by row, north first as stored
  int width = 0, height = 0;
  double transform[6] = {};
  std::optional<double> nodata;
  int period = 0;  // columns per 360° when periodic in longitude, else 0

  bool Missing(double value) const {
    return std::isnan(value) || (nodata && value == *nodata);
  }
  double At(int row, int column) const {
    return cells[static_cast<std::size_t>(row) * static_cast<std::size_t>(width) +
                 static_cast<std::size_t>(column)];
  }
};

// The cell index of pixel coordinate `f` (its lower neighbour) and the
// upper neighbour with the weight of the upper one, held at the edges or
// wrapped around with `period` columns.
struct Pair {
  int low, high;
  double weight;
};
Pair Neighbours(double f, int size, int period) {
  const double base = std::floor(f);
  double weight = f - base;
  long low = static_cast<long>(base);
  if (period > 0) {
    const long wrapped = ((low % period) + period) % period;
    return {static_cast<int>(wrapped), static_cast<int>((wrapped + 1) % period), weight};
  }
  if (low < 0) return {0, 0, 0.0};
  if (low >= size - 1) return {size - 1, size - 1, 0.0};
  return {static_cast<int>(low), static_cast<int>(low + 1), weight};
}

void Append(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "nan";
    return;
  }
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof(buffer), value);
  out.append(buffer, written.ptr);
}

// The value at georeferenced (x, y), appended to `out` (nothing when off
// the raster).
void Sample(const Raster& raster, bool bilinear, double x, double y, std::string& out) {
  const double* t = raster.transform;
  const double px = (x - t[0]) / t[1];
  const double py = (y - t[3]) / t[5];
  if (!std::isfinite(px) || !std::isfinite(py)) return;
  if (py < 0 || py > raster.height) return;
  if (raster.period == 0 && (px < 0 || px > raster.width)) return;
  if (!bilinear) {
    long column = static_cast<long>(std::floor(px));
    if (raster.period > 0) column = ((column % raster.period) + raster.period) % raster.period;
    column = std::min<long>(column, raster.width - 1);
    const int row = std::min(static_cast<int>(std::floor(py)), raster.height - 1);
    const double value = raster.At(row, static_cast<int>(column));
    Append(out, raster.Missing(value) ? NAN : value);
    return;
  }
  const Pair columns = Neighbours(px - 0.5, raster.width, raster.period);
  const Pair rows = Neighbours(py - 0.5, raster.height, 0);
  const double v00 = raster.At(rows.low, columns.low);
  const double v01 = raster.At(rows.low, columns.high);
  const double v10 = raster.At(rows.high, columns.low);
  const double v11 = raster.At(rows.high, columns.high);
  if (raster.Missing(v00) || raster.Missing(v01) || raster.Missing(v10) || raster.Missing(v11)) {
    Append(out, NAN);
    return;
  }
  const double tx = columns.weight, ty = rows.weight;
  Append(out, (1 - ty) * ((1 - tx) * v00 + tx * v01) + ty * ((1 - tx) * v10 + tx * v11));
}

int Serve(const std::vector<std::string>& args) {
  bool wgs84 = false, geoloc = false, valonly = false, bilinear = true;
  int band_number = 1;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-valonly") {
      valonly = true;
    } else if (arg == "-wgs84") {
      wgs84 = true;
    } else if (arg == "-geoloc") {
      geoloc = true;
    } else if (arg == "-r" && i + 1 < args.size()) {
      const std::string& method = args[++i];
      if (method != "bilinear" && method != "nearest") {
        return Fail("unsupported resampling method '" + method + "'");
      }
      bilinear = method == "bilinear";
    } else if (arg == "-b" && i + 1 < args.size()) {
      band_number = std::atoi(args[++i].c_str());
    } else if (arg.size() > 1 && arg[0] == '-' && !Number(arg)) {
      return Fail("option '" + arg + "' is not served with -r");
    } else {
      positional.push_back(arg);
    }
  }
  if (!valonly || wgs84 == geoloc) {
    return Fail("with -r, -valonly and one of -wgs84 or -geoloc are required");
  }
  if (positional.size() != 1 && positional.size() != 3) {
    return Fail("usage: gdallocationinfo -valonly (-wgs84 | -geoloc) -r method raster [x y]");
  }

  GDALAllRegister();
  GDALDatasetH dataset = GDALOpen(positional[0].c_str(), GA_ReadOnly);
  if (dataset == nullptr) return 1;  // GDAL has printed its error
  Raster raster;
  raster.width = GDALGetRasterXSize(dataset);
  raster.height = GDALGetRasterYSize(dataset);
  if (band_number < 1 || band_number > GDALGetRasterCount(dataset)) {
    return Fail("band " + std::to_string(band_number) + " does not exist");
  }
  if (GDALGetGeoTransform(dataset, raster.transform) != CE_None || raster.transform[2] != 0 ||
      raster.transform[4] != 0) {
    return Fail("the raster has no north-up georeferencing");
  }
  GDALRasterBandH band = GDALGetRasterBand(dataset, band_number);
  int has_nodata = 0;
  const double nodata = GDALGetRasterNoDataValue(band, &has_nodata);
  // Cells are compared after their conversion to double, so the no-data
  // value of a single-precision band takes the same path (-88.8888 is not
  // a float).
  if (has_nodata) {
    raster.nodata = GDALGetRasterDataType(band) == GDT_Float32
                        ? static_cast<double>(static_cast<float>(nodata))
                        : nodata;
  }
  raster.cells.resize(static_cast<std::size_t>(raster.width) *
                      static_cast<std::size_t>(raster.height));
  if (GDALRasterIO(band, GF_Read, 0, 0, raster.width, raster.height, raster.cells.data(),
                   raster.width, raster.height, GDT_Float64, 0, 0) != CE_None) {
    return 1;
  }

  OGRSpatialReferenceH target = nullptr;
  if (const char* wkt = GDALGetProjectionRef(dataset); wkt != nullptr && *wkt != '\0') {
    target = OSRNewSpatialReference(wkt);
    OSRSetAxisMappingStrategy(target, OAMS_TRADITIONAL_GIS_ORDER);
  }
  OGRCoordinateTransformationH to_raster = nullptr;
  if (wgs84 && target != nullptr) {
    OGRSpatialReferenceH source = OSRNewSpatialReference(nullptr);
    OSRSetWellKnownGeogCS(source, "WGS84");
    OSRSetAxisMappingStrategy(source, OAMS_TRADITIONAL_GIS_ORDER);
    to_raster = OCTNewCoordinateTransformation(source, target);
    OSRDestroySpatialReference(source);
    if (to_raster == nullptr) return 1;
  }
  const bool geographic = target == nullptr ? wgs84 : OSRIsGeographic(target) != 0;
  if (geographic) {
    const double columns = 360.0 / std::fabs(raster.transform[1]);
    const double whole = std::round(columns);
    if (std::fabs(columns - whole) < 1e-6 && whole <= raster.width) {
      raster.period = static_cast<int>(whole);
    }
  }

  std::string out;
  const auto answer = [&](std::string_view line) {
    // Two numbers separated by blanks; anything else gives an empty line.
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size()) {
      const std::size_t start = line.find_first_not_of(" \t\r,", at);
      if (start == std::string_view::npos) break;
      const std::size_t stop = std::min(line.find_first_of(" \t\r,", start), line.size());
      words.push_back(line.substr(start, stop - start));
      at = stop;
    }
    if (words.size() >= 2) {
      const std::optional<double> x = Number(words[0]);
      const std::optional<double> y = Number(words[1]);
      if (x && y) {
        double gx = *x, gy = *y;
        if (to_raster == nullptr || OCTTransform(to_raster, 1, &gx, &gy, nullptr)) {
          Sample(raster, bilinear, gx, gy, out);
        }
      }
    }
    out += '\n';
    if (out.size() >= (1u << 20)) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  };
  if (positional.size() == 3) {
    answer(positional[1] + " " + positional[2]);
  } else {
    std::string line;
    while (std::getline(std::cin, line)) answer(line);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  if (to_raster != nullptr) OCTDestroyCoordinateTransformation(to_raster);
  if (target != nullptr) OSRDestroySpatialReference(target);
  GDALClose(dataset);
  return std::ferror(stdout) ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::vector<std::string> args(argv + 1, argv + argc);
  bool resampled = false;
  for (const std::string& arg : args) resampled = resampled || arg == "-r";
  if (resampled) return Serve(args);
  std::vector<char*> system_args(argv, argv + argc + 1);
  system_args[0] = const_cast<char*>(SYSTEM_GDALLOCATIONINFO);
  execv(SYSTEM_GDALLOCATIONINFO, system_args.data());
  return Fail(std::string("cannot run ") + SYSTEM_GDALLOCATIONINFO + ": " + std::strerror(errno));
}
