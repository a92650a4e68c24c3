#include <gtest/gtest.h>

#include "common/image.h"
#include "common/records.h"

namespace {

using namespace mapkit;

TEST(Records, InitialM0RecordHoldsBuiltInPaletteAndIsAbsent) {
  const M0Record m0 = InitialM0Record();
  EXPECT_EQ(m0.tag, kTagM0);
  EXPECT_FALSE(IsPresent(m0));
  EXPECT_EQ(m0.first_index, 0);
  EXPECT_EQ(m0.last_index, 255);
  const auto bytes = SerializeRecord(m0);
  EXPECT_EQ(bytes[0], 'M');
  EXPECT_EQ(bytes[1], '0');
  EXPECT_EQ(bytes[2], 0);
  EXPECT_EQ(bytes[3], 0);
}

TEST(Records, BuiltInPaletteGivenEntries) {
  const auto& p = InitialM0Record().palette;
  auto entry = [&](int i) { return std::array<int, 3>{p[3 * i], p[3 * i + 1], p[3 * i + 2]}; };
  EXPECT_EQ(entry(1), (std::array<int, 3>{12, 19, 44}));
  EXPECT_EQ(entry(15), (std::array<int, 3>{58, 58, 58}));
  EXPECT_EQ(entry(16), (std::array<int, 3>{63, 63, 63}));
  EXPECT_EQ(entry(30), (std::array<int, 3>{4, 4, 4}));
  EXPECT_EQ(entry(31), (std::array<int, 3>{8, 8, 8}));
  for (int i = 114; i <= 143; ++i) EXPECT_EQ(entry(i), (std::array<int, 3>{63, 16, 63}));
  EXPECT_EQ(entry(178), (std::array<int, 3>{55, 55, 55}));
  EXPECT_EQ(entry(191), (std::array<int, 3>{17, 17, 17}));
  EXPECT_EQ(entry(255), (std::array<int, 3>{55, 55, 55}));
  for (std::uint8_t component : p) EXPECT_LE(component, 63);
}

TEST(Picture, OutputShapeAndFit) {
  EXPECT_EQ(ComputeOutputShape(320, 200, 0).row_count, 200);
  EXPECT_EQ(ComputeOutputShape(320, 200, 7).row_count, 64000 / 7);
  EXPECT_EQ(ComputeOutputShape(320, 200, 1).row_count, 64000);
  EXPECT_EQ(ComputeOutputShape(10, 10, 320).row_count, 0);
  EXPECT_TRUE(PictureFits(320, 200));
  EXPECT_TRUE(PictureFits(0, 0));
  EXPECT_FALSE(PictureFits(321, 1));
  EXPECT_FALSE(PictureFits(0, 1));
  EXPECT_FALSE(PictureFits(320, 201));
  EXPECT_TRUE(PictureFits(1, 64000));
}

}  // namespace
