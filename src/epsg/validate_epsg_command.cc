/*
 * Bridges one webview call to the EPSG check: reads the decoded arguments, runs validate_epsg and
 * answers with the verdict as JSON text.
 */
#include "src/epsg/validate_epsg_command.h"

#include "src/epsg/epsg_validator.h"

namespace corvane::epsg {

void validate_epsg_code(const common::AppHandleRef& app, ::platform::webview::Call& call,
                        command::DecodedArgs& args) {
  // A flag that is missing or null is off.
  auto flag = [&](std::string_view key) { return args.get_optional<bool>(key).value_or(false); };
  // Unlike the flags, epsgCode gets no default here.
  EpsgValidation verdict =
      validate_epsg(*app, args.get<std::uint32_t>("epsgCode"), flag("requireProjected"),
                    flag("rejectCompound"), flag("requireVertical"));
  command::answer(call, std::move(verdict).to_json_text());
}

}  // namespace corvane::epsg
