// For tests of raster work: gdal-bin's tools run directly, and a small
// sloped ground written as a GeoTIFF with its world file and ".prj".
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/testing.h"
#include "src/gdal_tools/gdal_tools.h"
#include "src/process/process_registry.h"

namespace corvane::testutil {

// The standard output of gdal-bin's `tool`, which must succeed.
inline std::string GdalOutput(const std::string& tool, std::vector<std::string> args) {
  auto command =
      gdal_tools::tool_command(std::filesystem::path("/usr/bin") / tool, std::nullopt, std::move(args));
  auto output = process::output(command);
  EXPECT_TRUE(output && output->status.success()) << tool;
  return output ? output->stdout_bytes : std::string();
}

// Ground rising eastwards in UTM 32N from (500000, 5000000): `size` ×
// `size` pixels of 1 m, heights from 100 at the west edge to 100 + size/10
// at the east edge, as "<stem>.tif" with "<stem>.tfw" and "<stem>.prj" in
// `folder`. Answers the raster's path.
inline std::filesystem::path WriteSlope(const std::filesystem::path& folder,
                                        const std::string& stem, int size) {
  const std::filesystem::path grid = folder / (stem + ".asc");
  std::string text = "ncols 11\nnrows 11\nxllcorner 500000\nyllcorner 5000000\ncellsize " +
                     std::to_string(size / 11.0) + "\n";
  for (int row = 0; row < 11; ++row) {
    for (int col = 0; col < 11; ++col) text += std::to_string(100.0 + col * size / 110.0) + " ";
    text += "\n";
  }
  WriteFile(grid, text);
  WriteFile(folder / (stem + ".prj"), GdalOutput("gdalsrsinfo", {"-o", "wkt1", "EPSG:32632"}));
  const std::filesystem::path tif = folder / (stem + ".tif");
  GdalOutput("gdal_translate", {"-q", "-of", "GTiff", "-co", "TFW=YES", "-outsize",
                                std::to_string(size), std::to_string(size), "-r", "bilinear",
                                "-ot", "Float32", "--config", "GDAL_PAM_ENABLED", "NO",
                                grid.string(), tif.string()});
  std::filesystem::remove(grid);
  return tif;
}

}  // namespace corvane::testutil
