/*
 * Builds errors by hand and compares their complete texts, so a change of wording or number format
 * shows up here.
 */
#include "src/common/time_sync_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::common {
namespace {

using E = TimeSyncError;

TEST(TimeSyncError, Texts) {
  struct Case {
    E error;
    std::string text;
  };
  // The two step cases pin the shortest number form: 60.0 loses its decimals and 0.03 gains none.
  // The ambiguous case has one offset of each sign and scores that need rounding, 0.91234 to
  // 0.912.
  const std::vector<Case> cases = {
      {{E::TooFewUsableFixes{3, 10}},
       "only 3 usable GPS fixes after quality filtering (need at least 10)"},
      {{E::StepNotMultiple{60.0, 0.5}},
       "coarse step 60s must be an exact multiple of the grid step 0.5s"},
      {{E::StepNotMultiple{0.1, 0.03}},
       "coarse step 0.1s must be an exact multiple of the grid step 0.03s"},
      {{E::AmbiguousOffset{2.0, -1.0, 0.91234, 0.90001, 0.01233, 0.05}},
       "cannot choose between UTC offsets +2.00h and -1.00h: correlation scores 0.912 and "
       "0.900 differ by only 0.012 (need 0.05). Refusing to guess an hour-scale offset — set "
       "the camera clock's UTC offset explicitly."},
      {{E::NoUsableOffset{}},
       "no UTC offset in the searched range produces a usable overlap between the image "
       "timestamps and the GPS log"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

}  // namespace
}  // namespace corvane::common
