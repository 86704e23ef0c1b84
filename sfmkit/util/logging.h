// Logging set-up, precondition checks and the version banner of the engine.
//
// Every log line carries the engine's own prefix (severity letter, date, time
// with microseconds, thread id). A broken precondition is logged once at error
// level as "Check failed: ..." and then thrown as std::invalid_argument with
// the same text. Checks of option records log the failure and return false.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <glog/logging.h>

namespace sfmkit {

// Sets glog's flags, installs FormatLogPrefix and initialises glog with the
// program path (argv[0]).
void InitializeLogging(char** argv);

// Writes the engine's log-line prefix for one record, e.g.
// "I20261204 14:03:07.000123  5120]".
void FormatLogPrefix(std::ostream& s, const google::LogMessageInfo& info, void* data);

// "QUENDAR 1.0.0".
std::string GetVersionInfo();
// "Build adbfeff 2026-12-04".
std::string GetBuildInfo();

// Sets OpenImageIO's global "threads" and "exr_threads" to 1, once per process.
void InitImageIoThreadsOnce();

void LogCheckOpFailure(const char* left_text, const char* op_text,
                       const char* right_text, const std::string& left,
                       const std::string& right);

// Option checks: true when the comparison held, otherwise logs
// "Check failed: %s %s %s (%s vs. %s)" with the values in decimal (doubles
// with six decimals) and returns false.
template <typename A, typename B>
bool CheckOpFailure(bool result, const A& left, const B& right, const char* left_text,
                    const char* right_text, const char* op_text) {
  if (result) return true;
  LogCheckOpFailure(left_text, op_text, right_text, std::to_string(left),
                    std::to_string(right));
  return false;
}
// A condition-only option check: logs "Check failed: %s" when false.
bool CheckConditionFailure(bool result, const char* condition_text);

// The last option check (CHECK_OPTION*) that failed on the calling thread:
// its expression as written ("max_num_features > 0") and, for comparisons,
// the two values ("-3 vs. 0"). Empty before any failure.
struct FailedOptionCheck {
  std::string expression;
  std::string values;
};
const FailedOptionCheck& LastFailedOptionCheck();

namespace internal {

// Collects the text of one failed check; on destruction logs it at error level
// and, unless an exception is already propagating, throws it.
class CheckFailureStream {
 public:
  CheckFailureStream(const char* file, int line, const std::string& prefix);
  CheckFailureStream(const CheckFailureStream&) = delete;
  CheckFailureStream& operator=(const CheckFailureStream&) = delete;
  ~CheckFailureStream() noexcept(false);
  std::ostream& stream() { return stream_; }

 private:
  const char* file_;
  int line_;
  std::ostringstream stream_;
};

// Writes a check operand as the stream operators do, characters quoted when
// printable and otherwise as "char value N".
template <typename T>
void WriteCheckValue(std::ostream& os, const T& v) {
  os << v;
}
void WriteCheckValue(std::ostream& os, const char& v);
void WriteCheckValue(std::ostream& os, const signed char& v);
void WriteCheckValue(std::ostream& os, const unsigned char& v);
void WriteCheckValue(std::ostream& os, const std::nullptr_t& v);

template <typename A, typename B>
std::string MakeCheckOpString(const A& a, const B& b, const char* expr) {
  std::ostringstream os;
  os << "Check failed: " << expr << " (";
  WriteCheckValue(os, a);
  os << " vs. ";
  WriteCheckValue(os, b);
  os << ") ";
  return os.str();
}

#define SFMKIT_DEFINE_CHECK_OP_IMPL(name, op)                                   \
  template <typename A, typename B>                                           \
  std::optional<std::string> Check##name##Impl(const A& a, const B& b,         \
                                               const char* expr) {             \
    if (a op b) return std::nullopt;                                          \
    return MakeCheckOpString(a, b, expr);                                     \
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
SFMKIT_DEFINE_CHECK_OP_IMPL(EQ, ==)
SFMKIT_DEFINE_CHECK_OP_IMPL(NE, !=)
SFMKIT_DEFINE_CHECK_OP_IMPL(LE, <=)
SFMKIT_DEFINE_CHECK_OP_IMPL(LT, <)
SFMKIT_DEFINE_CHECK_OP_IMPL(GE, >=)
SFMKIT_DEFINE_CHECK_OP_IMPL(GT, >)
#pragma GCC diagnostic pop
#undef SFMKIT_DEFINE_CHECK_OP_IMPL

[[noreturn]] void ThrowNotNull(const char* file, int line, const std::string& message);

}  // namespace internal

// Returns the pointer when it is not null; otherwise logs the message at error
// level and throws std::invalid_argument with exactly that message.
template <typename T>
T* ThrowCheckNotNull(const char* file, int line, const char* message, T* ptr) {
  if (ptr == nullptr) internal::ThrowNotNull(file, line, message);
  return ptr;
}

}  // namespace sfmkit

