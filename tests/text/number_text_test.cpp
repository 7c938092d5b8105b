/*
 * Runs each kq number routine beside its C library counterpart on the same input and requires
 * identical results. The helpers at the top turn doubles into raw bit patterns and compare them,
 * so a signed zero or the sign of a nan counts as a difference. Each reading helper starts its
 * outputs at a sentinel, so a value left untouched by a failed read shows up. Randomised tests use
 * fixed seeds, so a failing input comes back on every run, and it is printed in hex-float form.
 * The locale test switches the process locale and sets it back to "C" at its end.
 */
#include <kqnet/text/number_text.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

// The library's conversions are checked against the C library itself:
// printf for the bytes written, strtod for the values read, and fscanf for
// the characters a file read consumes.

namespace {

using kq::ScanStatus;

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();

// Copies the raw IEEE bits through memcpy. Comparing these bits tells 0.0 from -0.0 and keeps nan
// patterns intact.
uint64_t bitsOf(double x) {
  uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits;
}

// Turns any 64-bit pattern into a double, including nans with payloads, infinities and subnormals,
// which is how the random tests reach every kind of value.
double fromBits(uint64_t bits) {
  double x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

// Same value bit for bit; any two nans of the same sign count as equal.
bool sameValue(double a, double b) {
  // Nan payloads are ignored and only the sign is compared, because printf and strtod keep a nan's
  // sign but the tests do not ask them to keep its payload.
  if (std::isnan(a) || std::isnan(b)) {
    return std::isnan(a) && std::isnan(b) && std::signbit(a) == std::signbit(b);
  }
  // Comparing bits rather than using == makes 0.0 and -0.0 unequal.
  return bitsOf(a) == bitsOf(b);
}

std::string formatted(double x) {
  char field[kq::kValueFieldCapacity];
  // The length comes from formatValue's return value, not from a terminator, so the comparison
  // also catches stray or missing bytes at the end.
  return std::string(field, static_cast<size_t>(kq::formatValue(field, x)));
}

std::string printfFormatted(double x) {
  char field[64];
  // This is the reference field: width 22, sixteen digits after the point, then one space. The
  // widest field, "-1.7976931348623157e+308 ", is 25 bytes and fits in 64.
  const int n = std::snprintf(field, sizeof field, "%22.16e ", x);
  return std::string(field, static_cast<size_t>(n));
}

// Covers both zeros, both infinities and both nan signs, the ends of the normal and subnormal
// ranges, the step across that boundary, and decimals with no exact binary form.
std::vector<double> edgeValues() {
  return {0.0,
          -0.0,
          1.0,
          -1.0,
          0.1,
          1.0 / 3.0,
          2.5,
          1e22,
          9.999999999999999e22,
          1e23,
          123456789012345678.0,
          DBL_MAX,
          -DBL_MAX,
          DBL_MIN,
          -DBL_MIN,
          std::numeric_limits<double>::denorm_min(),
          -std::numeric_limits<double>::denorm_min(),
          std::nextafter(DBL_MIN, 0.0),
          1e-310,
          1e100,
          1e-100,
          1e300,
          1e-300,
          5e-324,
          0.30000000000000004,
          1.0000000000000002,
          9.5,
          0.95,
          kInf,
          -kInf,
          kNan,
          -kNan};
}

// --- Formatting -----------------------------------------------------------

TEST(FormatValue, WritesPrintfFieldsForHandPickedValues) {
  // Every field has one leading digit, sixteen decimals, a signed exponent of at least two digits
  // and a trailing space. Values longer than 22 characters, such as -DBL_MAX at 24, get no
  // padding.
  EXPECT_EQ(formatted(3.0), "3.0000000000000000e+00 ");
  EXPECT_EQ(formatted(-2.5), "-2.5000000000000000e+00 ");
  EXPECT_EQ(formatted(0.0), "0.0000000000000000e+00 ");
  EXPECT_EQ(formatted(-0.0), "-0.0000000000000000e+00 ");
  EXPECT_EQ(formatted(0.1), "1.0000000000000001e-01 ");
  EXPECT_EQ(formatted(1024.0), "1.0240000000000000e+03 ");
  EXPECT_EQ(formatted(-DBL_MAX), "-1.7976931348623157e+308 ");
  EXPECT_EQ(formatted(std::numeric_limits<double>::denorm_min()), "4.9406564584124654e-324 ");
  // Nan and inf are right-aligned in the 22-wide field, and the sign of a negative nan is written
  // out.
  EXPECT_EQ(formatted(kNan), "                   nan ");
  EXPECT_EQ(formatted(-kNan), "                  -nan ");
  EXPECT_EQ(formatted(kInf), "                   inf ");
  EXPECT_EQ(formatted(-kInf), "                  -inf ");
}

TEST(FormatValue, MatchesPrintfOnEdgeValues) {
  for (double x : edgeValues()) EXPECT_EQ(formatted(x), printfFormatted(x)) << std::hexfloat << x;
}

TEST(FormatValue, MatchesPrintfOnRandomBitPatternsAndRanges) {
  std::mt19937_64 rng(20240601);
  std::uniform_real_distribution<double> unit(-2.0, 2.0);
  for (int i = 0; i < 200000; ++i) {
    // Raw patterns reach every exponent, including nans and infinities. ASSERT stops at the first
    // mismatch rather than reporting thousands.
    const double pattern = fromBits(rng());
    ASSERT_EQ(formatted(pattern), printfFormatted(pattern)) << std::hexfloat << pattern;
    // Values between -2 and 2 exercise ordinary exponents, which random bits rarely produce.
    const double ordinary = unit(rng);
    ASSERT_EQ(formatted(ordinary), printfFormatted(ordinary)) << std::hexfloat << ordinary;
    // Subnormals: only the low mantissa bits set.
    const double subnormal = fromBits(rng() & 0x800FFFFFFFFFFFFFull);
    ASSERT_EQ(formatted(subnormal), printfFormatted(subnormal)) << std::hexfloat << subnormal;
  }
}

// formatInt writes the bare digits with no separator; appendInt then appends the separator it is
// given.
TEST(FormatInt, MatchesPrintfAndAppendsTheSeparator) {
  for (int32_t v : {0, 7, -7, 1000000, std::numeric_limits<int32_t>::max(),
                    std::numeric_limits<int32_t>::min()}) {
    char field[kq::kIntFieldCapacity];
    char expected[32];
    std::snprintf(expected, sizeof expected, "%d", v);
    EXPECT_EQ(std::string(field, static_cast<size_t>(kq::formatInt(field, v))), expected);
  }
  std::string text;
  kq::appendInt(text, 12, ' ');
  kq::appendInt(text, -3, '\n');
  kq::appendValue(text, 0.5);
  // Traced: "12" plus ' ', then "-3" plus '\n', then the 0.5 field with its trailing space.
  EXPECT_EQ(text, "12 -3\n5.0000000000000000e-01 ");
}

// The put functions return true on success and write the same bytes as the append functions,
// including the padded "-nan" field.
TEST(PutValue, WritesTheSameBytesToAStream) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(kq::putInt(file, 42, ' '));
  EXPECT_TRUE(kq::putValue(file, -kNan));
  EXPECT_TRUE(kq::putInt(file, -1, '\n'));
  std::rewind(file);
  char text[128] = {};
  // Reading one byte less than the buffer leaves the zero-filled last byte as a terminator.
  const size_t n = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  EXPECT_EQ(std::string(text, n), "42                   -nan -1\n");
}

// --- Reading text in memory -----------------------------------------------

// parseDouble against strtod: the same value and the same characters used.
void expectParsesLikeStrtod(const std::string& text) {
  char* strtodEnd = nullptr;
  const double expected = std::strtod(text.c_str(), &strtodEnd);
  const size_t expectedUsed = static_cast<size_t>(strtodEnd - text.c_str());
  // The sentinel shows whether parseDouble wrote a value when strtod found no number.
  double value = -777.0;
  const char* end = kq::parseDouble(text.data(), text.data() + text.size(), value);
  ASSERT_EQ(static_cast<size_t>(end - text.data()), expectedUsed) << "[" << text << "]";
  if (expectedUsed == 0) {
    EXPECT_EQ(value, -777.0) << "[" << text << "]";
  } else {
    ASSERT_TRUE(sameValue(value, expected))
        << "[" << text << "] " << std::hexfloat << value << " vs " << expected;
  }
}

// Each value is printed four ways: the 17-digit round-trip form, the library's own field, a random
// precision from 0 to 24 that rounds digits away, and hex floating point.
TEST(ParseDouble, MatchesStrtodOnPrintedRandomValues) {
  std::mt19937_64 rng(7);
  char text[64];
  for (int i = 0; i < 100000; ++i) {
    const double x = fromBits(rng());
    std::snprintf(text, sizeof text, "%.17g", x);
    expectParsesLikeStrtod(text);
    std::snprintf(text, sizeof text, "%22.16e", x);
    expectParsesLikeStrtod(text);
    std::snprintf(text, sizeof text, "%.*e", static_cast<int>(rng() % 25), x);
    expectParsesLikeStrtod(text);
    std::snprintf(text, sizeof text, "%a", x);
    expectParsesLikeStrtod(text);
  }
}

TEST(ParseDouble, MatchesStrtodOnLongDigitStringsAndHexDigits) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 4000; ++i) {
    // Texts may start with "0." and up to 399 zeros, then 1 to 1200 random digits and an optional
    // exponent from -450 to 449. This forces conversions that cannot rely on a short digit buffer.
    std::string text = (rng() & 1) ? "0." : "";
    if (rng() & 1) text.append(rng() % 400, '0');
    const int digits = 1 + static_cast<int>(rng() % 1200);
    for (int j = 0; j < digits; ++j) text += static_cast<char>('0' + rng() % 10);
    if (rng() & 1) {
      text += 'e';
      text += std::to_string(static_cast<int>(rng() % 900) - 450);
    }
    expectParsesLikeStrtod(text);

    // Hex texts have 1 to 60 digits, an optional point placed before one of them, and a binary
    // exponent from -1200 to 1199. Texts with many digits or large exponents round or leave the
    // double range.
    std::string hex = "0x";
    const int hexDigits = 1 + static_cast<int>(rng() % 60);
    const int dotBefore = (rng() & 1) ? static_cast<int>(rng() % hexDigits) : -1;
    for (int j = 0; j < hexDigits; ++j) {
      if (j == dotBefore) hex += '.';
      hex += "0123456789abcdef"[rng() % 16];
    }
    hex += 'p';
    hex += std::to_string(static_cast<int>(rng() % 2400) - 1200);
    expectParsesLikeStrtod(hex);
  }
}

