// The control's learning-mode operations: the mode from the backward
// control's method name, creating and dropping the learning globals, the
// weight numbering, the hooks, the early-stop check, the saved
// Levenberg-Marquardt state and the least-squares initialisation.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../backward/backward_network.h"
#include <kqnet/control/back_static_control.h>
#include <kqnet/control/control.h>
#include <kqnet/core/soma.h>
#include <kqnet/criteria/criterion.h>
#include <kqnet/learning/cg_globals.h>
#include <kqnet/learning/gradient.h>
#include <kqnet/learning/lm_globals.h>
#include <kqnet/linalg/ls_weight_initializer.h>

namespace {

// Logs every hook and its own deletion.
class LoggingGlobals : public kq::LearningGlobals {
 public:
  // Keeps a pointer to a log the test owns. The log must outlive this object, because the
  // destructor still writes "deleted" to it when the control drops its globals.
  explicit LoggingGlobals(std::vector<std::string>* log) : log_(log) {}
  // Logging its own deletion lets a test see whether the control destroyed the globals, and
  // whether freeState ran before that.
  ~LoggingGlobals() override { log_->push_back("deleted"); }
  void afterExemplar() override { log_->push_back("afterExemplar"); }
  void afterEpoch() override { log_->push_back("afterEpoch"); }
  void finishTraining() override { log_->push_back("finishTraining"); }
  void freeState() override { log_->push_back("freeState"); }
  void afterBatch() override { log_->push_back("afterBatch"); }
  void afterPass(int pass) override { log_->push_back("afterPass " + std::to_string(pass)); }
  void prepare(int flag) override { log_->push_back("prepare " + std::to_string(flag)); }
  void endBatch() override { log_->push_back("endBatch"); }

