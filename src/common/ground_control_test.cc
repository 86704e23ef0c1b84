/*
 * Checks the usable-point count against a table of short point lists, then the marking on one list
 * of rows that is changed in place. Two builders fill in the few fields that the cases vary.
 */
#include "src/common/ground_control.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::common {
namespace {

GroundControlPoint Point(std::optional<double> lat, std::optional<double> lon,
                         std::optional<double> alt, std::size_t observations,
                         GroundControlPointKind kind = GroundControlPointKind::kControl) {
  GroundControlPoint point;
  point.kind = kind;
  point.lat = lat;
  point.lon = lon;
  point.alt = alt;
  // The count looks at how many observations there are, not at what they hold, so default-made
  // entries are enough.
  point.observation_list.resize(observations);
  return point;
}

GcpErrorReportRow Row(std::string role, bool in_sample) {
  GcpErrorReportRow row;
  row.role = std::move(role);
  row.in_sample = in_sample;
  return row;
}

TEST(GroundControlTest, CountsUsablePointsAndMarksOrientationRows) {
  // The second point of the "either kind" case has altitude 0, which must count as present.
  const struct {
    std::string label;
    std::vector<GroundControlPoint> points;
    std::size_t usable;
  } counts[] = {
      {"empty", {}, 0},
      {"three observations of either kind",
       {Point(1, 2, 3, 3), Point(1, 2, 0, 5, GroundControlPointKind::kOrientation)},
       2},
      {"two observations", {Point(1, 2, 3, 2)}, 0},
      {"no altitude", {Point(1, 2, std::nullopt, 4)}, 0},
      {"no latitude or longitude", {Point(std::nullopt, 2, 3, 4), Point(1, std::nullopt, 3, 4)}, 0},
  };
  for (const auto& c : counts) EXPECT_EQ(count_usable_gcps(c.points), c.usable) << c.label;

  // The match is exact: a capital letter or a trailing space leaves a row alone. The control row
  // that starts as true shows that marking does not clear a flag.
  std::vector<GcpErrorReportRow> rows = {Row("orientation", false),  Row("Orientation", false),
                                         Row("orientation ", false), Row("control", true),
                                         Row("control", false),      Row("orientation", true)};
  mark_orientation_rows_in_sample(rows);
  std::vector<bool> in_sample;
  for (const GcpErrorReportRow& row : rows) in_sample.push_back(row.in_sample);
  EXPECT_EQ(in_sample, (std::vector<bool>{true, false, false, true, false, true}));
}

}  // namespace
}  // namespace corvane::common
