#include "sfmkit/feature/sift_text.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

constexpr size_t kSiftDim = 128;
// x, y, scale, orientation and the descriptor.
constexpr size_t kTokensPerFeature = 4 + kSiftDim;

// The space-separated tokens of a line; runs of spaces separate like one.
std::vector<std::string> SplitTokens(const std::string& line) {
  std::vector<std::string> tokens;
  size_t pos = 0;
  while (pos < line.size()) {
    const size_t begin = line.find_first_not_of(' ', pos);
    if (begin == std::string::npos) break;
    size_t end = line.find(' ', begin);
    if (end == std::string::npos) end = line.size();
    tokens.emplace_back(line, begin, end - begin);
    pos = end;
  }
  return tokens;
}

// Converts a token's leading number with the given standard conversion and
// reports failures as "invalid <name> argument" / "<name> argument out of
// range".
template <typename Convert>
auto ConvertToken(const std::string& token, const char* name, Convert convert) {
  try {
    return convert(token);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument(std::string("invalid ") + name + " argument");
  } catch (const std::out_of_range&) {
    throw std::out_of_range(std::string(name) + " argument out of range");
  }
}

uint32_t ParseUInt32(const std::string& token) {
  const unsigned long value =
      ConvertToken(token, "stoul", [](const std::string& t) { return std::stoul(t); });
  // stoul wraps negative numbers; both those and numbers beyond 32 bits are
  // out of range for a count.
  if (value > std::numeric_limits<uint32_t>::max()) {
    throw std::out_of_range("stoul argument out of range");
  }
  return static_cast<uint32_t>(value);
}

float ParseKeypointValue(const std::string& token) {
  return static_cast<float>(
      ConvertToken(token, "stold", [](const std::string& t) { return std::stold(t); }));
}

float ParseDescriptorValue(const std::string& token) {
  return static_cast<float>(
      ConvertToken(token, "stod", [](const std::string& t) { return std::stod(t); }));
}

void CheckNumTokens(const std::vector<std::string>& tokens, size_t expected, size_t line_number,
                    const std::filesystem::path& path) {
  if (tokens.size() < expected) {
    throw std::invalid_argument("Line " + std::to_string(line_number) + " of " + path.string() +
                                " has " + std::to_string(tokens.size()) + " of the " +
                                std::to_string(expected) + " expected values");
  }
}

}  // namespace

void ReadSiftFeaturesText(const std::filesystem::path& path, FeatureKeypoints* keypoints,
                          FeatureDescriptors* descriptors) {
  THROW_CHECK_NOTNULL(keypoints);
  THROW_CHECK_NOTNULL(descriptors);

  // A directory opens as a stream on Linux but cannot be read; it is refused
  // like any unopenable path.
  std::ifstream file;
  std::error_code error;
  if (!std::filesystem::is_directory(path, error)) file.open(path);
  THROW_CHECK_FILE_OPEN(file, path.string());

  std::string line;
  // An empty file reads as an empty header line, whose count does not parse.
  if (!std::getline(file, line)) line.clear();
  const std::vector<std::string> header = SplitTokens(line);
  const uint32_t num_features = ParseUInt32(header.empty() ? std::string() : header[0]);
  CheckNumTokens(header, 2, 1, path);
  const uint32_t dim = ParseUInt32(header[1]);
  THROW_CHECK_EQ(dim, 128) << "SIFT features must have 128 dimensions";

  // Grown line by line rather than sized from the header, so that a forged
  // count cannot allocate more than the file holds.
  FeatureKeypoints read_keypoints;
  std::vector<uint8_t> read_descriptors;
  for (uint32_t i = 0; i < num_features; ++i) {
    const size_t line_number = static_cast<size_t>(i) + 2;
    if (!std::getline(file, line)) {
      throw std::invalid_argument(path.string() + " ends at line " +
                                  std::to_string(line_number - 1) + " but announces " +
                                  std::to_string(num_features) + " features");
    }
    const std::vector<std::string> tokens = SplitTokens(line);
    CheckNumTokens(tokens, kTokensPerFeature, line_number, path);
    const float x = ParseKeypointValue(tokens[0]);
    const float y = ParseKeypointValue(tokens[1]);
    const float scale = ParseKeypointValue(tokens[2]);
    const float orientation = ParseKeypointValue(tokens[3]);
    read_keypoints.emplace_back(x, y, scale, orientation);
    for (size_t j = 0; j < kSiftDim; ++j) {
      const float value = ParseDescriptorValue(tokens[4 + j]);
      THROW_CHECK_GE(value, 0);
      THROW_CHECK_LE(value, 255);
      read_descriptors.push_back(static_cast<uint8_t>(value));
    }
  }

  *keypoints = std::move(read_keypoints);
  descriptors->resize(num_features, kSiftDim);
  if (num_features > 0) {
    std::copy(read_descriptors.begin(), read_descriptors.end(), descriptors->data());
  }
}

}  // namespace sfmkit
