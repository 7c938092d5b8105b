/*
 * Tests DataFile, which moves records of doubles between a bound block and a text file, a binary
 * file or the standard streams. Each test names the file, then calls setMode to open it (0 writes,
 * 1 reads), then binds a block with setSize or setData, and then calls step once per record. Reads
 * wrap to the start of the file instead of stopping, and the hold, oneShot, active, enabled,
 * normalisation and adjust switches change what a step does. Failures end the process with a
 * one-line message, so those cases run in death tests.
 */
#include <kqnet/data/data_file.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// Each test works on its own files in the test's scratch directory.

namespace {

using kq::DataFile;
using kq::kBinaryFile;
using kq::kStandardStreams;
using kq::kTextFile;

// Binary mode with truncation, so the file holds exactly these bytes with no line-end translation.
void writeBytes(const std::string& name, const std::string& bytes) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Returns the whole file through its stream buffer, so the tests can compare exact output
// including spaces and line ends.
std::string readBytes(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Reinterprets the vector's storage as bytes, so binary files are in the host's own double layout,
// eight bytes per value.
std::string doublesAsBytes(const std::vector<double>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(double));
}

// A reader of records of n values from the named file, on its own buffer.
void openReader(DataFile& file, const std::string& name, int type, int n) {
  // The name must be set before setMode, because setMode opens the file; with no name, setMode
  // returns 0 and leaves the file unopened.
  file.setFileName(name.c_str());
  // Mode 1 reads; setMode returns 1 when the file opened.
  ASSERT_EQ(file.setMode(1, type), 1);
  file.setSize(n, 1);
}

// Opens a text writer with its own one-value buffer and writes one record. The buffer starts at
// zero, so the file gets one zero field and a line end.
void writeOneRecord(DataFile& probe, const char* name) {
  probe.setFileName(name);
  probe.setMode(0, kTextFile);
  probe.setSize(1, 1);
  probe.step();
}

// Copies length values from data after a single step, so the result shows exactly what that
// transfer left in the block.
std::vector<double> nextRecord(DataFile& file) {
  file.step();
  return std::vector<double>(file.data, file.data + file.length);
}

// Counts the transfers that reach it through a chain.
class CountingAccess : public kq::SpatialAccess {
 public:
  const char* className() const override { return "CountingAccess"; }
  // Counts calls only; it reads and writes nothing.
  void transfer() override { ++transfers; }
  int transfers = 0;
};

using Record = std::vector<double>;

// --- Reading text ------------------------------------------------------------

TEST(DataFileText, RecordsWrapElementByElementAtTheEndOfTheFile) {
  // Three numbers read as records of two: {1,2}, then {3} plus the 1 from the wrapped start, then
  // {2,3}, so the sequence repeats every three records.
  writeBytes("wrap.asc", "1 2 3\n");
  DataFile file;
  openReader(file, "wrap.asc", kTextFile, 2);
  EXPECT_EQ(nextRecord(file), (Record{1, 2}));
  EXPECT_EQ(nextRecord(file), (Record{3, 1}));
  EXPECT_EQ(nextRecord(file), (Record{2, 3}));
  EXPECT_EQ(nextRecord(file), (Record{1, 2}));
}

TEST(DataFileText, LastNumberWithoutLineEndGivesTheSameSequence) {
  writeBytes("noend.asc", "1 2 3");
  DataFile file;
  openReader(file, "noend.asc", kTextFile, 2);
  EXPECT_EQ(nextRecord(file), (Record{1, 2}));
  EXPECT_EQ(nextRecord(file), (Record{3, 1}));
  EXPECT_EQ(nextRecord(file), (Record{2, 3}));
  EXPECT_EQ(nextRecord(file), (Record{1, 2}));

  // A record that ends exactly at the unterminated last number.
  DataFile whole;
  // With records of three, each record ends on the unterminated 3, and the next record starts
  // again at the first number instead of failing.
  openReader(whole, "noend.asc", kTextFile, 3);
  EXPECT_EQ(nextRecord(whole), (Record{1, 2, 3}));
  EXPECT_EQ(nextRecord(whole), (Record{1, 2, 3}));
}

TEST(DataFileText, ReadsAnyLineLayoutAndWhatPercentLfAccepts) {
  // Reads +1.5, -2e1 = -20, hex 0x1.8p1 = 3, inf, -INF and nan, with blank lines, tabs and a CRLF
  // line end between them. 1e400 overflows to infinity and 1e-400 underflows to zero, as the
  // checks below require.
  writeBytes("layout.asc", "\n  +1.5\t-2e1\n\n0x1.8p1 inf\r\n-INF nan 1e400 1e-400\n");
  DataFile file;
  openReader(file, "layout.asc", kTextFile, 8);
  const Record r = nextRecord(file);
  EXPECT_EQ(r[0], 1.5);
  EXPECT_EQ(r[1], -20.0);
  EXPECT_EQ(r[2], 3.0);
  EXPECT_EQ(r[3], std::numeric_limits<double>::infinity());
  EXPECT_EQ(r[4], -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(r[5]));
  EXPECT_EQ(r[6], std::numeric_limits<double>::infinity());
  EXPECT_EQ(r[7], 0.0);
}

TEST(DataFileText, FilesOfManyBlocksWrapAsFscanfReadsThem) {
  // Several blocks of printed values with irregular spacing, ending in a
  // number without a line end; records of 14 wrap in mid-record, and the
  // same file is read again after a reopen.
  std::mt19937_64 rng(41);
  std::uniform_real_distribution<double> uniform(-1e3, 1e3);
  std::string text;
  char field[64];
  for (int i = 0; text.size() < 200000; ++i) {
    // Every ninth value is printed with %.17g and a line end, and the others with the fixed-width
    // %22.16e and a space.
    std::snprintf(field, sizeof field, (i % 9 == 0) ? "%.17g\n" : "%22.16e ", uniform(rng));
    text += field;
    // Adds extra tabs and spaces every thirteenth value, so the separators are not regular.
    if (i % 13 == 0) text += "\t  ";
  }
  // The file ends in a number with no line end after it.
  text += "7.5";
  writeBytes("blocks.asc", text);

  // fscanf with %lf on the same file produces the expected records, against which DataFile's
  // output is checked.
  std::FILE* model = std::fopen("blocks.asc", "r");
  ASSERT_NE(model, nullptr);
  DataFile file;
  openReader(file, "blocks.asc", kTextFile, 14);
  for (int record = 0; record < 3000; ++record) {
    // A reopen starts the reader from the first number again, so the model is rewound to keep the
    // two aligned.
    if (record == 1500) {
      ASSERT_EQ(file.open(), 1);
      std::rewind(model);
    }
    Record expected(14);
    for (double& value : expected) {
      // The model wraps at the end of the file in mid-record, as DataFile wraps element by
      // element.
      if (std::fscanf(model, "%lf", &value) == EOF) {
        std::rewind(model);
        ASSERT_EQ(std::fscanf(model, "%lf", &value), 1);
      }
    }
    // Reading the final unterminated 7.5 sets end-of-file at once. Rewinding here makes the next
    // expected record start at the file's beginning, as DataFile's does.
    if (std::feof(model) != 0) std::rewind(model);
    // Streaming output names the first record that differs.
    ASSERT_EQ(nextRecord(file), expected) << "record " << record;
  }
  std::fclose(model);
}

// Reads console input redirected from the named file: 0 when it gives the
// records a text file gives.
int consoleRecordsFollowTheTextRule(const char* name) {
  // Points stdin at the file. Return codes 3, 4 and 5 tell which stage failed: the redirect, the
  // two-value records or the whole-file records.
  if (std::freopen(name, "r", stdin) == nullptr) return 3;
  DataFile pairs;
  pairs.setMode(1, kStandardStreams);
  pairs.setSize(2, 1);
  const Record expected[] = {{1, 2}, {3, 1}, {2, 3}, {1, 2}};
  for (const Record& record : expected) {
    if (nextRecord(pairs) != record) return 4;
  }
  DataFile whole;
  whole.setMode(1, kStandardStreams);
  whole.setSize(3, 1);
  // Both readers draw from the same stdin stream, so it is rewound before the second one starts.
  std::rewind(stdin);
  for (int i = 0; i < 3; ++i) {
    if (nextRecord(whole) != (Record{1, 2, 3})) return 5;
  }
  return 0;
}

TEST(DataFileText, StandardInputFromAFileWrapsAsATextFileDoes) {
  // The last number has no line end, so the end of the file is met right
  // after the record that holds it; that record is kept, not read again.
  writeBytes("console_in.asc", "1 2 3");
  // Runs in a child process, so redirecting stdin cannot affect the other tests.
  EXPECT_EXIT(std::exit(consoleRecordsFollowTheTextRule("console_in.asc")),
              testing::ExitedWithCode(0), "");
}

// --- Reading binary ----------------------------------------------------------

TEST(DataFileBinary, WrapsToTheFirstRecordAfterTheLast) {
  // Six doubles form three records of two, and the fourth read wraps to the first record.
  writeBytes("three.bin", doublesAsBytes({1, 2, 3, 4, 5, 6}));
  DataFile file;
  openReader(file, "three.bin", kBinaryFile, 2);
  EXPECT_EQ(nextRecord(file), (Record{1, 2}));
  EXPECT_EQ(nextRecord(file), (Record{3, 4}));
  EXPECT_EQ(nextRecord(file), (Record{5, 6}));
  EXPECT_EQ(nextRecord(file), (Record{1, 2}));
  EXPECT_EQ(nextRecord(file), (Record{3, 4}));
}

// The five doubles leave a third record with only one value, so reading the 5 would give an
// incomplete record.
TEST(DataFileBinary, RecordCutShortIsReplacedByTheFirstRecord) {
  // Two records and half of a third.
  writeBytes("cut.bin", doublesAsBytes({1, 2, 3, 4, 5}));
  DataFile file;
  openReader(file, "cut.bin", kBinaryFile, 2);
  EXPECT_EQ(nextRecord(file), (Record{1, 2}));
  EXPECT_EQ(nextRecord(file), (Record{3, 4}));
  // Instead of the cut third record, the reader goes back to {1,2}, and the cycle has two records.
  EXPECT_EQ(nextRecord(file), (Record{1, 2}));
  EXPECT_EQ(nextRecord(file), (Record{3, 4}));
  EXPECT_EQ(nextRecord(file), (Record{1, 2}));
}

TEST(DataFileBinary, HoldRereadsTheSameRecordButNotInText) {
  writeBytes("hold.bin", doublesAsBytes({1, 2, 3, 4}));
  DataFile binary;
  openReader(binary, "hold.bin", kBinaryFile, 2);
  // In a binary file, hold makes each step reread the record it just read.
  binary.hold = 1;
  EXPECT_EQ(nextRecord(binary), (Record{1, 2}));
  // The same record again, because the reader stayed in place.
  EXPECT_EQ(nextRecord(binary), (Record{1, 2}));

  // Eight bytes back would land inside a text record; text ignores hold.
  writeBytes("hold.asc", "1 2 3 4\n");
  DataFile text;
  openReader(text, "hold.asc", kTextFile, 2);
  text.hold = 1;
  // Text ignores hold and moves on, so the second step gives {3,4}.
  EXPECT_EQ(nextRecord(text), (Record{1, 2}));
  EXPECT_EQ(nextRecord(text), (Record{3, 4}));
}

TEST(DataFileSwitches, HoldEndsTheTransferBeforeOneShotInEveryFileType) {
  writeBytes("held.bin", doublesAsBytes({1, 2, 3, 4}));
  DataFile binary;
  openReader(binary, "held.bin", kBinaryFile, 2);
  binary.hold = 1;
  // With both switches set, hold ends the transfer before oneShot can clear enabled.
  binary.oneShot = 1;
  EXPECT_EQ(nextRecord(binary), (Record{1, 2}));
  // enabled stays 1, which shows oneShot never took effect.
  EXPECT_EQ(binary.enabled, 1u);
  EXPECT_EQ(nextRecord(binary), (Record{1, 2}));

  writeBytes("held.asc", "1 2 3 4\n");
  DataFile text;
  openReader(text, "held.asc", kTextFile, 2);
  text.hold = 1;
  text.oneShot = 1;
  EXPECT_EQ(nextRecord(text), (Record{1, 2}));
  EXPECT_EQ(text.enabled, 1u);
  // Text ignores hold, so oneShot is also skipped there and the reader goes on to {3,4}.
  EXPECT_EQ(nextRecord(text), (Record{3, 4}));
}

// --- Normalisation -----------------------------------------------------------

TEST(DataFileNormalization, ReadingMapsEachValueThroughScaleAndOffset) {
  // Reading maps each value to value x scale + offset: 3 x 2 + 1 = 7. Element 1 keeps scale 1 and
  // offset 0, so it stays 5.
  writeBytes("norm.asc", "3 5\n");
  DataFile file;
  openReader(file, "norm.asc", kTextFile, 2);
  file.normalizationOn = 1;
  file.scale[0] = 2.0;
  file.offset[0] = 1.0;
  EXPECT_EQ(nextRecord(file), (Record{7, 5}));
}

// Writing stores (value - offset) / scale: (7 - 1) / 2 = 3, while -4 has the identity mapping.
TEST(DataFileNormalization, WritingStoresTheInverseAndLeavesTheBlock) {
  DataFile probe;
  probe.setFileName("norm_out.asc");
  ASSERT_EQ(probe.setMode(0, kTextFile), 1);
  probe.setSize(2, 1);
  probe.normalizationOn = 1;
  probe.scale[0] = 2.0;
  probe.offset[0] = 1.0;
  probe.data[0] = 7.0;
  probe.data[1] = -4.0;
  probe.step();
  // The block keeps its values 7 and -4, because the inverse is written from elsewhere rather than
  // in place.
  EXPECT_EQ(probe.data[0], 7.0);
  EXPECT_EQ(probe.data[1], -4.0);
  probe.close();
  EXPECT_EQ(readBytes("norm_out.asc"), "3.0000000000000000e+00 -4.0000000000000000e+00 \n");
}

TEST(DataFileNormalization, OtherBlockLengthsAreReadAndWrittenUnmapped) {
  writeBytes("unmapped.asc", "3 5 9\n");
  DataFile reader;
  openReader(reader, "unmapped.asc", kTextFile, 2);
  reader.normalizationOn = 1;
  reader.scale[0] = 2.0;
  reader.offset[0] = 1.0;
  double block[3] = {0, 0, 0};
  // setSize(2, 1) sized the normalisation arrays for two values. The bound block of three does not
  // match, so 3 is read as 3 and not as 3 x 2 + 1 = 7.
  reader.setData(block, 3, 1);
  reader.step();
  EXPECT_EQ(block[0], 3.0);
  EXPECT_EQ(block[1], 5.0);
  EXPECT_EQ(block[2], 9.0);

  // A writer never maps a block of another length through scratch.
  DataFile writer;
  writer.setFileName("unmapped_out.asc");
  ASSERT_EQ(writer.setMode(0, kTextFile), 1);
  writer.setSize(2, 1);
  writer.normalizationOn = 1;
  writer.scale[0] = 2.0;
  // A marker value in scratch, checked after the step to show that the writer did not map this
  // block through scratch.
  writer.scratch[0] = 42.0;
  writer.setData(block, 3, 1);
  writer.step();
  EXPECT_EQ(writer.scratch[0], 42.0);
  writer.close();
  EXPECT_EQ(readBytes("unmapped_out.asc"),
            "3.0000000000000000e+00 5.0000000000000000e+00 9.0000000000000000e+00 \n");
}

// --- Writing -------------------------------------------------------------------

TEST(DataFileProbe, WritesOneLineOfPrintfFieldsPerRecord) {
  // Each value is printed as %22.16e followed by a space, and each record ends with a line end.
  DataFile probe;
  probe.setFileName("probe.asc");
  ASSERT_EQ(probe.setMode(0, kTextFile), 1);
  probe.setSize(6, 1);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Includes the largest finite double and the smallest subnormal, to check the three-digit
  // exponent and the last digits.
  double first[6] = {0.5, -2.5, 0.0, 1024.0, -1.7976931348623157e308, 4.9406564584124654e-324};
  // nan and inf are right-aligned in the same 22-character field, and signs are kept for -nan and
  // -0.0.
  double second[6] = {nan, -nan, inf, -inf, 0.1, -0.0};
  // setDataAndStep binds each array and writes it in a single call.
  probe.setDataAndStep(first);
  probe.setDataAndStep(second);
  probe.close();
  EXPECT_EQ(readBytes("probe.asc"),
            "5.0000000000000000e-01 -2.5000000000000000e+00 0.0000000000000000e+00 "
            "1.0240000000000000e+03 -1.7976931348623157e+308 4.9406564584124654e-324 \n"
            "                   nan                   -nan                    inf "
            "                  -inf 1.0000000000000001e-01 -0.0000000000000000e+00 \n");
}

// A thousand values must still come out on a single line, with nothing wrapped or cut off.
TEST(DataFileProbe, LongRecordsAndBinaryRecordsAreWrittenWhole) {
  std::vector<double> values(1000);
  std::string expected;
  for (size_t i = 0; i < values.size(); ++i) {
    // Values from -500.5 to 498.5, scaled by powers of two from -20 to 19, so the exponent fields
    // vary.
    values[i] = std::ldexp(static_cast<double>(i) - 500.5, static_cast<int>(i % 40) - 20);
    char field[64];
    std::snprintf(field, sizeof field, "%22.16e ", values[i]);
    expected += field;
  }
  expected += "\n";
  DataFile probe;
  probe.setFileName("long.asc");
  ASSERT_EQ(probe.setMode(0, kTextFile), 1);
  probe.setData(values.data(), 1000, 1);
  probe.step();
  probe.close();
  EXPECT_EQ(readBytes("long.asc"), expected);

  DataFile binary;
  binary.setFileName("out.bin");
  // Binary output is the raw doubles. Two steps on the same three values write the block twice.
  ASSERT_EQ(binary.setMode(0, kBinaryFile), 1);
  binary.setData(values.data(), 3, 1);
  binary.step();
  binary.step();
  binary.close();
  EXPECT_EQ(readBytes("out.bin"),
            doublesAsBytes({values[0], values[1], values[2], values[0], values[1], values[2]}));
}

// Six thousand records of 14 values, written with normalisation on.
TEST(DataFileProbe, ManyRecordsGoOutAsPrintfWritesThem) {
  // Far more than one buffer of records, with normalisation on, through a
  // reopen that starts the file again.
  std::mt19937_64 rng(43);
  std::vector<double> block(14);
  std::string expected;
  DataFile probe;
  probe.setFileName("many.asc");
  ASSERT_EQ(probe.setMode(0, kTextFile), 1);
  probe.setSize(14, 1);
  probe.normalizationOn = 1;
  for (int i = 0; i < 14; ++i) {
    probe.scale[static_cast<size_t>(i)] = 0.5 + i;
    probe.offset[static_cast<size_t>(i)] = 0.25 * i;
  }
  probe.setData(block.data(), 14, 1);
  for (int record = 0; record < 6000; ++record) {
    if (record == 100) {
      // Reopening a writer truncates the file, so only the records written after this point are
      // expected.
      ASSERT_EQ(probe.open(), 1);
      expected.clear();
    }
    char field[64];
    for (int i = 0; i < 14; ++i) {
      // rng() >> 11 keeps 53 random bits, and ldexp by -53 + i puts element i in [0, 2^i).
      block[static_cast<size_t>(i)] = std::ldexp(static_cast<double>(rng() >> 11), -53 + i);
      std::snprintf(field, sizeof field, "%22.16e ",
                    (block[static_cast<size_t>(i)] - 0.25 * i) / (0.5 + i));
      expected += field;
    }
    expected += "\n";
    probe.step();
  }
  probe.close();
  EXPECT_EQ(readBytes("many.asc"), expected);
}

TEST(DataFileProbe, StandardOutputNeedsNoNameAndIsNeverClosed) {
  testing::internal::CaptureStdout();
  {
    DataFile console;
    // kStandardStreams in mode 0 writes to stdout and needs no name.
    EXPECT_EQ(console.setMode(0, kStandardStreams), 1);
    EXPECT_EQ(console.file, stdout);
    console.setSize(1, 1);
    console.data[0] = 0.25;
    console.step();
    // close detaches the stream and returns 0, and a later setMode attaches stdout again for a
    // second record.
    EXPECT_EQ(console.close(), 0);
    EXPECT_EQ(console.file, nullptr);
    EXPECT_EQ(console.setMode(0, kStandardStreams), 1);
    console.step();
  }
  // stdout still takes writes after the DataFile is destroyed.
  std::fputs("still open\n", stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "2.5000000000000000e-01 \n2.5000000000000000e-01 \nstill open\n");
}

// --- Switches ----------------------------------------------------------------

TEST(DataFileSwitches, EmptyNameLeavesTheFileUnopenedAndTransfersNothing) {
  DataFile file;
  // Without a name, setMode returns 0 for text and binary, and nothing is opened.
  EXPECT_EQ(file.setMode(1, kTextFile), 0);
  EXPECT_EQ(file.file, nullptr);
  EXPECT_EQ(file.setMode(1, kBinaryFile), 0);
  file.setSize(2, 1);
  file.data[0] = 8.0;
  // A step with no open file changes nothing in the bound block.
  file.step();
  EXPECT_EQ(file.data[0], 8.0);
  EXPECT_EQ(file.close(), 0);
}

TEST(DataFileSwitches, InactiveOrDisabledFileDoesNotMove) {
  writeBytes("still.asc", "1 2 3 4\n");
  DataFile file;
  openReader(file, "still.asc", kTextFile, 2);
  // With active or enabled cleared, step does not read, and the file position stays at 0.
  file.active = 0;
  file.step();
  EXPECT_EQ(std::ftell(file.file), 0);
  file.active = 1;
  file.enabled = 0;
  file.step();
  EXPECT_EQ(std::ftell(file.file), 0);
  // The block keeps its initial zero.
  EXPECT_EQ(file.data[0], 0.0);
  file.enabled = 1;
  EXPECT_EQ(nextRecord(file), (Record{1, 2}));
}

TEST(DataFileSwitches, OneShotStopsAfterTheFirstTransfer) {
  writeBytes("once.asc", "1 2 3 4\n");
  DataFile file;
  openReader(file, "once.asc", kTextFile, 2);
  file.oneShot = 1;
  EXPECT_EQ(nextRecord(file), (Record{1, 2}));
  // After the first transfer oneShot clears enabled, so the next step leaves {1,2} in place.
  EXPECT_EQ(file.enabled, 0u);
  EXPECT_EQ(nextRecord(file), (Record{1, 2}));
}

TEST(DataFileSwitches, AdjustChannelRaisesOneElementBeforeMappingAndOnlyInsideTheRecord) {
  // Two identical records, so the two reads differ only because of the adjust settings.
  writeBytes("adjust.asc", "1 2 1 2\n");
  DataFile file;
  openReader(file, "adjust.asc", kTextFile, 2);
  file.normalizationOn = 1;
  file.scale[1] = 10.0;
  file.adjustChannel = 1;
  file.adjustAmount = 0.5;
  // Element 1 is raised by 0.5 before it is scaled: (2 + 0.5) x 10 = 25.
  EXPECT_EQ(nextRecord(file), (Record{1, 25}));
  file.adjustChannel = 2;  // beyond the record: ignored
  // Channel 2 lies past the last index of a two-value record, so the value is only scaled: 2 x 10
  // = 20.
  EXPECT_EQ(nextRecord(file), (Record{1, 20}));
}

TEST(DataFileSwitches, UnboundBlockTransfersNothingButTheChainIsStillStepped) {
  writeBytes("unbound.asc", "1 2\n");
  DataFile file;
  openReader(file, "unbound.asc", kTextFile, 2);
  CountingAccess counter;
  file.setNext(&counter);
  // A null block with length 2: nothing is read, and the file position stays at 0.
  file.setData(nullptr, 2, 1);
  file.step();
  EXPECT_EQ(std::ftell(file.file), 0);
  // The chained access still got its transfer.
  EXPECT_EQ(counter.transfers, 1);
}

TEST(DataFileSwitches, ReaderFeedsTheProbeChainedBehindIt) {
  writeBytes("echo_in.asc", "1 2 3 4\n");
  DataFile reader;
  openReader(reader, "echo_in.asc", kTextFile, 2);
  DataFile echo;
  echo.setFileName("echo_out.asc");
  ASSERT_EQ(echo.setMode(0, kTextFile), 1);
  double block[2] = {0, 0};
  // setData on the reader binds the same block along the chain, so each step reads a record into
  // it and the echo then writes it out.
  reader.setNext(&echo);
  reader.setData(block, 2, 1);
  reader.step();
  reader.step();
  echo.close();
  EXPECT_EQ(readBytes("echo_out.asc"),
            "1.0000000000000000e+00 2.0000000000000000e+00 \n"
            "3.0000000000000000e+00 4.0000000000000000e+00 \n");
}

// --- Failures ----------------------------------------------------------------

TEST(DataFileFailure, UnopenableFileEndsTheProcess) {
  // Opening fails because the directory does not exist. The process ends with code 1 and exactly
  // this message.
  EXPECT_EXIT(
      {
        DataFile file;
        file.setFileName("no/such/dir/x.asc");
        file.setMode(1, kTextFile);
      },
      testing::ExitedWithCode(1), "^Error: Unable to open file no/such/dir/x\\.asc\\.\n$");
}

TEST(DataFileFailure, TextWithoutAnyNumberEndsTheProcess) {
  // A file with only blank space and an empty file both end the process on their first read.
  writeBytes("blank.asc", "  \n\n");
  writeBytes("empty.asc", "");
  for (const char* name : {"blank.asc", "empty.asc"}) {
    EXPECT_EXIT(
        {
          DataFile file;
          openReader(file, name, kTextFile, 2);
          file.step();
          std::exit(0);
        },
        testing::ExitedWithCode(1), "^Error: Unable to read file " + std::string(name) + "\\.\n$");
  }
}

TEST(DataFileFailure, TokenThatIsNotANumberEndsTheProcess) {
  // The first record reads cleanly, and x4 in the second record ends the process.
  writeBytes("token.asc", "1 2\n3 x4\n");
  EXPECT_EXIT(
      {
        DataFile file;
        openReader(file, "token.asc", kTextFile, 2);
        file.step();
        if (file.data[0] != 1.0 || file.data[1] != 2.0) std::exit(3);
        file.step();
        std::exit(0);
      },
      testing::ExitedWithCode(1), "^Error: Unable to read file token\\.asc\\.\n$");
}

TEST(DataFileFailure, BinaryFileWithoutACompleteRecordEndsTheProcess) {
  writeBytes("empty.bin", "");
  // Twelve bytes are less than one record of two doubles, which is sixteen bytes.
  writeBytes("short.bin", std::string(12, '\0'));
  for (const char* name : {"empty.bin", "short.bin"}) {
    EXPECT_EXIT(
        {
          DataFile file;
          openReader(file, name, kBinaryFile, 2);
          file.step();
          std::exit(0);
        },
        testing::ExitedWithCode(1), "^Error: Unable to read file " + std::string(name) + "\\.\n$");
  }
}

TEST(DataFileFailure, StandardInputAtItsEndEndsTheProcess) {
  EXPECT_EXIT(
      {
        if (std::freopen("/dev/null", "r", stdin) == nullptr) std::exit(3);
        DataFile file;
        file.setMode(1, kStandardStreams);
        file.setSize(1, 1);
        file.step();
        std::exit(0);
      },
      testing::ExitedWithCode(1), "^Error: Unable to read file stdin\\.\n$");
}

TEST(DataFileFailure, StandardInputFromAPipeGivesItsRecordsThenEndsTheProcess) {
  EXPECT_EXIT(
      {
        int ends[2];
        if (pipe(ends) != 0 || write(ends[1], "1 2 3 4", 7) != 7) std::exit(3);
        close(ends[1]);
        dup2(ends[0], 0);
        std::clearerr(stdin);
        DataFile file;
        file.setMode(1, kStandardStreams);
        file.setSize(2, 1);
        file.step();
        if (file.data[0] != 1.0 || file.data[1] != 2.0) std::exit(4);
        file.step();
        if (file.data[0] != 3.0 || file.data[1] != 4.0) std::exit(5);
        file.step();
        std::exit(0);
      },
      testing::ExitedWithCode(1), "^Error: Unable to read file stdin\\.\n$");
}

// /dev/full refuses every write, so the failure shows up when buffered output reaches the device.
TEST(DataFileFailure, WritesToAFullDeviceEndTheProcess) {
  // Enough records to overflow the stream's buffer: caught while running.
  EXPECT_EXIT(
      {
        DataFile probe;
        probe.setFileName("/dev/full");
        probe.setMode(0, kTextFile);
        probe.setSize(14, 1);
        for (int i = 0; i < 10000; ++i) probe.step();
        std::exit(0);
      },
      testing::ExitedWithCode(1), "^Error: Unable to write file /dev/full\\.\n$");
  // One buffered record: caught when the file is closed at exit.
  EXPECT_EXIT(
      {
        static DataFile sound;  // closed after the probe, keeps its record
        writeOneRecord(sound, "sound_a.asc");
        static DataFile probe;
        probe.setFileName("/dev/full");
        probe.setMode(0, kTextFile);
        probe.setSize(1, 1);
        probe.step();
        std::exit(0);
      },
      testing::ExitedWithCode(1), "^Error: Unable to write file /dev/full\\.\n$");
  // The same through an explicit close.
  EXPECT_EXIT(
      {
        static DataFile sound;
        static DataFile full;  // fails at exit after the message: unsaid
        writeOneRecord(sound, "sound_b.asc");
        writeOneRecord(full, "/dev/full");
        DataFile probe;
        probe.setFileName("/dev/full");
        probe.setMode(0, kBinaryFile);
        probe.setSize(1, 1);
        probe.step();
        probe.close();
        std::exit(0);
      },
      testing::ExitedWithCode(1), "^Error: Unable to write file /dev/full\\.\n$");
  // In both runs that ended at exit, the other file still received its one zero record.
  EXPECT_EQ(readBytes("sound_a.asc"), "0.0000000000000000e+00 \n");
  EXPECT_EQ(readBytes("sound_b.asc"), "0.0000000000000000e+00 \n");
}

TEST(DataFileFailure, FailedOrClosedStandardOutputEndsTheProcess) {
  // stdout redirected to /dev/full fails on write, and the message names it stdout.
  EXPECT_EXIT(
      {
        if (std::freopen("/dev/full", "w", stdout) == nullptr) std::exit(3);
        DataFile console;
        console.setMode(0, kStandardStreams);
        console.setSize(1, 1);
        console.step();
        std::exit(0);
      },
      testing::ExitedWithCode(1), "^Error: Unable to write file stdout\\.\n$");
  // With descriptor 1 closed, the write to stdout also fails and the same message is printed.
  EXPECT_EXIT(
      {
        close(1);
        DataFile console;
        console.setMode(0, kStandardStreams);
        console.setSize(1, 1);
        console.step();
        std::exit(0);
      },
      testing::ExitedWithCode(1), "^Error: Unable to write file stdout\\.\n$");
}

}  // namespace
