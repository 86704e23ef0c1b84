// A stand-in for the trainer in tests. It takes the trainer's command line,
// writes it to "args.txt" and its process id to "trainer.pid" in the data
// set folder (the last argument) and runs the actions of "script.txt" there
// (of "script_preview.txt" instead, when there is one, for an export name
// starting with "preview_"), one per line:
//   progress:<stage>:<steps>:<total>  a "VELMORA: " progress line
//   export:<iteration>                an export named by --export-name
//   splat:<iteration>                 the same export as a splat PLY with one
//                                     splat per point of the --model folder's
//                                     points3D.bin ("final": the iteration of
//                                     --total-train-iters)
//   nansplat:<iteration>              the same with every position NaN
//   err:<text>                        a line on standard error
//   sleep:<ms>                        a pause
//   exit:<code>                       ends with that status
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <array>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

template <typename T>
bool Read(std::ifstream& in, T& value) {
  return static_cast<bool>(in.read(reinterpret_cast<char*>(&value), sizeof value));
}

// The positions of a points3D.bin.
std::vector<std::array<double, 3>> ReadPoints(const std::string& path) {
  std::vector<std::array<double, 3>> points;
  std::ifstream in(path, std::ios::binary);
  std::uint64_t count = 0;
  if (!Read(in, count)) return points;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t id = 0;
    std::array<double, 3> xyz{};
    std::uint8_t rgb[3];
    double error = 0;
    std::uint64_t track = 0;
    if (!Read(in, id) || !Read(in, xyz) || !in.read(reinterpret_cast<char*>(rgb), 3) ||
        !Read(in, error) || !Read(in, track)) {
      break;
    }
    in.seekg(static_cast<std::streamoff>(track * 8), std::ios::cur);
    points.push_back(xyz);
  }
  return points;
}

// A binary splat PLY of SH degree `degree` with one small, opaque splat per
// point.
void WriteSplat(const std::string& path, const std::vector<std::array<double, 3>>& points,
                int degree, bool nan) {
  const int rest = 3 * ((degree + 1) * (degree + 1) - 1);
  std::ofstream out(path, std::ios::binary);
  out << "ply\nformat binary_little_endian 1.0\nelement vertex " << points.size() << "\n";
  for (const char* name : {"x", "y", "z", "f_dc_0", "f_dc_1", "f_dc_2"}) {
    out << "property float " << name << "\n";
  }
  for (int i = 0; i < rest; ++i) out << "property float f_rest_" << i << "\n";
  for (const char* name : {"opacity", "scale_0", "scale_1", "scale_2", "rot_0", "rot_1", "rot_2",
                           "rot_3"}) {
    out << "property float " << name << "\n";
  }
  out << "end_header\n";
  for (const auto& point : points) {
    std::vector<float> row;
    for (const double value : point) row.push_back(nan ? NAN : static_cast<float>(value));
    for (const float dc : {0.4f, 0.2f, -0.1f}) row.push_back(dc);
    row.insert(row.end(), rest, 0.0f);
    row.push_back(3.0f);
    row.insert(row.end(), 3, -4.0f);
    for (const float q : {1.0f, 0.0f, 0.0f, 0.0f}) row.push_back(q);
    out.write(reinterpret_cast<const char*>(row.data()),
              static_cast<std::streamsize>(row.size() * sizeof(float)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string export_name;
  std::string export_path;
  std::string model;
  std::string total = "0";
  int degree = 0;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--export-name") export_name = args[i + 1];
    if (args[i] == "--export-path") export_path = args[i + 1];
    if (args[i] == "--model") model = args[i + 1];
    if (args[i] == "--total-train-iters") total = args[i + 1];
    if (args[i] == "--sh-degree") degree = std::atoi(args[i + 1].c_str());
  }
  const auto export_file = [&](const std::string& iteration) {
    std::string name = export_name;
    const std::size_t at = name.find("{iter}");
    if (at != std::string::npos) name.replace(at, 6, iteration == "final" ? total : iteration);
    return export_path + "/" + name;
  };
  const std::string dataset = args.back();
  std::ofstream(dataset + "/trainer.pid") << getpid() << "\n";
  {
    std::ofstream out(dataset + "/args.txt");
    for (const std::string& arg : args) out << arg << "\n";
  }
  const bool preview = export_name.rfind("preview_", 0) == 0;
  std::ifstream script(dataset + "/script_preview.txt");
  if (!preview || !script) {
    script.close();
    script.clear();
    script.open(dataset + "/script.txt");
  }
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
      std::ofstream(export_file(value)) << "ply\n";
    } else if (verb == "splat" || verb == "nansplat") {
      WriteSplat(export_file(value), ReadPoints(model + "/points3D.bin"), degree,
                 verb == "nansplat");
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
