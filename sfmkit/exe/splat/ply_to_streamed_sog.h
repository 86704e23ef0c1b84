// The "ply_to_streamed_sog" command: builds or updates a streamed SOG from a
// stream manifest (streamed_sog.h).
#pragma once

namespace sfmkit {

// Options --mode ("build" or "update"), --input_manifest, --output_path and
// the SOG options. Returns 1 when the options do not parse and 0 after a
// build or update; a failed check raises.
int RunPlyToStreamedSog(int argc, char** argv);

}  // namespace sfmkit
