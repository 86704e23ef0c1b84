// A shell script that stands in for the engine in a scratch resource
// folder, for tests of the commands that run it. Linked by tests only.
//
// Every call appends its argument list as one line to RESOURCES/calls.txt.
// Then, in this order: it prints the canned progress records of its
// subcommand to standard error, each as "QUENDAR: <record>" behind a log
// prefix; when its argument list contains `hang_when` it writes its process
// id to RESOURCES/engine.pid and sleeps (at most a minute) until it is
// killed; it writes the outputs a caller reads (below); it runs `body`,
// with $REAL (the real engine), $CALLS, $DIR (the resource folder), $OUT
// (the value of --output_path) and the arguments at hand; when its
// argument list contains `fail_when` it prints "<subcommand>: stand-in
// failure" to standard error and exits 1; else it exits 0.
//
// Outputs: "mesh_texturer" writes OUT/mesh.obj, one triangle, or an empty
// file when its argument list contains `empty_obj_when`;
// "sphere_cubic_reprojector" copies RESOURCES/cube_cameras.bin, when the
// test wrote one, to OUT/sparse/cameras.bin; every other subcommand given
// an output file (OUT's last name has an extension) writes "<subcommand>" into it.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace corvane::testing {

struct StandInEngine {
  // (subcommand, progress record) in print order.
  std::vector<std::pair<std::string, std::string>> records;
  // Empty texts never match.
  std::string hang_when;
  std::string fail_when;
  std::string empty_obj_when;
  std::string body;
  // $REAL in `body`.
  std::filesystem::path real;
};

// Writes the script at the engine's place below `resources` (created when
// missing) and removes an earlier calls.txt.
void write_stand_in_engine(const std::filesystem::path& resources, const StandInEngine& engine);

// The argument lists recorded so far, one text per call, in order.
std::vector<std::string> read_engine_calls(const std::filesystem::path& resources);

// Whether the stand-in that hung (its RESOURCES/engine.pid) still runs.
bool hung_engine_runs(const std::filesystem::path& resources);

// The value that follows `option` in a recorded argument list, or "".
std::string option_value(const std::string& call, const std::string& option);

}  // namespace corvane::testing
