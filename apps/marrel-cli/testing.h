// Test helper: a progress-line writer that keeps its lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "apps/marrel-cli/progress.h"

namespace marrel::cli::testing {

// Keeps every line; with `fail` set, refuses like a closed pipe.
struct CapturedLines : LineWriter {
  std::vector<std::string> lines;
  bool fail = false;
  Result<void> WriteLine(std::string_view line) override {
    if (fail) return std::unexpected(Error("Broken pipe"));
    lines.emplace_back(line);
    return {};
  }
};

}  // namespace marrel::cli::testing
