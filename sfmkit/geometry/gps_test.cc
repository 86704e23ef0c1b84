/*
 * Checks conversions between geodetic points (latitude and longitude in degrees, then altitude),
 * ECEF, local east-north-up offsets and UTM grid positions. Known values pin the forward
 * conversions first, and round trips then hold the inverses to them over grids of points. Each
 * test builds its own GPSTransform and passes whole lists of 3-vectors, because the ENU reference,
 * the UTM zone and the hemisphere can depend on the list and not just on one point. Exact
 * comparison is kept for constants and for values that must pass through unchanged.
 */
#include "sfmkit/geometry/gps.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace sfmkit {
namespace {

using Points = std::vector<Eigen::Vector3d>;

TEST(GPSTransform, EllipsoidConstants) {
  struct Case {
    int id;
    double b, f;
  };
  for (const Case& c : {Case{GPSTransform::GRS80, 6356752.314140348, 0.0033528106811836376},
                        Case{GPSTransform::WGS84, 6356752.314245179, 0.0033528106647474805}}) {
    // The two semi-minor axes differ by only about 0.0001 metres, so exact comparison is needed to
    // notice swapped ellipsoids.
    const GPSTransform gps(c.id);
    EXPECT_EQ(gps.a(), 6378137);
    EXPECT_EQ(gps.b(), c.b);
    EXPECT_EQ(gps.f(), c.f);
    EXPECT_EQ(gps.e2(), (2 - c.f) * c.f);
  }
  EXPECT_EQ(GPSTransform(GPSTransform::WGS84).e2(), 0.0066943799901413165);
  for (const int id : {-1, 2}) {
    try {
      GPSTransform gps(id);
      // Reached only if the constructor accepts the id; the loop then goes on to the next one.
      ADD_FAILURE() << "no throw for " << id;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Ellipsoid not defined");
    }
  }
}

TEST(GPSTransform, EllipsoidToECEFReferenceValues) {
  const GPSTransform gps(GPSTransform::WGS84);
  // On the equator at longitude 0 the point lies on the x axis at distance a, the pole lies on the
  // z axis at distance b, and longitude 90 with altitude 10 lies on the y axis at 6378137 + 10 =
  // 6378147.
  const Points xyz = gps.EllipsoidToECEF({{0, 0, 0}, {90, 0, 0}, {0, 90, 10}});
  EXPECT_EQ(xyz[0], Eigen::Vector3d(6378137, 0, 0));
  // The cosine of 90 degrees is about 6e-17 in doubles, which the Earth's radius turns into some
  // 4e-10 metres, hence a tolerance instead of zero.
  EXPECT_NEAR(xyz[1](0), 0, 1e-9);
  EXPECT_NEAR(xyz[1](1), 0, 1e-9);
  EXPECT_NEAR(xyz[1](2), 6356752.314245179, 1e-8);
  EXPECT_NEAR(xyz[2](0), 0, 1e-9);
  EXPECT_NEAR(xyz[2](1), 6378147, 1e-8);
  EXPECT_TRUE(gps.EllipsoidToECEF({}).empty());
}

TEST(GPSTransform, ECEFRoundTrip) {
  const GPSTransform gps(GPSTransform::WGS84);
  Points lla;
  // The latitudes stop short of the poles, where longitude is undefined and could not be compared.
  for (const double lat : {-89.9, -47.3, -0.5, 0.0, 12.25, 47.1, 89.9}) {
    for (const double lon : {-179.9, -75.5, 0.0, 8.2, 135.0, 180.0}) {
      for (const double alt : {-100.0, 0.0, 500.0, 9000.0}) {
        lla.emplace_back(lat, lon, alt);
      }
    }
  }
  const Points back = gps.ECEFToEllipsoid(gps.EllipsoidToECEF(lla));
  // A fatal check, since the loop below indexes both lists with the same i.
  ASSERT_EQ(back.size(), lla.size());
  for (size_t i = 0; i < lla.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(back[i](0), lla[i](0), 1e-12);
    // 180 and -180 are the same meridian.
    EXPECT_NEAR(std::remainder(back[i](1) - lla[i](1), 360.0), 0, 1e-12);
    EXPECT_NEAR(back[i](2), lla[i](2), 1e-6);
  }
}

TEST(GPSTransform, ECEFToEllipsoidOnThePolarAxis) {
  const GPSTransform gps(GPSTransform::WGS84);
  // The points lie 10 metres above the north pole and exactly on the south pole. Longitude is left
  // unchecked because it has no defined value on the axis.
  const Points lla = gps.ECEFToEllipsoid({{0, 0, 6356752.314245179 + 10}, {0, 0, -6356752.314245179}});
  EXPECT_EQ(lla[0](0), 90);
  EXPECT_NEAR(lla[0](2), 10, 1e-6);
  EXPECT_EQ(lla[1](0), -90);
  EXPECT_NEAR(lla[1](2), 0, 1e-6);
}

TEST(GPSTransform, ENUConversions) {
  const GPSTransform gps(GPSTransform::WGS84);
  // The second point is 0.0001 degrees north of the first and the third is 10 metres above it, so
  // each isolates one local axis.
  const Points xyz = gps.EllipsoidToECEF({{47.1, 8.2, 500}, {47.1001, 8.2, 500}, {47.1, 8.2, 510}});
  // The offsets are taken from the first point whatever the reference is.
  for (const auto& [lat0, lon0] : {std::pair{47.1, 8.2}, std::pair{-30.0, 100.0}}) {
    // Subtracting the first point from itself gives zero under any rotation, so exact equality
    // holds even for the unrelated reference.
    EXPECT_EQ(gps.ECEFToENU(xyz, lat0, lon0)[0], Eigen::Vector3d::Zero());
  }
  const Points enu = gps.ECEFToENU(xyz, 47.1, 8.2);
  EXPECT_NEAR(enu[1](0), 0, 1e-6);
  EXPECT_NEAR(enu[1](1), 11.12, 0.01);  // 0.0001 degree of latitude
  EXPECT_LT((enu[2] - Eigen::Vector3d(0, 0, 10)).norm(), 1e-6);
  EXPECT_TRUE(gps.ECEFToENU({}, 1, 2).empty());

  EXPECT_LT((gps.ENUToECEF({Eigen::Vector3d::Zero()}, 47.1, 8.2, 500)[0] - xyz[0]).norm(), 1e-8);
  // The same reference is passed back, now with its altitude of 500, because the offsets alone no
  // longer hold the origin.
  const Points lla = gps.ENUToEllipsoid(enu, 47.1, 8.2, 500);
  EXPECT_LT((lla[1] - Eigen::Vector3d(47.1001, 8.2, 500)).norm(), 1e-8);
  EXPECT_LT((lla[2] - Eigen::Vector3d(47.1, 8.2, 510)).norm(), 1e-8);
}

TEST(GPSTransform, UTMZoneChoice) {
  const GPSTransform gps(GPSTransform::WGS84);
  struct Case {
    Points lla;
    int zone;
  };
  // Zones are 6 degrees wide and counted eastwards from -180: 5.9 gives floor(185.9 / 6) + 1 = 31
  // and 6.1 gives 32. Longitude 180 would give 61 by that formula and must stay in 60. With
  // several points the zone holding most of them wins.
  const Case cases[] = {
      {{}, 1},
      {{{10, 5.9, 0}, {10, 6.1, 0}}, 31},  // tie goes to the lowest zone
      {{{10, 6.1, 0}, {10, 6.2, 0}, {10, 5.9, 0}}, 32},
      {{{0, 180, 0}}, 60},
      {{{0, -180, 0}}, 1},
      {{{0, 0, 0}}, 31},
      {{{0, -0.001, 0}}, 30},
  };
  for (const Case& c : cases) {
    const auto [utm, zone] = gps.EllipsoidToUTM(c.lla);
    EXPECT_EQ(zone, c.zone);
    EXPECT_EQ(utm.size(), c.lla.size());
  }
}

TEST(GPSTransform, UTMReferenceValuesAndHemisphere) {
  const GPSTransform gps(GPSTransform::WGS84);
  // Central meridian of zone 31 is 3 degrees east.
  auto [equator, zone] = gps.EllipsoidToUTM({{0, 3, 42}});
  EXPECT_EQ(zone, 31);
  // UTM gives the central meridian an easting of 500000, and the equator a northing of 0 in the
  // north.
  EXPECT_NEAR(equator[0](0), 500000, 1e-6);
  EXPECT_NEAR(equator[0](1), 0, 1e-6);
  EXPECT_EQ(equator[0](2), 42);
  // Passing false forces the southern convention, which adds 10000000 to the northing even for a
  // point on the equator.
  EXPECT_NEAR(gps.EllipsoidToUTM({{0, 3, 0}}, false).first[0](1), 10000000, 1e-6);

  // Surveyed grid position of a landmark in Toronto (zone 17 north).
  const auto [tower, tower_zone] =
      gps.EllipsoidToUTM({{43 + 38 / 60.0 + 33.24 / 3600, -(79 + 23 / 60.0 + 13.7 / 3600), 0}});
  EXPECT_EQ(tower_zone, 17);
  EXPECT_NEAR(tower[0](0), 630084, 1.0);
  EXPECT_NEAR(tower[0](1), 4833438, 1.0);

  // Half the points in each hemisphere: north, so the southern point gets a
  // negative northing.
  const Points both = gps.EllipsoidToUTM({{-1, 3, 0}, {1, 3, 0}}).first;
  EXPECT_LT(both[0](1), 0);
  EXPECT_NEAR(both[0](1), -both[1](1), 1e-6);
  // Two of three points in the south.
  EXPECT_GT(gps.EllipsoidToUTM({{-1, 3, 0}, {-2, 3, 0}, {1, 3, 0}}).first[0](1), 9e6);
}

TEST(GPSTransform, UTMRoundTrip) {
  const GPSTransform gps(GPSTransform::WGS84);
  for (const bool north : {true, false}) {
    const double sign = north ? 1 : -1;
    Points lla;
    for (const double lat : {0.0, 10.0, 45.5, 70.0, 83.0}) {
      // Offsets below 3 degrees keep every longitude inside zone 32, which spans 6 to 12 degrees
      // east.
      for (const double dlon : {-2.99, -1.0, 0.0, 0.5, 2.99}) {
        lla.emplace_back(sign * lat, 9 + dlon, 123.5);  // zone 32
      }
    }
    const auto [utm, zone] = gps.EllipsoidToUTM(lla, north);
    ASSERT_EQ(zone, 32);
    // The inverse needs the same zone and hemisphere as the forward call, since the grid
    // coordinates do not carry them.
    const Points back = gps.UTMToEllipsoid(utm, zone, north);
    for (size_t i = 0; i < lla.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_NEAR(back[i](0), lla[i](0), 1e-8);
      EXPECT_NEAR(back[i](1), lla[i](1), 1e-8);
      EXPECT_EQ(back[i](2), lla[i](2));
    }
  }
  EXPECT_TRUE(gps.UTMToEllipsoid({}, 5, true).empty());
}

TEST(GPSTransform, UTMRangeChecks) {
  const GPSTransform gps(GPSTransform::WGS84);
  struct Case {
    Eigen::Vector3d lla;
    std::string text;
  };
  for (const Case& c : {Case{{-90.5, 0, 0}, "lla[0] >= -90"}, Case{{91, 0, 0}, "lla[0] <= 90"},
                        Case{{0, -181, 0}, "lla[1] >= -180"}, Case{{0, 180.5, 0}, "lla[1] <= 180"}}) {
    try {
      // A valid point comes first, so checking only the front of the list would not pass. The
      // index in the expected text selects latitude or longitude, not the point.
      gps.EllipsoidToUTM({{0, 0, 0}, c.lla});
      ADD_FAILURE() << c.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("Check failed: " + c.text), std::string::npos) << e.what();
    }
  }
  // Zones run from 1 to 60, so 0 and 61 are the nearest invalid values on either side.
  EXPECT_THROW(gps.UTMToEllipsoid({{500000, 0, 0}}, 0, true), std::invalid_argument);
  EXPECT_THROW(gps.UTMToEllipsoid({{500000, 0, 0}}, 61, true), std::invalid_argument);
}

}  // namespace
}  // namespace sfmkit
