// The desktop commands: one row per command, holding its whole signature.
//
// A row (`command::CommandRow`) gives the command's name, byte for byte as
// the front end calls it; its run mode (inline or task); its arguments in
// decoding order, each a key, a type and whether it is optional; and its
// handler. The dispatcher finds the row by name and runs the call in the
// row's mode; the decoder reads the row's arguments before the handler
// runs; a row without a handler (`kNoBody`) is decoded all the same and
// then refused with "`<name>` is not available in this build". No other
// place declares a command's name, keys or types: a handler only reads its
// arguments by the row's keys, and a key its row does not hold fails the
// call with the decoder's missing-key text.
//
// Giving a command its body is a change to its own module and one word of
// its row:
//
//   1. Write the handler in the module, with the `command::CommandHandler`
//      signature (here for a row named "example_command"):
//
//        void example_command(const common::AppHandleRef& app,
//                             ::platform::webview::Call& call, command::DecodedArgs& args);
//
//      It reads each argument by its row key as the C++ type listed beside
//      `command::ArgType`: `args.get<common::ProjectChunk>("projectChunk")`,
//      `args.get_optional<bool>("checkControlGcps")`. A command of more
//      than two arguments reads them once, at the top of the body, into a
//      typed record of its own:
//
//        struct ExampleArgs {
//          common::ProjectChunk project_chunk;
//          common::CommandTargetAspect target_aspect;
//          std::optional<double> gsd;
//        };
//        ExampleArgs in{
//            .project_chunk = std::move(args.get<common::ProjectChunk>("projectChunk")),
//            .target_aspect = args.get<common::CommandTargetAspect>("targetAspect"),
//            .gsd = args.get_optional<double>("gsd"),
//        };
//
//      A thin body that hands every argument to one library call reads
//      them in the call's argument list instead. The body answers the call
//      exactly once; a body that throws is answered with the exception's
//      text.
//   2. Put `&module::example_command` in place of `kNoBody` in the row,
//      include the module's header in command_table.cc and add the module
//      to corvane_lib's DEPS.
//   3. Test the body through its row with `testing::RunBody` or
//      `testing::RunCall` (src/lib/call_testing.h), which also check that
//      the row runs this body.
#pragma once

#include <span>
#include <string_view>

#include "src/command/command_args.h"

namespace corvane::lib {

using command::CommandHandler;
using command::CommandRow;
using command::DecodedArgs;
using command::RunMode;

// The whole table, in the front end's order.
std::span<const CommandRow> command_table();
// The row named exactly `name`, or null.
const CommandRow* find_command(std::string_view name);

}  // namespace corvane::lib
