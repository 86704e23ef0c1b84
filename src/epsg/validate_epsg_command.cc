#include "src/epsg/validate_epsg_command.h"

#include "src/epsg/epsg_validator.h"

namespace corvane::epsg {

void validate_epsg_code(const common::AppHandleRef& app, ::platform::webview::Call& call,
                        command::DecodedArgs& args) {
  auto flag = [&](std::size_t index) {
    return command::optional_arg<bool>(args, index).value_or(false);
  };
  EpsgValidation verdict =
      validate_epsg(*app, command::arg<std::uint32_t>(args, 0), flag(1), flag(2), flag(3));
  command::answer(call, std::move(verdict).to_json_text());
}

}  // namespace corvane::epsg
