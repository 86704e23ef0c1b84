// Context messages for the failed file steps of evaluation, export and the
// quality report. Each wrapper passes a successful result through untouched
// (building no message) and wraps a failure's error in one new message, the
// old error staying below it as the cause.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "crates/marrel-error/error.h"

namespace marrel::render {

template <typename T, typename MakeMessage>
marrel::Result<T> with_context(marrel::Result<T> result, MakeMessage&& make_message) {
  if (result) return result;
  return std::unexpected(std::move(result.error()).Context(make_message()));
}

// "Writing {}" with the path of the quality report file.
template <typename T>
marrel::Result<T> context_writing_report(marrel::Result<T> r, const std::filesystem::path& path) {
  return with_context(std::move(r), [&] { return fmt::format("Writing {}", path.string()); });
}

// "Creating report directory {}".
template <typename T>
marrel::Result<T> context_report_dir(marrel::Result<T> r, const std::filesystem::path& dir) {
  return with_context(std::move(r),
                      [&] { return fmt::format("Creating report directory {}", dir.string()); });
}

// "Failed to create eval output directory {}".
template <typename T>
marrel::Result<T> context_eval_dir(marrel::Result<T> r, const std::filesystem::path& dir) {
  return with_context(std::move(r), [&] {
    return fmt::format("Failed to create eval output directory {}", dir.string());
  });
}

// "Creating export directory {}".
template <typename T>
marrel::Result<T> context_export_dir(marrel::Result<T> r, const std::filesystem::path& dir) {
  return with_context(std::move(r),
                      [&] { return fmt::format("Creating export directory {}", dir.string()); });
}

// The caller's own message, "Failed to export ply {}" with the PLY's path;
// dropped when the step succeeded.
template <typename T>
marrel::Result<T> context_export_ply(marrel::Result<T> r, std::string message) {
  return with_context(std::move(r), [&] { return std::move(message); });
}

}  // namespace marrel::render
