/*
 * Carries one texturing run from command line to output folder: options are parsed and
 * range-checked, the stereo stamp is verified, the model and its bitmaps are loaded, the mesh is
 * read and mapped, and the atlas and OBJ are written. Data passes from step to step in local
 * variables. The output folder is not touched until the mapping has returned a non-empty atlas, so
 * an earlier failure leaves that path as it was. A failure ends the run either as a returned 1
 * with a log line or as a raised check.
 */
#include "sfmkit/exe/mesh_texturer.h"

#include <filesystem>
#include <string>

#include "sfmkit/controllers/option_manager.h"
#include "sfmkit/mvs/model.h"
#include "sfmkit/mvs/texture_mapping.h"
#include "sfmkit/mvs/workspace.h"
#include "sfmkit/sensor/bitmap.h"
#include "sfmkit/util/file.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"
#include "sfmkit/util/ply.h"

namespace sfmkit {

namespace fs = std::filesystem;

int RunMeshTexturer(int argc, char** argv) {
  fs::path workspace_path;
  fs::path input_path;
  fs::path output_path;
  OptionManager options;
  options.AddRequiredOption("workspace_path", &workspace_path);
  options.AddRequiredOption("input_path", &input_path);
  options.AddRequiredOption("output_path", &output_path);
  options.AddMeshTextureMappingOptions();
  if (!options.Parse(argc, argv)) return 1;
  if (!options.CheckGroup(options.mesh_texture_mapping->Check(), "MeshTextureMapping.")) {
    return 1;
  }

  // Refused before anything is read.
  mvs::VerifyStereoFormatVersion(workspace_path / "stereo");

  LOG(INFO) << "Reading model...";
  mvs::Model model;
  model.Read(workspace_path.string(), "sparse", "images");

  const int num_images = static_cast<int>(model.images.size());
  LOG(INFO) << "Loading " << num_images << " images...";
  for (int i = 0; i < num_images; ++i) {
    mvs::Image& image = model.images[i];
    Bitmap bitmap;
    if (!bitmap.Read(image.GetPath(), /*as_rgb=*/true)) {
      THROW_ERROR() << "Check failed: bitmap.Read(PathToUtf8(image.GetPath()), true) "
                    << "Failed to read image: " << image.GetPath();
    }
    const int width = static_cast<int>(image.GetWidth());
    const int height = static_cast<int>(image.GetHeight());
    // The bitmap must agree with the width and height the model records for the image. A 48x36
    // file for a 96x72 record is scaled up here before the image takes it.
    if (bitmap.Width() != width || bitmap.Height() != height) bitmap.Rescale(width, height);
    image.SetBitmap(bitmap);
    LOG(INFO) << FormatString(
        "QUENDAR: {\"texturing_image_loaded\": %d, \"texturing_image_total\": %d}", i + 1,
        num_images);
  }

  LOG(INFO) << "Reading input mesh from " << input_path.string() << "...";
  const PlyTexturedMesh input = ReadPlyMesh(input_path);
  LOG(INFO) << "Mesh has " << input.mesh.vertices.size() << " vertices and "
            << input.mesh.faces.size() << " faces";

  const mvs::MeshTextureMappingOptions& mapping_options = *options.mesh_texture_mapping;
  mapping_options.Print();
  LOG(INFO) << "Running surface texture mapping...";
  mvs::TextureMappingResult result = mvs::TextureMesh(input.mesh, model, mapping_options);
  // An empty atlas means that no face got a view. The return has to come before the folder is
  // created, or a failed run would leave an empty output folder behind.
  if (result.atlas.IsEmpty()) {
    LOG(ERROR) << "No face of the mesh could be textured; nothing was written to "
               << output_path.string();
    return 1;
  }

  CreateDirIfNotExists(output_path);
  const fs::path atlas_path = output_path / "texture.png";
  const fs::path obj_path = output_path / "mesh.obj";
  // A folder in the place of an output would stop the files halfway in.
  for (const fs::path& path : {atlas_path, obj_path, output_path / "mesh.mtl"}) {
    CheckNotExistingDir(path);
  }
  // Needs the output folder to exist already, since staging lies inside it. The log lines below
  // name the final paths although the writes go to staging.
  const StagingFolder staging(output_path, "mesh_texturer");
  LOG(INFO) << "Writing texture atlas to " << atlas_path.string() << "...";
  if (!result.atlas.Write((staging.path() / "texture.png").string())) {
    LOG(ERROR) << "Failed to write texture atlas: " << atlas_path.string();
    return 1;
  }

  PlyTexturedMesh textured;
  textured.mesh = input.mesh;
  textured.face_uvs = result.face_uvs;
  // Must equal the name the atlas was written under in staging, or the material would point at
  // nothing.
  textured.texture_file = "texture.png";
  LOG(INFO) << "Writing textured OBJ mesh to " << obj_path.string() << "...";
  WriteTexturedMeshObj(staging.path() / "mesh.obj", textured);
  // Must follow both writes; the early return after a failed atlas write skips it, so no half set
  // is moved in.
  staging.Commit();

  LOG(INFO) << "Mesh texture mapping complete";
  return 0;
}

}  // namespace sfmkit
