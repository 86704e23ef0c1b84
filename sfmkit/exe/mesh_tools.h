// Commands over triangle meshes: simplification and photometric refinement.
#pragma once

#include <filesystem>

namespace sfmkit {

// Reads a PLY mesh, simplifies it by quadric edge collapse (the
// MeshSimplification group) and writes it as PLY (positions and faces).
int RunMeshSimplifier(int argc, char** argv);

// Refines a PLY mesh against the images of a dense workspace on a GPU that
// offers fragment-shader barycentrics, and writes it as PLY.
int RunMeshRefiner(int argc, char** argv);

// Fails "Check failed: sfmkit::HasFileExtension(path_val, ext_val) Path
// \"<path>\" does not match file extension .ply." unless the path ends in
// ".ply" (any case).
void CheckPlyExtension(const std::filesystem::path& path);

// The path checks of both commands, before anything is read: the input ends
// in ".ply" (any case) and exists, and the output ends in ".ply".
void CheckMeshCommandPaths(const std::filesystem::path& input_path,
                           const std::filesystem::path& output_path);

}  // namespace sfmkit
