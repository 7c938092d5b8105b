/*
 * Checks that an L2 criterion's end-of-period measures (cost, performance record, ROC table,
 * confusion matrix) match values recomputed in the test, first in a network wired through data
 * files and a static control, then on small criteria fed directly. The fixture writes the input
 * and desired files, configures every file and probe, binds them to the criterion, links the
 * layers in both directions and registers each object with the control, whose only root is the
 * input axon. runEpoch fires one exemplar per root firing and then ends the period. closeProbes
 * must run before any probe file is read back. The measures are rebuilt from the output probe's
 * file and from the stored desired records.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "criterion_helpers.h"
#include <kqnet/axons/axon.h>
#include <kqnet/control/control.h>
#include <kqnet/core/soma.h>
#include <kqnet/criteria/criterion.h>
#include <kqnet/data/data_file.h>
#include <kqnet/synapses/synapse.h>

namespace {

using kq::Axon;
using kq::DataFile;
using kq::FullSynapse;
using kq::L2Criterion;
using kq::StaticControl;
using kq::TanhAxon;
using kqtest::BlockLog;
using kqtest::CriterionBench;
using Table = std::vector<std::vector<double>>;

// ---------------------------------------------------------------------------
// The measures written out longhand, from the outputs and desired values of
// a period, for comparison with what the criterion's probes write.

struct PeriodMeasures {
  // Mean over outputs and exemplars of half the squared error, so it is always half of the
  // performance record's E.
  double cost = 0.0;
  std::vector<double> performance;  // E, NRMS, correlation, percent, AIC, MDL
  std::vector<double> roc;          // T rows of threshold, TP rate, FP rate
  std::vector<double> confusion;    // c x c percentages
};

// The strict comparison keeps the earliest index on a tie: {0.5, 0.5, -0.2} gives 0. An empty
// vector also gives 0.
int firstLargest(const std::vector<double>& v) {
  int best = 0;
  for (int i = 1; i < static_cast<int>(v.size()); ++i) {
    if (v[i] > v[best]) best = i;
  }
  return best;
}

// Rebuilds one period's measures from output rows y and desired rows d. low and high are each
// output's desired range, reference is the desired value at which percent error is skipped, k
// counts free parameters, and the ROC table has thresholds rows for column rocOutput. y must hold
// at least one row.
PeriodMeasures measuresOf(const Table& y, const Table& d, const std::vector<double>& low,
                          const std::vector<double>& high, double reference, int k, double rocLow,
                          double rocHigh, int thresholds, int rocOutput) {
  PeriodMeasures m;
  const int exemplars = static_cast<int>(y.size());
  const int n = static_cast<int>(y[0].size());
  const double N = exemplars;

  double costSum = 0.0;
  double squared = 0.0;
  double percent = 0.0;
  for (int e = 0; e < exemplars; ++e) {
    double exemplarCost = 0.0;
    for (int i = 0; i < n; ++i) {
      exemplarCost += 0.5 * (d[e][i] - y[e][i]) * (d[e][i] - y[e][i]);
      squared += (d[e][i] - y[e][i]) * (d[e][i] - y[e][i]);
      // A desired value equal to the reference adds nothing to the percent sum but still counts in
      // its divisor, n times exemplars.
      if (d[e][i] != reference)
        percent += std::fabs((d[e][i] - y[e][i]) / (d[e][i] - reference)) * 100.0;
    }
    costSum += exemplarCost;
  }
  // With 3 outputs and 40 exemplars the divisor is 120.
  m.cost = costSum / (n * exemplars);

  double correlationSum = 0.0;
  double rangeSum = 0.0;
  for (int i = 0; i < n; ++i) {
    double sd = 0.0, sy = 0.0, sdy = 0.0, sdd = 0.0, syy = 0.0;
    for (int e = 0; e < exemplars; ++e) {
      sd += d[e][i];
      sy += y[e][i];
      sdy += d[e][i] * y[e][i];
      sdd += d[e][i] * d[e][i];
      syy += y[e][i] * y[e][i];
    }
    // Pearson correlation per output. fabs keeps the root real, and a constant series gives 0/0,
    // which is NaN.
    correlationSum +=
        (N * sdy - sd * sy) / std::sqrt(std::fabs((N * sdd - sd * sd) * (N * syy - sy * sy)));
    // The summed ranges become the mean range, which divides the RMS error to give NRMS.
    rangeSum += high[i] - low[i];
  }
  const double E = squared / (n * exemplars);
  // AIC and MDL both use ln E, so an E of 0 makes both minus infinity.
  m.performance = {E,
                   std::sqrt(E) / (rangeSum / n),
                   correlationSum / n,
                   percent / (n * exemplars),
                   N * std::log(E) + 2.0 * k,
                   N * std::log(E) + 0.5 * k * std::log(N)};

  // Thresholds grow by repeated addition rather than rocLow + j * step, so they match the
  // criterion's table bit for bit. With -0.9 to 0.9 and 100 rows the step is 1.8 / 99.
  double t = rocLow;
  const double stepSize = (rocHigh - rocLow) / (thresholds - 1);
  const double midpoint = rocLow + (rocHigh - rocLow) / 2.0;
  for (int j = 0; j < thresholds; ++j) {
    int tp = 0, fp = 0, pos = 0, neg = 0;
    for (int e = 0; e < exemplars; ++e) {
      // Only a desired value strictly above the midpoint is a positive. With a range of -0.9 to
      // 0.9 the midpoint is 0, so a desired value of 0 is a negative.
      const bool positive = d[e][rocOutput] > midpoint;
      pos += positive ? 1 : 0;
      neg += positive ? 0 : 1;
      // An output exactly at the threshold is counted.
      if (y[e][rocOutput] >= t) (positive ? tp : fp) += 1;
    }
    m.roc.push_back(t);
    // With no positives, or no negatives, the rate is written as 0 rather than dividing by zero.
    m.roc.push_back(pos == 0 ? 0.0 : static_cast<double>(tp) / pos);
    m.roc.push_back(neg == 0 ? 0.0 : static_cast<double>(fp) / neg);
    t += stepSize;
  }

  // Rows are desired classes and columns are output classes. Each cell is a percentage of its row,
  // and a row with no exemplars stays all zero.
  std::vector<std::vector<int>> counts(n, std::vector<int>(n, 0));
  for (int e = 0; e < exemplars; ++e) ++counts[firstLargest(d[e])][firstLargest(y[e])];
  for (int r = 0; r < n; ++r) {
    int rowSum = 0;
    for (int c = 0; c < n; ++c) rowSum += counts[r][c];
    for (int c = 0; c < n; ++c) {
      m.confusion.push_back(rowSum == 0 ? 0.0 : static_cast<double>(counts[r][c]) / rowSum * 100.0);
    }
  }
  return m;
}

// Each value is written in the same form as the probes, %22.16e followed by a space, so whole
// lines can be compared as strings.
std::string recordLine(const std::vector<double>& values) {
  std::string line;
  char field[64];
  for (double v : values) {
    std::snprintf(field, sizeof field, "%22.16e ", v);
    line += field;
  }
  return line;
}

// A file that is missing or empty gives no lines, which the tests use to show that no record was
// written.
std::vector<std::string> linesOf(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<double> numbersOf(const std::string& line) {
  std::istringstream in(line);
  std::vector<double> values;
  // strtod on each whitespace-separated token reads back the %22.16e fields.
  for (std::string token; in >> token;) values.push_back(std::strtod(token.c_str(), nullptr));
  return values;
}

// %.17g writes each double so that it reads back as the same value. The ASSERT_NE returns early
// from this void function if the file cannot be opened.
void writeRecords(const std::string& path, const Table& records) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  for (const auto& record : records) {
    for (double v : record) std::fprintf(f, "%.17g ", v);
    std::fprintf(f, "\n");
  }
  std::fclose(f);
}

// ---------------------------------------------------------------------------
// A network wired the way a program wires it: an input file into a tanh
// layer and a tanh output layer, the output probe, an L2 criterion with its
// desired file (echoed by the desired probe), the console cost writer and
// the performance, ROC and confusion probes.

constexpr int kInputs = 4;
constexpr int kHidden = 5;
constexpr int kOutputs = 3;
// Used as k in the AIC and MDL measures.
constexpr int kFreeParameters = 43;
constexpr int kDesiredRecords = 30;  // fewer than an epoch: the file wraps
// With 30 desired records, exemplar 30 is matched with record 0 again, as desiredOf's e %
// kDesiredRecords assumes.
constexpr int kExemplars = 40;

class ProgramNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed seed makes the file contents the same on every run.
    std::mt19937_64 generator(11);
    std::uniform_real_distribution<double> inputValue(-1.0, 1.0);
    std::uniform_real_distribution<double> desiredValue(-0.95, 0.95);
    Table inputs(25, std::vector<double>(kInputs));
    for (auto& record : inputs) {
      for (double& v : record) v = inputValue(generator);
    }
    desiredStored.assign(kDesiredRecords, std::vector<double>(kOutputs));
    for (auto& record : desiredStored) {
      // Stored values are in (-1.9, 1.9), and the desired file's scale of 0.5 brings them back
      // into (-0.95, 0.95).
      for (double& v : record) v = 2.0 * desiredValue(generator);
    }
    // Stored values are twice the desired ones (the desired file maps by 0.5):
    // a desired value at the percent-error reference, one at the ROC
    // midpoint, and a record whose two largest values tie.
    desiredStored[3][1] = 2.0 * -0.9;
    // Becomes a desired value of 0 on rocOutput 0, the ROC midpoint, so it counts as a negative.
    desiredStored[5][0] = 0.0;
    // Becomes {0.5, 0.5, -0.2}, which firstLargest puts in class 0.
    desiredStored[7] = {1.0, 1.0, -0.4};
    writeRecords("inputFile.asc", inputs);
    writeRecords("desiredFile.asc", desiredStored);

    // Fixes the C library's random sequence before the network objects are set up.
    std::srand(7);
    inputAxon.setRows(kInputs);
    inputFile.setFileName("inputFile.asc");
    inputFile.setMode(1, 0);
    inputFile.setSize(kInputs, 1);
    hidden1Axon.setRows(kHidden);
    outputAxon.setRows(kOutputs);
    activeOutputProbe.setFileName("activeOutputProbe.asc");
    activeOutputProbe.setMode(0, 0);
    activeOutputProbe.setSize(kOutputs, 1);

    criterion.rocLow = -0.9;
    criterion.rocHigh = 0.9;
    // Percent error is measured from -0.9 on every output, the same reference measuresOf is given.
    percentErrorBase.assign(kOutputs, -0.9);
    criterion.setPercentErrorReference(percentErrorBase.data(), kOutputs);
    criterion.freeParameterCount = kFreeParameters;
    criterion.setRows(kOutputs);

    desiredFile.setFileName("desiredFile.asc");
    desiredFile.setMode(1, 0);
    desiredFile.setSize(kOutputs, 1);
    activeDesiredProbe.setFileName("activeDesiredProbe.asc");
    activeDesiredProbe.setMode(0, 0);
    activeDesiredProbe.setSize(kOutputs, 1);
    activeCostProbe.setMode(0, 2);
    activeCostProbe.setSize(1, 1);
    activePerformanceProbe.setFileName("activePerformanceProbe.asc");
    activePerformanceProbe.setMode(0, 0);
    activePerformanceProbe.setSize(6, 1);
    activeROCProbe.setFileName("activeROCProbe.asc");
    activeROCProbe.setMode(0, 0);
    // Asks for 37 rows, but ProbesAreBoundInTheRecordShapes expects 100 after binding: the
    // criterion's ROC table sets the shape.
    activeROCProbe.setSize(37, 3);
    activeConfusionMatrixProbe.setFileName("activeConfusionMatrixProbe.asc");
    activeConfusionMatrixProbe.setMode(0, 0);
    activeConfusionMatrixProbe.setSize(kOutputs, kOutputs);

    // With the training flag clear, the criterion keeps the desired ranges as they are set instead
    // of tracking them.
    control.trainingFlag = 0;

    inputAxon.setInputAccess(&inputFile);
    outputAxon.setOutputAccess(&activeOutputProbe);
    criterion.setPerformanceAccess(&activePerformanceProbe);
    criterion.setCostAccess(&activeCostProbe);
    criterion.setDesiredAccess(&desiredFile);
    criterion.setRocAccess(&activeROCProbe);
    criterion.setConfusionAccess(&activeConfusionMatrixProbe);
    // Chained behind the desired file, the desired probe is bound to the same criterion block, as
    // ProbesAreBoundInTheRecordShapes checks.
    desiredFile.setNext(&activeDesiredProbe);
    // Both get the same scale: the file halves stored values on the way in, and the probe writes
    // them back in the stored scale, as the echo check expects.
    for (DataFile* file : {&desiredFile, &activeDesiredProbe}) {
      file->normalizationOn = 1;
      file->scale.assign(kOutputs, 0.5);
      file->offset.assign(kOutputs, 0.0);
    }

    // Each link is made from both ends, output side and input side.
    inputAxon.connectOutput(&hidden1Synapse);
    hidden1Synapse.connectInput(&inputAxon);
    hidden1Synapse.connectOutput(&hidden1Axon);
    hidden1Axon.connectInput(&hidden1Synapse);
    hidden1Axon.connectOutput(&outputSynapse);
    outputSynapse.connectInput(&hidden1Axon);
    outputSynapse.connectOutput(&outputAxon);
    outputAxon.connectInput(&outputSynapse);
    outputAxon.connectOutput(&criterion);
    criterion.connectInput(&outputAxon);

    for (kq::Engine* object : std::initializer_list<kq::Engine*>{
             &inputAxon, &inputFile, &hidden1Synapse, &hidden1Axon, &outputSynapse, &outputAxon,
             &activeOutputProbe, &criterion, &desiredFile, &activeDesiredProbe, &activeCostProbe,
             &activePerformanceProbe, &activeROCProbe, &activeConfusionMatrixProbe}) {
      object->control = &control;
      object->registerWithControl();
    }
    // Only the input axon is a root, so each fireRoots call carries one exemplar through the whole
    // chain.
    control.clearRoots();
    control.addRoot(&inputAxon, 0);
  }

  // One epoch: the exemplars, then the criterion's end of period; returns
  // what the console writer printed.
  std::string runEpoch() {
    // One exemplar per call; the probes add one line per exemplar, carried on across epochs.
    for (int e = 0; e < kExemplars; ++e) control.fireRoots();
    ::testing::internal::CaptureStdout();
    // Ends the period. Stdout is captured around this call only, so the string holds just the
    // console cost line.
    criterion.computeCost(1, 1);
    std::string printed = ::testing::internal::GetCapturedStdout();
    criterion.holdBestCosts = 0;
    // Clears the period's count and cost sum, as the end of
    // EveryWrittenNumberMatchesTheMeasuresComputedLonghand confirms.
    criterion.resetEpoch();
    return printed;
  }

  // The probes are closed so that their files are complete before linesOf reads them.
  void closeProbes() {
    for (DataFile* probe : {&activeOutputProbe, &activeDesiredProbe, &activePerformanceProbe,
                            &activeROCProbe, &activeConfusionMatrixProbe}) {
      probe->close();
    }
  }

  // Outputs of exemplars [first, first + count) as the output probe wrote them.
  Table outputsFromProbe(int first, int count) {
    // Line e of the file is exemplar e counted from the first epoch, so the second epoch begins at
    // kExemplars.
    const std::vector<std::string> lines = linesOf("activeOutputProbe.asc");
    Table y;
    for (int e = first; e < first + count; ++e)
      y.push_back(numbersOf(lines.at(static_cast<size_t>(e))));
    return y;
  }

  Table desiredOf(int first, int count) {
    Table d;
    for (int e = first; e < first + count; ++e) {
      std::vector<double> record = desiredStored[static_cast<size_t>(e % kDesiredRecords)];
      // Applies the desired file's scale 0.5 and offset 0.0 to reach the values the criterion saw.
      for (double& v : record) v = 0.5 * v + 0.0;
      d.push_back(record);
    }
    return d;
  }

  Table desiredStored;
  std::vector<double> percentErrorBase;
  Axon inputAxon;
  DataFile inputFile;
  FullSynapse hidden1Synapse;
  TanhAxon hidden1Axon;
  FullSynapse outputSynapse;
  TanhAxon outputAxon;
  DataFile activeOutputProbe;
  L2Criterion criterion;
  DataFile desiredFile;
  DataFile activeDesiredProbe;
  DataFile activeCostProbe;
  DataFile activePerformanceProbe;
  DataFile activeROCProbe;
  DataFile activeConfusionMatrixProbe;
  StaticControl control;
};

TEST_F(ProgramNetworkTest, ProbesAreBoundInTheRecordShapes) {
  EXPECT_EQ(activeROCProbe.rows, 100);
  EXPECT_EQ(activeROCProbe.columns, 3);
  // The probe writes the criterion's own table in place, not a copy of it.
  EXPECT_EQ(activeROCProbe.data, criterion.rocTable.data());
  EXPECT_EQ(activePerformanceProbe.length, 6);
  EXPECT_EQ(activeConfusionMatrixProbe.rows, kOutputs);
  EXPECT_EQ(activeConfusionMatrixProbe.columns, kOutputs);
  // The cost probe is bound to the single running cost sum.
  EXPECT_EQ(activeCostProbe.data, &criterion.costSum);
  EXPECT_EQ(desiredFile.data, criterion.desired.data());
  EXPECT_EQ(activeDesiredProbe.data, criterion.desired.data());
  // Only the criterion is registered as a criterion with the control.
  ASSERT_EQ(control.criteriaList.size(), 1u);
  EXPECT_EQ(control.criteriaList[0], &criterion);
}

TEST_F(ProgramNetworkTest, EveryWrittenNumberMatchesTheMeasuresComputedLonghand) {
  // The first epoch runs with the default desired ranges of 0 to 0.1.
  const std::string firstCost = runEpoch();
  // Second epoch with desired ranges given directly (the training flag is
  // off, so the criterion leaves them as set).
  const std::vector<double> low = {-0.9, -0.85, -0.8};
  const std::vector<double> high = {0.9, 0.95, 0.7};
  criterion.desiredMin = low;
  criterion.desiredMax = high;
  const std::string secondCost = runEpoch();
  closeProbes();

  const Table y1 = outputsFromProbe(0, kExemplars);
  const Table y2 = outputsFromProbe(kExemplars, kExemplars);
  const Table d1 = desiredOf(0, kExemplars);
  const Table d2 = desiredOf(kExemplars, kExemplars);
  // Rebuilt with the default ranges, reference -0.9, 100 thresholds from -0.9 to 0.9 and ROC
  // output 0, matching SetUp.
  const PeriodMeasures m1 =
      measuresOf(y1, d1, std::vector<double>(kOutputs, 0.0), std::vector<double>(kOutputs, 0.1),
                 -0.9, kFreeParameters, -0.9, 0.9, 100, 0);
  const PeriodMeasures m2 = measuresOf(y2, d2, low, high, -0.9, kFreeParameters, -0.9, 0.9, 100, 0);

  // The console writer prints the cost in record format followed by a newline.
  EXPECT_EQ(firstCost, recordLine({m1.cost}) + "\n");
  EXPECT_EQ(secondCost, recordLine({m2.cost}) + "\n");

  const std::vector<std::string> performance = linesOf("activePerformanceProbe.asc");
  ASSERT_EQ(performance.size(), 2u);
  EXPECT_EQ(performance[0], recordLine(m1.performance));
  EXPECT_EQ(performance[1], recordLine(m2.performance));
  // With the allocation defaults the mean desired range is 0.1.
  EXPECT_EQ(numbersOf(performance[0])[1], std::sqrt(m1.performance[0]) / ((0.1 + 0.1 + 0.1) / 3));

  const std::vector<std::string> roc = linesOf("activeROCProbe.asc");
  ASSERT_EQ(roc.size(), 2u);
  // 100 thresholds, each a row of threshold, TP rate and FP rate, give 300 numbers.
  EXPECT_EQ(numbersOf(roc[0]).size(), 300u);
  EXPECT_EQ(roc[0], recordLine(m1.roc));
  EXPECT_EQ(roc[1], recordLine(m2.roc));

  const std::vector<std::string> confusion = linesOf("activeConfusionMatrixProbe.asc");
  ASSERT_EQ(confusion.size(), 2u);
  EXPECT_EQ(confusion[0], recordLine(m1.confusion));
  EXPECT_EQ(confusion[1], recordLine(m2.confusion));

  // The desired probe echoes every record in the stored scale.
  const std::vector<std::string> echoed = linesOf("activeDesiredProbe.asc");
  // One echoed line for each of the 80 exemplars over the two epochs.
  ASSERT_EQ(echoed.size(), 2u * kExemplars);
  for (int e = 0; e < 2 * kExemplars; ++e) {
    EXPECT_EQ(echoed[static_cast<size_t>(e)],
              recordLine(desiredStored[static_cast<size_t>(e % kDesiredRecords)]));
  }
  // The period was reset: nothing is left over for the next one.
  EXPECT_EQ(criterion.exemplarCount, 0);
  EXPECT_EQ(criterion.costSum, 0.0);
  // The cost of the last completed period is kept after the reset.
  EXPECT_EQ(criterion.trainingCost, m2.cost);
}

TEST_F(ProgramNetworkTest, PassBoundaryTakesOverTheCostAndWritesNoRecord) {
  for (int e = 0; e < 10; ++e) control.fireRoots();
  // Clears the measure sums gathered so far, leaving the cost sum and exemplar count as they are.
  criterion.clearMeasureAccumulators(1);
  ::testing::internal::CaptureStdout();
  // A first argument of 0 still returns the period's cost but prints nothing and writes no measure
  // record.
  const double cost = criterion.computeCost(0, 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  closeProbes();
  const Table y = outputsFromProbe(0, 10);
  const Table d = desiredOf(0, 10);
  double costSum = 0.0;
  for (int e = 0; e < 10; ++e) {
    double c = 0.0;
    for (int i = 0; i < kOutputs; ++i) c += 0.5 * (d[e][i] - y[e][i]) * (d[e][i] - y[e][i]);
    costSum += c;
  }
  // The expected value is the mean half squared error over 10 exemplars and 3 outputs, that is
  // costSum / 30.
  EXPECT_EQ(cost, costSum / (kOutputs * 10));
  EXPECT_TRUE(linesOf("activePerformanceProbe.asc").empty());
  EXPECT_TRUE(linesOf("activeROCProbe.asc").empty());
  EXPECT_TRUE(linesOf("activeConfusionMatrixProbe.asc").empty());
}

TEST_F(ProgramNetworkTest, PeriodWithoutExemplarsWritesNothingAndKeepsTheCosts) {
  runEpoch();
  const double cost = criterion.trainingCost;
  ASSERT_GT(cost, 0.0);
  ::testing::internal::CaptureStdout();
  // A period with no exemplars returns the previous cost and prints nothing.
  EXPECT_EQ(criterion.computeCost(1, 1), cost);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(criterion.trainingCost, cost);
  closeProbes();
  // Each file holds only the first epoch's record.
  EXPECT_EQ(linesOf("activePerformanceProbe.asc").size(), 1u);
  EXPECT_EQ(linesOf("activeROCProbe.asc").size(), 1u);
  EXPECT_EQ(linesOf("activeConfusionMatrixProbe.asc").size(), 1u);
}

// ---------------------------------------------------------------------------
// The measures on small criteria fed directly.

TEST(CriterionRocTest, ThresholdsGrowByRepeatedAdditionAndTheMidpointIsNegative) {
  CriterionBench bench(1);
  bench.criterion.rocLow = -0.9;
  bench.criterion.rocHigh = 0.9;
  bench.criterion.setRocAccess(&bench.roc);
  // present takes the desired values first and the outputs second.
  bench.present({0.0}, {0.5});   // desired at the midpoint: a negative
  bench.present({0.2}, {0.95});  // a positive
  bench.criterion.computeCost(1, 1);
  ASSERT_EQ(bench.roc.records.size(), 1u);
  const std::vector<double>& table = bench.roc.records[0];
  ASSERT_EQ(table.size(), 300u);
  double t = -0.9;
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(table[3 * i], t) << i;
    // The positive's output 0.95 reaches every threshold up to 0.95; the negative's output 0.5
    // reaches those up to 0.5.
    EXPECT_EQ(table[3 * i + 1], 0.95 >= t ? 1.0 : 0.0) << i;
    EXPECT_EQ(table[3 * i + 2], 0.5 >= t ? 1.0 : 0.0) << i;
    t += 1.8 / 99;
  }
  // The second threshold is one step above -0.9, computed the same way.
  EXPECT_EQ(table[3], -0.9 + 1.8 / 99);
  // The counts of every row were cleared with the record.
  for (int32_t count : bench.criterion.rocCounts) EXPECT_EQ(count, 0);
}

TEST(CriterionRocTest, RatesWithoutPositivesOrNegativesAreZero) {
  CriterionBench bench(2);
  bench.criterion.setRocAccess(&bench.roc);
  bench.criterion.rocOutput = 1;
  bench.present({0.0, -0.5}, {0.0, 0.9});
  bench.present({0.0, -0.7}, {0.0, 0.2});
  bench.criterion.computeCost(1, 1);
  const std::vector<double>& table = bench.roc.records.at(0);
  // Without a range set, the thresholds run from -1 to 1 in steps of 2 / 99 and the midpoint is 0,
  // so desired values -0.5 and -0.7 are both negatives.
  double t = -1.0;
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(table[3 * i], t);
    EXPECT_EQ(table[3 * i + 1], 0.0);  // no positives
    t += 2.0 / 99;
  }
  // Outputs 0.9 and 0.2 both reach -1, so the FP rate is 1.
  EXPECT_EQ(table[2], 1.0);           // both negatives reach the lowest threshold
  EXPECT_EQ(table[3 * 99 + 2], 0.0);  // neither reaches the highest
}

TEST(CriterionRocTest, OutputOutsideTheLayerOrNoThresholdsCountNothing) {
  CriterionBench outside(2);
  outside.criterion.setRocAccess(&outside.roc);
  // Output index 2 is beyond a two-output layer, and -1 is below it; neither adds a count.
  outside.criterion.rocOutput = 2;
  outside.present({0.5, 0.5}, {0.9, 0.9});
  outside.criterion.rocOutput = -1;
  outside.present({0.5, 0.5}, {0.9, 0.9});
  for (int32_t count : outside.criterion.rocCounts) EXPECT_EQ(count, 0);

  // A negative threshold count leaves the table empty, binds a probe of length 0 and writes no
  // record.
  CriterionBench none(1, /*thresholds=*/-5);
  none.criterion.setRocAccess(&none.roc);
  EXPECT_TRUE(none.criterion.rocTable.empty());
  EXPECT_EQ(none.roc.length, 0);
  none.present({0.5}, {0.9});
  none.criterion.computeCost(1, 1);
  EXPECT_TRUE(none.roc.records.empty());

  CriterionBench single(1, /*thresholds=*/1);
  single.criterion.setRocAccess(&single.roc);
  single.present({0.5}, {0.9});
  single.criterion.computeCost(1, 1);
  ASSERT_EQ(single.roc.records.size(), 1u);
  // The single threshold is -1. Desired 0.5 is above the midpoint 0, so it is a positive, and its
  // output 0.9 reaches -1, giving a TP rate of 1. There are no negatives, so the FP rate is 0.
  EXPECT_EQ(single.roc.records[0], (std::vector<double>{-1.0, 1.0, 0.0}));
}

