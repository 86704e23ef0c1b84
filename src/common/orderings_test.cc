/*
 * Checks the orderings and the camera centre with tables of inputs and expected results.
 * Comparisons are called directly on pairs, while the float orders are tested by sorting whole
 * lists. Because == cannot tell -0 from +0 or match a NaN, sorted floats are turned into signed
 * text by Spelled before they are compared.
 */
#include "src/common/orderings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace corvane::common {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each row states the result for both orders, since they can disagree. For "a-b/c" and "a/c" the
// bytes put '-' before '/', but as components "a-b" comes after its prefix "a".
TEST(OrderingsTest, TextAndPathKeys) {
  struct Case {
    std::string a, b;
    bool text_less, path_less;
  };
  const Case cases[] = {
      {"a", "b", true, true},
      {"a", "a", false, false},
      {"a", "ab", true, true},
      {"ab", "a", false, false},
      {"", "a", true, true},
      {"Z", "a", true, true},         // no case folding
      {"z", "\xc3\xa9", true, true},  // é is above every ASCII byte
      {"a/b", "a-b", false, true},    // '-' < '/', but component "a" < "a-b"
      {"a-b/c", "a/c", true, false},
      {"a", "a/b", true, true},
      {"logs/corvane.log", "logs/corvane.log.bak", true, true},
      {"logs/corvane_2.log", "logs/corvane.log", false, false},
      {"/x", "x", true, true},
  };
  // Each row is checked in the written direction alone, so the reverse needs a row of its own, as
  // with "a" and "ab".
  for (const Case& c : cases) {
    EXPECT_EQ(bytes_less(c.a, c.b), c.text_less) << c.a << " < " << c.b;
    EXPECT_EQ(path_less(c.a, c.b), c.path_less) << c.a << " < " << c.b;
  }
}

TEST(OrderingsTest, DateTimeKeys) {
  struct Case {
    std::string a, b;
    bool less;
  };
  // The rows with second 60 place a leap second after the last nanosecond of second 59 and before
  // the next midnight.
  const Case cases[] = {
      {"2024-05-01T08:20:30Z", "2024-05-01T08:20:30.000000001Z", true},
      {"2024-05-01T08:20:30.000000001Z", "2024-05-01T08:20:30Z", false},
      {"2024-05-01T08:20:30Z", "2024-05-01T10:20:30+02:00", false},  // the same instant
      {"2024-05-01T23:59:59.999999999Z", "2024-05-02T00:00:00Z", true},
      {"2024-05-02T00:00:00Z", "2024-05-01T23:59:59Z", false},
      {"2016-12-31T23:59:59.999999999Z", "2016-12-31T23:59:60Z", true},
      {"2016-12-31T23:59:60.5Z", "2017-01-01T00:00:00Z", true},
      {"1969-12-31T23:59:59Z", "1970-01-01T00:00:00Z", true},
  };
  for (const Case& c : cases) {
    const DateTime a = DateTime::ParseRfc3339(c.a).value();
    const DateTime b = DateTime::ParseRfc3339(c.b).value();
    EXPECT_EQ(date_time_less(a, b), c.less) << c.a << " < " << c.b;
  }
}

// Floats are compared by their bits, so -0 and +0 and the NaN signs are
// told apart.
std::vector<std::string> Spelled(const std::vector<double>& values) {
  std::vector<std::string> out;
  for (double v : values) {
    // signbit reads the sign of zeros and NaNs as well, where v < 0 would be false for both signs.
    std::string sign = std::signbit(v) ? "-" : "+";
    if (std::isnan(v)) {
      out.push_back(sign + "nan");
    } else if (std::isinf(v)) {
      out.push_back(sign + "inf");
    } else {
      // The sign is already in front, so the magnitude is written without it. to_string gives six
      // decimals, enough to separate the values used here.
      out.push_back(sign + std::to_string(std::fabs(v)));
    }
  }
  return out;
}

