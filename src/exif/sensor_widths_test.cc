/*
 * Checks the sensor-width lookup from outside with real camera names, and then walks the built-in
 * table itself to pin its order, its DJI rows and the form of its model keys.
 */
#include "src/exif/sensor_widths.h"

#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace corvane::exif {
namespace {

TEST(SensorWidthTest, Lookups) {
  struct Case {
    std::string make;
    std::string model;
    std::optional<double> width;
  };
  // A model that normalises to nothing, such as "-/.", gives none before the table is searched.
  // FC350Z contains both fc350 and fc350z, which share one width.
  const Case cases[] = {
      {"DJI", "FC6310", 13.2},
      {"DJI", "DJI FC6310S", 13.2},  // djifc6310s holds fc6310
      {"dji", "FC350Z", 6.17},
      {"Apple", "iPhone XS", 5.76},  // iphonexs beats iphonex
      {"Apple", "iPhone X", 4.89},
      {"Hasselblad", "L2D-20c", 17.5},
      {"Skydio", "Skydio 2", 5.476},
      {"Konica Minolta", "DiMAGE A2", std::nullopt},  // the stored maker keeps a hyphen
      {"OnePlus", "A6003", std::nullopt},
      {"GoPro", "HERO3+ Black", std::nullopt},  // hero3+black is never stored
      {"", "FC6310", std::nullopt},
      {"DJI", "-/.", std::nullopt},
      {"DJI", "FC9999", std::nullopt},
      {"Unknown", "FC6310", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sensor_width_mm(c.make, c.model), c.width) << c.make << " / " << c.model;
  }
  // The bytes of the accented letter lie outside ASCII and are dropped like the hyphen.
  EXPECT_EQ(normalize_sensor_key("DJI FC6310S-é"), "djifc6310s");
}

TEST(SensorWidthTest, MakersInOrderAndTheDjiRowsInFull) {
  const auto makers = sensor_makers();
  // The size is asserted first because fixed positions are indexed below.
  ASSERT_EQ(makers.size(), 56u);
  EXPECT_STREQ(makers.front().key, "acer");
  EXPECT_STREQ(makers[15].key, "konica-minolta");
  EXPECT_STREQ(makers[36].key, "dji");
  EXPECT_STREQ(makers.back().key, "yuneec");
  const std::pair<const char*, double> dji[] = {
      {"fc300s", 6.16},   {"fc6310", 13.2},         {"phantomvisionfc200", 5.77},
      {"phantom3profc300x", 6.29}, {"mavicprofc220", 6.14}, {"air2s", 12.68},
      {"mavicairfc2103", 6.18}, {"mini3pro", 9.61}, {"phantom4rtk", 12.68},
      {"fc2103", 6.07},   {"fc220", 6.17},          {"fc300c", 6.31},
      {"fc300x", 6.2},    {"fc330", 6.25},          {"fc350", 6.17},
      {"fc350z", 6.17},   {"fc6540", 23.5},         {"xt2", 10.88},
      {"zenmusep1", 35.9}, {"zh20t", 7.68},
  };
  const auto rows = sensor_models(makers[36]);
  // More rows may follow the listed ones, but fewer would put rows[i] out of range.
  ASSERT_GE(rows.size(), std::size(dji));
  for (std::size_t i = 0; i < std::size(dji); ++i) {
    EXPECT_STREQ(rows[i].key, dji[i].first);
    EXPECT_EQ(rows[i].width_mm, dji[i].second);
  }
  // Every stored model key is letters and digits only.
  for (const SensorMakerRow& maker : makers) {
    for (const SensorModelRow& row : sensor_models(maker)) {
      // Model names are normalised before the search, so a key with a capital or a hyphen could
      // never match.
      EXPECT_EQ(normalize_sensor_key(row.key), row.key) << maker.key;
    }
  }
}

}  // namespace
}  // namespace corvane::exif