TEST(ParseDouble, RoundsExactHalfwayPointsLikeStrtod) {
  // The exact midpoint of two neighbouring doubles, printed in full, and the
  // same digits nudged up by one in the last place: ties and near-ties.
  std::mt19937_64 rng(13);
  for (int i = 0; i < 1500; ++i) {
    // The mask clears the sign bit and keeps the exponent field below all ones, so x is finite and
    // non-negative.
    const double x = fromBits(rng() & 0x7FEFFFFFFFFFFFFFull);
    const double y = std::nextafter(x, kInf);
    // The midpoint is taken in long double so that the sum of the two neighbours is not first
    // rounded back to a double.
    const long double mid = (static_cast<long double>(x) + static_cast<long double>(y)) / 2;
    char text[1000];
    // 780 digits after the point are printed, so most of the midpoint's digits appear.
    std::snprintf(text, sizeof text, "%.780Le", mid);
    expectParsesLikeStrtod(text);
    std::string nudged = text;
    const size_t e = nudged.find('e');
    // The last digit before the exponent is raised by one; a final 9 becomes 8 instead, so no
    // carry has to spread through the digits.
    nudged[e - 1] = nudged[e - 1] == '9' ? '8' : static_cast<char>(nudged[e - 1] + 1);
    expectParsesLikeStrtod(nudged);
  }
}

