/*
 * Tests the command line at two levels. The VelmoraTest cases start the built program through
 * RunVelmora and compare its exit status, standard output and standard error, while CliTest calls
 * Cli::Parse and FromParsedOptions in this process. RunVelmora gives each child a filtered copy of
 * the environment, so log and GPU settings of the calling shell do not change the results; a test
 * that needs such a setting passes it in env.
 */
#include "apps/marrel-cli/cli.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "crates/marrel-vfs/testing.h"

// POSIX leaves this declaration to the program; RunVelmora copies the child's environment from it.
extern char** environ;

namespace marrel::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// What one child left behind. A status of -1 means that it did not exit normally, for example
// because a signal killed it.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Reads until end of file, which on a pipe comes only once every writing end is closed, the
// caller's own included. A read error ends the loop too and returns the text so far.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

// Runs velmora with `args`; `env` entries are added to the environment
// (CORVANE_ALLOW_CPU_GPU is removed unless given). With `close_stdout` the
// program's standard output is a pipe whose reading end is already closed.
Outcome RunVelmora(const std::vector<std::string>& args, std::vector<std::string> env = {},
                   bool close_stdout = false) {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // The second prefix has no '=', so it drops VELMORA_LOG_STYLE along with VELMORA_LOG.
    if (entry.rfind("CORVANE_ALLOW_CPU_GPU=", 0) == 0 || entry.rfind("VELMORA_LOG", 0) == 0)
      continue;
    environment.push_back(entry);
  }
  // Added after the filter, so a test can set the very variables that were just removed.
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> envp;
  // These are pointers into the strings of environment, which must not change or grow until the
  // child is spawned. The same holds for argv and argv_text below.
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The program's path serves both as the file to spawn and as the child's argv[0].
  std::vector<std::string> argv_text = {VELMORA_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These actions run in the child: its standard output and error become the writing ends, and it
  // gives up the reading ends.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  // With the only reading end closed before the child starts, even its first write to standard
  // output finds a broken pipe.
  if (close_stdout) close(out[0]);
  pid_t pid;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its copies of the writing ends, or ReadAll would wait forever for end
  // of file.
  close(out[1]);
  close(err[1]);
  Outcome outcome;
  if (!close_stdout) {
    outcome.out = ReadAll(out[0]);
    close(out[0]);
  }
  outcome.err = ReadAll(err[0]);
  close(err[0]);
  int status = 0;
  // Waiting comes after the reading, since a child blocked on a full pipe would never exit.
  waitpid(pid, &status, 0);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

// Returns an empty string when the file can't be opened, which is why the caller checks for that
// first.
std::string GoldenHelp() {
  std::ifstream in(std::string(SUITE_SOURCE_DIR) + "/apps/marrel-cli/testdata/help.txt");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(VelmoraTest, HelpEqualsTheGoldenText) {
  const std::string golden = GoldenHelp();
  // Stops here on a missing golden file, so the comparisons below don't report a confusing
  // difference instead.
  ASSERT_FALSE(golden.empty());
  for (const char* flag : {"-h", "--help"}) {
    const Outcome o = RunVelmora({flag});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, golden);
    EXPECT_EQ(o.err, "");
  }
  // No argument at all: the same help as an error.
  const Outcome none = RunVelmora({});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, golden);
}

