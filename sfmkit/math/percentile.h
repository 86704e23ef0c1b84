// Statistics of a list of values: percentiles and the sample deviation.
#pragma once

#include <vector>

namespace sfmkit {

// Percentile p (0 to 100) of the values, interpolated linearly between the
// two neighbouring ranks: with x = p / 100 * (n - 1), the value of rank
// ceil(x) when x is whole, else (ceil(x) - x) * rank floor(x) +
// (x - floor(x)) * rank ceil(x). Found by partial selection; the values need
// not be sorted. An empty list or p outside [0, 100] throws
// std::invalid_argument.
double Percentile(std::vector<double> elems, double p);

// Sample standard deviation (divisor n - 1); 0 for fewer than two values.
double SampleStdDev(const std::vector<double>& values);

}  // namespace sfmkit
