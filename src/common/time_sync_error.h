// Why the time offset between a camera's images and an NMEA GPS log could
// not be established. The NMEA georeferencing raises it and writes its text
// to the log.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

namespace corvane::common {

struct TimeSyncError {
  struct TooFewUsableFixes {
    std::size_t usable = 0;
    std::size_t required = 0;
  };
  struct TooFewDistinctFixes {
    std::size_t required = 0;
  };
  struct NonPositiveInterval {};
  struct TooFewPosedImages {
    std::size_t usable = 0;
    std::size_t required = 0;
  };
  // Seconds; the coarse search must land on the fine grid.
  struct StepNotMultiple {
    double coarse_step = 0.0;
    double grid_step = 0.0;
  };
  struct SpanTooShort {};
  struct NoUsableOffset {};
  // Two whole-hour UTC offsets correlate almost equally well.
  struct AmbiguousOffset {
    double best_hours = 0.0;
    double runner_up_hours = 0.0;
    double best_score = 0.0;
    double runner_up_score = 0.0;
    double margin = 0.0;
    double required_margin = 0.0;
  };

  std::variant<TooFewUsableFixes, TooFewDistinctFixes, NonPositiveInterval, TooFewPosedImages,
               StepNotMultiple, SpanTooShort, NoUsableOffset, AmbiguousOffset>
      reason;

  // Counts in decimal; step lengths in their shortest form ("60", "0.5");
  // offsets signed with two decimals, scores and margin with three, the
  // required margin with two.
  std::string text() const;
};

}  // namespace corvane::common