TEST(ParseDouble, GivesInfinityAndZeroOutsideTheRangeAsStrtodDoes) {
  // The cases straddle the rounding points at both ends of the range. Half of denorm_min is
  // 2.47032822920623272e-324, so "...27e-324" lies below it and rounds to zero while "...28e-324"
  // rounds up. 0x1p-1075 is an exact tie that rounds to even zero, and 0x1.8p-1075 lies above the
  // tie.
  const struct {
    const char* text;
    double expected;
  } cases[] = {
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"1e99999999999999999999", kInf},
      {"1e-99999999999999999999", 0.0},
      {"2.4703282292062327e-324", 0.0},
      {"2.4703282292062328e-324", std::numeric_limits<double>::denorm_min()},
      {"4e-324", std::numeric_limits<double>::denorm_min()},
      {"1.7976931348623158e308", DBL_MAX},
      {"1.7976931348623159e308", kInf},
      {"0x1p-1075", 0.0},
      {"0x1.8p-1075", std::numeric_limits<double>::denorm_min()},
      {"0x1p1024", kInf},
  };
  for (const auto& c : cases) {
    double value = -777.0;
    // The value is checked against the table, and the call after it also checks the characters
    // consumed against strtod.
    kq::parseDouble(c.text, c.text + std::strlen(c.text), value);
    EXPECT_TRUE(sameValue(value, c.expected)) << c.text << " gave " << std::hexfloat << value;
    expectParsesLikeStrtod(c.text);
  }
}

