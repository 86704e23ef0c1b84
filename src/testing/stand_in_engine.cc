/*
 * Builds a shell script from the settings of a test, puts it where the engine is expected, and
 * reads back the traces its runs leave. Settings are fixed as quoted text when the script is
 * written, so a later change needs another write. The script and the readers share calls.txt and
 * engine.pid in the resource folder.
 */
#include "src/testing/stand_in_engine.h"

#include <signal.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "src/common/engine_path.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;

// Single quotes for the shell.
std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// A test of "$*" against a text; an empty text never matches.
std::string Matches(const std::string& text) {
  if (text.empty()) return "false";
  // The quoted text is literal inside the pattern, so a * in it is no wildcard, while the outer
  // stars let it match anywhere in the arguments.
  return "case \"$*\" in *" + Quoted(text) + "*) true ;; *) false ;; esac";
}

}  // namespace

void write_stand_in_engine(const fs::path& resources, const StandInEngine& engine) {
  const fs::path path = resources / common::kEngineRelativePath;
  fs::create_directories(path.parent_path());
  fs::remove(resources / "calls.txt");
  std::string script = "#!/bin/sh\n";
  script += "REAL=" + Quoted(engine.real.string()) + "\n";
  script += "DIR=" + Quoted(resources.string()) + "\n";
  script += "CALLS=\"$DIR/calls.txt\"\n";
  script += "printf '%s\\n' \"$*\" >> \"$CALLS\"\n";
  // Keeps the word after --output_path. OUT is cleared first, so an inherited variable of that
  // name cannot leak in.
  script += "OUT=\nprev=\nfor a in \"$@\"; do [ \"$prev\" = --output_path ] && OUT=$a; prev=$a; done\n";
  // A hanging run writes its pid before its records: a test may stop it as
  // soon as a record arrives.
  script += "if " + Matches(engine.hang_when) + "; then echo $$ > \"$DIR/engine.pid\"; fi\n";
  for (const auto& [subcommand, record] : engine.records) {
    script += "[ \"$1\" = " + Quoted(subcommand) + " ] && echo " +
              Quoted("I0101 12:00:00.000000  4242 stand_in.cc:1] QUENDAR: " + record) + " >&2\n";
  }
  // exec turns the shell itself into sleep under the same process id, so the number in engine.pid
  // is the one to signal.
  script += "if " + Matches(engine.hang_when) +
            "; then exec sleep 60; fi\n";
  script += "case \"$1\" in\n";
  script += "  mesh_texturer) mkdir -p \"$OUT\"\n";
  script += "    if " + Matches(engine.empty_obj_when) +
            "; then : > \"$OUT/mesh.obj\"; else printf 'v 0 0 0\\nv 1 0 0\\nv 0 1 0\\nf 1 2 3\\n' "
            "> \"$OUT/mesh.obj\"; fi ;;\n";
  script += "  sphere_cubic_reprojector) mkdir -p \"$OUT/sparse\"\n";
  script += "    [ -f \"$DIR/cube_cameras.bin\" ] && cp \"$DIR/cube_cameras.bin\" "
            "\"$OUT/sparse/cameras.bin\" ;;\n";
  // Looks at the last path part only: a/model.bin has a dot and gets written, a/sparse is left
  // alone.
  script += "  *) case \"${OUT##*/}\" in *.*) echo \"$1\" > \"$OUT\" ;; esac ;;\n";
  script += "esac\n";
  script += engine.body + "\n";
  script += "if " + Matches(engine.fail_when) +
            "; then echo \"$1: stand-in failure\" >&2; exit 1; fi\nexit 0\n";
  // A link to the real engine may stand at this place: remove it, never
  // write through it.
  std::error_code removed;
  fs::remove(path, removed);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << script;
  // Closing flushes the buffer, so a full disk shows in the check below.
  file.close();
  if (!file) throw std::runtime_error("cannot write " + path.string());
  fs::permissions(path, fs::perms::owner_all);
}

std::vector<std::string> read_engine_calls(const fs::path& resources) {
  std::vector<std::string> calls;
  std::ifstream file(resources / "calls.txt");
  for (std::string line; std::getline(file, line);) calls.push_back(line);
  return calls;
}

bool hung_engine_runs(const fs::path& resources) {
  std::ifstream file(resources / "engine.pid");
  pid_t pid = 0;
  // Zero and negative numbers would make kill address process groups instead of one process.
  if (!(file >> pid) || pid <= 0) return false;
  // Signal 0 delivers nothing and only tests that the process exists.
  return ::kill(pid, 0) == 0;
}

std::string option_value(const std::string& call, const std::string& option) {
  std::istringstream words(call);
  for (std::string word; words >> word;) {
    // The value is one whitespace-separated word; an option at the very end has none and yields
    // the empty text.
    if (word == option && (words >> word)) return word;
  }
  return {};
}

}  // namespace corvane::testing
