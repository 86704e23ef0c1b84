// Records of project packages that commands receive as arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "src/common/json_record.h"

namespace corvane::common {

// One image of a package segment whose images were linked instead of
// copied: its file name and, when recorded, its size in bytes. In the
// array form "size" may be left off the end.
struct LinkedImage : JsonRecord<LinkedImage> {
  std::string name;
  std::optional<std::uint64_t> size;

  bool operator==(const LinkedImage&) const = default;
};

extern template struct JsonRecord<LinkedImage>;

}  // namespace corvane::common
