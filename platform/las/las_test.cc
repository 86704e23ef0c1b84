/*
 * Exercises the rules a header must meet before a writer accepts it: which point formats go with
 * which version, how WKT replaces older coordinate records, and which values are refused. It works
 * on headers in memory and writes no file.
 */
#include "platform/las/las.h"

#include <gtest/gtest.h>

namespace platform::las {
namespace {

TEST(LasTest, PointFormatsBelongToTheirVersion) {
  struct Case {
    std::uint8_t minor, format;
    bool accepted;
  };
  // The refusals cover a format of the other version in both directions, a format known to
  // neither, and an unknown version.
  const Case cases[] = {{2, 0, true},  {2, 2, true},  {4, 6, true},  {4, 7, true},
                        {2, 6, false}, {4, 0, false}, {2, 1, false}, {3, 0, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(CheckPointFormat(c.minor, c.format).has_value(), c.accepted)
        << "1." << int(c.minor) << " format " << int(c.format);
  }
}

TEST(LasTest, SetWktReplacesTheCoordinateRecordsAndSetsItsBit) {
  Header header;
  header.version_minor = 4;
  header.point_format = 6;
  header.records = {{"LASF_Projection", 34735, "keys", "k"}, {"other", 1, "", "x"}};
  // The explicit length 4 keeps the final NUL, which construction from the bare literal would
  // drop.
  ASSERT_TRUE(SetWkt(header, std::string("WKT\0", 4)).has_value());
  ASSERT_EQ(header.records.size(), 2u);
  EXPECT_EQ(header.records[0].user_id, "other");
  EXPECT_EQ(header.records[1].record_id, 2112);
  EXPECT_EQ(header.records[1].data, std::string("WKT\0", 4));
  EXPECT_EQ(header.global_encoding, kGlobalEncodingWkt);

  // The first WKT record must go and "other" stay; 70000 bytes exceed 65535, so the new record is
  // an extended one.
  ASSERT_TRUE(SetWkt(header, std::string(70000, 'w')).has_value());
  EXPECT_EQ(header.records.size(), 1u);
  ASSERT_EQ(header.extended_records.size(), 1u);
  EXPECT_EQ(header.extended_records[0].data.size(), 70000u);

  Header old;
  EXPECT_FALSE(SetWkt(old, "WKT").has_value());
}

TEST(LasTest, HeadersWithUnusableValuesAreRejected) {
  // The default header passes, so each one below fails through its single changed field; 33 and
  // 65536 are one above their limits.
  Header good;
  EXPECT_TRUE(CheckHeader(good).has_value());
  Header zero_scale;
  zero_scale.scale[1] = 0.0;
  Header long_name;
  long_name.system_identifier = std::string(33, 's');
  Header big_record;
  big_record.records.push_back({"big", 7, "", std::string(65536, 'b')});
  for (const Header* bad : {&zero_scale, &long_name, &big_record}) {
    EXPECT_FALSE(CheckHeader(*bad).has_value());
  }
}

}  // namespace
}  // namespace platform::las
