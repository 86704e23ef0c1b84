// The typst program of the report build. The packaged typst 0.10 knows
// neither a package-cache option nor a way to ignore the system's fonts,
// so this launcher takes the report's command line
//
//   typst compile --root R --package-cache-path P --font-path F
//         --ignore-system-fonts INPUT OUTPUT
//
// and runs "typst-0.10.0" beside it as "compile --root R --font-path F
// INPUT OUTPUT" with its data and cache folders in a fresh scratch folder
// whose "typst/packages" links to P, and with an empty fontconfig
// configuration, so that only F's fonts and typst's embedded ones are
// found. Any other command line is refused ("error: unsupported
// arguments", exit 2).
//
// The compiler's standard output and error are the launcher's own and its
// exit code is passed on (128 plus the signal number when it was killed).
// Both run in the launcher's process group, so ending the group ends both.
// The scratch folder is removed when the compiler has ended.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCompilerName = "typst-0.10.0";

int Refuse(std::string_view message, int code) {
  std::fprintf(stderr, "error: %.*s\n", static_cast<int>(message.size()), message.data());
  return code;
}

// The report's command line: the values at positions 2, 4, 6, 8 and 9.
struct Arguments {
  std::string root, packages, fonts, input, output;
};

bool ParseArguments(int argc, char** argv, Arguments& out) {
  if (argc != 11) return false;
  const std::vector<std::string_view> fixed = {"compile", "--root", "--package-cache-path",
                                               "--font-path", "--ignore-system-fonts"};
  if (argv[1] != fixed[0] || argv[2] != fixed[1] || argv[4] != fixed[2] ||
      argv[6] != fixed[3] || argv[8] != fixed[4]) {
    return false;
  }
  out = Arguments{argv[3], argv[5], argv[7], argv[9], argv[10]};
  return true;
}

// The folder of this executable (through /proc, so a link to the launcher
// still finds the compiler beside the launcher's real file).
fs::path OwnFolder(const char* argv0) {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) self = fs::absolute(argv0, error);
  return self.parent_path();
}

// Prepares the scratch folder: data/typst/packages -> `packages`, an empty
// cache folder, a font-less fontconfig file pointing at an empty folder.
bool PrepareScratch(const fs::path& scratch, const fs::path& packages, std::string& message) {
  std::error_code error;
  fs::create_directories(scratch / "data" / "typst", error);
  if (!error) fs::create_directories(scratch / "cache", error);
  if (!error) fs::create_directories(scratch / "no-fonts", error);
  if (!error) fs::create_directory_symlink(fs::absolute(packages), scratch / "data/typst/packages",
                                           error);
  if (error) {
    message = "cannot prepare " + scratch.string() + ": " + error.message();
    return false;
  }
  std::ofstream config(scratch / "fonts.conf", std::ios::trunc);
  config << "<?xml version=\"1.0\"?>\n<fontconfig>\n  <dir>" << (scratch / "no-fonts").string()
         << "</dir>\n</fontconfig>\n";
  config.close();
  if (!config) {
    message = "cannot write " + (scratch / "fonts.conf").string();
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args;
  if (!ParseArguments(argc, argv, args)) return Refuse("unsupported arguments", 2);

  const fs::path compiler = OwnFolder(argv[0]) / kCompilerName;
  if (access(compiler.c_str(), X_OK) != 0) {
    return Refuse("the typst compiler is missing: " + compiler.string(), 2);
  }

  std::string base = (fs::temp_directory_path() / "corvane-typst-XXXXXX").string();
  if (mkdtemp(base.data()) == nullptr) {
    return Refuse(std::string("cannot make a scratch folder: ") + std::strerror(errno), 2);
  }
  const fs::path scratch = base;
  std::string message;
  int code = 2;
  if (!PrepareScratch(scratch, args.packages, message)) {
    Refuse(message, 2);
  } else {
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
      setenv("XDG_CACHE_HOME", (scratch / "cache").c_str(), 1);
      setenv("FONTCONFIG_FILE", (scratch / "fonts.conf").c_str(), 1);
      unsetenv("TYPST_ROOT");
      unsetenv("TYPST_FONT_PATHS");
      std::vector<std::string> words = {std::string(kCompilerName), "compile", "--root",
                                        args.root, "--font-path", args.fonts, args.input,
                                        args.output};
      std::vector<char*> list;
      for (auto& word : words) list.push_back(word.data());
      list.push_back(nullptr);
      execv(compiler.c_str(), list.data());
      std::fprintf(stderr, "error: cannot start %s: %s\n", compiler.c_str(), std::strerror(errno));
      _exit(2);
    }
    if (pid < 0) {
      Refuse(std::string("cannot start the compiler: ") + std::strerror(errno), 2);
    } else {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return code;
}
