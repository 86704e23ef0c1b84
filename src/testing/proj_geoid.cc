/*
 * Turns latitude and longitude pairs into geoid undulations with one gdaltransform run. The points
 * reach the child through a scratch text file opened as its standard input, and the heights are
 * parsed back from its standard output.
 */
#include "src/testing/proj_geoid.h"

#include <fcntl.h>

#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/process/process.h"
#include "src/common/testing.h"
#include "src/process/process_registry.h"

namespace corvane::testing {

std::vector<double> proj_egm96_undulations(const gdal_tools::GdalTools& tools,
                                           const std::filesystem::path& scratch,
                                           const std::vector<std::pair<double, double>>& lat_lon) {
  std::string input;
  // gdaltransform reads x first, so longitude leads; 17 significant digits carry a double without
  // loss.
  for (auto [lat, lon] : lat_lon) input += fmt::format("{:.17g} {:.17g} 0\n", lon, lat);
  const std::filesystem::path in = scratch / "proj_in.txt";
  testutil::WriteFile(in, input);
  auto command =
      tools.command("gdaltransform", {"-s_srs", "EPSG:4979", "-t_srs", "EPSG:4326+5773"});
  ::platform::process::Fd points(::open(in.c_str(), O_RDONLY | O_CLOEXEC));
  command.stdin_mode = ::platform::process::Stdio::kFd;
  command.fds[0] = points.get();
  auto out = process::output(command);
  EXPECT_TRUE(out.has_value() && out->status.success());
  std::vector<double> values;
  std::istringstream lines(out ? out->stdout_bytes : "");
  // The height printed for a zero ellipsoidal height is negated: -40 becomes an undulation of 40.
  for (double x, y, z; lines >> x >> y >> z;) values.push_back(-z);
  return values;
}

}  // namespace corvane::testing
