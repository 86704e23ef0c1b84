/*
 * Turns lists of imported points into WGS84 latitude, longitude and ellipsoidal height.
 * `reproject_points` picks the path by source mode: closed-form maths for local offsets, a plain
 * copy for WGS84, a gdaltransform child process for an EPSG code. The last two then go through
 * `ApplyGeoid`, which changes the heights in place. Points, output lines and undulations are
 * matched by position alone, so every step has to keep the input order. Failures travel up as
 * `CrsReprojectError` values.
 */
#include "src/common/crs_reproject/crs_reproject.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/common/json_text.h"
#include "src/common/log.h"
#include "src/common/number_text.h"
#include "src/common/text_fields.h"
#include "src/epsg/epsg_validator.h"
#include "src/gdal_tools/gdal_tools.h"
#include "src/geoid/geoid_sampler.h"
#include "src/process/process_registry.h"

namespace corvane::common {
namespace {

namespace pp = ::platform::process;

constexpr std::string_view kTool = "gdaltransform";

// The WGS84 ellipsoid.
constexpr double kA = 6378137.0;
// The first eccentricity squared, from which the semi-minor axis follows as a * sqrt(1 - e2).
constexpr double kE2 = 0.0066943799901413165;
// The square of `kA`, kept as a literal; the two must change together.
constexpr double kA2 = 40680631590769.0;
constexpr double kRadToDeg = 57.29577951308232;

// Leaves `kind` at its default `kMessage`, so `text()` returns this message. The result converts
// to an `expected` of any value type with this error.
std::unexpected<CrsReprojectError> Fail(std::string message) {
  CrsReprojectError error;
  error.message = std::move(message);
  return std::unexpected(std::move(error));
}

// Sets `kind` as well as the payload; without it `text()` would return the empty `message`.
std::unexpected<CrsReprojectError> GeoidFailure(GeoidSampleError geoid) {
  CrsReprojectError error;
  error.kind = CrsReprojectError::Kind::kGeoid;
  error.geoid = std::move(geoid);
  return std::unexpected(std::move(error));
}

// Gives the system's text with its number, for example "Broken pipe (os error 32)" for EPIPE on
// Linux.
std::string IoText(int error) {
  return fmt::format("{} (os error {})", std::generic_category().message(error), error);
}

// The points as gdaltransform reads them, one "x y z" line each.
std::string InputLines(std::span<const SourcePoint> points) {
  std::string lines;
  // Reserves a rough 40 bytes a line to save regrowth; longer lines still fit.
  lines.reserve(points.size() * 40);
  for (const SourcePoint& point : points) {
    // The coordinates go out in the order the point holds them; no axes are swapped here.
    AppendPlainDecimal(lines, point[0]);
    lines += ' ';
    AppendPlainDecimal(lines, point[1]);
    lines += ' ';
    AppendPlainDecimal(lines, point[2]);
    lines += '\n';
  }
  return lines;
}

// Writes all of `bytes` to `fd` and closes it; the error text of a failed
// write. SIGPIPE is blocked on this thread, so a child that has gone gives
// EPIPE instead of ending the application; the thread-directed signal is
// discarded with the thread.
std::optional<std::string> WriteAll(pp::Fd fd, std::string_view bytes) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
    // A signal that interrupts the call before any byte is written is no failure, so the same
    // bytes are tried again.
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return IoText(errno);
    // A pipe may take only part of the bytes, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return std::nullopt;
}

// The points through one gdaltransform run.
std::expected<std::vector<GeodeticPoint>, CrsReprojectError> RunGdaltransform(
    const AppHandle& app, std::span<const SourcePoint> points, std::uint32_t code) {
  auto tools = gdal_tools::locate_gdal_tools(app);
  if (!tools) return Fail(tools.error());
  if (!tools->find(kTool)) return Fail(fmt::format("gdaltransform not found at {}", tools->location(kTool)));
  pp::Command command = tools->command(
      kTool, {"-s_srs", fmt::format("EPSG:{}", code), "-t_srs", "+proj=longlat +datum=WGS84"});
  // The points travel through this pipe, and the validity check after the spawn depends on it.
  command.stdin_mode = pp::Stdio::kPipe;
  log::Debug(kCrsReprojectTarget, "gdaltransform command: {} ({} points)", command.DebugText(),
             points.size());
  auto child = process::spawn_managed(command);
  if (!child) return Fail(fmt::format("Failed to spawn gdaltransform: {}", child.error().message));
  // Takes the write end away from the child object, so that the writer thread owns it. Its closing
  // after the last line is what tells gdaltransform that the input has ended.
  pp::Fd input = std::move(child->child().stdin_pipe());
  if (!input.valid()) return Fail("gdaltransform stdin is not available");

  // The input is written while both outputs are read: a long list would
  // otherwise fill the output pipe while the input pipe is full.
  const std::string lines = InputLines(points);
  std::optional<std::string> write_error;
  // The thread borrows `lines` and `write_error`, so both are declared before it and must outlive
  // it.
  std::thread writer(
      [&write_error, &lines, fd = std::move(input)]() mutable {
        write_error = WriteAll(std::move(fd), lines);
      });
  auto output = std::move(*child).wait_with_output();
  // Joined before any return below: destroying a joinable `std::thread` ends the program, and
  // `write_error` may be read only once the writer is done.
  writer.join();
  if (!output) return Fail(fmt::format("gdaltransform wait failed: {}", output.error().message));
  // A child that ended early refuses the rest of its input; its own
  // status and message say why, so they come before the write failure.
  if (!output->status.success()) {
    return Fail(fmt::format("gdaltransform exited with status {}: {}", output->status.code,
                            gdal_tools::tool_output_text(output->stderr_bytes)));
  }
  if (write_error) {
    return Fail(fmt::format("Failed to write point to gdaltransform stdin: {}", *write_error));
  }
  // Exit status 0 is not enough: the output must also parse and hold one line per input point.
  auto result = read_gdaltransform_output(output->stdout_bytes, points);
  if (!result) return Fail(std::move(result.error()));
  return std::move(*result);
}

// Lifts the heights from the geoid onto the ellipsoid.
std::expected<void, CrsReprojectError> ApplyGeoid(const AppHandle& app,
                                                  std::vector<GeodeticPoint>& points,
                                                  const HeightReference& reference) {
  if (reference.kind != HeightReference::Kind::kGeoid) return {};
  log::Info(kCrsReprojectTarget, "Lifting {} imported heights onto the ellipsoid with geoid model {}",
            points.size(), nlohmann::json(reference.model.name).dump());
  // Comes before the empty check, so a model that cannot be sampled fails even for an empty list.
  auto sampler = geoid::sample_undulations(app, reference.model);
  if (!sampler) {
    return GeoidFailure(sampler.error());
  }
  if (points.empty()) return {};
  std::vector<geoid::GeoPosition> positions;
  positions.reserve(points.size());
  // The position order is latitude, then longitude, and index i here must stay index i in
  // `points`.
  for (const GeodeticPoint& point : points) positions.push_back({point.latitude, point.longitude});
  auto undulations = geoid::sample_on_lattice(*sampler, positions);
  if (!undulations) {
    return GeoidFailure(undulations.error());
  }
  // Ellipsoidal height is height above the geoid plus undulation: 100 m with an undulation of 48 m
  // becomes 148 m.
  for (std::size_t i = 0; i < points.size(); ++i) points[i].height += (*undulations)[i];
  return {};
}

}  // namespace

