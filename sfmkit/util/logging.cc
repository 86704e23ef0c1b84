/*
 * Sets up glog with the engine's line prefix and reports failed checks. A throwing check gathers
 * its text in a temporary CheckFailureStream, whose destructor logs and throws once the whole
 * statement has been streamed. An option check logs too, but keeps a record in a thread-local
 * variable that LastFailedOptionCheck hands out.
 */
#include "sfmkit/util/logging.h"

#include <unistd.h>

#include <cstdlib>
#include <iomanip>
#include <mutex>

#include <OpenImageIO/imageio.h>
#include <gflags/gflags.h>

#include "sfmkit/util/misc.h"

namespace sfmkit {

void InitializeLogging(char** argv) {
  // glog defines these flags without declaring them in its headers.
  gflags::SetCommandLineOption("log_backtrace_at", "");
  gflags::SetCommandLineOption("symbolize_stacktrace", "false");
  // glog aborts when it is initialised twice, so this may run only once per process.
  google::InitGoogleLogging(argv[0], &FormatLogPrefix, nullptr);
}

void FormatLogPrefix(std::ostream& s, const google::LogMessageInfo& info, void*) {
  // A width holds for one field, but a fill character stays, so it is put back to '0' after the
  // thread id. Years count from 1900 and months from 0: 126 and 11 print as 202612.
  const google::LogMessageTime& t = info.time;
  // glog fills the stream with '0' before calling us.
  s << info.severity[0] << std::setw(4) << 1900 + t.year() << std::setw(2) << 1 + t.month()
    << std::setw(2) << t.day() << ' ' << std::setw(2) << t.hour() << ':' << std::setw(2)
    << t.min() << ':' << std::setw(2) << t.sec() << '.' << std::setw(6) << t.usec() << ' '
    << std::setfill(' ') << std::setw(5) << static_cast<unsigned>(info.thread_id)
    << std::setfill('0') << ']';
}

std::string GetVersionInfo() { return FormatString("QUENDAR %s", "1.0.0"); }

std::string GetBuildInfo() { return FormatString("Build %s %s", "adbfeff", "2026-12-04"); }

void InitImageIoThreadsOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    OIIO::attribute("threads", 1);
    OIIO::attribute("exr_threads", 1);
    // Registered within the once-only call, so a single handler takes the worker threads out of
    // the shared pool at normal exit.
    std::atexit([] { OIIO::default_thread_pool()->resize(0); });
  });
}

namespace {

// The option check that failed last on this thread.
thread_local FailedOptionCheck last_failed_option_check;

}  // namespace

void LogCheckOpFailure(const char* left_text, const char* op_text, const char* right_text,
                       const std::string& left, const std::string& right) {
  // Replaces this thread's earlier record. A check that passes does not clear it, so it is
  // meaningful only right after a failure.
  last_failed_option_check = {FormatString("%s %s %s", left_text, op_text, right_text),
                              left + " vs. " + right};
  LOG(ERROR) << FormatString("Check failed: %s %s %s (%s vs. %s)", left_text, op_text,
                             right_text, left.c_str(), right.c_str());
}

bool CheckConditionFailure(bool result, const char* condition_text) {
  if (result) return true;
  last_failed_option_check = {condition_text, ""};
  LOG(ERROR) << FormatString("Check failed: %s", condition_text);
  return false;
}

// The reference is to the calling thread's own variable, so copy it to keep it past the next
// failure.
const FailedOptionCheck& LastFailedOptionCheck() { return last_failed_option_check; }

namespace internal {

CheckFailureStream::CheckFailureStream(const char* file, int line, const std::string& prefix)
    : file_(file), line_(line) {
  stream_ << prefix;
}

CheckFailureStream::~CheckFailureStream() noexcept(false) {
  const std::string message = stream_.str();
  google::LogMessage(file_, line_, google::GLOG_ERROR).stream() << message;
  // Throwing from a destructor during unwinding would call std::terminate, so then only the log
  // record remains.
  if (std::uncaught_exceptions() == 0) {
    throw std::invalid_argument(message);
  }
}

void WriteCheckValue(std::ostream& os, const char& v) {
  // 32 to 126 is printable ASCII: 106 is written as 'j', a line feed as "char value 10".
  if (v >= 32 && v <= 126) {
    os << "'" << v << "'";
  } else {
    os << "char value " << static_cast<int>(v);
  }
}

void WriteCheckValue(std::ostream& os, const signed char& v) {
  if (v >= 32 && v <= 126) {
    os << "'" << static_cast<char>(v) << "'";
  } else {
    os << "signed char value " << static_cast<int>(v);
  }
}

void WriteCheckValue(std::ostream& os, const unsigned char& v) {
  if (v >= 32 && v <= 126) {
    os << "'" << static_cast<char>(v) << "'";
  } else {
    os << "unsigned char value " << static_cast<int>(v);
  }
}

void WriteCheckValue(std::ostream& os, const std::nullptr_t&) { os << "nullptr"; }

void ThrowNotNull(const char* file, int line, const std::string& message) {
  google::LogMessage(file, line, google::GLOG_ERROR).stream() << message;
  throw std::invalid_argument(message);
}

}  // namespace internal
}  // namespace sfmkit
