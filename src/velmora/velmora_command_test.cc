#include "src/velmora/velmora_command.h"

#include <gtest/gtest.h>

#include <map>

namespace corvane::velmora {
namespace {

using common::ErrorContext;
using Params = std::map<std::string, common::ParamValue>;

TEST(GenerationFailedErrorTest, CodedFailuresKeepTheirRecordOthersRunOutOfMemory) {
  struct Case {
    TrainerRunError failure;
    ErrorContext context;
    std::string code;
    std::string message;
    Params params;
  };
  const std::string oom =
      "Generating the Gaussian splat failed. The computer or graphics card may have run out of "
      "memory.";
  const Case cases[] = {
      {TrainerRunError::Io("disk full"), ErrorContext::kGaussianSplatGeneration,
       "40RE", oom, {}},
      {TrainerRunError::Cancelled(), ErrorContext::kGaussianSplatView, "40RE", oom, {}},
      {TrainerRunError::Explained("12VX", "Tile 3 is missing.", {{"tile", 3.0}, {"name", "a"}}),
       ErrorContext::kGaussianSplatView, "12VX", "Tile 3 is missing.",
       {{"tile", 3.0}, {"name", "a"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const auto record = generation_failed_error(c.failure, c.context);
    EXPECT_EQ(record.error_code, c.code);
    EXPECT_EQ(record.user_friendly_message, c.message);
    EXPECT_EQ(record.params, c.params);
    EXPECT_EQ(record.context_code, std::string(common::context_key(c.context)));
    EXPECT_TRUE(record.is_fatal);
    EXPECT_FALSE(record.is_warning);
  }
  // Numbers stay numbers in the JSON form.
  const auto coded = generation_failed_error(cases[2].failure, cases[2].context);
  EXPECT_EQ(coded.to_json_value()["params"]["tile"], 3.0);
}

}  // namespace
}  // namespace corvane::velmora
