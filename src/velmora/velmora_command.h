// The record of a failed splat-driver step: a coded failure keeps its own
// code, message and params; any other failure is reported as a generation
// that ran out of memory.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/common/frontend_error_message.h"

namespace corvane::velmora {

// A failure of a splat-driver step. `coded` is set when the step raised a
// coded failure; every other failure carries nothing.
struct SplatFailure {
  struct Coded {
    std::string message;
    std::string code;
    std::vector<std::pair<std::string, common::ParamValue>> params;
  };
  std::optional<Coded> coded;
};

// The fatal record of `failure` in `context`.
common::FrontendErrorMessage generation_failed_error(const SplatFailure& failure,
                                                     common::ErrorContext context);

}  // namespace corvane::velmora
