// Reading one record from a JSON file: the whole file must be one JSON
// value (white space may follow it), read by the record's own reader.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace corvane::common {

// The parsed value of the file at `path`, or "Failed to read <path>:
// <error>" / "Failed to parse <path>: <error>".
std::expected<nlohmann::json, std::string> read_json_file_value(const std::filesystem::path& path);

// R is read with R::from_json_value; its failure is a parse failure too.
template <typename R>
std::expected<R, std::string> read_json_file(const std::filesystem::path& path) {
  auto value = read_json_file_value(path);
  if (!value) return std::unexpected(std::move(value.error()));
  auto record = R::from_json_value(*value);
  if (!record) {
    return std::unexpected(fmt::format("Failed to parse {}: {}", path.string(), record.error()));
  }
  return std::move(*record);
}

}  // namespace corvane::common