TEST(ParseDouble, AcceptsSignsHexFloatsAndWordsAndRejectsNonNumbers) {
  // Several texts are numbers only in part: strtod reads "0" from "0x", "1" from "1e" and "inf"
  // from "infin". parseDouble must stop at the same character and, for "", "-" or "e5", consume
  // nothing.
  for (const char* text : {"+1.5", "-0X1P-3",   "0x1.8p3", "0x.8", "0x",    "0x.",      "0xg",
                           "inf",  "-Infinity", "infin",   "NaN",  "-nan",  "nan(123)", "nan(",
                           "1e",   "1e+",       "1e+x",    ".5",   "5.",    ".",        "-",
                           "+-1",  "e5",        "  \t12",  "",     "1.2.3", "00000001", "-0"}) {
    expectParsesLikeStrtod(text);
  }
  double value = 0.0;
  const char text[] = "+0x1.8p3";
  // Traced: 0x1.8 is 1.5, and p3 multiplies it by 8, giving 12, with all eight characters used.
  EXPECT_EQ(kq::parseDouble(text, text + 8, value), text + 8);
  EXPECT_EQ(value, 12.0);
}

TEST(ParseDouble, MatchesStrtodOnRandomCharacterSoup) {
  std::mt19937_64 rng(17);
  // The alphabet mixes digits, signs, points, exponent letters, the letters of nan, inf and
  // infinity, and blanks, so short random strings often come close to being numbers.
  const char alphabet[] = "0123456789+-.eExXpPaAnNiIfFtTyY( )\n";
  for (int i = 0; i < 100000; ++i) {
    std::string text;
    const int n = static_cast<int>(rng() % 14);
    for (int j = 0; j < n; ++j) text += alphabet[rng() % (sizeof alphabet - 1)];
    // strtod reads a nan's parenthesised text as a payload; ours does not.
    if (text.find('(') != std::string::npos) continue;
    expectParsesLikeStrtod(text);
  }
}

TEST(ParseInt, SaturatesInsteadOfWrapping) {
  const struct {
    const char* text;
    int32_t expected;
    size_t used;
  } cases[] = {{"12abc", 12, 2},
               {"-7", -7, 2},
               {"+7", 7, 2},
               {"  42", 42, 4},
               {"2147483647", 2147483647, 10},
               {"2147483648", 2147483647, 10},
               {"99999999999", 2147483647, 11},
               {"-2147483648", std::numeric_limits<int32_t>::min(), 11},
               {"-99999999999", std::numeric_limits<int32_t>::min(), 12}};
  for (const auto& c : cases) {
    int32_t value = 0;
    const char* end = kq::parseInt(c.text, c.text + std::strlen(c.text), value);
    EXPECT_EQ(value, c.expected) << c.text;
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.used) << c.text;
  }
  // On failure parseInt returns the start pointer and leaves the sentinel 5 unchanged; in " - 1"
  // the blank after the sign ends the attempt.
  int32_t untouched = 5;
  for (const char* text : {"", "-", "+-1", "x1", " - 1"}) {
    EXPECT_EQ(kq::parseInt(text, text + std::strlen(text), untouched), text) << text;
    EXPECT_EQ(untouched, 5) << text;
  }
}

// --- Reading from a stream --------------------------------------------------

// A stream over the given bytes (a temporary file, so that seeking and
// positions behave as they do on the data files).
std::FILE* streamOver(const std::string& text) {
  // Returns null if no temporary file can be made, and callers assert on that. The rewind makes
  // reads start at the first byte.
  std::FILE* file = std::tmpfile();
  if (file == nullptr) return nullptr;
  std::fwrite(text.data(), 1, text.size(), file);
  std::rewind(file);
  return file;
}

