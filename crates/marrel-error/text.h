// Text from bytes that may not be valid UTF-8 (paths, file contents).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace marrel {

// Decodes the UTF-8 sequence at `at` and advances past it; an invalid or
// cut-off sequence decodes as U+FFFD and advances by one byte.
char32_t DecodeUtf8(std::string_view bytes, size_t& at);

// `bytes` with every invalid sequence replaced by U+FFFD.
std::string LossyUtf8(std::string_view bytes);

// A path as text for messages, invalid sequences replaced.
inline std::string PathText(const std::filesystem::path& path) { return LossyUtf8(path.native()); }

}  // namespace marrel