TEST(CriterionConfusionTest, OneOutputGivesTwoClassesAroundTheThreshold) {
  CriterionBench bench(1);
  EXPECT_EQ(bench.criterion.classCount, 2);
  bench.criterion.setConfusionAccess(&bench.confusion);
  EXPECT_EQ(bench.confusion.rows, 2);
  EXPECT_EQ(bench.confusion.columns, 2);
  bench.present({0.3}, {-0.2});
  // Cells are indexed as desired class times 2 plus output class. Desired 0.3 is class 1 and
  // output -0.2 is class 0, giving index 2.
  EXPECT_EQ(bench.criterion.confusionCounts, (std::vector<double>{0, 0, 1, 0}));
  bench.present({0.0}, {0.0});  // both at the threshold: class 1
  bench.present({-0.1}, {0.4});
  bench.present({-0.1}, {-0.4});
  bench.criterion.computeCost(1, 1);
  ASSERT_EQ(bench.confusion.records.size(), 1u);
  // The four exemplars fill each cell once, so each row of two counts splits 50 / 50.
  EXPECT_EQ(bench.confusion.records[0], (std::vector<double>{1.0 / 2 * 100.0, 1.0 / 2 * 100.0,
                                                             1.0 / 2 * 100.0, 1.0 / 2 * 100.0}));
  // The counts are cleared once the record is sent.
  for (double count : bench.criterion.confusionCounts) EXPECT_EQ(count, 0.0);
}