// Reads the text with fscanf, with scanDouble from a stream and with
// scanDouble over the text in memory side by side until the first failure,
// comparing outcome, value, position and end-of-file state.
void expectScansLikeFscanf(const std::string& text) {
  // Two separate streams over the same bytes are needed because each reader consumes its own.
  std::FILE* expected = streamOver(text);
  std::FILE* actual = streamOver(text);
  ASSERT_NE(expected, nullptr);
  ASSERT_NE(actual, nullptr);
  const char* at = text.data();
  // The loop stops at the first read that does not yield a value; the 40-read cap only bounds it.
  for (int read = 0; read < 40; ++read) {
    double a = -777.0;
    double b = -777.0;
    double c = -777.0;
    const int rc = std::fscanf(expected, "%lf", &a);
    const ScanStatus status = kq::scanDouble(actual, b);
    // The in-memory overload advances `at` in place; comparing it with fscanf's position checks
    // how much it consumed.
    const ScanStatus inMemory = kq::scanDouble(at, text.data() + text.size(), c);
    // fscanf returning EOF maps to kEnd, 0 to kNoMatch, and 1 to kValue.
    const ScanStatus expectedStatus =
        rc == EOF ? ScanStatus::kEnd : (rc == 0 ? ScanStatus::kNoMatch : ScanStatus::kValue);
    ASSERT_EQ(status, expectedStatus) << "[" << text << "] read " << read;
    ASSERT_EQ(inMemory, expectedStatus) << "[" << text << "] read " << read;
    ASSERT_TRUE(sameValue(a, b)) << "[" << text << "] read " << read;
    ASSERT_TRUE(sameValue(a, c)) << "[" << text << "] read " << read;
    // Positions are compared after failed reads too, since fscanf keeps the characters it consumed
    // before failing, such as the "-" of "- 5".
    ASSERT_EQ(std::ftell(actual), std::ftell(expected)) << "[" << text << "] read " << read;
    ASSERT_EQ(at - text.data(), std::ftell(expected)) << "[" << text << "] read " << read;
    ASSERT_EQ(std::feof(actual) != 0, std::feof(expected) != 0) << "[" << text << "]";
    if (rc != 1) break;
  }
  std::fclose(expected);
  std::fclose(actual);
}

TEST(ScanDouble, ConsumesAndStoresWhatFscanfDoes) {
  // Includes texts where fscanf consumes a prefix and then fails, such as "1e+x" and "0x.p3",
  // where a second number follows the first, and blanks only or nothing at all.
  for (const char* text :
       {"1 2 3", "1 2 3\n", "100ergs", "1.5e 2", "1e+x",     "1e+",          "-",        "- 5",
        ".",     "-.",      ".5",      "0x",     "0xg",      "0x.",          "0x.p3",    "0xp3",
        "0x1p",  "0x1.8p3", "nanx",    "nax",    "-nan(12)", "infx",         "infinity", "infinit",
        "INF",   "  ",      "",        "+5",     "1e5e3",    "1..2",         "0",        "0e",
        "e5",    "+-1",     "1e-400",  "1e400",  "-0X1P-3",  "  \n\t 7.25\n"}) {
    expectScansLikeFscanf(text);
  }
}

TEST(ScanDouble, MatchesFscanfOnRandomText) {
  std::mt19937_64 rng(19);
  const char soup[] = "0123456789+-.eExXpPaAnNiIfFtTyY \n";
  const char numbers[] = "0123456789.e-+ ";
  for (int i = 0; i < 6000; ++i) {
    std::string text;
    // Odd iterations use short soup strings full of letters. Even ones use up to 40 characters
    // that can only form decimal numbers, so several reads happen in a row.
    const bool fromSoup = (i & 1) != 0;
    const int n = static_cast<int>(rng() % (fromSoup ? 14 : 40));
    for (int j = 0; j < n; ++j) {
      text += fromSoup ? soup[rng() % (sizeof soup - 1)] : numbers[rng() % (sizeof numbers - 1)];
    }
    expectScansLikeFscanf(text);
  }
  char text[64];
  for (int i = 0; i < 3000; ++i) {
    // Two printed forms follow: the library's field with a line end, and hex floating point.
    std::snprintf(text, sizeof text, (i & 1) ? "%22.16e \n" : "%a ", fromBits(rng()));
    expectScansLikeFscanf(text);
  }
}

