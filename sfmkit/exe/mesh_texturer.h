// The "mesh_texturer" command: textures a PLY mesh from the images of a
// dense workspace and writes "texture.png" (the atlas) and "mesh.obj" with
// its material file "mesh.mtl" naming "texture.png" relative to itself, so
// the output folder can be moved as a whole.
//
// Options: "--workspace_path" (holding "sparse", "images" and a stamped
// "stereo" folder), "--input_path" (the mesh), "--output_path" (the folder,
// made when missing, one level) and the MeshTextureMapping group. Progress:
//   QUENDAR: {"texturing_image_loaded": i, "texturing_image_total": N}
// per loaded image, then the texturing stage lines.
//
// The three output files appear together or not at all: they are written
// into a staging folder inside the output folder and moved in once all are
// written. A mesh of which no face is seen by any image is an error (exit 1)
// and writes nothing.
#pragma once

namespace sfmkit {

// 0 on success; 1 when the command line does not parse, no face can be
// textured or the atlas cannot be written. Bad input (options out of bounds,
// a stereo folder of another format, an unreadable image or mesh, an atlas
// too large) raises the engine's check failure.
int RunMeshTexturer(int argc, char** argv);

}  // namespace sfmkit
