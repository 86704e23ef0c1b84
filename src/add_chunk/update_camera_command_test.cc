#include "src/add_chunk/update_camera_command.h"

#include <gtest/gtest.h>

namespace corvane::add_chunk::update_camera_command {
namespace {

TEST(ParameterValuesTest, NamesGiveTheirValues) {
  const FurtherValues further{0.1, 0.2, 0.3, 1.1, 1.2, 1.3};
  DistortionCoefficients with_k;
  with_k.k1 = -0.05;
  with_k.p2 = 0.001;
  struct Case {
    std::vector<std::string> names;
    DistortionCoefficients distortion;
    std::vector<double> values;
  };
  for (const Case& c : std::vector<Case>{
           {{"param.f", "param.cx", "param.cy", "param.k1"}, {}, {1000.0, 320.0, 240.0, 0.0}},
           {{"param.fx", "param.fy", "param.k1", "param.k2", "param.p2", "param.k5", "param.k6"},
            with_k,
            {1000.0, 1000.0, -0.05, 0.0, 0.001, 0.0, 0.0}},
           {{"param.a2", "param.a3", "param.a4", "param.c", "param.d", "param.e"},
            {},
            {0.1, 0.2, 0.3, 1.1, 1.2, 1.3}},
           {{"param.F", "fx", "param.fx "}, with_k, {0.0, 0.0, 0.0}},
           {{}, {}, {}},
       }) {
    EXPECT_EQ(parameter_values(c.names, 1000.0, 320.0, 240.0, c.distortion, further), c.values);
  }
}

}  // namespace
}  // namespace corvane::add_chunk::update_camera_command
