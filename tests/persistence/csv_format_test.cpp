// The CSV field texts are built with std::to_chars; they must equal what the C formats of the
// file layout give, character for character, on values that trip formatters up.
#include <float.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ovtrace/IecType.h"
#include "persistence/CsvWriter.h"

namespace {

// 512 bytes hold the longest text asked for: "%f" of -DBL_MAX has a sign, 309 digits, the point
// and six decimals, 317 characters in all.
std::string Printf(const char* format, double v) {
  char text[512];
  snprintf(text, sizeof text, format, v);
  return text;
}

std::string WithMark(std::string text, char mark) {
  for (char& c : text) {
    if (c == '.') c = mark;
  }
  return text;
}

template <typename F>
std::string Field(F format) {
  char text[64];
  // The formatters mark the end of the text by the pointer they return, not by a terminator. A
  // returned length that takes in bytes never written shows up as '#' in the comparison.
  memset(text, '#', sizeof text);
  char* end = format(text);
  EXPECT_LT(end - text, 64);
  return std::string(text, static_cast<size_t>(end - text));
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Zeros of both signs, subnormals, the extremes, halfway cases of the rounding digit, and the
// special values. glibc's printf and std::to_chars both write "nan", "-nan", "inf" and "-inf".
const std::vector<double> kDoubles = {0.0,
                                      -0.0,
                                      1.0,
                                      -1.0,
                                      0.1,
                                      -0.1,
                                      1.5,
                                      2.5,
                                      1.0 / 3.0,
                                      2.0 / 3.0,
                                      0.5e-6,
                                      1.5e-6,
                                      2.5e-6,
                                      0.0000004999999,
                                      123456.7890125,
                                      999999.9999995,
                                      1e15,
                                      1e16,
                                      123456789012345678.0,
                                      9.999999999999995e14,
                                      1e-5,
                                      1.25e-7,
                                      -1.25e-7,
                                      5e-324,
                                      -5e-324,
                                      1e-310,
                                      DBL_MIN,
                                      2.2250738585072009e-308,
                                      DBL_MAX,
                                      -DBL_MAX,
                                      1e300,
                                      -1e300,
                                      9.2233720368547758e12,
                                      1718000000.25,
                                      kNaN,
                                      -kNaN,
                                      kInf,
                                      -kInf};

const std::vector<float> kFloats = {0.0f,
                                    -0.0f,
                                    1.0f,
                                    -1.5f,
                                    0.1f,
                                    1e-5f,
                                    16777216.0f,
                                    16777217.0f,
                                    123456789.0f,
                                    99999999.0f,
                                    99999995.0f,
                                    0.33333334f,
                                    FLT_MIN,
                                    -FLT_MIN,
                                    1.4e-45f,
                                    1e-40f,
                                    FLT_MAX,
                                    -FLT_MAX,
                                    3.0e38f,
                                    std::numeric_limits<float>::quiet_NaN(),
                                    -std::numeric_limits<float>::quiet_NaN(),
                                    std::numeric_limits<float>::signaling_NaN(),
                                    std::numeric_limits<float>::infinity(),
                                    -std::numeric_limits<float>::infinity()};

// Edges of the conversion of floats in integers: its limits 1e-5 and 2^63, decades and rounding
// into the next one, last digits rounded half to even.
const std::vector<float> kIntegerConversionEdges = {
    9.99999975e-6f, 1.00000007e-5f,  1e-4f,          0.99999994f,   1.0000001f,    9999999.5f,
    99999992.0f,    99999999.0f,     -12345678.0f,   3.1415927f,    0.0009765625f, 0.000244140625f,
    0.00244140625f, 9.999999959e11f, 4.4408921e-16f, 9.2233715e18f, 9.223372e18f,  1e19f};

// Checks std::to_chars itself, without the writer, so a failure here points to the library rather
// than to the field code.
TEST(CsvFormat, StandardConversionsEqualPrintf) {
  for (double v : kDoubles) {
    // "%a" shows the exact value in hexadecimal, which tells neighbours apart that print alike in
    // decimal.
    SCOPED_TRACE(Printf("%a", v));
    char text[400];
    char* end = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, 6).ptr;
    EXPECT_EQ(std::string(text, end), Printf("%f", v));
    end = std::to_chars(text, text + sizeof text, v, std::chars_format::general, 8).ptr;
    EXPECT_EQ(std::string(text, end), Printf("%.8g", v));
    end = std::to_chars(text, text + sizeof text, v, std::chars_format::general, 15).ptr;
    EXPECT_EQ(std::string(text, end), Printf("%.15g", v));
  }
}

TEST(CsvFormat, FloatingFieldsEqualPrintfWithDecimalMark) {
  for (char mark : {'.', ','}) {
    for (double v : kDoubles) {
      SCOPED_TRACE(Printf("%a", v));
      EXPECT_EQ(Field([&](char* p) { return Csv::FormatLReal(p, v, mark); }), WithMark(Printf("%.15g", v), mark));
    }
    std::vector<float> floats = kFloats;
    floats.insert(floats.end(), kIntegerConversionEdges.begin(), kIntegerConversionEdges.end());
    for (float f : floats) {
      SCOPED_TRACE(Printf("%a", f));
      const std::string expected = WithMark(Printf("%.8g", static_cast<double>(f)), mark);
      EXPECT_EQ(Field([&](char* p) { return Csv::FormatReal(p, f, mark); }), expected);
      // The same value once more as raw row bytes, the way FormatValue takes it; both ways must
      // give the same text.
      uint8_t slot[4];
      memcpy(slot, &f, 4);
      EXPECT_EQ(Field([&](char* p) { return Csv::FormatValue(p, slot, 4, IEC_TYPE_REAL, mark); }), expected);
    }
  }
}

TEST(CsvFormat, RelativeTimeEqualsPrintfOfTheDifference) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  const std::vector<std::pair<int64_t, int64_t>> times = {{0, 0},
                                                          {1, 0},
                                                          {-1, 0},
                                                          {1718000000250000, 1718000000000000},
                                                          {1000000, 2000000},
                                                          {999999, 0},
                                                          {-500000, 0},
                                                          {kMax, 0},
                                                          {kMin, 0},
                                                          {1718000000250000, 0}};
  // Where the difference stops being exact in its conversion to seconds.
  const std::vector<std::pair<int64_t, int64_t>> limits = {
      {2147483647999999, 0}, {2147483648000000, 0}, {0, 2147483647999999}, {0, 2147483648000001}};
  std::vector<std::pair<int64_t, int64_t>> all = times;
  all.insert(all.end(), limits.begin(), limits.end());
  for (char mark : {'.', ','}) {
    for (auto [t, ref] : all) {
      SCOPED_TRACE(std::to_string(t) + " - " + std::to_string(ref));
      const std::string expected = WithMark(Printf("%f", static_cast<double>(t - ref) / 1000000.0), mark);
      EXPECT_EQ(Field([&, t = t, ref = ref](char* p) { return Csv::FormatRelativeTime(p, t, ref, mark); }), expected);
    }
  }
  // A difference beyond the 64-bit range wraps instead of being undefined.
  EXPECT_EQ(Field([&](char* p) { return Csv::FormatRelativeTime(p, kMin, 1, '.'); }),
            Printf("%f", static_cast<double>(kMax) / 1000000.0));
}