TEST(ScanDouble, NumbersAroundFortyEightCharactersReadAsFscanfReadsThem) {
  // Short numbers are converted whole, longer ones digit by digit: both
  // sides of the change and numbers that cross it in every part.
  std::mt19937_64 rng(23);
  for (int length = 40; length <= 56; ++length) {
    for (int i = 0; i < 40; ++i) {
      // The sign alternates among minus, plus and none, and the point lands on a random digit. For
      // even i an exponent marker is placed four digits from the end, while for odd i `mark` lies
      // past the digits and no exponent appears.
      std::string text = (i % 3 == 0) ? "-" : (i % 3 == 1 ? "+" : "");
      const int point = static_cast<int>(rng() % length);
      const int mark = (i % 2 == 0) ? length - 4 : length + 10;
      for (int k = 0; k < length; ++k) {
        if (k == point) text += '.';
        if (k == mark) text += (i % 4 == 0) ? "e-" : "E";
        text += static_cast<char>('0' + rng() % 10);
      }
      // After the number comes either a dangling "e+" followed by a blank and 7, which tests how
      // far the read backs out, or a second number, 3.5.
      text += (i % 5 == 0) ? "e+ 7" : " 3.5";
      expectScansLikeFscanf(text);
    }
  }
  // The exponent 7 is written with 60 leading zeros, so the value is 1e7, then 2.
  std::string longExponent = "1e";
  longExponent.append(60, '0').append("7 2");
  expectScansLikeFscanf(longExponent);
  // A hex mantissa of 50 ones, longer than a double holds, followed by p-3 and a second number.
  std::string longHex = "-0x";
  longHex.append(50, '1').append("p-3 2");
  expectScansLikeFscanf(longHex);
}

// Reads the text with fscanf and with a BlockTextReader side by side until
// the first failure, comparing outcome, value and end-of-file state; the
// values that follow a number show what it consumed.
void expectBlockReadsLikeFscanf(const std::string& text, int reads) {
  std::FILE* expected = streamOver(text);
  std::FILE* actual = streamOver(text);
  ASSERT_NE(expected, nullptr);
  ASSERT_NE(actual, nullptr);
  // The reader is bound to the stream by attach before the first scan.
  kq::BlockTextReader reader;
  reader.attach(actual);
  for (int read = 0; read < reads; ++read) {
    double a = -777.0;
    double b = -777.0;
    const int rc = std::fscanf(expected, "%lf", &a);
    const ScanStatus status = reader.scanDouble(b);
    const ScanStatus expectedStatus =
        rc == EOF ? ScanStatus::kEnd : (rc == 0 ? ScanStatus::kNoMatch : ScanStatus::kValue);
    ASSERT_EQ(status, expectedStatus) << "[" << text.substr(0, 80) << "] read " << read;
    ASSERT_TRUE(sameValue(a, b)) << "[" << text.substr(0, 80) << "] read " << read;
    // Only end-of-file state is compared, because the reader reads ahead in blocks and the stream
    // position would not match.
    ASSERT_EQ(reader.atEnd(), std::feof(expected) != 0) << "[" << text.substr(0, 80) << "]";
    if (rc != 1) break;
  }
  std::fclose(expected);
  std::fclose(actual);
}

TEST(BlockTextReader, ReadsWhatFscanfReadsInEveryShape) {
  std::mt19937_64 rng(31);
  const char soup[] = "0123456789+-.eExXpPaAnNiIfFtTyY \n";
  const char numbers[] = "0123456789.e-+ ";
  for (int i = 0; i < 4000; ++i) {
    std::string text;
    const bool fromSoup = (i & 1) != 0;
    const int n = static_cast<int>(rng() % (fromSoup ? 14 : 40));
    for (int j = 0; j < n; ++j) {
      text += fromSoup ? soup[rng() % (sizeof soup - 1)] : numbers[rng() % (sizeof numbers - 1)];
    }
    expectBlockReadsLikeFscanf(text, 40);
  }
  // These fixed texts put a second number after partial or special forms, to show how much the
  // first read consumed.
  for (const char* text : {"1 2 3", "1e+", "1e+x 4", "-", ".", "0x1.8p3 5", "nan(12) 6", "infinity",
                           "1e400 -1e-400 7", "  \n\t 7.25\n", "5.", "-.5e"}) {
    expectBlockReadsLikeFscanf(text, 40);
  }
}

TEST(BlockTextReader, NumbersAcrossBlockBoundariesAndTheEndOfTheFile) {
  // Printed values whose fields fall on the block boundaries at every
  // offset, then a last number without a line end.
  std::mt19937_64 rng(37);
  char field[64];
  std::string text;
  // Fields are 23 bytes, and runs of 0 to 39 blanks or line ends come after roughly one field in
  // seven. This shifts where the fields fall, so they cross the block boundaries at many offsets.
  while (text.size() < 3 * kq::BlockTextReader::kBlockSize) {
    std::snprintf(field, sizeof field, "%22.16e ", fromBits(rng()));
    text += field;
    if (rng() % 7 == 0) text += std::string(rng() % 40, rng() % 2 == 0 ? ' ' : '\n');
  }
  // The last number has no separator after it, so reading it runs into the end of the file.
  text += "-1.25e-3";
  // The read count is only a cap; the loop ends at the first read that does not yield a value.
  expectBlockReadsLikeFscanf(text, 1 << 20);
  // A digit run longer than a block is read digit by digit.
  std::string longDigits = "3 0.";
  longDigits.append(kq::BlockTextReader::kBlockSize + 100, '0').append("15e2 4");
  expectBlockReadsLikeFscanf(longDigits, 10);
}

