// A stand-in for the trainer in tests. It takes the trainer's command line,
// writes it to "args.txt" in the data set folder (the last argument) and runs
// the actions of "script.txt" there, one per line:
//   progress:<stage>:<steps>:<total>  a "VELMORA: " progress line
//   export:<iteration>                an export named by --export-name
//   err:<text>                        a line on standard error
//   sleep:<ms>                        a pause
//   exit:<code>                       ends with that status
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string export_name;
  std::string export_path;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--export-name") export_name = args[i + 1];
    if (args[i] == "--export-path") export_path = args[i + 1];
  }
  const std::string dataset = args.back();
  {
    std::ofstream out(dataset + "/args.txt");
    for (const std::string& arg : args) out << arg << "\n";
  }
  std::ifstream script(dataset + "/script.txt");
  for (std::string line; std::getline(script, line);) {
    const std::size_t colon = line.find(':');
    const std::string verb = line.substr(0, colon);
    const std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    if (verb == "progress") {
      const std::size_t a = value.find(':');
      const std::size_t b = value.find(':', a + 1);
      std::printf("VELMORA: {\"stage\": \"%s\", \"steps\": %s, \"total_steps\": %s}\n",
                  value.substr(0, a).c_str(), value.substr(a + 1, b - a - 1).c_str(),
                  value.substr(b + 1).c_str());
      std::fflush(stdout);
    } else if (verb == "export") {
      std::string name = export_name;
      const std::size_t at = name.find("{iter}");
      if (at != std::string::npos) name.replace(at, 6, value);
      std::ofstream(export_path + "/" + name) << "ply\n";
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
