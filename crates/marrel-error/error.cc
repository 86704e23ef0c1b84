/*
 * Builds and prints chains of errors: wrapping moves the current message to the front of the
 * causes, and the report lists them from outermost to innermost. The const overload works on a
 * copy and forwards to the rvalue one.
 */
#include "crates/marrel-error/error.h"

#include <fmt/format.h>

namespace marrel {
namespace {

// Indents every line after the first by `indent` spaces.
std::string IndentContinuation(const std::string& text, size_t indent) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out.append(indent, ' ');
  }
  return out;
}

}  // namespace

Error::Error(std::string message) : message_(std::move(message)) {}

Error Error::Context(std::string message) && {
  causes_.insert(causes_.begin(), std::move(message_));
  message_ = std::move(message);
  return std::move(*this);
}

Error Error::Context(std::string message) const& {
  Error copy = *this;
  return std::move(copy).Context(std::move(message));
}

std::string Error::Report() const {
  std::string out = message_;
  if (causes_.empty()) return out;
  out += "\n\nCaused by:";
  if (causes_.size() == 1) {
    out += "\n    " + IndentContinuation(causes_[0], 4);
    return out;
  }
  for (size_t i = 0; i < causes_.size(); ++i) {
    // The index field of 5 plus ": " takes 7 columns, so continuation lines are indented by 7 to
    // line up.
    out += fmt::format("\n{:>5}: {}", i, IndentContinuation(causes_[i], 7));
  }
  return out;
}

void Fault(const std::string& message) { throw InternalFault(message); }

}  // namespace marrel
