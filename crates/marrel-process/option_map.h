// A run configuration as a map from long option name to JSON value.
//
// The map of a TrainStreamConfig has exactly one entry per option of the run
// configuration (57), keyed by the long name without dashes and kept in
// ascending byte order of the keys. Integers become unsigned JSON numbers,
// reals float numbers (null when not finite), flags booleans, texts strings,
// the background colour an array, absent optional values null, the alpha and
// render modes their option words, the cache size its byte count.
//
// Equality is stricter than JSON's: numbers are equal only when they are of
// the same kind (unsigned, negative, float); floats compare as floats, so
// 0.0 equals -0.0.
#pragma once

#include <nlohmann/json.hpp>

#include "crates/marrel-process/train_stream_config.h"

namespace marrel::process {

using OptionValue = nlohmann::json;
using OptionMap = nlohmann::json::object_t;

OptionMap ConfigToOptionMap(const TrainStreamConfig& config);

bool ConfigValueEq(const OptionValue& a, const OptionValue& b);
bool ConfigMapsEqual(const OptionMap& a, const OptionMap& b);

}  // namespace marrel::process
