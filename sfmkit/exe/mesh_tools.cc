#include "sfmkit/exe/mesh_tools.h"

#include <iomanip>
#include <string>

#include "sfmkit/controllers/option_manager.h"
#include "sfmkit/mvs/mesh_simplification.h"
#include "sfmkit/util/file.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"
#include "sfmkit/util/ply.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;

// The extension is compared without regard to case.
void CheckPlyExtension(const fs::path& path) {
  std::string path_val = path.string();
  StringToLower(&path_val);
  const std::string ext_val = ".ply";
  THROW_CHECK(sfmkit::HasFileExtension(path_val, ext_val))
      << "Path " << std::quoted(path.string()) << " does not match file extension " << ext_val
      << ".";
}

}  // namespace

void CheckMeshCommandPaths(const fs::path& input_path, const fs::path& output_path) {
  CheckPlyExtension(input_path);
  const std::string path_val = input_path.string();
  THROW_CHECK(sfmkit::ExistsFile(path_val)) << "File " << std::quoted(path_val)
                                            << " does not exist.";
  CheckPlyExtension(output_path);
}

int RunMeshSimplifier(int argc, char** argv) {
  fs::path input_path;
  fs::path output_path;
  OptionManager options;
  options.AddRequiredOption("input_path", &input_path);
  options.AddRequiredOption("output_path", &output_path);
  options.AddMeshSimplificationOptions();
  if (!options.Parse(argc, argv)) return 1;

  CheckMeshCommandPaths(input_path, output_path);

  LOG(INFO) << "Reading mesh from " << input_path.string();
  const PlyTexturedMesh input = ReadPlyMesh(input_path);
  LOG(INFO) << "Input mesh: " << input.mesh.vertices.size() << " vertices, "
            << input.mesh.faces.size() << " faces";

  PlyTexturedMesh output;
  output.mesh = mvs::SimplifyMesh(input.mesh, *options.mesh_simplification);

  LOG(INFO) << "Writing simplified mesh to " << output_path.string();
  WritePlyMesh(output_path, output);
  return 0;
}

}  // namespace sfmkit