 private:
  // Not owned; every hook appends one entry, so the log's order is the order of the calls.
  std::vector<std::string>* log_;
};

// A gradient between two bare somas with the given weight totals and
// block count (backprop length over forward input length).
struct GradientPair {
  // Setting forward.inputLength to 1 makes the block count equal the backprop length given here.
  // For example, (10, 30, 3) gives three blocks of ten accumulator slots. The gradient points into
  // this same object, so a GradientPair is only used where it was built.
  GradientPair(int forwardWeights, int backwardWeights, int blocks) {
    forward.ownCount = forwardWeights;
    forward.inputLength = 1;
    backprop.ownCount = backwardWeights;
    backprop.length = blocks;
    gradient.setBackprop(&backprop);
    gradient.forward = &forward;
  }
  kq::Soma forward;
  kq::Soma backprop;
  kq::Gradient gradient;
};

// Puts the same soma into four lists and the gradient into the fifth, so a later check can prove
// that all five were emptied.
void fillLists(kq::StaticControl& control, kq::Soma* member, kq::Gradient* gradient) {
  control.backCriteriaList.push_back(member);
  control.criteriaList.push_back(member);
  control.synapseList.push_back(member);
  control.axonList.push_back(member);
  control.gradientList.push_back(gradient);
}

// The method name maps to the mode: LevenbergMarquardt gives 2, ConjugateGradient gives 1, and
// Momentum or an empty name gives 0. The lists are refilled before each case, so every attach is
// checked for emptying them again.
TEST(LearningModeTest, BackControlNameSetsTheModeAndEmptiesTheFiveLists) {
  kq::StaticControl control;
  kq::BackStaticControl back;
  kq::Soma member;
  kq::Gradient gradient;
  const std::vector<std::pair<std::string, int>> cases{
      {"LevenbergMarquardt", 2}, {"ConjugateGradient", 1}, {"Momentum", 0}, {"", 0}};
  for (const auto& [name, mode] : cases) {
    fillLists(control, &member, &gradient);
    back.learningMethod = name;
    control.attachBackControl(&back);
    EXPECT_EQ(control.learningMode, mode) << name;
    EXPECT_EQ(control.backControl, &back);
    EXPECT_TRUE(control.backCriteriaList.empty() && control.criteriaList.empty() &&
                control.synapseList.empty() && control.axonList.empty() &&
                control.gradientList.empty())
        << name;
  }
  // Without a backward control the mode stays, the lists are still emptied.
  control.learningMode = 2;
  // Refilled so the emptying is seen again, this time with a null backward control.
  fillLists(control, &member, &gradient);
  control.attachBackControl(nullptr);
  EXPECT_EQ(control.learningMode, 2);
  EXPECT_EQ(control.backControl, nullptr);
  EXPECT_TRUE(control.axonList.empty() && control.gradientList.empty());
}

// Setting the mode the control already has does nothing. A different mode calls freeState on the
// globals, then deletes them, then clears the weight index, in that order according to the log.
TEST(LearningModeTest, OnlyAnotherModeDeletesTheGlobalsAndFreesTheIndex) {
  std::vector<std::string> log;
  kq::StaticControl control;
  control.learningMode = 1;
  control.learningGlobals = std::make_unique<LoggingGlobals>(&log);
  control.weightIndex.weightCount = 3;
  // An owner table of three entries makes the index non-empty, so clearing it can be observed.
  control.weightIndex.weightOwner.assign(3, nullptr);
  control.setLearningMode(1);
  EXPECT_NE(control.learningGlobals, nullptr);
  EXPECT_EQ(control.weightIndex.weightCount, 3);
  EXPECT_TRUE(log.empty());
  control.setLearningMode(2);
  EXPECT_EQ(control.learningMode, 2);
  EXPECT_EQ(control.learningGlobals, nullptr);
  EXPECT_TRUE(control.weightIndex.empty());
  EXPECT_EQ(log, (std::vector<std::string>{"freeState", "deleted"}));
}

// With mode 0, createLearningGlobals still builds LM globals that point back to the control.
// setLearning then drops them for both flag values, while the weight count is left as it was.
TEST(LearningModeTest, GlobalsAreCreatedByModeAndModeZeroDropsThemAtSetLearning) {
  for (int flag : {0, 1}) {
    kq::StaticControl control;
    control.setLearningMode(0);
    control.createLearningGlobals();
    auto* lm = dynamic_cast<kq::LMGlobals*>(control.learningGlobals.get());
    ASSERT_NE(lm, nullptr);
    EXPECT_EQ(lm->control, &control);
    control.weightIndex.weightCount = 2;  // mode 0 leaves the index alone
    control.setLearning(flag);
    EXPECT_EQ(control.learning, flag);
    EXPECT_EQ(control.learningGlobals, nullptr);
    EXPECT_EQ(control.weightIndex.weightCount, 2);
  }
  kq::StaticControl control;
  // Mode 1 builds CG globals that start with skipFlag 0, lambda 0.01 and previousError 1e10.
  control.setLearningMode(1);
  control.createLearningGlobals();
  auto* cg = dynamic_cast<kq::CGGlobals*>(control.learningGlobals.get());
  ASSERT_NE(cg, nullptr);
  EXPECT_EQ(cg->control, &control);
  EXPECT_EQ(cg->skipFlag, 0u);
  EXPECT_EQ(cg->lambda, 0.01);
  EXPECT_EQ(cg->previousError, 1e10);
}

// In mode 1, setLearning keeps the existing globals and only calls prepare with the flag. It then
// numbers the forward weights of every listed gradient into one index.
TEST(LearningModeTest, SetLearningInModeOneCountsIndexesAndPreparesTheGlobals) {
  std::vector<std::string> log;
  GradientPair wide(10, 30, 3);  // three blocks of ten weights
  GradientPair plain(4, 4, 1);   // one block: every block maps to the same slot
  kq::StaticControl control;
  control.learningMode = 1;
  control.gradientList = {&wide.gradient, &plain.gradient};
  control.learningGlobals = std::make_unique<LoggingGlobals>(&log);
  control.setLearning(0);
  EXPECT_EQ(log, (std::vector<std::string>{"prepare 0"}));
  // 10 forward weights from wide plus 4 from plain give 14.
  EXPECT_EQ(control.weightCount, 14);
  const kq::WeightIndex& index = control.weightIndex;
  ASSERT_EQ(index.weightCount, 14);
  // The block count is the largest over the gradients: wide has three blocks, plain has one.
  ASSERT_EQ(index.blockCount, 3);
  // The slot is the owner's accumulator position for a global weight in a block. Global weight 4
  // in block 2 lies in wide, giving 2*10+4 = 24.
  EXPECT_EQ(index.weightSlot[2][4], 24);
  EXPECT_EQ(index.weightSlot[1][9], 19);
  EXPECT_EQ(index.weightSlot[0][9], 9);
  // Global weight 12 is plain's weight 12-10 = 2. Plain has a single block, so every block gives
  // slot 2.
  for (int l = 0; l < 3; ++l) EXPECT_EQ(index.weightSlot[l][12], 2);
  EXPECT_EQ(index.weightOwner[9], &wide.gradient);
  EXPECT_EQ(index.weightOwner[10], &plain.gradient);
  // The gradients were sized to their accumulators.
  EXPECT_EQ(wide.gradient.weightCount, 30);
  // Without weights or blocks the index stays empty.
  control.buildWeightIndex(0);
  EXPECT_TRUE(control.weightIndex.empty());
  // With no gradients at all, setLearning still prepares the globals with the new flag, and it
  // counts zero weights.
  control.gradientList.clear();
  control.setLearning(1);
  EXPECT_EQ(control.weightCount, 0);
  EXPECT_TRUE(control.weightIndex.empty());
  EXPECT_EQ(log.back(), "prepare 1");
}

// With no globals, each hook returns without effect. With globals, checkBestCost passes on to
// afterEpoch. The early-stop switches are off by default, so no stop is requested.
TEST(LearningModeTest, HooksReachTheGlobalsOnlyWhenThereAreAny) {
  std::vector<std::string> log;  // outlives the control, which deletes the globals
  kq::StaticControl control;
  control.afterExemplar();
  control.endBatch();
  control.afterBatch();
  control.afterPass(1);
  control.finishTraining();
  control.checkBestCost();
  control.learningGlobals = std::make_unique<LoggingGlobals>(&log);
  control.afterExemplar();
  control.endBatch();
  control.afterBatch();
  control.afterPass(1);
  control.checkBestCost();  // the check is off: only the globals' hook runs
  control.finishTraining();
  EXPECT_EQ(log, (std::vector<std::string>{"afterExemplar", "endBatch", "afterBatch", "afterPass 1",
                                           "afterEpoch", "finishTraining"}));
  EXPECT_EQ(control.stopRequested, 0);
}

// Three switches gate the early-stop check: earlyStopOn, earlyStopArmed and the criterion's
// stopCheckOn. Each is turned on here so that a test can turn off just one.
class EarlyStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control.earlyStopOn = 1;
    control.earlyStopArmed = 1;
    criterion.stopCheckOn = 1;
    control.currentCriterion = &criterion;
  }
  // Sets the epoch and the criterion's test cost, then runs one check.
  void checkAt(int epoch, double testCost) {
    control.epoch = epoch;
    criterion.testCost = testCost;
    control.checkBestCost();
  }
  kq::StaticControl control;
  kq::L2Criterion criterion;
};