// Throwing precondition checks. Further text may be streamed after them:
//   THROW_CHECK_GT(n, 0) << "more detail";
#define THROW_CHECK(condition)                                               \
  if (condition) {                                                           \
  } else                                                                     \
    ::sfmkit::internal::CheckFailureStream(__FILE__, __LINE__,                \
                                           "Check failed: " #condition " ")  \
        .stream()

#define SFMKIT_THROW_CHECK_OP(name, op, a, b)                                   \
  for (auto sfmkit_check_result_ =                                              \
           ::sfmkit::internal::Check##name##Impl((a), (b), #a " " #op " " #b);  \
       sfmkit_check_result_; sfmkit_check_result_.reset())                      \
  ::sfmkit::internal::CheckFailureStream(__FILE__, __LINE__, *sfmkit_check_result_) \
      .stream()

#define THROW_CHECK_EQ(a, b) SFMKIT_THROW_CHECK_OP(EQ, ==, a, b)
#define THROW_CHECK_NE(a, b) SFMKIT_THROW_CHECK_OP(NE, !=, a, b)
#define THROW_CHECK_LE(a, b) SFMKIT_THROW_CHECK_OP(LE, <=, a, b)
#define THROW_CHECK_LT(a, b) SFMKIT_THROW_CHECK_OP(LT, <, a, b)
#define THROW_CHECK_GE(a, b) SFMKIT_THROW_CHECK_OP(GE, >=, a, b)
#define THROW_CHECK_GT(a, b) SFMKIT_THROW_CHECK_OP(GT, >, a, b)

#define THROW_CHECK_NOTNULL(ptr) \
  ::sfmkit::ThrowCheckNotNull(__FILE__, __LINE__, "'" #ptr "' Must be non NULL", (ptr))

// The same for a shared or unique pointer; the message names the pointer
// itself, and the raw pointer is returned.
#define THROW_CHECK_SHARED_NOTNULL(ptr) \
  ::sfmkit::ThrowCheckNotNull(__FILE__, __LINE__, "'" #ptr "' Must be non NULL", (ptr).get())

// A stream that failed to open: "Check failed: (file).is_open() Could not
// open <path>. Is the path a directory or does the parent dir not exist?"
#define THROW_CHECK_FILE_OPEN(file, path)                                    \
  THROW_CHECK((file).is_open())                                              \
      << "Could not open " << (path)                                         \
      << ". Is the path a directory or does the parent dir not exist?"

// An error that is not written as a check: logs the streamed text at error
// level and throws it as std::invalid_argument.
#define THROW_ERROR() \
  ::sfmkit::internal::CheckFailureStream(__FILE__, __LINE__, "").stream()

// Option-record checks: log the failure and make the enclosing Check() return
// false.
#define CHECK_OPTION_IMPL(expr) \
  if (!(expr)) return false

#define CHECK_OPTION(cond) \
  CHECK_OPTION_IMPL(::sfmkit::CheckConditionFailure((cond), #cond))
#define SFMKIT_CHECK_OPTION_OP(op, a, b) \
  CHECK_OPTION_IMPL(::sfmkit::CheckOpFailure((a)op(b), (a), (b), #a, #b, #op))
#define CHECK_OPTION_EQ(a, b) SFMKIT_CHECK_OPTION_OP(==, a, b)
#define CHECK_OPTION_NE(a, b) SFMKIT_CHECK_OPTION_OP(!=, a, b)
#define CHECK_OPTION_LT(a, b) SFMKIT_CHECK_OPTION_OP(<, a, b)
#define CHECK_OPTION_LE(a, b) SFMKIT_CHECK_OPTION_OP(<=, a, b)
#define CHECK_OPTION_GT(a, b) SFMKIT_CHECK_OPTION_OP(>, a, b)
#define CHECK_OPTION_GE(a, b) SFMKIT_CHECK_OPTION_OP(>=, a, b)