TEST(CsvFormat, TimeStampEqualsPrintfAndKeepsTheSignBelowOneSecond) {
  for (char mark : {'.', ','}) {
    for (int64_t t : {int64_t{0}, int64_t{1718000000250000}, int64_t{1000000}, int64_t{999999}, int64_t{-1250000},
                      int64_t{-1000000}, int64_t{2147483647999999}, int64_t{-2147483648000000}}) {
      char expected[64];
      snprintf(expected, sizeof expected, "%ld%c%06u", static_cast<long>(t / 1000000), mark,
               static_cast<unsigned>(t % 1000000 < 0 ? -(t % 1000000) : t % 1000000));
      EXPECT_EQ(Field([&](char* p) { return Csv::FormatTimeStamp(p, t, mark); }), expected) << t;
    }
  }
  // Where a 32-bit "%ld" would drop the sign or wrap, the text stays the true time.
  EXPECT_EQ(Field([](char* p) { return Csv::FormatTimeStamp(p, -250000, '.'); }), "-0.250000");
  EXPECT_EQ(Field([](char* p) { return Csv::FormatTimeStamp(p, -1, ','); }), "-0,000001");
  EXPECT_EQ(Field([](char* p) { return Csv::FormatTimeStamp(p, 4102444800000001, '.'); }), "4102444800.000001");
  EXPECT_EQ(Field([](char* p) { return Csv::FormatTimeStamp(p, std::numeric_limits<int64_t>::min(), '.'); }),
            "-9223372036854.775808");
}

