#include "src/add_chunk/add_chunk_command.h"

#include <gtest/gtest.h>

namespace corvane::add_chunk::add_chunk_command {
namespace {

TEST(UserPriorsTest, FirstBrokenRuleDecides) {
  struct Case {
    common::UserIntrinsicPriors priors;
    std::string code;  // empty: accepted
  };
  using P = common::UserIntrinsicPriors;
  auto make = [](std::initializer_list<std::pair<const char*, double>> values) {
    P p;
    for (auto [key, value] : values) {
      std::string k = key;
      if (k == "fx") p.fx = value;
      if (k == "cx") p.cx = value;
      if (k == "k1") p.k1 = value;
      if (k == "k2") p.k2 = value;
      if (k == "k3") p.k3 = value;
      if (k == "k4") p.k4 = value;
      if (k == "p1") p.p1 = value;
      if (k == "p2") p.p2 = value;
    }
    return p;
  };
  for (const Case& c : std::vector<Case>{
           {make({}), ""},
           {make({{"fx", 3000}, {"cx", 10}}), ""},
           {make({{"fx", 3000}, {"k1", 0}, {"k2", 0}, {"k3", 0}}), ""},
           {make({{"fx", 3000}, {"k1", 0}, {"k2", 0}, {"k3", 0}, {"p1", 0}, {"p2", 0}}), ""},
           {make({{"p2", 0.1}}), "97UIP"},
           {make({{"fx", 3000}, {"k4", 0.1}}), "98UIP"},
           {make({{"fx", 3000}, {"k1", 0.1}}), "99UIP"},
           {make({{"fx", 3000}, {"k1", 0}, {"k2", 0}, {"k3", 0}, {"p1", 0}}), "100UIP"},
           {make({{"fx", 3000}, {"p1", 0.1}, {"p2", 0.1}}), "101UIP"},
       }) {
    auto broken = check_user_priors(c.priors, common::ErrorContext::kAddImageFolder);
    EXPECT_EQ(broken ? broken->error_code : "", c.code);
    if (broken) {
      EXPECT_TRUE(broken->is_fatal);
      EXPECT_TRUE(broken->params.empty());
      EXPECT_EQ(broken->context_code, "addImageFolder");
    }
  }
}

TEST(ChunkIdentityTest, NamesAndPreviews) {
  struct Case {
    std::string path;
    std::string name;
  };
  for (const Case& c : std::vector<Case>{{"/data/site.2024", "site"},
                                         {"/data/Flight.01/", "Flight"},
                                         {"/data/.hidden", ".hidden"},
                                         {"/", "New Segment"},
                                         {"/data/\xff", "New Segment"}}) {
    EXPECT_EQ(default_segment_name(c.path).name, c.name) << c.path;
  }
  const std::string id = default_segment_name("/a").id.ToString();
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(id, default_segment_name("/a").id.ToString());
  const std::vector<std::string> four = {"a", "b", "c", "d"};
  EXPECT_EQ(name_preview(four), "a, b, c, \u2026");
  EXPECT_EQ(name_preview(std::span(four).first(3)), "a, b, c");
  EXPECT_EQ(name_preview(std::span(four).first(1)), "a");
}

}  // namespace
}  // namespace corvane::add_chunk::add_chunk_command
