// The typst launcher with the packaged typst 0.10: its command line, the
// package cache it is given and the fonts it leaves out.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/process.h"

namespace {

namespace fs = std::filesystem;
namespace pp = ::platform::process;

// The code stays -1 when no child was started, a value that none of the expected exit codes (0, 1
// and 2) can be mistaken for.
struct ToolRun {
  int code = -1;
  std::string out, err;
};

// Runs a program to its end with no input and gathers both output streams. An empty `temp_folder`
// adds no TMPDIR to the command; a failed spawn marks the test as failed and returns a default
// ToolRun.
ToolRun Start(const std::string& program, const std::vector<std::string>& args,
          const std::string& temp_folder = "") {
  pp::Command command;
  command.program = program;
  command.args = args;
  if (!temp_folder.empty()) command.env.emplace_back("TMPDIR", temp_folder);
  command.stdin_mode = pp::Stdio::kNull;
  command.stdout_mode = pp::Stdio::kPipe;
  command.stderr_mode = pp::Stdio::kPipe;
  auto child = pp::Spawn(command);
  EXPECT_TRUE(child.has_value());
  if (!child) return {};
  ToolRun run;
  // typst writes little; standard output stays empty, so reading the two
  // pipes one after the other cannot block.
  for (auto [fd, text] : {std::pair{child->stdout_pipe().get(), &run.out},
                          std::pair{child->stderr_pipe().get(), &run.err}}) {
    char buffer[4096];
    // A read of 0 means the child has closed its end; an error, -1, ends the loop as well.
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text->append(buffer, n);
  }
  // Waiting comes after the pipes are drained, since a child blocked on a full pipe would never
  // exit.
  run.code = child->Wait()->code;
  return run;
}

void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a compiler is started on it.
  std::ofstream(path, std::ios::binary) << text;
}

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name give each test its own workspace, also when several test
    // processes run side by side.
    root_ = fs::temp_directory_path() / ("typst_launcher_" + std::to_string(getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier process with the same id may have left, such as an old out.pdf that
    // would make a failed run look good.
    fs::remove_all(root_);
    fs::create_directories(root_ / "packages" / "preview");
    fs::create_directories(root_ / "fonts");
  }
  void TearDown() override { fs::remove_all(root_); }

  // The compiler is looked for beside the launcher. Tests that really compile skip without it; the
  // refusal test runs either way.
  bool HaveCompiler() const {
    return fs::exists(fs::path(TYPST_LAUNCHER).parent_path() / "typst-0.10.0");
  }

  // The report's command line for `input` in the workspace.
  ToolRun Compile(const std::string& input, const std::string& temp_folder = "") {
    return Start(TYPST_LAUNCHER,
                 {"compile", "--root", root_.string(), "--package-cache-path",
                  (root_ / "packages").string(), "--font-path", (root_ / "fonts").string(),
                  "--ignore-system-fonts", (root_ / input).string(), (root_ / "out.pdf").string()},
                 temp_folder);
  }

  fs::path root_;
};

// The accepted form has exactly ten arguments in a fixed order. The cases go from none at all to
// one missing at the end, two options swapped and one too many.
TEST_F(LauncherTest, RefusesEveryOtherCommandLine) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--version"},
      {"compile", "in.typ", "out.pdf"},
      {"compile", "--root", "r", "--package-cache-path", "p", "--font-path", "f",
       "--ignore-system-fonts", "in.typ"},
      {"compile", "--root", "r", "--font-path", "f", "--package-cache-path", "p",
       "--ignore-system-fonts", "in.typ", "out.pdf"},
      {"compile", "--root", "r", "--package-cache-path", "p", "--font-path", "f",
       "--ignore-system-fonts", "in.typ", "out.pdf", "extra"},
  };
  for (const auto& args : cases) {
    const ToolRun run = Start(TYPST_LAUNCHER, args);
    // The sizes 0, 1, 3, 9, 10 and 11 all differ, so the printed number tells which case failed.
    EXPECT_EQ(run.code, 2) << args.size();
    EXPECT_EQ(run.err, "error: unsupported arguments\n");
  }
}

