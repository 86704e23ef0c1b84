/*
 * Runs one meshing job from command-line options: parse and check them, mesh a dense workspace or
 * a sparse model, then write the surface as PLY. Rejected options and a mesh without faces return
 * 1, while a bad input type throws. The timer covers meshing and writing.
 */
#include "sfmkit/exe/delaunay_mesher.h"

#include <filesystem>
#include <string>
#include <utility>

#include "sfmkit/controllers/option_manager.h"
#include "sfmkit/exe/mesh_tools.h"
#include "sfmkit/mvs/delaunay_meshing.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"
#include "sfmkit/util/ply.h"
#include "sfmkit/util/timer.h"

namespace sfmkit {

int RunDelaunayMesher(int argc, char** argv) {
  std::filesystem::path input_path;
  std::filesystem::path output_path;
  std::string input_type = "dense";
  std::string pointcloud_name = "fused";
  OptionManager options;
  options.AddRequiredOption("input_path", &input_path);
  options.AddRequiredOption("output_path", &output_path);
  options.AddDefaultOption("input_type", &input_type);
  options.AddDefaultOption("pointcloud_name", &pointcloud_name);
  options.AddDelaunayMeshingOptions();
  if (!options.Parse(argc, argv)) return 1;
  if (!options.CheckGroup(options.delaunay_meshing->Check(), "DelaunayMeshing.")) return 1;

  // Output name and input type are checked before meshing, so a bad value costs no computing time.
  CheckPlyExtension(output_path);
  // Lower-casing comes before the check, so "SPARSE" is accepted and "Mesh" is reported as "mesh".
  StringToLower(&input_type);
  THROW_CHECK(input_type == "dense" || input_type == "sparse")
      << "Invalid `input_type` " << input_type << " - supported values are 'dense' and 'sparse'.";

  Timer timer;
  timer.Start();
  PlyMesh mesh =
      input_type == "dense"
          ? mvs::DenseDelaunayMeshing(*options.delaunay_meshing, input_path, pointcloud_name)
          : mvs::SparseDelaunayMeshing(*options.delaunay_meshing, input_path);
  // Leaving here keeps an empty result from creating an output file.
  if (mesh.faces.empty()) {
    LOG(ERROR) << "The graph cut separated no surface";
    return 1;
  }
  LOG(INFO) << "Writing surface mesh...";
  PlyTexturedMesh output;
  output.mesh = std::move(mesh);
  WritePlyMesh(output_path, output);
  timer.PrintSeconds();
  return 0;
}

}  // namespace sfmkit
