// The trainer's error value and its internal faults.
//
// Fallible operations return std::expected<T, Error>. An Error carries a
// message and the chain of its causes, innermost last; Context() wraps it in
// a new message as it travels up. Broken invariants are not errors but
// internal faults: they throw InternalFault, which the entry point turns into
// exit status 101.
#pragma once

#include <expected>
#include <stdexcept>
#include <string>
#include <vector>

namespace marrel {

class Error {
 public:
  explicit Error(std::string message);

  // Wraps this error: `message` becomes the message and the old message the
  // first cause.
  Error Context(std::string message) &&;
  Error Context(std::string message) const&;

  const std::string& message() const { return message_; }
  // The causes, outermost first.
  const std::vector<std::string>& causes() const { return causes_; }

  // The text printed after "Error: ": the message and, when there are causes,
  // a blank line, "Caused by:" and one line per cause (numbered when there are
  // two or more).
  std::string Report() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

template <typename T>
using Result = std::expected<T, Error>;

// A broken invariant of the trainer; carries the fault's message.
class InternalFault : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Stops the current operation with an internal fault.
[[noreturn]] void Fault(const std::string& message);

}  // namespace marrel