// A cost of exactly 1e-40 is not taken, so bestCost keeps its starting 1e9. A cost of 2e-40 at
// epoch 4 is taken, and bestEpoch records epoch - 1 = 3.
TEST_F(EarlyStopTest, ATestCostOfExactly1eMinus40NeverBecomesTheBest) {
  checkAt(3, 1e-40);
  EXPECT_EQ(control.bestCost, 1e9);
  EXPECT_EQ(control.bestEpoch, 0);
  checkAt(4, 2e-40);
  EXPECT_EQ(control.bestCost, 2e-40);
  EXPECT_EQ(control.bestEpoch, 3);
}

// The best is found at epoch 6, so bestEpoch is 5. At epoch 105, 104 - 5 = 99 epochs have passed
// without a better cost, which is too few. At epoch 106 the count reaches 100 and a stop is
// requested. The worse cost 0.6 never replaces the best.
TEST_F(EarlyStopTest, PatienceCountsEpochsSinceTheBest) {
  checkAt(6, 0.5);
  EXPECT_EQ(control.bestEpoch, 5);
  checkAt(105, 0.6);
  EXPECT_EQ(control.stopRequested, 0);
  checkAt(106, 0.6);
  EXPECT_EQ(control.stopRequested, 1);
  EXPECT_EQ(control.bestCost, 0.5);
}

// With warmUpEpochs 4, epoch 5 gives 4, which is not above 4, so it is skipped; epoch 6 gives 5
// and counts. A cost equal to the best, at epoch 7, does not move bestEpoch.
TEST_F(EarlyStopTest, WarmUpAndEverySwitchGateTheCheck) {
  control.warmUpEpochs = 4;
  checkAt(5, 0.5);  // epoch - 1 is not above the warm-up
  EXPECT_EQ(control.bestCost, 1e9);
  checkAt(6, 0.5);
  EXPECT_EQ(control.bestEpoch, 5);
  checkAt(7, 0.5);  // not strictly better
  EXPECT_EQ(control.bestEpoch, 5);
  // Reset so that any accepted cost would show. The loop then turns each switch off in turn, and
  // even the much better 0.1 is refused.
  control.bestCost = 1e9;
  for (int32_t* flag : {&control.earlyStopOn, &control.earlyStopArmed, &criterion.stopCheckOn}) {
    *flag = 0;
    checkAt(8, 0.1);
    EXPECT_EQ(control.bestCost, 1e9);
    *flag = 1;
  }
}