TEST_F(LauncherTest, FindsAPackageInTheGivenCache) {
  if (!HaveCompiler()) GTEST_SKIP() << "no packaged typst";
  // The folders below the cache mirror the import: @preview/greeting:0.1.0 is
  // preview/greeting/0.1.0.
  const fs::path package = root_ / "packages/preview/greeting/0.1.0";
  Write(package / "typst.toml",
        "[package]\nname = \"greeting\"\nversion = \"0.1.0\"\nentrypoint = \"lib.typ\"\n"
        "authors = [\"Corvane\"]\nlicense = \"MIT\"\ndescription = \"A test package\"\n");
  Write(package / "lib.typ", "#let greet = [Greetings from a vendored package]\n");
  Write(root_ / "main.typ", "#import \"@preview/greeting:0.1.0\": greet\n#greet\n");

  const ToolRun found = Compile("main.typ");
  EXPECT_EQ(found.code, 0) << found.err;
  EXPECT_TRUE(fs::is_regular_file(root_ / "out.pdf"));

  // With the package gone from the cache, the same document has to fail, which shows that the
  // first run took it from there.
  fs::remove_all(root_ / "packages/preview/greeting");
  fs::remove(root_ / "out.pdf");
  const ToolRun missing = Compile("main.typ");
  EXPECT_NE(missing.code, 0);
  // The leading newline asks for the message at the start of a line that is not the first.
  EXPECT_NE(missing.err.find("\nerror: "), std::string::npos) << missing.err;
}

TEST_F(LauncherTest, LeavesTheSystemFontsOut) {
  if (!HaveCompiler()) GTEST_SKIP() << "no packaged typst";
  // DejaVu Sans is installed on the system but not in the font folder.
  if (!fs::exists("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")) GTEST_SKIP();
  Write(root_ / "main.typ", "#set text(font: \"DejaVu Sans\")\nSystem fonts stay out.\n");
  const ToolRun run = Compile("main.typ");
  // The missing font must not fail the compilation, and the checks below need the PDF it writes.
  ASSERT_EQ(run.code, 0) << run.err;
  const ToolRun fonts = Start("pdffonts", {(root_ / "out.pdf").string()});
  if (fonts.code != 0) GTEST_SKIP() << "no pdffonts";
  EXPECT_EQ(fonts.out.find("DejaVuSans"), std::string::npos) << fonts.out;
  // The text is set in the fallback font instead, so the list is not merely empty.
  EXPECT_NE(fonts.out.find("LinLibertine"), std::string::npos) << fonts.out;

  // Given in the font folder, the same font is used.
  fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", root_ / "fonts/DejaVuSans.ttf");
  // The document is unchanged and out.pdf is overwritten, so the font folder is the one difference
  // between the runs.
  ASSERT_EQ(Compile("main.typ").code, 0);
  EXPECT_NE(Start("pdffonts", {(root_ / "out.pdf").string()}).out.find("DejaVuSans"),
            std::string::npos);
}

TEST_F(LauncherTest, PassesTheExitCodeAndLeavesNoScratchFolder) {
  if (!HaveCompiler()) GTEST_SKIP() << "no packaged typst";
  // The launcher's scratch folder goes below TMPDIR.
  const fs::path temp = root_ / "tmp";
  fs::create_directories(temp);
  // The parenthesis is never closed, which is a syntax error for the compiler.
  Write(root_ / "broken.typ", "#let x = (\n");
  const ToolRun run = Compile("broken.typ", temp.string());
  // The launcher's own refusal is 2, so a 1 shows that the compiler ran and its code came through.
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("error:"), std::string::npos);
  // The folder was empty before the run, so whatever is found here was left behind by it, even
  // though the compilation failed.
  EXPECT_TRUE(fs::is_empty(temp));
}

}  // namespace
