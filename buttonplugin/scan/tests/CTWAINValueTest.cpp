// The fixed-point rules of CTWAINValue and the unit conversions built on them.
#include "CTWAINValue.h"

#include <gtest/gtest.h>

TEST(CTWAINValue, Fix32AndIntegerConversions) {
  EXPECT_EQ(CTWAINValue::FromFix32({2, 0x8000}).Raw(), 0x28000);
  EXPECT_EQ(CTWAINValue::FromFix32({-2, 0x8000}).Raw(), -0x18000);  // -1.5
  struct Case {
    CTWAINValue value;
    std::int64_t integer;
  } cases[] = {
      {{0x18000, true}, 2},  // 1.5: a half rounds up
      {{0x17FFF, true}, 1}, {{-0x18000, true}, -1}, {{-0x18001, true}, -2}, {CTWAINValue::Plain(-7), -7},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.ToInteger(), c.integer) << c.value.Raw();
  TW_FIX32 fix = CTWAINValue(0x28000, true).ToFix32();
  EXPECT_EQ(fix.Whole, 2);
  EXPECT_EQ(fix.Frac, 0x8000);
  fix = CTWAINValue::Plain(0x12345).ToFix32();  // plain: the low 16 bits, no fraction
  EXPECT_EQ(fix.Whole, 0x2345);
  EXPECT_EQ(fix.Frac, 0);
}

TEST(CTWAINValue, ArithmeticFollowsTheFlags) {
  const CTWAINValue half(0x8000, true), three = CTWAINValue::Plain(3);
  EXPECT_EQ((half + three).Raw(), 0x38000);
  EXPECT_TRUE((half + three).IsFixed());
  EXPECT_EQ((three - half).Raw(), 0x28000);
  EXPECT_EQ((three + three).Raw(), 6);
  EXPECT_FALSE((three + three).IsFixed());
  EXPECT_EQ((half * three).Raw(), 0x18000);                // one side fixed: no shift
  EXPECT_EQ((half * half).Raw(), 0x4000);                  // both fixed: shifted back
  EXPECT_EQ(three.DivideBy(2).Raw(), 0x18000);             // plain dividend as 16.16
  EXPECT_EQ(CTWAINValue(-7, true).DivideBy(2).Raw(), -3);  // truncated toward zero
  EXPECT_TRUE(three.DivideBy(3).IsFixed());
  EXPECT_TRUE(CTWAINValue(-1, true) < CTWAINValue::Plain(0));
}

TEST(CTWAINValue, UnitConversions) {
  const CTWAINValue inch(65536, true);
  struct Case {
    TW_UINT16 unit;
    std::int64_t fromInches;  // one inch in the unit, 16.16
  } cases[] = {
      {TWUN_INCHES, 65536},       {TWUN_CENTIMETERS, 166461},
      {TWUN_PICAS, 6 * 65536},    {TWUN_POINTS, 72 * 65536},
      {TWUN_TWIPS, 1440 * 65536}, {TWUN_MILLIMETERS, 1664614},
      {TWUN_PIXELS, 0},           {99, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(FromInches(inch, c.unit).Raw(), c.fromInches) << c.unit;
  // 2.54 cm as the source writes it reads back as an inch, short by the rounding of its fraction.
  EXPECT_NEAR(ToInches(CTWAINValue::FromFix32({2, 35389}), TWUN_CENTIMETERS).Raw(), 65536, 1);
  EXPECT_EQ(ToInches(CTWAINValue(72 * 65536, true), TWUN_POINTS).Raw(), 65536);
  // A multiplication keeps a plain value plain; a division makes it fixed.
  EXPECT_FALSE(FromInches(CTWAINValue::Plain(2), TWUN_PICAS).IsFixed());
  EXPECT_EQ(FromInches(CTWAINValue::Plain(2), TWUN_PICAS).Raw(), 12);
  EXPECT_EQ(ToInches(CTWAINValue::Plain(12), TWUN_PICAS).Raw(), 2 * 65536);
  EXPECT_FALSE(ToInches(CTWAINValue::Plain(0), TWUN_PIXELS).IsFixed());
}