TEST(BlockTextReader, RewindStartsAgainAndTheEndStaysUntilThen) {
  std::FILE* file = streamOver("1.5 2.5");
  ASSERT_NE(file, nullptr);
  kq::BlockTextReader reader;
  reader.attach(file);
  double value = 0.0;
  // Traced: 1.5 is followed by a blank, so the end has not been seen yet; reading 2.5 reaches it.
  EXPECT_EQ(reader.scanDouble(value), ScanStatus::kValue);
  EXPECT_EQ(value, 1.5);
  EXPECT_FALSE(reader.atEnd());
  EXPECT_EQ(reader.scanDouble(value), ScanStatus::kValue);
  EXPECT_EQ(value, 2.5);
  EXPECT_TRUE(reader.atEnd());  // the last number ran into the end
  // Once at the end, further scans keep returning kEnd.
  EXPECT_EQ(reader.scanDouble(value), ScanStatus::kEnd);
  EXPECT_EQ(reader.scanDouble(value), ScanStatus::kEnd);
  // After rewind, atEnd is false again and reading starts over from 1.5.
  reader.rewind();
  EXPECT_FALSE(reader.atEnd());
  EXPECT_EQ(reader.scanDouble(value), ScanStatus::kValue);
  EXPECT_EQ(value, 1.5);
  std::fclose(file);
}

TEST(ScanInt, MatchesFscanfInRangeAndSaturatesBeyond) {
  // In-range texts are compared with fscanf's %d: "0x10" reads 0 and stops at the x, and "007"
  // reads 7.
  for (const char* text : {"12abc", "-5", "+7", "-", "- 5", "x", "", "  ", "0x10", "007", "-0"}) {
    std::FILE* expected = streamOver(text);
    std::FILE* actual = streamOver(text);
    int a = -777;
    int32_t b = -777;
    int32_t c = -777;
    const int rc = std::fscanf(expected, "%d", &a);
    const ScanStatus status = kq::scanInt(actual, b);
    const char* at = text;
    const ScanStatus inMemory = kq::scanInt(at, text + std::strlen(text), c);
    const ScanStatus expectedStatus =
        rc == EOF ? ScanStatus::kEnd : (rc == 0 ? ScanStatus::kNoMatch : ScanStatus::kValue);
    EXPECT_EQ(status, expectedStatus) << text;
    EXPECT_EQ(inMemory, expectedStatus) << text;
    EXPECT_EQ(a, b) << text;
    EXPECT_EQ(a, c) << text;
    EXPECT_EQ(std::ftell(actual), std::ftell(expected)) << text;
    EXPECT_EQ(at - text, std::ftell(expected)) << text;
    std::fclose(expected);
    std::fclose(actual);
  }
  const struct {
    const char* text;
    int32_t expected;
  } saturating[] = {{"99999999999", std::numeric_limits<int32_t>::max()},
                    {"-99999999999", std::numeric_limits<int32_t>::min()},
                    {"2147483648", std::numeric_limits<int32_t>::max()},
                    {"-2147483648", std::numeric_limits<int32_t>::min()}};
  for (const auto& c : saturating) {
    std::FILE* file = streamOver(c.text);
    int32_t value = 0;
    EXPECT_EQ(kq::scanInt(file, value), ScanStatus::kValue);
    EXPECT_EQ(value, c.expected) << c.text;
    std::fclose(file);
  }
}