std::string CrsReprojectError::text() const {
  return kind == Kind::kGeoid ? geoid.text() : message;
}

// Takes the offset to earth-centred x, y, z and back to latitude and longitude by Bowring's closed
// formula, without iterating. A zero offset gives x = p = a and y = z = 0, hence both angles 0 and
// height a - a = 0.
GeodeticPoint local_enu_to_geodetic(double east, double north, double up) {
  // The frame's origin is (a, 0, 0) in earth-centred coordinates, where
  // the rotation from east-north-up is a plain permutation.
  const double b = kA * std::sqrt(1.0 - kE2);
  // The second eccentricity squared, (a² - b²) / b².
  const double ep2 = (kA2 - b * b) / (b * b);
  // At latitude 0, longitude 0, up points along x, east along y and north along z.
  const double x = kA + up, y = east, z = north;
  const double p = std::sqrt(x * x + y * y);
  const double theta = std::atan2(z * kA, p * b);
  const double sin_t = std::sin(theta), cos_t = std::cos(theta);
  const double lat = std::atan2(z + ep2 * b * sin_t * sin_t * sin_t,
                                p - kE2 * kA * cos_t * cos_t * cos_t);
  const double lon = std::atan2(y, x);
  const double sin_lat = std::sin(lat), cos_lat = std::cos(lat);
  const double n = kA / std::sqrt(1.0 - kE2 * sin_lat * sin_lat);
  // Near the poles cos(lat) goes to 0 and p / cos(lat) breaks down, so the height is taken along
  // the axis instead. There (1 - e2) * n equals the semi-minor axis b.
  const double height = std::fabs(cos_lat) > 1e-12 ? p / cos_lat - n : std::fabs(z) - (1.0 - kE2) * n;
  return {lat * kRadToDeg, lon * kRadToDeg, height};
}

