// The "ply_to_sog" command: one splat PLY into one SOG folder.
#pragma once

namespace sfmkit {

// Options --input_path, --output_path and the SOG options. Returns 1 when
// the options do not parse or the conversion fails, 0 after a conversion.
int RunPlyToSog(int argc, char** argv);

}  // namespace sfmkit
