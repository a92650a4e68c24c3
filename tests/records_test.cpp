/*
 * Checks what a picture starts from: the built-in M0 record with its palette, and the arithmetic
 * that turns a width, height and row length into output rows or rejects a size. The cases share no
 * state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <array>
#include <map>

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

// Every entry that is fixed, each against its own row; the others need only be 6-bit.
TEST(Records, BuiltInPaletteGivenEntries) {
  using Rgb = std::array<int, 3>;
  std::map<int, Rgb> fixed = {
      {0, {0, 0, 0}},     {1, {12, 19, 44}},  {2, {11, 30, 0}},   {3, {0, 42, 42}},
      {4, {32, 8, 5}},    {5, {0, 0, 0}},     {6, {35, 22, 10}},  {7, {34, 34, 35}},
      {8, {19, 19, 19}},  {9, {30, 35, 63}},  {10, {24, 56, 25}}, {11, {3, 56, 58}},
      {12, {61, 21, 21}}, {13, {63, 21, 63}}, {14, {63, 63, 37}}, {15, {58, 58, 58}},
      {31, {8, 8, 8}},    {255, {55, 55, 55}}};
  const int grey_ramp[] = {63, 59, 54, 50, 46, 42, 38, 33, 29, 25, 21, 17, 13, 8, 4};
  for (int i = 0; i < 15; ++i) fixed[16 + i] = {grey_ramp[i], grey_ramp[i], grey_ramp[i]};
  for (int i = 114; i <= 143; ++i) fixed[i] = {63, 16, 63};
  const int second_grey_ramp[] = {55, 52, 49, 46, 43, 40, 37, 34, 31, 28, 25, 22, 20, 17};
  for (int i = 0; i < 14; ++i) {
    fixed[178 + i] = {second_grey_ramp[i], second_grey_ramp[i], second_grey_ramp[i]};
  }
  // Rows 0 to 31, 114 to 143, 178 to 191 and row 255. An overlap between the ramps and the table
  // would leave the map smaller than this sum.
  ASSERT_EQ(fixed.size(), 32u + 30u + 14u + 1u);

  const auto& p = InitialM0Record().palette;
  for (const auto& [i, rgb] : fixed) {
    const auto at = static_cast<std::size_t>(3 * i);
    EXPECT_EQ((Rgb{p[at], p[at + 1], p[at + 2]}), rgb) << "entry " << i;
  }
  for (std::uint8_t component : p) EXPECT_LE(component, 63);
}

TEST(Picture, OutputShapeAndFit) {
  EXPECT_EQ(ComputeOutputShape(320, 200, 0).row_count, 200);
  // 64000 pixels in rows of 7 make 9142 rows, and the 6 pixels left over get none; in the same way
  // 100 pixels cannot fill one row of 320.
  EXPECT_EQ(ComputeOutputShape(320, 200, 7).row_count, 64000 / 7);
  EXPECT_EQ(ComputeOutputShape(320, 200, 1).row_count, 64000);
  EXPECT_EQ(ComputeOutputShape(10, 10, 320).row_count, 0);
  EXPECT_TRUE(PictureFits(320, 200));
  EXPECT_TRUE(PictureFits(0, 0));
  // Width has its own limit of 320, however few the pixels; 320 x 201 fails on the total instead,
  // 64320 against 64000.
  EXPECT_FALSE(PictureFits(321, 1));
  EXPECT_FALSE(PictureFits(0, 1));
  EXPECT_FALSE(PictureFits(320, 201));
  EXPECT_TRUE(PictureFits(1, 64000));
}

}  // namespace