std::expected<std::vector<GeodeticPoint>, std::string> read_gdaltransform_output(
    std::string_view output, std::span<const SourcePoint> points) {
  // The fields below are views into this copy, so it has to live until the loop ends. Invalid
  // bytes are replaced, which keeps the error texts valid UTF-8.
  const std::string text = ToValidUtf8Lossy(output);
  std::vector<GeodeticPoint> result;
  result.reserve(points.size());
  // Counts output lines from 0, blank ones included, and is used only in messages. The index of a
  // point is `result.size()` instead, so a blank line does not shift the pairing.
  std::size_t number = 0;
  for (std::size_t start = 0; start < text.size(); ++number) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string::npos ? text.size() : end + 1;
    if (end == std::string::npos) end = text.size();
    std::string_view line = std::string_view(text).substr(start, end - start);
    start = next;
    line = TrimBlanks(line);
    if (line.empty()) continue;
    const std::vector<std::string_view> fields = SplitBlanks(line);
    if (fields.empty()) return std::unexpected(fmt::format("Missing lon in gdaltransform output line {}", number));
    if (fields.size() < 2) return std::unexpected(fmt::format("Missing lat in gdaltransform output line {}", number));
    static constexpr std::string_view kNames[] = {"lon", "lat", "alt"};
    double values[3] = {0.0, 0.0, 0.0};
    // Reads at most three fields; anything after the height is ignored.
    for (std::size_t i = 0; i < 3 && i < fields.size(); ++i) {
      const std::optional<double> value = ParseDecimal(fields[i]);
      if (!value) {
        return std::unexpected(fmt::format("Failed to parse {} on gdaltransform output line {}: {}",
                                           kNames[i], number, ParseDecimalError(fields[i])));
      }
      values[i] = *value;
    }
    const std::size_t k = result.size();
    // The bound on `k` matters when the tool prints more lines than it was given: the surplus is
    // still collected, and the count check below then refuses it.
    const double height = fields.size() >= 3 ? values[2] : (k < points.size() ? points[k][2] : 0.0);
    // The tool prints longitude first, so the first two are swapped: "10 50 3" becomes latitude
    // 50, longitude 10, height 3.
    result.push_back({values[1], values[0], height});
  }
  // Points are paired by position, so a missing or surplus line could shift the ones after it; the
  // whole result is refused.
  if (result.size() != points.size()) {
    return std::unexpected(fmt::format("gdaltransform returned {} points but {} were expected",
                                       result.size(), points.size()));
  }
  return result;
}

std::expected<std::vector<GeodeticPoint>, CrsReprojectError> reproject_points(
    const AppHandle& app, std::span<const SourcePoint> points, const ImportSourceCrs& crs) {
  std::vector<GeodeticPoint> result;
  switch (crs.mode) {
    case ImportSourceCrsMode::kLocal:
      result.reserve(points.size());
      for (const SourcePoint& p : points) result.push_back(local_enu_to_geodetic(p[0], p[1], p[2]));
      // Returns at once instead of breaking, which is what keeps `ApplyGeoid` away from local
      // heights.
      return result;
    case ImportSourceCrsMode::kWgs84:
      result.reserve(points.size());
      for (const SourcePoint& p : points) result.push_back({p[0], p[1], p[2]});
      break;
    case ImportSourceCrsMode::kSpecificEpsg: {
      if (!crs.epsg_code) return Fail("SPECIFIC_EPSG source CRS chosen but no EPSG code provided");
      auto compound = epsg::is_compound_epsg(app, *crs.epsg_code);
      if (!compound) return Fail(std::move(compound.error()));
      // A compound code brings a vertical system of its own, which would compete with the declared
      // height reference applied below.
      if (*compound) {
        return Fail(fmt::format(
            "EPSG:{} is a compound CRS with a vertical CRS of its own. Choose its horizontal CRS "
            "and declare the heights with a geoid model instead.",
            *crs.epsg_code));
      }
      // An empty list needs no child process, but it still goes on to the geoid step.
      if (!points.empty()) {
        auto converted = RunGdaltransform(app, points, *crs.epsg_code);
        if (!converted) return std::unexpected(std::move(converted.error()));
        result = std::move(*converted);
      }
      break;
    }
  }
  if (auto lifted = ApplyGeoid(app, result, crs.height_reference); !lifted) {
    return std::unexpected(std::move(lifted.error()));
  }
  return result;
}

}  // namespace corvane::common
