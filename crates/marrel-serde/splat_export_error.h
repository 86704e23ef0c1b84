// Error value of the splat PLY export.
#pragma once

#include <string>

#include "crates/marrel-error/error.h"

namespace marrel::serde {

class SplatExportError {
 public:
  enum class Kind { kFetch, kConversion, kSerialization };

  // Reading the splat data back from the GPU failed.
  static SplatExportError Fetch();
  // The data read back cannot be taken as 32-bit floats.
  static SplatExportError Conversion();
  // The PLY row writer failed; `writer_error` is the writer's message.
  static SplatExportError Serialization(std::string writer_error);

  Kind kind() const { return kind_; }
  std::string Message() const;
  // The trainer's error value carrying this message.
  Error ToError() const { return Error(Message()); }

 private:
  SplatExportError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace marrel::serde