TEST(ScanUnsigned16, ReadsDigitsAsHuButRefusesSignsAndLargeValues) {
  const struct {
    const char* text;
    ScanStatus status;
    uint16_t value;
    int next;  // the character left in the stream
  } cases[] = {{"246abc", ScanStatus::kValue, 246, 'a'},
               {"+7 ", ScanStatus::kValue, 7, ' '},
               {"65535", ScanStatus::kValue, 65535, EOF},
               {"65536", ScanStatus::kNoMatch, 9, EOF},
               {"99999999999", ScanStatus::kNoMatch, 9, EOF},
               {"-5", ScanStatus::kNoMatch, 9, EOF},
               {"-0", ScanStatus::kNoMatch, 9, EOF},
               {"abc", ScanStatus::kNoMatch, 9, 'a'},
               {"  ", ScanStatus::kEnd, 9, EOF}};
  for (const auto& c : cases) {
    std::FILE* file = streamOver(c.text);
    // The sentinel 9 shows that every kNoMatch case leaves the value unwritten.
    uint16_t value = 9;
    EXPECT_EQ(kq::scanUnsigned16(file, value), c.status) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
    // The next character shows what was consumed. Out-of-range digits and "-5" are used up
    // entirely, "abc" is left whole, and a blank after "+7" remains.
    EXPECT_EQ(std::getc(file), c.next) << c.text;
    std::fclose(file);
  }
}

// --- Locale ---------------------------------------------------------------

// Switches to a locale whose decimal separator is a comma, building one in
// the temporary directory when the system has none installed.
bool enterCommaLocale(std::string& builtDir) {
  // Installed locales are tried first, under both spellings of the codeset.
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
    if (std::setlocale(LC_ALL, name) != nullptr) return true;
  }
  // The process id in the directory name keeps parallel test runs from sharing a directory.
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("kqnet_test_locales_" + std::to_string(getpid())))
          .string();
  // builtDir is set before localedef runs, so the caller removes the directory even when the build
  // fails.
  builtDir = dir;
  const std::string build = "mkdir -p '" + dir + "' && localedef -i de_DE -f UTF-8 '" + dir +
                            "/de_DE.UTF-8' >/dev/null 2>&1";
  if (std::system(build.c_str()) != 0) return false;
  // LOCPATH makes the C library look for locales in the built directory.
  setenv("LOCPATH", dir.c_str(), 1);
  return std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
}

TEST(NumberText, IgnoresTheEnvironmentsLocale) {
  std::string builtDir;
  const bool entered = enterCommaLocale(builtDir);
  // The directory is removed before a possible skip, so it never outlives the test.
  if (!builtDir.empty()) std::filesystem::remove_all(builtDir);
  if (!entered) GTEST_SKIP() << "no locale with a decimal comma is available";
  // Confirms that the environment really uses a decimal comma before checking that the library
  // ignores it.
  ASSERT_EQ(std::string(std::localeconv()->decimal_point), ",");

  EXPECT_EQ(formatted(1.5), "1.5000000000000000e+00 ");
  double value = 0.0;
  const char text[] = "2.25";
  EXPECT_EQ(kq::parseDouble(text, text + 4, value), text + 4);
  EXPECT_EQ(value, 2.25);
  std::FILE* file = streamOver("3.75 4,5");
  EXPECT_EQ(kq::scanDouble(file, value), ScanStatus::kValue);
  EXPECT_EQ(value, 3.75);
  EXPECT_EQ(kq::scanDouble(file, value), ScanStatus::kValue);
  // The read of "4,5" stops at the comma, giving 4.
  EXPECT_EQ(value, 4.0);  // the comma is not a decimal point here
  std::fclose(file);
  // Sets the C locale back so later tests run with a decimal point.
  std::setlocale(LC_ALL, "C");
}

TEST(ScanDouble, LongZeroRunsOffsetByLongExponentsKeepTheirValue) {
  // Three million zeros after the point, made up by an exponent of seven
  // digits: the value is 1000, as strtod and fscanf give it.
  const std::string small = "0." + std::string(3000000, '0') + "1e3000004 ";
  double value = 0.0;
  // The read stops before the trailing blank. Traced: 3,000,000 zeros then 1 make 10^-3000001, and
  // the exponent 3000004 brings it to 10^3.
  EXPECT_EQ(kq::parseDouble(small.data(), small.data() + small.size(), value),
            small.data() + small.size() - 1);
  EXPECT_EQ(value, 1000.0);
  // 1 followed by 3,000,000 zeros is 10^3000000, and e-3000000 brings it back to 1.
  const std::string large = "1" + std::string(3000000, '0') + "e-3000000";
  EXPECT_EQ(kq::parseDouble(large.data(), large.data() + large.size(), value),
            large.data() + large.size());
  EXPECT_EQ(value, 1.0);

  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::fputs(small.c_str(), file);
  std::rewind(file);
  value = 0.0;
  EXPECT_EQ(kq::scanDouble(file, value), kq::ScanStatus::kValue);
  EXPECT_EQ(value, 1000.0);
  std::fclose(file);
}

}  // namespace
