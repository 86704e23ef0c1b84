// The body of "validate_epsg_code": the verdict of `validate_epsg` on the
// decoded "epsgCode" under "requireProjected", "rejectCompound" and
// "requireVertical" (missing or null: false), answered as its JSON object.
// The command registers no job and sends no event; the lookup's child runs
// in the ambient job.
#pragma once

#include "platform/webview/host.h"
#include "src/command/command_args.h"
#include "src/common/app_handle.h"

namespace corvane::epsg {

void validate_epsg_code(const common::AppHandleRef& app, ::platform::webview::Call& call,
                        command::DecodedArgs& args);

}  // namespace corvane::epsg
