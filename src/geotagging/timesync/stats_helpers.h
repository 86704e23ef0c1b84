// Small statistics over series of numbers shared by the time
// synchronisation's stages.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace corvane::geotagging::timesync::stats_helpers {

// For every window of `window` (at least 2) consecutive values starting at
// index 0 to size − window, the difference values[i + 1] − values[i]. With
// window 2 these are the intervals of the series; a shorter input gives an
// empty list.
std::vector<double> intervals(std::span<const double> values, std::size_t window = 2);

}  // namespace corvane::geotagging::timesync::stats_helpers
