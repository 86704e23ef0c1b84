// The PDF of a staged workspace, compiled by the bundled typst
// ("binaries/typst-linux-x86_64/typst" in the resources) with the command
// line
//
//   compile --root ROOT --package-cache-path ROOT/packages
//           --font-path ROOT/fonts --ignore-system-fonts ROOT/report.typ PDF
//
// started in the current job (a cancel kills it). Exit code 0 means the PDF
// was written; otherwise the reason is the first "error:" line of its
// standard error. Log target "corvane_lib::export::report::typst::compile".
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "src/common/app_handle.h"

namespace corvane::exports::report::typst {

inline constexpr std::string_view kCompileTarget = "corvane_lib::export::report::typst::compile";
inline constexpr std::string_view kTypstRelativePath = "binaries/typst-linux-x86_64/typst";
inline constexpr std::string_view kNoReason = "the compiler gave no reason";

struct TypstCompileError {
  enum class Kind {
    kTypstMissing,   // `message`: the executable cannot be located
    kIo,             // `message`: it could not be started or waited for
    kCompileFailed,  // `reason` and the whole standard error `stderr_text`
  };
  Kind kind = Kind::kTypstMissing;
  std::string message;
  std::string reason;
  std::string stderr_text;
};

// The typst executable in the resources (not checked), or "Failed to
// resolve the typst executable path: <reason>".
std::expected<std::filesystem::path, std::string> resolve_typst_executable(
    const common::AppHandle& app);

// The reason in typst's standard error: the rest of the first line that,
// trimmed, begins with "error:" (trimmed again), else the first line that
// is not blank, else `kNoReason`. Invalid UTF-8 becomes U+FFFD first.
std::string compile_failure_reason(std::string_view stderr_bytes);

// Compiles "report.typ" of `workspace_root` into `pdf_path` and answers
// that path.
std::expected<std::filesystem::path, TypstCompileError> compile_pdf(
    const common::AppHandle& app, const std::filesystem::path& workspace_root,
    const std::filesystem::path& pdf_path);

}  // namespace corvane::exports::report::typst
