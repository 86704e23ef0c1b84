// A stand-in for the splat-transform tool in tests: `standin <operation>
// <job file>` runs the job file's lines as actions, and `standin gpu-probe`
// those of the file named by STANDIN_PROBE_JOB. STANDIN_SCRIPT, when set,
// names the file of actions in place of either (for runs whose job file the
// program under test writes). One action per line:
//   pid:<file>   writes the process id to that file
//   out:<text>   a line on standard output
//   err:<text>   a line on standard error
//   sleep:<ms>   a pause
//   exit:<code>  ends with that status
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

int main(int argc, char** argv) {
  const char* script = std::getenv("STANDIN_SCRIPT");
  const char* job_path = script != nullptr ? script
                         : argc == 3       ? argv[2]
                         : argc == 2       ? std::getenv("STANDIN_PROBE_JOB")
                                           : nullptr;
  if (job_path == nullptr) return 2;
  std::ifstream job(job_path);
  for (std::string line; std::getline(job, line);) {
    const std::size_t colon = line.find(':');
    const std::string verb = line.substr(0, colon);
    const std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    if (verb == "pid") {
      std::ofstream(value) << ::getpid() << "\n";
    } else if (verb == "out") {
      std::printf("%s\n", value.c_str());
      std::fflush(stdout);
    } else if (verb == "err") {
      std::fprintf(stderr, "%s\n", value.c_str());
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(value.c_str())));
    } else if (verb == "exit") {
      return std::atoi(value.c_str());
    }
  }
  return 0;
}
