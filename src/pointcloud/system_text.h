// The text of a system error as the point-cloud messages show it: "No such
// file or directory (os error 2)".
#pragma once

#include <fmt/format.h>

#include <string>
#include <system_error>

namespace corvane::pointcloud {

inline std::string system_text(const std::error_code& code) {
  return fmt::format("{} (os error {})", code.message(), code.value());
}
inline std::string system_text(int error_number) {
  return system_text(std::error_code(error_number, std::system_category()));
}

}  // namespace corvane::pointcloud
