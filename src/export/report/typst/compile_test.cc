// The PDF compilation with a stand-in typst: its command line, the
// reasons it reports and a missing executable.
#include "src/export/report/typst/compile.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "src/common/app_handle_testing.h"
#include "src/common/testing.h"

namespace corvane::exports::report::typst {
namespace {

namespace fs = std::filesystem;

// Feeds raw standard error to the reason search, without starting a process.
TEST(CompileFailureReason, Table) {
  struct Case {
    std::string stderr_bytes;
    std::string reason;
  };
  // The rows cover an error line after a warning, surrounding blanks with a CRLF ending, an empty
  // reason, the fallback to the first line with text, input without any text, a byte that is not
  // UTF-8, and two errors of which the first wins.
  const std::vector<Case> cases = {
      {"warning: unknown font\nerror: failed to load file\n", "failed to load file"},
      {"  error:   boom  \r\n", "boom"},
      {"error:", ""},
      {"\n\n  panicked here \n", "panicked here"},
      {"", std::string(kNoReason)},
      {" \n\t\n", std::string(kNoReason)},
      {"error: bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {"note\nerror: first\nerror: second", "first"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compile_failure_reason(c.stderr_bytes), c.reason) << c.stderr_bytes;
  }
}

// The scratch folder plays the resource folder, so `compile_pdf` finds whatever program a test
// puts at `kTypstRelativePath` below it. A test that puts none there sees a missing executable.
class CompileTest : public ::testing::Test {
 protected:
  void SetUp() override { app_.SetFolder(common::BaseFolder::kResource, dir_.path()); }

  // A stand-in typst that records its arguments, writes `stderr_text` and
  // exits with `code` (writing the PDF first when `write_pdf`).
  void StandIn(const std::string& stderr_text, int code, bool write_pdf) {
    const fs::path program = dir_.path() / kTypstRelativePath;
    fs::create_directories(program.parent_path());
    // Kept in a file that the script prints with `cat`, so the text needs no shell quoting.
    testutil::WriteFile(dir_.Path("stderr.txt"), stderr_text);
    // The script writes one argument per line to args.txt. The PDF path is the tenth argument, and
    // the braces in `${10}` matter: the shell would read `$10` as `$1` followed by a 0.
    testutil::WriteFile(
        program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + dir_.Path("args.txt").string() +
                     "'\n" + (write_pdf ? "echo pdf > \"${10}\"\n" : "") + "cat '" +
                     dir_.Path("stderr.txt").string() + "' >&2\nexit " + std::to_string(code) +
                     "\n");
    // Without the execute permission the script could not be started, which is the case the last
    // test relies on.
    chmod(program.c_str(), 0755);
  }

  testutil::ScratchDir dir_{"report_compile"};
  common::RecordingAppHandle app_;
};

TEST_F(CompileTest, RunsTheReportCommandLine) {
  StandIn("", 0, true);
  const fs::path root = dir_.Path("ws"), pdf = dir_.Path("out.pdf");
  auto result = compile_pdf(app_, root, pdf);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, pdf);
  // Compares the whole list, so a changed order, a missing option or an extra one fails the test.
  EXPECT_EQ(testutil::ReadFile(dir_.Path("args.txt")),
            "compile\n--root\n" + root.string() + "\n--package-cache-path\n" +
                (root / "packages").string() + "\n--font-path\n" + (root / "fonts").string() +
                "\n--ignore-system-fonts\n" + (root / "report.typ").string() + "\n" +
                pdf.string() + "\n");
}

TEST_F(CompileTest, AFailureCarriesTheReasonAndTheWholeStandardError) {
  // Writes the PDF and still exits with 1, to show that the exit code outweighs the presence of
  // the file.
  StandIn("warning: slow\nerror: failed to load file\n", 1, true);
  auto result = compile_pdf(app_, dir_.Path("ws"), dir_.Path("out.pdf"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, TypstCompileError::Kind::kCompileFailed);
  EXPECT_EQ(result.error().reason, "failed to load file");
  EXPECT_EQ(result.error().stderr_text, "warning: slow\nerror: failed to load file\n");
  // The PDF was written all the same; it stays.
  EXPECT_TRUE(fs::exists(dir_.Path("out.pdf")));
}

TEST_F(CompileTest, AMissingExecutableIsReportedBeforeAnyStart) {
  auto missing = compile_pdf(app_, dir_.Path("ws"), dir_.Path("out.pdf"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, TypstCompileError::Kind::kTypstMissing);
  EXPECT_EQ(missing.error().message,
            "typst not found at " + (dir_.path() / kTypstRelativePath).string());

  // This handle has no resource folder set, so resolving the path already fails, one step earlier
  // than above.
  common::RecordingAppHandle no_resources;
  auto unresolved = compile_pdf(no_resources, dir_.Path("ws"), dir_.Path("out.pdf"));
  ASSERT_FALSE(unresolved.has_value());
  EXPECT_EQ(unresolved.error().message,
            "Failed to resolve the typst executable path: unknown path");
}

TEST_F(CompileTest, AProgramThatCannotStartIsAnIoFailure) {
  const fs::path program = dir_.path() / kTypstRelativePath;
  fs::create_directories(program.parent_path());
  // The file exists and so passes the existence check, but it gets no execute permission; the
  // failure comes from starting it.
  testutil::WriteFile(program, "not executable");
  auto result = compile_pdf(app_, dir_.Path("ws"), dir_.Path("out.pdf"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, TypstCompileError::Kind::kIo);
  EXPECT_FALSE(result.error().message.empty());
}

}  // namespace
}  // namespace corvane::exports::report::typst