// Builds a saved state that has only its sizes, as if read from a file; its buffers stay empty
// until allocateSecondOrder runs.
kq::SavedLmState savedState(int n, int m) {
  kq::SavedLmState saved;
  saved.weightCount = n;
  saved.blockCount = m;
  return saved;
}

// For n = 3 weights and m = 2 blocks, inverse is n*n = 9 zeros, previousAccumulator is n*m = 6 and
// gradientSum is n = 3.
TEST(SavedLmStateTest, AllocationFollowsTheSavedSizesAndFreeingClearsThem) {
  kq::StaticControl control;
  control.savedLmState = savedState(3, 2);
  control.savedLmState.swapped = 1;
  control.savedLmState.swapAvailable = 1;
  control.savedLmState.resetRequested = 1;
  control.allocateSecondOrder();
  const kq::SavedLmState& s = control.savedLmState;
  EXPECT_TRUE(s.present());
  EXPECT_EQ(s.inverse, std::vector<double>(9, 0.0));
  EXPECT_EQ(s.previousAccumulator.size(), 6u);
  EXPECT_EQ(s.gradientSum.size(), 3u);
  control.freeSavedLmState();
  EXPECT_FALSE(s.present());
  EXPECT_TRUE(s.savedHessian.empty() && s.jacobian.empty() && s.step.empty());
  EXPECT_EQ(s.weightCount, 0);
  EXPECT_EQ(s.blockCount, 0);
  EXPECT_EQ(s.swapped, 0);
  EXPECT_EQ(s.swapAvailable, 0);
  EXPECT_EQ(s.resetRequested, 1);  // only the last two ints are cleared
  // Negative sizes from a file allocate nothing.
  control.savedLmState = savedState(-4, 2);
  control.allocateSecondOrder();
  EXPECT_FALSE(control.savedLmState.present());
}

// A mode-2 control with LM globals prepared for n weights in m blocks.
struct LmControl {
  // Four forward weights, eight backprop weights, two blocks. In mode 2, setLearning creates the
  // LM globals, which later tests read. pair is declared first, so it is built before the control
  // is handed its gradient, and it is destroyed after the control.
  LmControl() : pair(4, 8, 2) {
    control.learningMode = 2;
    // A pending least-squares fit stops a restore, as one of the spoiled cases shows, so it is
    // cleared here.
    control.leastSquaresPending = 0;
    control.gradientList = {&pair.gradient};
    control.setLearning(0);
  }
  GradientPair pair;
  kq::StaticControl control;
};

// The saved sizes match the control's 4 weights and 2 blocks, so restoreLmState copies the values
// into the globals and then frees the saved state.
TEST(SavedLmStateTest, MatchingStateIsHandedToTheGlobalsAndThenFreed) {
  LmControl lm;
  ASSERT_EQ(lm.control.weightCount, 4);
  ASSERT_EQ(lm.control.weightIndex.blockCount, 2);
  lm.control.savedLmState = savedState(4, 2);
  lm.control.allocateSecondOrder();
  lm.control.savedLmState.damping = 0.375;
  lm.control.savedLmState.previousError = 2.5;
  // The flat index 5 with n = 4 is row 5/4 = 1, column 5%4 = 1, so it appears as hessian[1][1].
  lm.control.savedLmState.hessian[5] = 7.0;
  lm.control.savedLmState.savedWeights[3] = -1.5;
  lm.control.restoreLmState();
  auto* globals = dynamic_cast<kq::LMGlobals*>(lm.control.learningGlobals.get());
  ASSERT_NE(globals, nullptr);
  EXPECT_EQ(globals->damping, 0.375);
  EXPECT_EQ(globals->previousError, 2.5);
  EXPECT_EQ(globals->hessian[1][1], 7.0);
  EXPECT_EQ(globals->savedWeights[3], -1.5);
  EXPECT_FALSE(lm.control.savedLmState.present());
}

