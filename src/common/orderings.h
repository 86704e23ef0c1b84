// The orderings that the desktop application sorts its lists by, and the
// rotation and camera centre of an image pose.
//
// Every list is sorted stably, so elements with equal keys keep their prior
// order. Text keys compare byte by byte over their UTF-8 bytes (a prefix
// sorts first; no case folding, no locale). Path keys compare component by
// component, each component by its bytes, so "a/b" sorts before "a-b" even
// though '-' is below '/'. Date-time keys compare by instant. Float keys use
// the ordinary less-than unless a list asks for the IEEE total order.
#pragma once

#include <array>
#include <filesystem>
#include <span>
#include <string_view>

#include "src/common/date_time.h"

namespace corvane::common {

// a before b in the byte order of their UTF-8 texts.
bool bytes_less(std::string_view a, std::string_view b);

// a before b comparing their components in turn, each by its bytes; a path
// whose components are a prefix of the other's sorts first.
bool path_less(const std::filesystem::path& a, const std::filesystem::path& b);

// a before b in time: by date, then second of the day, then nanosecond.
bool date_time_less(const DateTime& a, const DateTime& b);

// a before b in the IEEE 754 total order: negative NaNs first, then
// -infinity, the negative numbers, -0, +0, the positive numbers, +infinity
// and the positive NaNs last (NaNs among themselves by payload).
bool total_order_less(double a, double b);

// Sorts the samples ascending, stably, by the ordinary less-than. A NaN is
// neither less nor greater than anything: the sort finishes, but where NaNs
// and the numbers around them end up is not defined.
void sort_f64_ascending(std::span<double> values);

// The rotation of the quaternion (w, x, y, z, any length) after
// normalising it, row by row; a quaternion of length at most 2^-52 counts
// as the identity.
using RotationMatrix = std::array<std::array<double, 3>, 3>;
RotationMatrix rotation_matrix(const std::array<double, 4>& quaternion);

// The position in world coordinates of a camera whose camera-from-world
// rotation is the quaternion (w, x, y, z, any length) and whose translation
// is `translation`: -R^T t with R the rotation of the normalised quaternion.
// A quaternion of length at most 2^-52 counts as the identity, so the
// centre is then -t.
std::array<double, 3> camera_center(const std::array<double, 4>& quaternion,
                                    const std::array<double, 3>& translation);

}  // namespace corvane::common
