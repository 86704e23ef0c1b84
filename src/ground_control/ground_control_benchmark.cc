// Reading, grouping and converting GCP files of 10,000 and 100,000 rows
// (UTM zone 32N, one GCP per row) with the GDAL folder beside the built
// corvane. Run by hand.
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "src/common/app_handle_testing.h"
#include "src/ground_control/ground_control_command.h"
#include "src/ground_control/ground_control_parser.h"

namespace corvane::ground_control {
namespace {

// The column roles follow the order in which WriteRows prints its fields: id, easting, northing,
// height. Change the two together.
common::ColumnImportConfig Layout() {
  common::ColumnImportConfig config;
  config.source_crs.mode = common::ImportSourceCrsMode::kSpecificEpsg;
  config.source_crs.epsg_code = 32632;
  config.separator.kind = common::CommaSeparator{};
  config.column_roles = {common::ColumnRole::kGcpId, common::ColumnRole::kCoordE,
                         common::ColumnRole::kCoordN, common::ColumnRole::kCoordH};
  return config;
}

// Lays the points out on a grid 400 wide, so row 401 reads "P401,400250.5,5200300.25,401". The ids
// are unique, so no rows merge when grouped.
std::string WriteRows(std::int64_t count) {
  const std::string path =
      (std::filesystem::temp_directory_path() / fmt::format("gcp_benchmark_{}.csv", count))
          .string();
  std::ofstream out(path);
  for (std::int64_t i = 0; i < count; ++i) {
    out << fmt::format("P{},{},{},{}\n", i, 400000 + (i % 400) * 250.5,
                       5200000 + (i / 400) * 300.25, i % 700);
  }
  // The stream is closed when the function returns, so the file is complete before a caller parses
  // it.
  return path;
}

// The file is written once, outside the timed loop. Grouping gets an empty set of positions, so no
// coordinate conversion enters the timing.
void BM_ParseAndAggregate(benchmark::State& state) {
  const std::string path = WriteRows(state.range(0));
  const common::ColumnImportConfig config = Layout();
  for (auto _ : state) {
    auto rows = parse_gcp_lines(path, config);
    benchmark::DoNotOptimize(aggregate_gcp_rows(*rows, {}));
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_ParseAndAggregate)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Parsing happens before the loop, so only the conversion is timed.
void BM_Reproject(benchmark::State& state) {
  const std::string path = WriteRows(state.range(0));
  const common::ColumnImportConfig config = Layout();
  common::RecordingAppHandle app;
  app.SetFolder(common::BaseFolder::kResource, CORVANE_RESOURCES);
  auto rows = parse_gcp_lines(path, config);
  for (auto _ : state) {
    auto positions = reproject_gcp_rows(app, *rows, config);
    // A failed conversion marks the run as an error, so its time is not taken for a valid result.
    if (!positions) state.SkipWithError(positions.error().text().c_str());
    benchmark::DoNotOptimize(positions);
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_Reproject)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::ground_control