TEST(CriterionConfusionTest, TiesGoToTheLowerIndexAndEmptyRowsAreZero) {
  CriterionBench bench(3);
  bench.criterion.setConfusionAccess(&bench.confusion);
  // Desired {0.1, 0.7, 0.7} ties, and the lower index 1 wins. All three desired rows are class 1.
  bench.present({0.1, 0.7, 0.7}, {0.4, 0.4, 0.1});  // desired 1, output 0
  bench.present({0.1, 0.7, 0.2}, {0.5, 0.4, 0.5});  // desired 1, output 0
  bench.present({0.1, 0.7, 0.2}, {0.1, 0.2, 0.3});  // desired 1, output 2
  bench.criterion.computeCost(1, 1);
  // Row 1 gets 2/3 for output class 0 and 1/3 for output class 2; rows 0 and 2 have no exemplars
  // and stay zero.
  EXPECT_EQ(bench.confusion.records.at(0), (std::vector<double>{0.0, 0.0, 0.0, 2.0 / 3 * 100.0, 0.0,
                                                                1.0 / 3 * 100.0, 0.0, 0.0, 0.0}));
}

TEST(CriterionPerformanceTest, DesiredValueAtItsReferenceAddsNothingButCountsInTheMean) {
  CriterionBench bench(2);
  const std::vector<double> reference = {-0.9, 0.5};
  bench.criterion.setPercentErrorReference(reference.data(), 2);
  bench.criterion.setPerformanceAccess(&bench.performance);
  // Output 0 here has desired value -0.9, its own reference, so only output 1 adds, giving 50.
  bench.present({-0.9, 0.1}, {-0.7, 0.3});
  bench.present({0.1, 0.5}, {0.2, 0.0});
  // About 50 + 10 = 60, from the two pairs whose desired value differs from its reference.
  const double expectedSum =
      std::fabs((0.1 - 0.3) / (0.1 - 0.5)) * 100.0 + std::fabs((0.1 - 0.2) / (0.1 - -0.9)) * 100.0;
  EXPECT_EQ(bench.criterion.percentErrorSum, expectedSum);
  bench.criterion.computeCost(1, 1);
  // The sum is divided by all four values, including the two that added nothing.
  EXPECT_EQ(bench.performance.records.at(0)[3], expectedSum / (2 * 2));
}