// Each spoil breaks one condition of the restore: a weight count or block count that differs, a
// pending fit, another mode, a Jacobian of the wrong size, or non-LM globals. In every case the
// saved state is freed and the globals keep their damping.
TEST(SavedLmStateTest, MismatchedOrUnusableStateIsDroppedSilently) {
  const auto tryRestore = [](auto&& spoil) {
    LmControl lm;
    auto* globals = dynamic_cast<kq::LMGlobals*>(lm.control.learningGlobals.get());
    const double damping = globals->damping;
    lm.control.savedLmState = savedState(4, 2);
    lm.control.allocateSecondOrder();
    lm.control.savedLmState.damping = 0.375;
    spoil(lm.control);
    lm.control.restoreLmState();
    auto* after = dynamic_cast<kq::LMGlobals*>(lm.control.learningGlobals.get());
    // Only the CG-globals case leaves no LM globals to compare with.
    if (after != nullptr) {
      EXPECT_EQ(after->damping, damping);
    }
    EXPECT_FALSE(lm.control.savedLmState.present());
  };
  tryRestore([](kq::StaticControl& c) { c.savedLmState.weightCount = 5; });
  tryRestore([](kq::StaticControl& c) { c.savedLmState.blockCount = 1; });
  tryRestore([](kq::StaticControl& c) { c.leastSquaresPending = 1; });
  tryRestore([](kq::StaticControl& c) { c.learningMode = 1; });
  tryRestore([](kq::StaticControl& c) { c.savedLmState.jacobian.assign(3, 0.0); });
  tryRestore([](kq::StaticControl& c) { c.learningGlobals = std::make_unique<kq::CGGlobals>(); });
}

// prepareLearning takes the first criterion as the current one, sets the twin's criterionMark, and
// in mode 1 builds CG globals.
TEST(PrepareLearningTest, PreparesMembersTakesTheFirstCriterionAndAppliesTheFlag) {
  kqtest::BackwardNetwork network({2, 3, 1}, {{0, 1}, {1, 2}});
  kq::StaticControl& control = network.control;
  control.learningMode = 1;
  control.learning = 0;
  network.criterionTwin.criterionMark = 0;
  control.prepareLearning();
  EXPECT_EQ(control.currentCriterion, &network.criterion);
  EXPECT_EQ(network.criterionTwin.criterionMark, 1);
  EXPECT_NE(dynamic_cast<kq::CGGlobals*>(control.learningGlobals.get()), nullptr);
}

// The two-layer chain of the least-squares fit, numbered from its input.
struct LeastSquaresChain {
  // Three layers, 2-3-2, joined 0 to 1 and 1 to 2. The fixed seed makes the weights and the six
  // records repeatable. The row pointers, and the control's pointers, point into this object's own
  // vectors, so it is only used where it was built.
  LeastSquaresChain() : network({2, 3, 2}, {{0, 1}, {1, 2}}) {
    std::mt19937_64 generator(5);
    network.randomizeForward(generator, 0.5);
    inputs = kqtest::randomRecords(6, 2, generator);
    desired = kqtest::randomRecords(6, 2, generator);
    for (size_t e = 0; e < 6; ++e) {
      inputRows.push_back(inputs[e].data());
      desiredRows.push_back(desired[e].data());
    }
    kq::StaticControl& control = network.control;
    control.leastSquaresEnabled = 1;
    control.leastSquaresExemplars = 6;
    control.leastSquaresInputs = inputRows.data();
    control.leastSquaresDesired = desiredRows.data();
  }
  kqtest::BackwardNetwork network;
  std::vector<std::vector<double>> inputs, desired;
  std::vector<const double*> inputRows, desiredRows;
};

// The initializer is given the chain's 6 exemplars and layer widths, and tanh with gain 1 on both
// layers. The control's fit must give exactly the same weights and biases, and afterwards it must
// clear the pending flag and both data pointers.
TEST(LeastSquaresInitTest, FitsTheChainFoundByDepthAndClearsItsFlags) {
  LeastSquaresChain chain;
  kqtest::BackwardNetwork& network = chain.network;
  // The same fit run directly on copies of the starting weights.
  std::vector<double> first = network.synapses[0]->weights.toVector();
  std::vector<double> hiddenBias = network.layer(1)->weights.toVector();
  std::vector<double> second = network.synapses[1]->weights.toVector();
  std::vector<double> outputBias = network.layer(2)->weights.toVector();
  kq::LSWeightInitializer direct(6, 2, 2, 3);
  direct.setDesired(chain.desiredRows.data());
  direct.setInputs(chain.inputRows.data());
  direct.setFirstWeights(first.data());
  direct.setHiddenBiases(hiddenBias.data());
  direct.setSecondWeights(second.data());
  direct.setOutputBiases(outputBias.data());
  direct.setHiddenActivation(kq::kActivationTanh, 1.0);
  direct.setOutputActivation(kq::kActivationTanh, 1.0);
  direct.fit();
  // This shows the fit really changes the first weights, so the equal results that follow are not
  // trivial.
  ASSERT_NE(first, network.synapses[0]->weights);

  network.control.leastSquaresInit();
  EXPECT_EQ(network.synapses[0]->weights, first);
  EXPECT_EQ(network.layer(1)->weights, hiddenBias);
  EXPECT_EQ(network.synapses[1]->weights, second);
  EXPECT_EQ(network.layer(2)->weights, outputBias);
  EXPECT_EQ(network.control.leastSquaresPending, 0);
  EXPECT_EQ(network.control.leastSquaresInputs, nullptr);
  EXPECT_EQ(network.control.leastSquaresDesired, nullptr);
}

