// Built against the library whose fatal errors throw: a sizing refused for
// want of memory leaves its owner's arrays, counts and shape, and the
// ledger, exactly as they were, and the same sizing succeeds once it fits.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "../backward/backward_network.h"
#include "../momentum/rule_fixture.h"
#include <kqnet/axons/axon.h>
#include <kqnet/backward/back_axon.h>
#include <kqnet/base/claimed_array.h>
#include <kqnet/base/fatal.h>
#include <kqnet/base/memory.h>
#include <kqnet/learning/lm_globals.h>
#include <kqnet/momentum/momentum.h>

namespace {

// Sets the figure to what is claimed now plus room, and restores it.
struct Room {
  explicit Room(int64_t bytes) { kq::setPhysicalMemory(kq::claimedMemory() + bytes); }
  ~Room() { kq::restorePhysicalMemory(); }
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;
};

TEST(RefusedSizing, AGrownLayersRuleKeepsItsOldSizeUntilItFits) {
  kq::TanhAxon axon;
  axon.setRows(12);
  kq::BackTanhAxon twin;
  twin.setDual(&axon);
  kq::Momentum rule;
  rule.setPerWeightStep(1);
  rule.setBackprop(&twin);
  rule.forward = &axon;
  axon.setRows(16);
  twin.setRows(16);
  const int64_t ledger = kq::claimedMemory();
  {
    // Room for the step sizes, not for the velocity beside them.
    const Room room(4 * 8 + 4 * 8 - 1);
    EXPECT_THROW(rule.applyUpdate(axon), kq::FatalError);
  }
  EXPECT_EQ(rule.weightCount, 12);
  EXPECT_EQ(rule.stepCount, 12);
  EXPECT_EQ(rule.stepSizes.size(), 12u);
  EXPECT_EQ(rule.velocity.size(), 12u);
  EXPECT_EQ(kq::claimedMemory(), ledger);
  rule.applyUpdate(axon);
  EXPECT_EQ(rule.weightCount, 16);
  EXPECT_EQ(rule.velocity.size(), 16u);
}

TEST(RefusedSizing, AnAxonKeepsItsShapeRingAndBiases) {
  kq::TanhAxon axon;
  axon.setRows(4);
  const double* ring = axon.ringStart();
  const double* biases = std::as_const(axon.weights).data();
  const int64_t ledger = kq::claimedMemory();
  {
    // Room for the new ring of 2 x 1000 values, not for the biases too.
    const Room room(2 * 1000 * 8);
    EXPECT_THROW(axon.setRows(1000), kq::FatalError);
    EXPECT_THROW(axon.setDelay(2000), kq::FatalError);
  }
  EXPECT_EQ(axon.rows, 4);
  EXPECT_EQ(axon.length, 4);
  EXPECT_EQ(axon.delay, 1);
  EXPECT_EQ(axon.ringStart(), ring);
  EXPECT_EQ(std::as_const(axon.weights).data(), biases);
  EXPECT_EQ(kq::claimedMemory(), ledger);
}

TEST(RefusedSizing, AnArrayKeepsItsStorageAndTheLedgerItsFigure) {
  kq::ClaimedArray<double> a(10, 1.5);
  const double* storage = a.data();
  const int64_t ledger = kq::claimedMemory();
  {
    const Room room(79);
    EXPECT_THROW(a.assign(21, 0.0), kq::FatalError);
    EXPECT_THROW(kq::ClaimedArray<double> copy = a, kq::FatalError);
  }
  EXPECT_EQ(a.data(), storage);
  EXPECT_EQ(a.size(), 10u);
  EXPECT_EQ(a[9], 1.5);
  EXPECT_EQ(kq::claimedMemory(), ledger);
}

// A refusal that spans components changes none of them: a per-weight
// setting whose arrays do not fit, an input axon whose three synapses (and
// their twins) fit each alone but not together, and the Levenberg-Marquardt
// count, index and tables after a growth.
TEST(RefusedSizing, ASettingWaitsForItsArrays) {
  Wired<kq::Momentum> net(1000);
  const int64_t ledger = kq::claimedMemory();
  {
    const Room room(4000);
    EXPECT_THROW(net.rule.setPerWeightStep(1), kq::FatalError);
    EXPECT_THROW(net.rule.setPerWeightMomentum(1), kq::FatalError);
  }
  EXPECT_EQ(net.rule.perWeightStep, 0);
  EXPECT_EQ(net.rule.perWeightMomentum, 0);
  EXPECT_EQ(net.rule.stepSizes.size(), 1u);
  EXPECT_EQ(net.rule.momentums.size(), 1u);
  EXPECT_EQ(kq::claimedMemory(), ledger);
}

TEST(RefusedSizing, AnAxonKeepsItsShapeUntilEverythingThatFollowsItFits) {
  kqtest::BackwardNetwork net({2, 3, 3, 3}, {{0, 1}, {0, 2}, {0, 3}});
  const double* rings[] = {net.input.ringStart(), net.inputTwin.ringStart()};
  const int64_t ledger = kq::claimedMemory();
  {
    // The new ring and one synapse's 3 x 2000 weights with their saved copy.
    const Room room(2 * 2000 * 8 + 2 * 6000 * 8 + 1000);
    EXPECT_THROW(net.input.setRows(2000), kq::FatalError);
  }
  EXPECT_EQ(net.input.rows, 2);
  EXPECT_EQ(net.inputTwin.rows, 2);
  EXPECT_EQ(net.input.ringStart(), rings[0]);
  EXPECT_EQ(net.inputTwin.ringStart(), rings[1]);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(net.synapses[i]->ownCount, 6);
    EXPECT_EQ(net.synapseTwins[i]->ownCount, 6);
  }
  EXPECT_EQ(kq::claimedMemory(), ledger);
  net.input.setRows(2000);
  EXPECT_EQ(net.inputTwin.rows, 2000);
  EXPECT_EQ(net.synapseTwins[2]->ownCount, 6000);
}