TEST(CriterionPerformanceTest, ReferencesBeyondTheLentLengthCountAsZero) {
  CriterionBench bench(2);
  const std::vector<double> reference = {0.5};
  bench.criterion.setPercentErrorReference(reference.data(), 1);
  bench.criterion.setPerformanceAccess(&bench.performance);
  bench.present({0.25, 0.25}, {0.0, 0.5});
  // Output 0 is measured from 0.5 and output 1, beyond the lent length of 1, from 0. Each adds
  // 100.
  EXPECT_EQ(bench.criterion.percentErrorSum, std::fabs((0.25 - 0.0) / (0.25 - 0.5)) * 100.0 +
                                                 std::fabs((0.25 - 0.5) / (0.25 - 0.0)) * 100.0);

  CriterionBench unlent(1);
  unlent.criterion.setPerformanceAccess(&unlent.performance);
  unlent.present({0.0}, {0.3});  // d - 0.0 is 0: nothing added
  unlent.present({0.5}, {0.3});
  // With no reference lent every output is measured from 0: the 0.0 desired value is skipped and
  // 0.5 against 0.3 adds 40.
  EXPECT_EQ(unlent.criterion.percentErrorSum, std::fabs((0.5 - 0.3) / 0.5) * 100.0);
}

TEST(CriterionPerformanceTest, ClearTrainingFlagKeepsTheDesiredRange) {
  StaticControl control;
  control.trainingFlag = 0;
  CriterionBench bench(2, 100, &control);
  bench.criterion.setPerformanceAccess(&bench.performance);
  bench.present({0.5, -0.7}, {0.4, -0.6});
  bench.present({-0.8, 0.9}, {-0.2, 0.1});
  // The ranges stay at the defaults of 0 to 0.1 although the desired values lie outside them.
  EXPECT_EQ(bench.criterion.desiredMin, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(bench.criterion.desiredMax, (std::vector<double>{0.1, 0.1}));
  const double sq = (0.5 - 0.4) * (0.5 - 0.4) + (-0.7 - -0.6) * (-0.7 - -0.6) +
                    (-0.8 - -0.2) * (-0.8 - -0.2) + (0.9 - 0.1) * (0.9 - 0.1);
  bench.criterion.computeCost(1, 1);
  EXPECT_EQ(bench.performance.records.at(0)[0], sq / 4);
  EXPECT_EQ(bench.performance.records.at(0)[1], std::sqrt(sq / 4) / ((0.1 + 0.1) / 2));
}

TEST(CriterionPerformanceTest, SetTrainingFlagTracksTheRangeOutsideTestMode) {
  CriterionBench bench(2);  // no control: the flag counts as set
  bench.criterion.setPerformanceAccess(&bench.performance);
  bench.present({0.5, -0.7}, {0.0, 0.0});
  bench.present({-0.3, 0.05}, {0.0, 0.0});
  EXPECT_EQ(bench.criterion.desiredMin, (std::vector<double>{-0.3, -0.7}));
  // Tracking starts from the defaults: output 1's largest desired value, 0.05, stays under the
  // default 0.1, so its maximum remains 0.1.
  EXPECT_EQ(bench.criterion.desiredMax, (std::vector<double>{0.5, 0.1}));
  bench.criterion.setTestMode(1);
  bench.present({0.9, -0.9}, {0.0, 0.0});
  // In test mode the desired values 0.9 and -0.9 leave the ranges unchanged.
  EXPECT_EQ(bench.criterion.desiredMin, (std::vector<double>{-0.3, -0.7}));
  EXPECT_EQ(bench.criterion.desiredMax, (std::vector<double>{0.5, 0.1}));
}

TEST(CriterionPerformanceTest, ConstantSeriesAndExactOutputsKeepTheirFloatingPointResults) {
  CriterionBench bench(1);
  bench.criterion.freeParameterCount = 3;
  bench.criterion.setPerformanceAccess(&bench.performance);
  bench.present({0.25}, {0.25});
  bench.present({0.25}, {0.25});
  bench.criterion.computeCost(1, 1);
  const std::vector<double>& record = bench.performance.records.at(0);
  // Equal outputs and desired values give E = 0, so AIC and MDL are ln 0, that is minus infinity.
  EXPECT_EQ(record[0], 0.0);
  EXPECT_TRUE(std::isnan(record[2]));  // 0 / 0
  EXPECT_EQ(record[4], -std::numeric_limits<double>::infinity());
  EXPECT_EQ(record[5], -std::numeric_limits<double>::infinity());
  // Completed measures are cleared once sent.
  EXPECT_EQ(bench.criterion.squaredErrorSum, 0.0);
  EXPECT_EQ(bench.criterion.normalizedRms, 0.0);
  EXPECT_EQ(bench.criterion.percentErrorSum, 0.0);
  // The correlation entry keeps its NaN after the record is sent.
  EXPECT_TRUE(std::isnan(bench.criterion.correlations[0]));
}

TEST(CriterionPerformanceTest, ClearMeasureAccumulatorsTouchesOnlyAttachedParts) {
  CriterionBench bench(2);
  bench.criterion.setRocAccess(&bench.roc);
  bench.present({0.5, 0.5}, {0.9, 0.1});
  bench.criterion.squaredErrorSum = 4.0;  // not gathered without the performance access
  // Only the ROC part is attached, so only its counts are cleared; the performance sum set by hand
  // stays at 4.
  bench.criterion.clearMeasureAccumulators(0);
  EXPECT_EQ(bench.criterion.squaredErrorSum, 4.0);
  for (int32_t count : bench.criterion.rocCounts) EXPECT_EQ(count, 0);

  CriterionBench full(2);
  full.criterion.setPerformanceAccess(&full.performance);
  full.criterion.setConfusionAccess(&full.confusion);
  full.present({0.5, 0.5}, {0.9, 0.1});
  full.criterion.meanCorrelation = 0.3;
  full.criterion.clearMeasureAccumulators(1);
  EXPECT_EQ(full.criterion.squaredErrorSum, 0.0);
  EXPECT_EQ(full.criterion.percentErrorSum, 0.0);
  EXPECT_EQ(full.criterion.meanCorrelation, 0.0);
  EXPECT_EQ(full.criterion.sumProduct, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(full.criterion.confusionCounts, std::vector<double>(4, 0.0));
  // The exemplar count belongs to the cost, which the clear leaves alone.
  EXPECT_EQ(full.criterion.exemplarCount, 1);  // the cost is not a measure
}

// ---------------------------------------------------------------------------
// Test mode.

TEST(CriterionTestModeTest, RoundTripRestoresTheTrainingSumsExactly) {
  CriterionBench bench(2);
  bench.attachAll();
  bench.present({0.5, -0.25}, {0.3, -0.1});
  bench.present({-0.6, 0.75}, {-0.2, 0.35});
  L2Criterion& c = bench.criterion;
  const L2Criterion* before = &c;
  const double costSum = c.costSum;
  const int n = c.exemplarCount;
  const double squared = c.squaredErrorSum;
  const double percent = c.percentErrorSum;
  const std::vector<double> sums[] = {c.sumDesired.toVector(), c.sumOutput.toVector(),
                                      c.sumProduct.toVector(), c.sumDesiredSquares.toVector(),
                                      c.sumOutputSquares.toVector()};
  const std::vector<int32_t> roc = c.rocCounts.toVector();
  const std::vector<double> confusion = c.confusionCounts.toVector();

  // Entering test mode returns 0 and starts empty sums, holding the training ones aside.
  EXPECT_EQ(c.setTestMode(1), 0.0);
  EXPECT_EQ(c.exemplarCount, 0);
  EXPECT_EQ(c.costSum, 0.0);
  EXPECT_EQ(c.sumProduct, (std::vector<double>{0.0, 0.0}));
  bench.present({0.1, 0.2}, {0.4, 0.8});
  bench.present({0.3, 0.1}, {0.9, -0.8});
  const double testCostSum = c.costSum;
  const double testCost = c.setTestMode(0);
  // The test cost is the test cost sum divided by 2 outputs times 2 exemplars.
  EXPECT_EQ(testCost, testCostSum / (2 * 2));
  EXPECT_EQ(c.testCost, testCost);
  EXPECT_EQ(c.testMode, 0);

  // The same object now has the training sums back exactly, with no recomputation.
  EXPECT_EQ(before->costSum, costSum);
  EXPECT_EQ(c.exemplarCount, n);
  EXPECT_EQ(c.squaredErrorSum, squared);
  EXPECT_EQ(c.percentErrorSum, percent);
  EXPECT_EQ(c.sumDesired, sums[0]);
  EXPECT_EQ(c.sumOutput, sums[1]);
  EXPECT_EQ(c.sumProduct, sums[2]);
  EXPECT_EQ(c.sumDesiredSquares, sums[3]);
  EXPECT_EQ(c.sumOutputSquares, sums[4]);
  EXPECT_EQ(c.rocCounts, roc);
  EXPECT_EQ(c.confusionCounts, confusion);
  // Leaving test mode completed and wrote the test period's records.
  ASSERT_EQ(bench.performance.records.size(), 1u);
  const double testSquared = (0.4 - 0.1) * (0.4 - 0.1) + (0.8 - 0.2) * (0.8 - 0.2) +
                             (0.9 - 0.3) * (0.9 - 0.3) + (-0.8 - 0.1) * (-0.8 - 0.1);
  EXPECT_EQ(bench.performance.records[0][0], testSquared / 4);
  EXPECT_EQ(bench.cost.records.size(), 1u);
  EXPECT_EQ(bench.roc.records.size(), 1u);
  EXPECT_EQ(bench.confusion.records.size(), 1u);
}

TEST(CriterionTestModeTest, SettingTheCurrentModeAgainChangesNothing) {
  CriterionBench bench(1);
  bench.attachAll();
  bench.present({0.5}, {0.25});
  const double costSum = bench.criterion.costSum;
  // Asking for the mode already in force returns 0, keeps the sums and writes no record.
  EXPECT_EQ(bench.criterion.setTestMode(0), 0.0);
  EXPECT_EQ(bench.criterion.costSum, costSum);
  EXPECT_EQ(bench.criterion.exemplarCount, 1);
  EXPECT_TRUE(bench.cost.records.empty());

  bench.criterion.setTestMode(1);
  bench.present({0.75}, {0.25});
  const double testSum = bench.criterion.costSum;
  EXPECT_EQ(bench.criterion.setTestMode(1), 0.0);
  EXPECT_EQ(bench.criterion.costSum, testSum);
  // While in test mode the training cost sum is held in heldCostSum, untouched by the repeated
  // request.
  EXPECT_EQ(bench.criterion.heldCostSum, costSum);
  EXPECT_EQ(bench.criterion.testMode, 1);
}

}  // namespace
