/*
 * Runs each path or message wrapper through one table, once with a value and once with an error.
 * Success has to come back with its value intact, and failure has to carry the expected message
 * with the old error as its cause. A separate counter then shows that the message callback stays
 * uncalled on success.
 */
#include "crates/marrel-render/error_context.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace marrel::render {
namespace {

using Wrap = std::function<marrel::Result<int>(marrel::Result<int>)>;

TEST(ErrorContext, WrapsFailuresOnly) {
  const std::filesystem::path dir = "/tmp/run/eval";
  struct Case {
    Wrap wrap;
    std::string context;
  };
  // The lambdas that capture by reference rely on `dir` outliving this table.
  const std::vector<Case> cases = {
      {[](auto r) { return context_writing_report(std::move(r), "/out/quality_report.json"); },
       "Writing /out/quality_report.json"},
      {[&](auto r) { return context_report_dir(std::move(r), dir); },
       "Creating report directory /tmp/run/eval"},
      {[&](auto r) { return context_eval_dir(std::move(r), dir); },
       "Failed to create eval output directory /tmp/run/eval"},
      {[&](auto r) { return context_export_dir(std::move(r), dir); },
       "Creating export directory /tmp/run/eval"},
      {[](auto r) { return context_export_ply(std::move(r), "Failed to export ply /x/a.ply"); },
       "Failed to export ply /x/a.ply"},
  };
  for (const Case& c : cases) {
    const auto ok = c.wrap(7);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, 7);
    const auto failed = c.wrap(std::unexpected(marrel::Error("Permission denied (os error 13)")));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), c.context);
    // Comparing the whole list also catches a duplicated cause or the new message appearing among
    // the causes.
    EXPECT_EQ(failed.error().causes(), std::vector<std::string>{"Permission denied (os error 13)"});
  }
  // A successful step builds no message.
  int built = 0;
  const auto passed = with_context(marrel::Result<int>(1), [&] {
    ++built;
    return std::string("never");
  });
  EXPECT_EQ(built, 0);
  EXPECT_EQ(*passed, 1);
}

}  // namespace
}  // namespace marrel::render