TEST(RefusedSizing, LevenbergMarquardtKeepsItsCountIndexAndTables) {
  kqtest::BackwardNetwork net({2, 3, 1}, {{0, 1}, {1, 2}});
  const std::vector<std::pair<kq::Soma*, kq::Soma*>> trained{
      {net.synapseTwins[0].get(), net.synapses[0].get()},
      {net.layerTwin(1), net.layer(1)},
      {net.synapseTwins[1].get(), net.synapses[1].get()},
      {net.layerTwin(2), net.layer(2)}};
  std::vector<std::unique_ptr<kq::Gradient>> rules;
  for (const auto& [twin, forward] : trained) {
    rules.push_back(std::make_unique<kq::Gradient>());
    rules.back()->setBackprop(twin);
    rules.back()->forward = forward;
    rules.back()->control = &net.control;
    rules.back()->registerWithControl();
  }
  net.control.setLearningMode(kq::kLevenbergMarquardtMode);
  net.control.learning = 1;
  net.control.prepareLearning();
  net.layer(1)->setRows(40);
  net.layerTwin(1)->setRows(40);
  const auto& lm = dynamic_cast<const kq::LMGlobals&>(*net.control.learningGlobals);
  net.control.savedLmState.weightCount = 13;  // as a weight file gives it
  net.control.allocateSecondOrder();
  net.control.learning = 0;
  const int64_t ledger = kq::claimedMemory();
  {
    // Room for the index of 161 weights, not for their tables.
    const Room room(4000);
    EXPECT_THROW(net.control.setLearning(1), kq::FatalError);
    EXPECT_EQ(net.control.learning, 0);
    net.control.learning = 1;
    EXPECT_THROW(net.control.prepareLearning(), kq::FatalError);
  }
  EXPECT_EQ(net.control.savedLmState.hessian.size(), 169u);
  EXPECT_EQ(net.control.weightCount, 13);
  EXPECT_EQ(net.control.weightIndex.weightOwner.size(), 13u);
  EXPECT_EQ(lm.weightCount, 13);
  EXPECT_EQ(lm.hessian.size(), 13u);
  EXPECT_EQ(kq::claimedMemory(), ledger);
}

}  // namespace
