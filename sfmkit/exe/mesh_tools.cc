/*
 * Runs two mesh commands that share one course: parse the options, check the paths, read a PLY,
 * hand its geometry to the mvs library and write the result as a PLY. The path checks come before
 * any reading, so a mistyped output name costs no loading time. The refiner also loads the
 * workspace's model and bitmaps, and does so before it reads the mesh. A mesh without faces ends
 * either command with 1 and no output.
 */
#include "sfmkit/exe/mesh_tools.h"

#include <iomanip>
#include <string>

#include "sfmkit/controllers/option_manager.h"
#include "sfmkit/mvs/mesh_refinement.h"
#include "sfmkit/mvs/mesh_simplification.h"
#include "sfmkit/mvs/model.h"
#include "sfmkit/util/file.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"
#include "sfmkit/util/ply.h"

namespace sfmkit {

namespace fs = std::filesystem;

// The extension is compared without regard to case.
void CheckPlyExtension(const fs::path& path) {
  // Lowers a copy, so "IN.PLY" passes while the message still shows the path as given. THROW_CHECK
  // puts the text of its condition into the message, which makes the names path_val and ext_val
  // and the sfmkit:: prefix part of the output that the tests compare. Renaming them changes the
  // error text.
  std::string path_val = path.string();
  StringToLower(&path_val);
  const std::string ext_val = ".ply";
  THROW_CHECK(sfmkit::HasFileExtension(path_val, ext_val))
      << "Path " << std::quoted(path.string()) << " does not match file extension " << ext_val
      << ".";
}

// The order decides which error is reported when several apply: the input's extension, then its
// existence, then the output's extension. Whether the output already exists is not looked at.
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
  // The bounds of the option values are checked before the paths, so a ratio of 0 is reported even
  // when the input is missing as well.
  if (!options.CheckGroup(options.mesh_simplification->Check(), "MeshSimplification.")) return 1;

  CheckMeshCommandPaths(input_path, output_path);

  LOG(INFO) << "Reading mesh from " << input_path.string();
  const PlyTexturedMesh input = ReadPlyMesh(input_path);
  LOG(INFO) << "Input mesh: " << input.mesh.vertices.size() << " vertices, "
            << input.mesh.faces.size() << " faces";
  // Without faces there is nothing to simplify; copying the points through
  // would report success for a run that did nothing.
  if (input.mesh.faces.empty()) {
    LOG(ERROR) << "Mesh " << input_path.string()
               << " has no faces; there is nothing to simplify.";
    return 1;
  }

  // Only the geometry is filled in. Texture coordinates or a texture name that came with the input
  // are not carried over, as they would no longer fit the new faces.
  PlyTexturedMesh output;
  output.mesh = mvs::SimplifyMesh(input.mesh, *options.mesh_simplification);

  LOG(INFO) << "Writing simplified mesh to " << output_path.string();
  WritePlyMesh(output_path, output);
  return 0;
}

int RunMeshRefiner(int argc, char** argv) {
  fs::path workspace_path;
  fs::path input_path;
  fs::path output_path;
  // A local struct instead of an option group, so the flags below carry no prefix
  // ("--patch_radius") and Parse fills the fields through the registered pointers. The values it
  // holds when registered are the defaults. It has to stay alive until Parse has returned.
  mvs::MeshRefinementOptions refine;
  OptionManager options;
  options.AddRequiredOption("workspace_path", &workspace_path);
  options.AddRequiredOption("input_path", &input_path);
  options.AddRequiredOption("output_path", &output_path);
  options.AddDefaultOption("iters_per_scale", &refine.iters_per_scale);
  options.AddDefaultOption("patch_radius", &refine.patch_radius);
  options.AddDefaultOption("num_neighbors", &refine.num_neighbors);
  options.AddDefaultOption("noise_variance", &refine.noise_variance);
  options.AddDefaultOption("step_relax", &refine.step_relax);
  options.AddDefaultOption("photo_trust", &refine.photo_trust);
  options.AddDefaultOption("reg_trust", &refine.reg_trust);
  options.AddDefaultOption("reg_weight", &refine.reg_weight);
  options.AddDefaultOption("smooth_iters", &refine.smooth_iters);
  options.AddDefaultOption("smooth_lambda", &refine.smooth_lambda);
  options.AddDefaultOption("deadzone_s0", &refine.deadzone_s0);
  options.AddDefaultOption("reg_floor", &refine.reg_floor);
  options.AddDefaultOption("reg_cap", &refine.reg_cap);
  options.AddDefaultOption("flip_cos_max", &refine.flip_cos_max);
  options.AddDefaultOption("flip_guard_passes", &refine.flip_guard_passes);
  options.AddDefaultOption("min_face_area_ratio", &refine.min_face_area_ratio);
  options.AddDefaultOption("refine_log_diagnostics", &refine.refine_log_diagnostics);
  options.AddDefaultOption("tangential_relax_lambda", &refine.tangential_relax_lambda);
  options.AddDefaultOption("tangential_relax_every", &refine.tangential_relax_every);
  options.AddDefaultOption("gpu_index", &refine.gpu_index);
  if (!options.Parse(argc, argv)) return 1;

  CheckMeshCommandPaths(input_path, output_path);

  LOG(INFO) << "Reading model...";
  mvs::Model model;
  // The model and images come before the mesh, so an input mesh without faces is noticed only
  // after the images have been loaded.
  model.Read(workspace_path.string(), "sparse", "images");

  LOG(INFO) << "Loading " << model.images.size() << " images...";
  // Takes a pointer because the bitmaps go into the model's own images. RefineMesh below reads the
  // same vector, so this has to run first.
  mvs::LoadRefinementBitmaps(&model.images);

  LOG(INFO) << "Reading input mesh from " << input_path.string() << "...";
  const PlyTexturedMesh input = ReadPlyMesh(input_path);
  // Either count being zero ends the run here, before RefineMesh is called. A point cloud with
  // vertices and no faces is such a case.
  if (input.mesh.vertices.empty() || input.mesh.faces.empty()) {
    LOG(ERROR) << "Empty or invalid input mesh: " << input_path.string();
    return 1;
  }
  LOG(INFO) << "Mesh has " << input.mesh.vertices.size() << " vertices and "
            << input.mesh.faces.size() << " faces";
  PlyTexturedMesh output;
  output.mesh = mvs::RefineMesh(input.mesh, model.images, refine);
  LOG(INFO) << "Writing refined mesh to " << output_path.string() << "...";
  WritePlyMesh(output_path, output);
  LOG(INFO) << "Mesh refinement complete";
  return 0;
}

}  // namespace sfmkit
