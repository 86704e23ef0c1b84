/*
 * Turns positions into geoid heights by handing a text file of coordinates to a gdallocationinfo
 * process and parsing one output line per position. A GeoidSampler carries the resolved raster and
 * program, and later calls only read it. Each run writes the points into its own scratch folder,
 * attaches two files there to the process as standard input and output, and then parses the
 * second; line order alone ties a value to its position. The lattice path sits on top: it plans a
 * grid, sends the nodes through the same run when they are fewer than the positions, and
 * interpolates from the returned values.
 */
#include "src/geoid/geoid_sampler.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <system_error>

#include "src/common/log.h"
#include "src/common/number_text.h"
#include "src/common/text_fields.h"
#include "src/geoid/geoid_command.h"
#include "src/process/process_registry.h"

namespace corvane::geoid {
namespace {

namespace fs = std::filesystem;
namespace pp = ::platform::process;

constexpr double kSemiMajor = 6378137.0;
constexpr double kEccentricity2 = 0.0066943799901413165;
constexpr double kMeridianNumerator = 6335439.3272928195;  // a(1 − e²)
constexpr double kDegToRad = 0.017453292519943295;
// The length of a degree of longitude shrinks to nothing at the poles. This floor keeps 1 / m_lon
// finite there, with a longitude step of at most 1°.
constexpr double kSmallestMetresPerDegree = 1.0;
// The limit is inclusive: 150 and -150 pass, 150.5 is refused.
constexpr double kLargestUndulation = 150.0;
constexpr std::size_t kPointsBuffer = 1 << 20;
constexpr std::size_t kOutputBuffer = 8192;

// Reads errno, so it must be called directly after the failing call, before another call can
// overwrite it.
std::string LastError() {
  return process::IoError::FromSystem(std::error_code(errno, std::system_category())).message;
}

GeoidSampleError Failure(const GeoidSampler& sampler, GeoidSampleError::Kind kind) {
  GeoidSampleError error;
  error.kind = kind;
  error.model = sampler.model.name;
  return error;
}

GeoidSampleError Unreadable(const std::string& model, std::string detail) {
  GeoidSampleError error;
  error.kind = GeoidSampleError::Kind::kModelUnreadable;
  error.model = model;
  error.detail = std::move(detail);
  return error;
}

GeoidSampleError AtPosition(const GeoidSampler& sampler, GeoidSampleError::Kind kind,
                            GeoPosition position) {
  GeoidSampleError error = Failure(sampler, kind);
  error.latitude = position.latitude;
  error.longitude = position.longitude;
  return error;
}


// unique_ptr skips its deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The scratch folder of one run, removed with its content when it goes.
class ScratchFolder {
 public:
  static std::expected<ScratchFolder, std::string> Make() {
    std::error_code error;
    fs::path base = fs::temp_directory_path(error);
    if (error) return std::unexpected(process::IoError::FromSystem(error).message);
    std::string name = (base / "corvane-geoid-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so name must be a writable string and holds
    // the real folder name afterwards.
    if (::mkdtemp(name.data()) == nullptr) return std::unexpected(LastError());
    return ScratchFolder(name);
  }
  ScratchFolder(ScratchFolder&& other) noexcept : path_(std::move(other.path_)) {
    // A moved-from path has an unspecified value. Clearing it marks the source as owning nothing;
    // otherwise its destructor could delete the folder that the new object still uses.
    other.path_.clear();
  }
  ~ScratchFolder() {
    if (path_.empty()) return;
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit ScratchFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// Writes "longitude latitude\n" per position through a 1 MiB buffer.
std::expected<void, std::string> WritePoints(const fs::path& path,
                                             std::span<const GeoPosition> positions) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(LastError());
  pp::Fd file(fd);
  std::string buffer;
  // The size is checked only after a whole line is appended, so the buffer may pass kPointsBuffer
  // by part of a line. The spare 128 bytes let usual lines do that without a reallocation.
  buffer.reserve(kPointsBuffer + 128);
  // write may accept only part of the data, so done tracks the progress and the loop sends the
  // rest. An interrupted call is repeated. The buffer is emptied only once everything is out.
  const auto flush = [&]() -> bool {
    std::size_t done = 0;
    while (done < buffer.size()) {
      const ssize_t n = ::write(file.get(), buffer.data() + done, buffer.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      done += static_cast<std::size_t>(n);
    }
    buffer.clear();
    return true;
  };
  for (const GeoPosition& position : positions) {
    // Longitude goes first because the tool reads x before y, the reverse of the field order in
    // GeoPosition.
    common::AppendPlainDecimal(buffer, position.longitude);
    buffer += ' ';
    common::AppendPlainDecimal(buffer, position.latitude);
    buffer += '\n';
    if (buffer.size() >= kPointsBuffer && !flush()) return std::unexpected(LastError());
  }
  // Sends the tail that never reached the buffer size. With an empty buffer the loop does not run
  // and the flush succeeds.
  if (!flush()) return std::unexpected(LastError());
  return {};
}

// Reads the tool's lines: one value per position, in order.
std::expected<std::vector<double>, GeoidSampleError> ReadValues(
    const GeoidSampler& sampler, const fs::path& path, std::span<const GeoPosition> positions,
    const std::string& error_text) {
  File file(std::fopen(path.c_str(), "rbe"));
  if (!file) return std::unexpected(sampler_error::read_output(sampler, LastError()));
  // setvbuf has to come before the first read from the stream.
  std::setvbuf(file.get(), nullptr, _IOFBF, kOutputBuffer);
  std::vector<double> values;
  values.reserve(positions.size());
  char* line = nullptr;
  std::size_t capacity = 0;
  // getline allocates the line and may move it when it grows. The guard therefore holds a
  // reference to the pointer and frees whatever it points to last, on every return path.
  struct LineBuffer {
    char*& line;
    ~LineBuffer() { ::free(line); }
  } release{line};
  for (std::size_t k = 0;; ++k) {
    const ssize_t length = ::getline(&line, &capacity, file.get());
    // getline returns -1 both at the end of the file and on an error; ferror tells them apart.
    if (length < 0) {
      if (std::ferror(file.get())) {
        return std::unexpected(sampler_error::read_output(sampler, LastError()));
      }
      break;
    }
    // This bound must be tested before the line is looked at, since the failures below read
    // positions[k]. A surplus line is refused even when it is blank.
    if (k >= positions.size()) {
      return std::unexpected(Unreadable(
          sampler.model.name,
          "gdallocationinfo returned more values than points (" +
              std::to_string(positions.size()) + ")"));
    }
    const std::string_view text = common::TrimBlanks(std::string_view(line, static_cast<std::size_t>(length)));
    if (text.empty()) {
      return std::unexpected(
          AtPosition(sampler, GeoidSampleError::Kind::kOutsideCoverage, positions[k]));
    }
    const std::optional<double> value = common::ParseDecimal(text);
    // NaN needs its own test because it compares false with the limit. An infinite value fails the
    // limit itself.
    if (!value || std::isnan(*value) || std::fabs(*value) > kLargestUndulation) {
      GeoidSampleError error =
          AtPosition(sampler, GeoidSampleError::Kind::kNoValidHeight, positions[k]);
      error.value = std::string(text);
      return std::unexpected(std::move(error));
    }
    values.push_back(*value);
  }
  // Too few lines cannot be matched to positions, so the values that did arrive are dropped. The
  // tool's own error text is preferred as the reason; the counts are given only when it printed
  // none.
  if (values.size() == positions.size()) return values;
  return std::unexpected(Unreadable(
      sampler.model.name,
      error_text.empty() ? "gdallocationinfo returned " + std::to_string(values.size()) +
                               " values for " + std::to_string(positions.size()) + " points"
                         : error_text));
}

// ⌈quotient⌉ + 1 as a node count: at least 2, 0 for a negative or
// undefined quotient, saturating at the largest count.
std::uint64_t NodeCount(double quotient) {
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t count = 0;
  // NaN fails this test too, so count stays 0 and the result is 2. A quotient of 76.05 rounds up
  // to 77 and gives 78 nodes.
  if (quotient > 0) {
    const double up = std::ceil(quotient);
    // Converting a double of 2^64 or more to a 64-bit integer is undefined, so the comparison
    // comes before the cast.
    count = up >= 18446744073709551616.0 ? kLargest : static_cast<std::uint64_t>(up);
  }
  // Adding 1 to the largest count would wrap to 0.
  count = count == kLargest ? kLargest : count + 1;
  return std::max<std::uint64_t>(count, 2);
}

}  // namespace

namespace sampler_error {
GeoidSampleError points_read_back(const GeoidSampler& sampler, std::string_view error) {
  return Unreadable(sampler.model.name, "Failed to read the points back: " + std::string(error));
}
GeoidSampleError output_file(const GeoidSampler& sampler, std::string_view error) {
  return Unreadable(sampler.model.name,
                    "Failed to create the output file: " + std::string(error));
}
GeoidSampleError execute(const GeoidSampler& sampler, std::string_view error) {
  return Unreadable(sampler.model.name,
                    "Failed to execute gdallocationinfo: " + std::string(error));
}
GeoidSampleError read_output(const GeoidSampler& sampler, std::string_view error) {
  return Unreadable(sampler.model.name, "Failed to read the output: " + std::string(error));
}
}  // namespace sampler_error

std::expected<GeoidSampler, GeoidSampleError> sample_undulations(const common::AppHandle& app,
                                                                 const common::GeoidModel& model) {
  GeoidSampler sampler;
  sampler.model = model;
  auto raster = resolve_geoid_model_path(app, model);
  if (!raster) return std::unexpected(Unreadable(model.name, raster.error()));
  sampler.raster = *raster;
  std::error_code error;
  const fs::file_status status = fs::status(sampler.raster, error);
  // An error while reading the status, such as a denied folder, is also reported as a model that
  // was not found.
  if (error || !fs::exists(status)) return std::unexpected(Failure(sampler, GeoidSampleError::Kind::kModelNotFound));
  auto tools = gdal_tools::locate_gdal_tools(app);
  if (!tools) return std::unexpected(Unreadable(model.name, tools.error()));
  sampler.tools = *tools;
  const std::optional<fs::path> program = tools->find("gdallocationinfo");
  if (!program) {
    return std::unexpected(Unreadable(
        model.name, "gdallocationinfo not found at " + tools->location("gdallocationinfo")));
  }
  sampler.program = *program;
  return sampler;
}

std::expected<std::vector<double>, GeoidSampleError> run_gdallocationinfo(
    const GeoidSampler& sampler, std::span<const GeoPosition> positions) {
  if (positions.empty()) return std::vector<double>{};
  // Declared before the two descriptors below, so it is destroyed after them, and it must outlive
  // ReadValues, which still opens a file inside it.
  auto scratch = ScratchFolder::Make();
  if (!scratch) {
    return std::unexpected(
        Unreadable(sampler.model.name, "Failed to create a scratch folder: " + scratch.error()));
  }
  const fs::path points = scratch->path() / "points.txt";
  const fs::path undulations = scratch->path() / "undulations.txt";
  if (auto written = WritePoints(points, positions); !written) {
    return std::unexpected(
        Unreadable(sampler.model.name, "Failed to write the points: " + written.error()));
  }
  pp::Fd input(::open(points.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input.valid()) return std::unexpected(sampler_error::points_read_back(sampler, LastError()));
  pp::Fd output(::open(undulations.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!output.valid()) return std::unexpected(sampler_error::output_file(sampler, LastError()));

  // The raster as an absolute path, so no file name reads as an option.
  std::error_code error;
  fs::path raster = fs::absolute(sampler.raster, error);
  // The fallback stays relative, but its leading "./" still keeps a name that starts with a dash
  // from being taken as an option.
  if (error) raster = fs::path(".") / sampler.raster;
  // The tool's bilinear resampling is the same kind of scheme that interpolate applies between
  // lattice nodes.
  pp::Command command = sampler.tools.command(
      "gdallocationinfo", {"-valonly", "-wgs84", "-r", "bilinear", raster.string()});
  // Runs exactly the program that was found when the model was opened, whatever the command
  // builder chose.
  command.program = sampler.program.string();
  // With files on both streams, this process need not feed input while draining output, so neither
  // side can block on a full pipe. The slots in fds match descriptors 0 and 1.
  command.stdin_mode = pp::Stdio::kFd;
  command.stdout_mode = pp::Stdio::kFd;
  command.fds[0] = input.get();
  command.fds[1] = output.get();
  log::Debug(kGeoidSamplerTarget, "gdallocationinfo command: {} ({} points)", command.DebugText(),
             positions.size());
  auto ran = process::output(command);
  // The values are read by opening the path anew, so this process no longer needs its own
  // descriptors.
  input.reset();
  output.reset();
  if (!ran) return std::unexpected(sampler_error::execute(sampler, ran.error().message));
  const std::string error_text = gdal_tools::tool_output_text(ran->stderr_bytes);
  return ReadValues(sampler, undulations, positions, error_text);
}

GeoidLattice plan_lattice(std::span<const GeoPosition> positions) {
  // The infinite start values give way to the first finite coordinate.
  double lat_min = HUGE_VAL, lat_max = -HUGE_VAL, lon_min = HUGE_VAL, lon_max = -HUGE_VAL;
  for (const GeoPosition& p : positions) {
    // fmin and fmax skip a NaN.
    lat_min = std::fmin(lat_min, p.latitude);
    lat_max = std::fmax(lat_max, p.latitude);
    lon_min = std::fmin(lon_min, p.longitude);
    lon_max = std::fmax(lon_max, p.longitude);
  }
  // One latitude, the middle of the box, sets the degree lengths for the whole lattice. Spacing is
  // thus 1 m there and drifts slightly towards the northern and southern edges.
  const double phi = (lat_max + lat_min) * 0.5 * kDegToRad;
  // With w2 = 1 − e² sin² φ, the meridian radius is a(1 − e²) / w2^1.5 and the prime vertical
  // radius is a / √w2. The latter is scaled by cos φ for a step along the parallel.
  const double w2 = 1.0 - kEccentricity2 * std::sin(phi) * std::sin(phi);
  const double m_lat = kMeridianNumerator / std::pow(w2, 1.5) * kDegToRad;
  const double m_lon =
      std::max(std::cos(phi) * (kSemiMajor / std::sqrt(w2)) * kDegToRad, kSmallestMetresPerDegree);
  GeoidLattice lattice;
  lattice.lat_min = lat_min;
  lattice.lon_min = lon_min;
  lattice.step_lat = 1.0 / m_lat;
  lattice.step_lon = 1.0 / m_lon;
  // Rounding up and adding one puts the last row and column at or beyond the box maximum, so each
  // position has a node on both sides. A box of zero size becomes 2 × 2 nodes.
  lattice.rows = NodeCount((lat_max - lat_min) / lattice.step_lat);
  lattice.columns = NodeCount((lon_max - lon_min) / lattice.step_lon);
  return lattice;
}

double interpolate(const GeoidLattice& lattice, std::span<const double> nodes,
                   GeoPosition position) {
  const double fy = (position.latitude - lattice.lat_min) / lattice.step_lat;
  const double fx = (position.longitude - lattice.lon_min) / lattice.step_lon;
  const auto cell = [](double f, std::uint64_t count) {
    // The highest cell is count - 2 because the nodes at i + 1 and j + 1 are read as well. With
    // 113 rows, fy = 112 gives cell 111 and ty = 1, which selects row 112.
    const double highest = static_cast<double>(count - 2);
    return static_cast<std::uint64_t>(std::clamp(std::floor(f), 0.0, highest));
  };
  const std::uint64_t i = cell(fy, lattice.rows);
  const std::uint64_t j = cell(fx, lattice.columns);
  // Clamping the fraction makes a position outside the lattice take the edge value instead of an
  // extrapolated one.
  const double ty = std::clamp(fy - static_cast<double>(i), 0.0, 1.0);
  const double tx = std::clamp(fx - static_cast<double>(j), 0.0, 1.0);
  const auto v = [&](std::uint64_t r, std::uint64_t c) { return nodes[r * lattice.columns + c]; };
  return (1 - ty) * ((1 - tx) * v(i, j) + tx * v(i, j + 1)) +
         ty * ((1 - tx) * v(i + 1, j) + tx * v(i + 1, j + 1));
}

std::expected<std::vector<double>, GeoidSampleError> sample_on_lattice(
    const GeoidSampler& sampler, std::span<const GeoPosition> positions) {
  if (positions.empty()) return std::vector<double>{};
  // plan_lattice would skip a NaN without notice, and interpolate would then turn it into a cell
  // index, which is undefined. Such batches never reach either.
  const bool finite = std::all_of(positions.begin(), positions.end(), [](const GeoPosition& p) {
    return std::isfinite(p.latitude) && std::isfinite(p.longitude);
  });
  if (!finite) return run_gdallocationinfo(sampler, positions);
  const GeoidLattice lattice = plan_lattice(positions);
  std::uint64_t node_count = 0;
  // The builtin returns true when the product does not fit; without it, huge counts could wrap to
  // a small number and pass. Equality goes direct because the lattice would save nothing.
  if (__builtin_mul_overflow(lattice.rows, lattice.columns, &node_count) ||
      node_count >= positions.size()) {
    return run_gdallocationinfo(sampler, positions);
  }
  log::Debug(kGeoidSamplerTarget, "Geoid: {} points read through a {}×{} lattice at {} m",
             positions.size(), lattice.columns, lattice.rows, 1);
  std::vector<GeoPosition> nodes;
  nodes.reserve(node_count);
  // Rows must be the outer loop: interpolate finds a node at r × columns + c.
  for (std::uint64_t r = 0; r < lattice.rows; ++r) {
    for (std::uint64_t c = 0; c < lattice.columns; ++c) {
      nodes.push_back({lattice.lat_min + static_cast<double>(r) * lattice.step_lat,
                       lattice.lon_min + static_cast<double>(c) * lattice.step_lon});
    }
  }
  // A coverage or value failure here carries the coordinates of a node, which need not be one of
  // the caller's positions.
  auto values = run_gdallocationinfo(sampler, nodes);
  if (!values) return std::unexpected(std::move(values.error()));
  std::vector<double> result;
  result.reserve(positions.size());
  for (const GeoPosition& position : positions) {
    // A successful run returned exactly one value per node, so the node indices stay within
    // values.
    result.push_back(interpolate(lattice, *values, position));
  }
  return result;
}

}  // namespace corvane::geoid
