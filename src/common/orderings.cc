/*
 * Supplies the comparison functions for sorting texts, paths, times and floats, and the pose
 * arithmetic for a camera centre. path_less applies bytes_less to one component at a time, and
 * camera_center takes its matrix from rotation_matrix. The comparisons return false for equal
 * keys, as the standard sorts require.
 */
#include "src/common/orderings.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace corvane::common {

bool bytes_less(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  // memcmp compares unsigned bytes, so UTF-8 bytes from 0x80 up sort after ASCII. It is skipped
  // for length zero because an empty view may hold a null pointer.
  const int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  if (order != 0) return order < 0;
  return a.size() < b.size();
}

bool path_less(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto left = a.begin();
  auto right = b.begin();
  for (; left != a.end() && right != b.end(); ++left, ++right) {
    const std::string_view x = left->native();
    const std::string_view y = right->native();
    if (bytes_less(x, y)) return true;
    // When neither component is less they are equal, and the next pair decides.
    if (bytes_less(y, x)) return false;
  }
  return left == a.end() && right != b.end();
}

bool date_time_less(const DateTime& a, const DateTime& b) {
  if (a.seconds != b.seconds) return a.seconds < b.seconds;
  return a.nanoseconds < b.nanoseconds;
}

bool total_order_less(double a, double b) {
  // Flipping every bit of a negative value and only the sign bit of a
  // positive one maps the total order onto the unsigned integer order.
  const auto key = [](double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
    // -0 becomes 0x7FFF...F and +0 becomes 0x8000...0, so they are neighbours in the right order.
    // Inverting negatives also puts larger magnitudes first.
    return (bits & kSign) != 0 ? ~bits : bits | kSign;
  };
  return key(a) < key(b);
}

void sort_f64_ascending(std::span<double> values) {
  std::stable_sort(values.begin(), values.end(), [](double a, double b) { return a < b; });
}

RotationMatrix rotation_matrix(const std::array<double, 4>& quaternion) {
  auto [w, x, y, z] = quaternion;
  const double norm = std::sqrt(w * w + x * x + y * y + z * z);
  // The limit keeps a zero or vanishing length from being used as a divisor.
  if (norm > 2.220446049250313e-16) {
    w /= norm;
    x /= norm;
    y /= norm;
    z /= norm;
  } else {
    w = 1.0;
    x = y = z = 0.0;
  }
  return {{
      {1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
      {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
      {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)},
  }};
}

std::array<double, 3> camera_center(const std::array<double, 4>& quaternion,
                                    const std::array<double, 3>& translation) {
  const RotationMatrix r = rotation_matrix(quaternion);
  std::array<double, 3> center{};
  for (int column = 0; column < 3; ++column) {
    double sum = 0.0;
    // The row index runs in the inner loop, which multiplies by the transpose, the inverse of a
    // rotation. For 90 degrees about z and t = (1, 2, 3), the column sums are 2, -1 and 3, giving
    // the centre (-2, 1, -3).
    for (int row = 0; row < 3; ++row) sum += r[row][column] * translation[row];
    center[column] = -sum;
  }
  return center;
}

}  // namespace corvane::common