TEST(CsvFormat, IntegerSlotsByTypeCode) {
  struct Case {
    uint32_t type;
    uint32_t word;
    const char* text;
  };
  // 17 and 18 read the whole word; 2, 3, 5 and 6 only their bytes.
  const Case cases[] = {{IEC_TYPE_BOOL, 0, "0"},
                        {IEC_TYPE_BOOL, 0x100, "0"},
                        {IEC_TYPE_BOOL, 2, "1"},
                        {IEC_TYPE_SINT, 0xFF, "-1"},
                        {IEC_TYPE_SINT, 0x180, "-128"},
                        {IEC_TYPE_INT, 0x18000, "-32768"},
                        {IEC_TYPE_DINT, 0x80000000u, "-2147483648"},
                        {12, 0xFFFFFFFFu, "-1"},
                        {IEC_TYPE_USINT, 0x1FF, "255"},
                        {IEC_TYPE_UINT, 0x1FFFF, "65535"},
                        {IEC_TYPE_UDINT, 0xFFFFFFFFu, "4294967295"},
                        {11, 7, "7"},
                        {13, 0x80000000u, "2147483648"},
                        {16, 0, "0"},
                        {17, 0x1FF, "511"},
                        {18, 0x10000, "65536"},
                        {19, 42, "42"},
                        {0, 42, ""},
                        {9, 42, ""},
                        {10, 42, ""},
                        {20, 42, ""},
                        {23, 42, ""},
                        {15, 42, ""},
                        {24, 42, ""}};
  for (const Case& c : cases) {
    uint8_t slot[8] = {};
    memcpy(slot, &c.word, 4);
    EXPECT_EQ(Field([&](char* p) { return Csv::FormatValue(p, slot, 8, c.type, ','); }), c.text)
        << "type " << c.type << " word " << c.word;
  }
  // A slot cut short by the end of the row gives an empty field.
  uint8_t slot[8] = {};
  const double one = 1.0;
  memcpy(slot, &one, 8);
  EXPECT_EQ(Field([&](char* p) { return Csv::FormatValue(p, slot, 8, IEC_TYPE_LREAL, '.'); }), "1");
  EXPECT_EQ(Field([&](char* p) { return Csv::FormatValue(p, slot, 4, IEC_TYPE_LREAL, '.'); }), "");
  EXPECT_EQ(Field([&](char* p) { return Csv::FormatValue(p, slot, 3, IEC_TYPE_DINT, '.'); }), "");
}

TEST(CsvFormat, SeparatorAndDecimalMark) {
  for (char c : {'\t', ' ', ',', ';', ':', '|'}) EXPECT_EQ(Csv::EffectiveSeparator(c), c);
  for (char c : {'\0', 'x', '.', '\n', '\x80'}) EXPECT_EQ(Csv::EffectiveSeparator(c), ',');
  // A comma is kept as decimal mark unless the separator is a comma too, because "1,5" would then
  // read as two fields. The unusable marks 'x' and '\0' become a point.
  EXPECT_EQ(Csv::EffectiveDecimalMark(',', ';'), ',');
  EXPECT_EQ(Csv::EffectiveDecimalMark(',', '\t'), ',');
  EXPECT_EQ(Csv::EffectiveDecimalMark(',', ','), '.');
  EXPECT_EQ(Csv::EffectiveDecimalMark('x', ';'), '.');
  EXPECT_EQ(Csv::EffectiveDecimalMark('\0', ';'), '.');
}

}  // namespace