// Variant 0 removes the output layer's depth. Variant 1 makes the second synapse shorter than the
// layers it joins. In both, no weight changes, yet the flags and pointers are still cleared.
TEST(LeastSquaresInitTest, AnIncompleteOrShortChainOnlyClearsTheFlags) {
  for (int variant = 0; variant < 2; ++variant) {
    LeastSquaresChain chain;
    kqtest::BackwardNetwork& network = chain.network;
    if (variant == 0) network.layer(2)->depth = 0;  // no output layer
    // A synapse shorter than the layers it claims to join is not overrun.
    if (variant == 1) network.synapses[1]->ownCount = 2;
    const std::vector<double> before = network.synapses[0]->weights.toVector();
    network.control.leastSquaresInit();
    EXPECT_EQ(network.synapses[0]->weights, before) << variant;
    EXPECT_EQ(network.control.leastSquaresPending, 0);
    EXPECT_EQ(network.control.leastSquaresInputs, nullptr) << variant;
  }
}

TEST(LeastSquaresInitTest, ANetworkWithTwoHiddenLayersIsLeftAlone) {
  // The second hidden layer, wider than the output, sits where the output
  // layer of a one-hidden-layer chain would: nothing may be fitted, and no
  // desired record (two values each) may be read beyond its end.
  kqtest::BackwardNetwork network({2, 3, 5, 2}, {{0, 1}, {1, 2}, {2, 3}});
  std::mt19937_64 generator(6);
  network.randomizeForward(generator, 0.5);
  const auto inputs = kqtest::randomRecords(4, 2, generator);
  const auto desired = kqtest::randomRecords(4, 2, generator);
  std::vector<const double*> inputRows, desiredRows;
  for (size_t e = 0; e < 4; ++e) {
    inputRows.push_back(inputs[e].data());
    desiredRows.push_back(desired[e].data());
  }
  kq::StaticControl& control = network.control;
  // This confirms that the layer in the output position is the wider hidden layer of 5.
  ASSERT_EQ(network.layer(2)->depth, 5);
  control.leastSquaresEnabled = 1;
  control.leastSquaresExemplars = 4;
  control.leastSquaresInputs = inputRows.data();
  control.leastSquaresDesired = desiredRows.data();
  // The weights of every synapse and layer are captured, so any write at all would show.
  std::vector<std::vector<double>> before;
  for (const auto& s : network.synapses) before.push_back(s->weights.toVector());
  for (const auto& a : network.layers) before.push_back(a->weights.toVector());
  control.leastSquaresInit();
  std::vector<std::vector<double>> after;
  for (const auto& s : network.synapses) after.push_back(s->weights.toVector());
  for (const auto& a : network.layers) after.push_back(a->weights.toVector());
  EXPECT_EQ(after, before);
  EXPECT_EQ(control.leastSquaresPending, 0);
  EXPECT_EQ(control.leastSquaresDesired, nullptr);
}

// With the criteria list emptied, the output feeds no criterion. The second synapse keeps its
// weights, and only the pending flag is cleared.
TEST(LeastSquaresInitTest, AChainWhoseOutputFeedsNoCriterionIsLeftAlone) {
  LeastSquaresChain chain;
  kqtest::BackwardNetwork& network = chain.network;
  network.control.criteriaList.clear();
  const std::vector<double> before = network.synapses[1]->weights.toVector();
  network.control.leastSquaresInit();
  EXPECT_EQ(network.synapses[1]->weights, before);
  EXPECT_EQ(network.control.leastSquaresPending, 0);
}

}  // namespace