TEST(VelmoraTest, ExitStatusStreamAndText) {
  // The tail of each usage error. The rendered error ends at PATH; the last line feed is the one
  // main adds when it prints ParseExit's text.
  const std::string usage = "\n\nUsage: velmora [OPTIONS] PATH\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // err: the whole text
  };
  // The numeric cases sit on or past a limit. 18446744073709551616 is 2^64, one more than a
  // uint64_t holds. For --lod-levels, 1000000 levels of 5000 steps make 5000000000, and the 30000
  // training steps bring that to 5000030000, above 4294967295, which is 2^32 - 1. "-1" is attached
  // with '=' while "-3" stands as a separate argument, and both are taken as values, not as
  // options.
  const std::vector<Case> cases = {
      {{"-V"}, 0, "velmora 1.0.0\n", ""},
      {{"--version"}, 0, "velmora 1.0.0\n", ""},
      {{"--gpu", "0"}, 2, "",
       "error: the following required argument was not provided: PATH" + usage},
      {{"--gpu=-1", "d"}, 2, "",
       "error: invalid value '-1' for '--gpu INDEX': invalid digit found in string" + usage},
      {{"--gpu", "1.5", "d"}, 2, "",
       "error: invalid value '1.5' for '--gpu INDEX': invalid digit found in string" + usage},
      {{"--gpu", "x", "d"}, 2, "",
       "error: invalid value 'x' for '--gpu INDEX': invalid digit found in string" + usage},
      {{"--gpu=", "d"}, 2, "",
       "error: invalid value '' for '--gpu INDEX': cannot parse integer from empty string" +
           usage},
      {{"--gpu", "18446744073709551616", "d"}, 2, "",
       "error: invalid value '18446744073709551616' for '--gpu INDEX': number too large to fit "
       "in target type" +
           usage},
      {{"--model", "m", "--model", "m", "d"}, 2, "",
       "error: option '--model' given more than once" + usage},
      {{"--bogus", "d"}, 2, "", "error: unknown option '--bogus'" + usage},
      {{"d", "e"}, 2, "", "error: unexpected argument 'e'" + usage},
      {{"d", "--gpu"}, 2, "", "error: option '--gpu' needs a value" + usage},
      {{"d", "--sh-degree", "5"}, 2, "",
       "error: invalid value '5' for '--sh-degree SH_DEGREE': 5 is outside the range 0 to 4" +
           usage},
      {{"d", "--total-train-iters", "0"}, 2, "",
       "error: invalid value '0' for '--total-train-iters TOTAL_TRAIN_ITERS': 0 is outside the "
       "range 1 to 4294967295" +
           usage},
      {{"d", "--lr-mean", "nan"}, 2, "",
       "error: invalid value 'nan' for '--lr-mean LR_MEAN': NaN is not a number" + usage},
      {{"d", "--units-per-meter=NaN"}, 2, "",
       "error: invalid value 'NaN' for '--units-per-meter UNITS_PER_METER': NaN is not a number" +
           usage},
      {{"d", "--max-frames", "-3"}, 2, "",
       "error: invalid value '-3' for '--max-frames MAX_FRAMES': invalid digit found in string" +
           usage},
      {{"d", "--lod-levels", "1000000"}, 2, "",
       "error: --lod-levels 1000000 of --lod-refine-steps 5000 after --total-train-iters 30000 "
       "make 5000030000 steps, more than the 4294967295 a run can count" +
           usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome o = RunVelmora(c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

// Runs that get past the command line and the GPU choice but are refused because of their dataset,
// model folder or export folder. All share one directory tree, which has to be the same at the end
// as at the start.
TEST(VelmoraTest, DatasetsThatEndTheRun) {
  vfs::testing::TempDir dir;
  std::filesystem::create_directories(dir / "empty");
  vfs::testing::WriteFile(dir / "plys/a.ply", "ply\n");
  vfs::testing::WriteFile(dir / "data/images/a.jpg", "x");
  // The --gpu here must be ignored with a warning, which the run after the loop checks, and the
  // file must still parse.
  vfs::testing::WriteFile(dir / "data/args.txt", "--gpu 3 --seed 7");
  // Only the text form is present, so --model, which wants cameras.bin, has to refuse this folder.
  vfs::testing::WriteFile(dir / "model/cameras.txt", "x");
  vfs::testing::WriteFile(dir / "notes.txt", "hi");
  vfs::testing::WriteFile(dir / "exports/sentinel", "mine");
  // Every entry with its bytes and time: a refused run changes none of them
  // and adds nothing.
  auto snapshot = [&dir] {
    std::vector<std::string> entries;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
      std::string bytes;
      // Directories are listed with empty bytes but still with their time, so an entry made and
      // removed again inside one can show up as well.
      if (e.is_regular_file()) {
        std::ifstream in(e.path(), std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
      }
      entries.push_back(e.path().string() + " [" + bytes + "] " +
                        std::to_string(e.last_write_time().time_since_epoch().count()));
    }
    // The directory iterator promises no order, so two snapshots compare equal only once sorted.
    std::sort(entries.begin(), entries.end());
    return entries;
  };
  const std::vector<std::string> before = snapshot();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The last two cases have export folders that are acceptable, so the error must be about the
  // dataset instead. "my exports " does not exist beforehand, and the final snapshot shows that a
  // refused run does not create it.
  const std::vector<Case> cases = {
      {{(dir / "empty").string()}, "No files found."},
      {{(dir / "notes.txt").string()}, "Unknown data type. Only zip and ply files are supported"},
      {{(dir / "plys").string()},
       "Source only contains .ply files. Viewing splats isn't supported, pass a dataset to train on."},
      {{(dir / "data").string(), "--model", (dir / "model").string()},
       "Model folder " + (dir / "model").string() + ": cameras.bin is missing"},
      {{(dir / "data").string()},
       "No SFMKIT model found: expected cameras.bin/.txt and images.bin/.txt (e.g. in sparse/0)"},
      {{(dir / "missing").string()}, "Can't open the dataset " + (dir / "missing").string()},
      {{(dir / "data").string(), "--export-path", (dir / "notes.txt").string()},
       "Export folder " + (dir / "notes.txt").string() + ": is not a folder"},
      {{(dir / "data").string(), "--export-path", (dir / "notes.txt/out").string()},
       "Export folder " + (dir / "notes.txt/out").string() + ": it can't be made, " +
           (dir / "notes.txt").string() + " is not a folder"},
      // An export folder of the user's, and one whose name holds blanks: the
      // run gets as far as the dataset.
      {{(dir / "data").string(), "--export-path", (dir / "exports").string()},
       "No SFMKIT model found: expected cameras.bin/.txt and images.bin/.txt (e.g. in sparse/0)"},
      {{(dir / "data").string(), "--export-path", (dir / "my exports ").string()},
       "No SFMKIT model found: expected cameras.bin/.txt and images.bin/.txt (e.g. in sparse/0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The variable lets the CPU device count as a GPU; without it these runs would stop before
    // they open the dataset.
    const Outcome o = RunVelmora(c.args, {"CORVANE_ALLOW_CPU_GPU=1"});
    EXPECT_EQ(o.status, 1);
    // Comparing the whole output shows that opening_dataset is the only stage announced before the
    // refusal.
    EXPECT_EQ(o.out, "VELMORA: {\"stage\":\"opening_dataset\",\"steps\":0,\"total_steps\":1}\n");
    // The leading line feed requires the message to start a line of its own, after earlier log
    // output.
    EXPECT_THAT(o.err, HasSubstr("\nError: " + c.error + "\n"));
    // The dataset's args.txt still merges with the command line.
    EXPECT_THAT(o.err, ::testing::Not(HasSubstr("Failed to parse merged config")));
  }
  const Outcome o = RunVelmora({(dir / "data").string()}, {"CORVANE_ALLOW_CPU_GPU=1"});
  EXPECT_THAT(o.err, HasSubstr("Ignoring --gpu in args.txt: it can only be given on the command line"));
  // One comparison covers all the runs above, this last one included.
  EXPECT_EQ(snapshot(), before);
}

// Covers three outcomes: an index that finds no discrete GPU, the CPU device accepted through the
// environment, and no usable device when no index is given.
TEST(VelmoraTest, GpuChoiceOnThisMachine) {
  // The only adapter is the CPU device, which --gpu counts only when allowed.
  const Outcome refused = RunVelmora({"--gpu", "0", "/no/such/dir"});
  EXPECT_EQ(refused.status, 1);
  // Empty output shows that the GPU is refused before the first progress line, though the Dataset
  // line is already logged.
  EXPECT_EQ(refused.out, "");
  EXPECT_THAT(refused.err, HasSubstr("INFO  velmora] Dataset: /no/such/dir\n"));
  EXPECT_THAT(refused.err,
              HasSubstr("\nError: --gpu 0: no discrete GPU found on this machine\n"));

  const Outcome cpu = RunVelmora({"--gpu", "0", "/no/such/dir", "--model", "/m"},
                                 {"CORVANE_ALLOW_CPU_GPU=1"});
  EXPECT_EQ(cpu.status, 1);
  EXPECT_EQ(cpu.out, "VELMORA: {\"stage\":\"opening_dataset\",\"steps\":0,\"total_steps\":1}\n");
  EXPECT_THAT(cpu.err, HasSubstr("INFO  velmora] Model: /m\n"));
  EXPECT_THAT(cpu.err, HasSubstr("INFO  marrel_cli] Compute backend: "));
  EXPECT_THAT(cpu.err, HasSubstr("(Vulkan, Cpu"));
  EXPECT_THAT(cpu.err, HasSubstr("INFO  marrel_cli] opening_dataset: started (0/1)\n"));
  EXPECT_THAT(cpu.err, HasSubstr("\nError: Can't open the dataset /no/such/dir\n"));
  EXPECT_THAT(cpu.err, HasSubstr("0: I/O error while constructing MarrelVfs.\n"));
  // The closing message must not appear after a failed run.
  EXPECT_THAT(cpu.err, ::testing::Not(HasSubstr("Done! Took")));

  // A device that cannot be opened is an internal fault.
  const Outcome fault = RunVelmora({"/no/such/dir"});
  // Status 101 comes from main's handler for exceptions, while errors returned as results, like
  // the two above, give 1.
  EXPECT_EQ(fault.status, 101);
  EXPECT_THAT(fault.err, HasSubstr("internal fault in thread 'main': No usable GPU"));
}

TEST(VelmoraTest, AClosedStandardOutputEndsTheRun) {
  const Outcome o = RunVelmora({"/no/such/dir"}, {"CORVANE_ALLOW_CPU_GPU=1"}, true);
  // main ignores SIGPIPE, so the failed write comes back as an ordinary error with status 1. Death
  // by the signal would show as -1 here.
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("Error: Writing progress to stdout\n\nCaused by:\n    Broken pipe\n"));
  // The stage logger runs only after a written line.
  EXPECT_THAT(o.err, ::testing::Not(HasSubstr("started")));
}

TEST(VelmoraTest, LogFilterFromTheEnvironment) {
  // The longer target velmora beats the bare info, so the Dataset line is silenced. These runs
  // don't allow the CPU device and so end at the GPU choice, after the point where that line would
  // be logged.
  const Outcome quiet = RunVelmora({"--gpu", "0", "d"}, {"VELMORA_LOG=info,velmora=off"});
  EXPECT_THAT(quiet.err, ::testing::Not(HasSubstr("Dataset:")));
  const Outcome bad = RunVelmora({"--gpu", "0", "d"}, {"VELMORA_LOG=a/b/c"});
  // InitLogger prints its warnings before anything is logged, so this one has to open the output.
  EXPECT_THAT(bad.err, StartsWith("warning: invalid logging spec 'a/b/c' (too many '/'s), "
                                  "ignoring it\n"));
  // The rejected text leaves only the fallback at error level, which drops the info line about the
  // dataset.
  EXPECT_THAT(bad.err, ::testing::Not(HasSubstr("Dataset:")));
}

TEST(CliTest, RecordFromTheCommandLine) {
  // Puts a program name in front, since Parse expects argv[0] to be one.
  auto parse = [](std::vector<std::string> args) {
    args.insert(args.begin(), "velmora");
    return Cli::Parse(args);
  };
  // PATH is accepted on either side of the options, with the same record as the result.
  for (auto args : std::vector<std::vector<std::string>>{{"--sh-degree", "2", "./data"},
                                                         {"./data", "--sh-degree", "2"}}) {
    auto parsed = parse(args);
    ASSERT_TRUE(std::holds_alternative<Cli>(parsed));
    const Cli& cli = std::get<Cli>(parsed);
    EXPECT_EQ(cli.source, "./data");
    EXPECT_EQ(cli.model, std::nullopt);
    EXPECT_EQ(cli.gpu, std::nullopt);
    EXPECT_EQ(cli.train_stream_config.model_config.sh_degree, 2u);
  }
  // A leading plus sign is valid in a number, and --model=/m is equal to giving the value as a
  // separate argument.
  auto parsed = parse({"--gpu", "+2", "--model=/m", "/d"});
  ASSERT_TRUE(std::holds_alternative<Cli>(parsed));
  EXPECT_EQ(std::get<Cli>(parsed).gpu, 2u);
  EXPECT_EQ(std::get<Cli>(parsed).model, "/m");
  // The largest uint64_t, 2^64 - 1, is still accepted; the usage error cases above cover the next
  // number.
  auto largest = parse({"--gpu", "18446744073709551615", "/d"});
  ASSERT_TRUE(std::holds_alternative<Cli>(largest));
  EXPECT_EQ(std::get<Cli>(largest).gpu, 18446744073709551615u);

  // A parse result without `source` names it by its id.
  platform::cli::Command with_source = Cli::Command();
  // After "--" the rest is positional, so x becomes PATH.
  const std::vector<std::string> only_options = {"velmora", "--", "x"};
  auto full = with_source.Parse(only_options);
  ASSERT_TRUE(full.has_value());
  // Take removes the value, so the TakeRequired in FromParsedOptions finds nothing, a state that a
  // successful Parse would not give since PATH is required.
  full->Take<std::string>("source");
  auto cli = Cli::FromParsedOptions(*full);
  ASSERT_FALSE(cli.has_value());
  // This error names the id "source", whereas one raised while parsing the command line names
  // PATH.
  EXPECT_EQ(with_source.Render(cli.error()),
            "the following required argument was not provided: source\n\nUsage: velmora "
            "[OPTIONS] PATH");
}

}  // namespace
}  // namespace marrel::cli