TEST(OrderingsTest, FloatSorts) {
  std::vector<double> total = {kNaN, 1.0, -0.0, kInf, -kNaN, -kInf, 0.0, -1.0};
  // The total order ranks NaNs too, so this list has exactly one sorted result although it holds
  // NaNs of both signs.
  std::stable_sort(total.begin(), total.end(), total_order_less);
  EXPECT_EQ(Spelled(total), Spelled({-kNaN, -kInf, -1.0, -0.0, 0.0, 1.0, kInf, kNaN}));

  struct Case {
    std::vector<double> in, sorted;
  };
  const Case cases[] = {
      {{3.0, 1.0, 2.0}, {1.0, 2.0, 3.0}},
      {{1.0, 0.0, -0.0, -1.0}, {-1.0, 0.0, -0.0, 1.0}},  // equal keys keep their order
      {{3.0, -0.0, 0.0, -kInf}, {-kInf, -0.0, 0.0, 3.0}},
      {{kInf, -kInf, 5.0}, {-kInf, 5.0, kInf}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    // The sort works in place, so it gets a copy and the table row stays unchanged.
    std::vector<double> values = c.in;
    sort_f64_ascending(values);
    EXPECT_EQ(Spelled(values), Spelled(c.sorted));
  }
  // A NaN has no place under the ordinary less-than; the sort still ends
  // and keeps every value.
  std::vector<double> with_nan = {2.0, kNaN, 1.0, kNaN, 0.5};
  sort_f64_ascending(with_nan);
  // With NaNs in the list the positions are not predictable, so the checks cover the size and the
  // number of NaNs.
  EXPECT_EQ(with_nan.size(), 5u);
  EXPECT_EQ(std::count_if(with_nan.begin(), with_nan.end(), [](double v) { return std::isnan(v); }),
            2);
}

TEST(OrderingsTest, CameraCenter) {
  // A quaternion holds the cosine and sine of half the angle. For 90 degrees both are those of 45
  // degrees, the square root of 0.5.
  const double h = std::sqrt(0.5);
  struct Case {
    std::array<double, 4> q;
    std::array<double, 3> t, center;
  };
  // The scaled quaternions must give the same centre as their unit forms, which shows that the
  // length is divided out. The last row is a rotation that cycles the axes, so a matrix used
  // without transposing would give (-3, -1, -2) instead.
  const Case cases[] = {
      {{1, 0, 0, 0}, {1, 2, 3}, {-1, -2, -3}},
      {{0, 0, 0, 0}, {1, 2, 3}, {-1, -2, -3}},          // no rotation at all: identity
      {{1e-17, 1e-17, 0, 0}, {1, 2, 3}, {-1, -2, -3}},  // below 2^-52: identity
      {{2.5, 0, 0, 0}, {1, 2, 3}, {-1, -2, -3}},        // any length
      {{h, 0, 0, h}, {1, 2, 3}, {-2, 1, -3}},           // 90 degrees about z
      {{3 * h, 0, 0, 3 * h}, {1, 2, 3}, {-2, 1, -3}},
      {{0, 1, 0, 0}, {1, 2, 3}, {-1, 2, 3}},  // 180 degrees about x
      {{h, h, 0, 0}, {0, 0, 5}, {0, -5, 0}},  // 90 degrees about x
      {{0.5, 0.5, 0.5, 0.5}, {1, 2, 3}, {-2, -3, -1}},
  };
  for (const Case& c : cases) {
    const std::array<double, 3> center = camera_center(c.q, c.t);
    for (int i = 0; i < 3; ++i) {
      // A tolerance is needed because the square root of 0.5 is not exact in a double, so products
      // that should cancel may leave tiny remainders.
      EXPECT_NEAR(center[i], c.center[i], 1e-12)
          << "q = " << c.q[0] << " " << c.q[1] << " " << c.q[2] << " " << c.q[3] << ", axis " << i;
    }
  }
}

}  // namespace
}  // namespace corvane::common
