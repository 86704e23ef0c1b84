/*
 * Picks the sentence for the alternative that `reason` holds. The lambdas in text() are merged
 * into a single visitor, and std::visit runs the one whose parameter type matches. An alternative
 * without a matching lambda does not compile.
 */
#include "src/common/time_sync_error.h"

#include <fmt/format.h>

namespace corvane::common {
namespace {

// Inherits from the lambdas and pulls their call operators into one overload set; without the
// using line, a call would be ambiguous between the bases.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

std::string TimeSyncError::text() const {
  return std::visit(
      Overloaded{
          [](const TooFewUsableFixes& e) {
            return fmt::format(
                "only {} usable GPS fixes after quality filtering (need at least {})", e.usable,
                e.required);
          },
          [](const TooFewDistinctFixes& e) {
            return fmt::format("fewer than {} GPS fixes with distinct timestamps", e.required);
          },
          [](const NonPositiveInterval&) {
            // std::visit needs one return type from the lambdas, so a fixed text is wrapped in
            // std::string to match fmt::format.
            return std::string("GPS timestamps produced a non-positive median interval");
          },
          [](const TooFewPosedImages& e) {
            return fmt::format("only {} images have a usable VO pose (need at least {})", e.usable,
                               e.required);
          },
          [](const StepNotMultiple& e) {
            return fmt::format("coarse step {}s must be an exact multiple of the grid step {}s",
                               e.coarse_step, e.grid_step);
          },
          [](const SpanTooShort&) {
            return std::string("GPS or VO span is too short to correlate");
          },
          [](const NoUsableOffset&) {
            return std::string(
                "no UTC offset in the searched range produces a usable overlap between the "
                "image timestamps and the GPS log");
          },
          [](const AmbiguousOffset& e) {
            // Each number is rounded by itself, so the printed margin can differ from the printed
            // scores: 0.9126 and 0.9004 show as 0.913 and 0.900, their margin 0.0122 as 0.012.
            return fmt::format(
                "cannot choose between UTC offsets {:+.2f}h and {:+.2f}h: correlation scores "
                "{:.3f} and {:.3f} differ by only {:.3f} (need {:.2f}). Refusing to guess an "
                "hour-scale offset — set the camera clock's UTC offset explicitly.",
                e.best_hours, e.runner_up_hours, e.best_score, e.runner_up_score, e.margin,
                e.required_margin);
          },
      },
      reason);
}

}  // namespace corvane::common
