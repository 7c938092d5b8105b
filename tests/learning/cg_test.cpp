// Scaled conjugate gradient: the per-weight vectors of ConjugateGradient,
// the CGGlobals hooks on small hand-set states, and whole epochs of a
// library network trained against a plain implementation of the method.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "../backward/backward_network.h"
#include <kqnet/base/memory.h>
#include <kqnet/control/control.h>
#include <kqnet/core/soma.h>
#include <kqnet/criteria/criterion.h>
#include <kqnet/learning/cg_globals.h>
#include <kqnet/learning/conjugate_gradient.h>

namespace {

// One conjugate-gradient component of n weights between two bare somas,
// under a mode-1 control with learning and training on.
struct SmallCg {
  explicit SmallCg(std::vector<double> startWeights) {
    const int n = static_cast<int>(startWeights.size());
    forward.setWeightCount(n, 1);
    forward.inputLength = 1;
    forward.weights = startWeights;
    backprop.setWeightCount(n, 1);
    backprop.length = 1;
    backprop.weights.assign(static_cast<size_t>(n), 0.0);
    gradient.control = &control;
    gradient.setBackprop(&backprop);
    gradient.forward = &forward;
    control.gradientList = {&gradient};
    control.setLearningMode(1);
    control.trainingFlag = 1;
    control.batchSize = 2;
    control.currentCriterion = &criterion;
    control.setLearning(1);
    globals = static_cast<kq::CGGlobals*>(control.learningGlobals.get());
  }
  // An iterating state: p = r = 1 for every weight, alpha 1, E(base) 1.
  void iterating() {
    globals->initialised = 1;
    globals->passDone = 1;
    globals->alpha = 1.0;
    globals->mu = 1.0;
    globals->previousError = 1.0;
    globals->restartCounter = 1;
    for (size_t k = 0; k < gradient.direction.size(); ++k) {
      gradient.direction[k] = 1.0;
      gradient.steepestDescent[k] = 1.0;
      gradient.baseWeights[k] = forward.weights[k];
    }
    control.batchSize = 1;
  }

  kq::StaticControl control;
  kq::L2Criterion criterion;
  kq::Soma forward;
  kq::Soma backprop;
  kq::ConjugateGradient gradient;
  kq::CGGlobals* globals = nullptr;
};

TEST(ConjugateGradientTest, VectorsFollowTheCountAndAChangeRestartsTheSearch) {
  SmallCg cg({0.5, 0.25});
  EXPECT_STREQ(cg.gradient.className(), "ConjugateGradient");
  ASSERT_EQ(cg.gradient.direction.size(), 2u);
  cg.gradient.direction[1] = 3.0;
  cg.globals->initialised = 1;
  cg.gradient.setWeightCount(2);  // unchanged: contents kept
  EXPECT_EQ(cg.gradient.direction[1], 3.0);
  EXPECT_EQ(cg.globals->initialised, 1);
  cg.gradient.setWeightCount(5);
  for (const auto* v :
       {&cg.gradient.weightCopy, &cg.gradient.baseWeights, &cg.gradient.averageGradient,
        &cg.gradient.direction, &cg.gradient.steepestDescent, &cg.gradient.curvature}) {
    EXPECT_EQ(*v, std::vector<double>(5, 0.0));
  }
  EXPECT_EQ(cg.globals->initialised, 0);
  // applyUpdate changes no weight (only sanitises).
  cg.backprop.weights = {1.0, 1.0};
  cg.gradient.applyUpdate(cg.forward);
  EXPECT_EQ(cg.forward.weights, (std::vector<double>{0.5, 0.25}));
  cg.control.gradientList.push_back(&cg.gradient);
  cg.gradient.registered = 1;
  cg.gradient.release();
  EXPECT_FALSE(cg.gradient.hasVectors());
  EXPECT_EQ(cg.gradient.forward, nullptr);
  EXPECT_TRUE(cg.control.gradientList.empty());
}

// The six vectors and the five snapshots saveWeights takes are on the
// ledger while they are held; release gives back every one.
TEST(ConjugateGradientTest, ItsVectorsAndSnapshotsAreOnTheLedgerUntilReleased) {
  SmallCg cg({0.5, 0.25, 0.125});
  const int64_t sized = kq::claimedMemory();
  cg.gradient.saveWeights();
  EXPECT_EQ(kq::claimedMemory() - sized, 5 * 3 * 8);
  cg.gradient.release();
  EXPECT_EQ(kq::claimedMemory() - sized, -6 * 3 * 8);
}

TEST(CGGlobalsTest, BeforeTheFirstIterationOnlyTheAccumulatorsAreCleared) {
  SmallCg cg({0.5});
  // Not yet initialised: a pass end only clears the accumulator.
  cg.backprop.weights = {4.0};
  cg.control.afterPass(1);
  EXPECT_EQ(cg.backprop.weights[0], 0.0);
  EXPECT_EQ(cg.forward.weights[0], 0.5);
  EXPECT_EQ(cg.globals->passDone, 1);
  // With one pass per epoch there is no completed pass: nothing changes.
  cg.globals->passDone = 0;
  cg.backprop.weights = {4.0};
  cg.control.checkBestCost();
  EXPECT_EQ(cg.globals->initialised, 0);
  EXPECT_EQ(cg.backprop.weights[0], 4.0);
}

TEST(CGGlobalsTest, TheComparisonThresholdsDecideSuccessAndScale) {
  struct Case {
    double error;  // E at the trial point; E(base) 1, p.r 1, alpha 1
    int success;
    double lambda;
  };
  // comparison 2 (1 - E): 0 is a success, 0.75 halves, 0.25 leaves lambda.
  for (const Case& c :
       {Case{1.0, 1, 0.04}, Case{0.625, 1, 0.005}, Case{0.875, 1, 0.01}, Case{1.5, 0, 0.04}}) {
    SmallCg cg({0.5});
    cg.iterating();
    cg.forward.weights[0] = 0.75;  // the trial point
    cg.criterion.trainingCost = c.error;
    cg.control.checkBestCost();
    EXPECT_EQ(cg.globals->success, c.success) << c.error;
    EXPECT_EQ(cg.globals->lambda, c.lambda) << c.error;
    // A failure goes back to the base point before perturbing it again.
    EXPECT_EQ(cg.gradient.baseWeights[0], c.success != 0 ? 0.75 : 0.5) << c.error;
    EXPECT_EQ(cg.globals->lambdaBar, c.success != 0 ? 0.0 : 0.01) << c.error;
  }
}

TEST(CGGlobalsTest, ARunawayScaleRestartsFromARampAtJitteredWeights) {
  SmallCg cg({0.5, -2.0, 4.0});
  cg.iterating();
  cg.globals->lambda = 2e10;
  cg.criterion.trainingCost = 0.5;
  std::srand(77);
  std::vector<double> expected = cg.forward.weights.toVector();
  for (double& w : expected) w = w + w * ((std::rand() % 32768) / 32767.0 - 0.5) * 0.0001;
  std::srand(77);
  cg.control.checkBestCost();
  EXPECT_EQ(cg.gradient.direction, (std::vector<double>{0.0001, 0.0002, 0.0001 * 3}));
  EXPECT_EQ(cg.gradient.steepestDescent, cg.gradient.direction);
  EXPECT_EQ(cg.gradient.baseWeights, expected);
  EXPECT_EQ(cg.globals->lambda, 0.01);
  EXPECT_EQ(cg.globals->previousError, 0.5);
}

TEST(CGGlobalsTest, TrialStepWithoutCurvatureStaysAtTheBase) {
  // A zero direction: delta is 0 after scaling, so alpha would be 0 / 0.
  SmallCg cg({0.5, 0.25});
  cg.iterating();
  cg.gradient.direction = {0.0, 0.0};
  cg.globals->success = 0;
  cg.globals->delta = 0.0;
  cg.control.afterPass(1);
  EXPECT_EQ(cg.globals->alpha, 0.0);
  EXPECT_EQ(cg.forward.weights, (std::vector<double>{0.5, 0.25}));
  EXPECT_EQ(cg.globals->stepPending, 1);
}

TEST(CGGlobalsTest, ATrialStepThatDoesNotLowerTheErrorHoldsTheBestCosts) {
  for (double cost : {1.0, 0.5}) {
    SmallCg cg({0.5});
    cg.criterion.setRows(1);
    cg.criterion.exemplarCount = 1;
    cg.criterion.costSum = cost;
    cg.globals->previousError = 2.0;  // E = cost x batch size 2
    cg.globals->stepPending = 1;
    cg.control.afterBatch();
    EXPECT_EQ(cg.criterion.holdBestCosts, cost == 1.0 ? 1 : 0) << cost;
    EXPECT_EQ(cg.globals->stepPending, 0);
  }
}

TEST(CGGlobalsTest, FinishTrainingKeepsTheCopyUntilPrepareRestoresItAndReseeds) {
  SmallCg cg({0.5, 0.25});
  cg.gradient.baseWeights = {1.0, 2.0};
  cg.control.finishTraining();
  cg.control.finishTraining();  // a second call keeps the first copy
  EXPECT_EQ(cg.forward.weights, (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(cg.gradient.weightCopy, (std::vector<double>{0.5, 0.25}));
  std::srand(1);
  const int first = std::rand();
  std::srand(99);
  cg.control.setLearning(0);  // prepares with the flag off
  EXPECT_EQ(cg.forward.weights, (std::vector<double>{0.5, 0.25}));
  EXPECT_EQ(cg.globals->restorePending, 0);
  EXPECT_EQ(std::rand(), first);
}

// Scaled conjugate gradient on flat vectors, from the method's formulas.
// The network supplies the measurements: E (training cost x batch) and
// the accumulated negative gradient at the points the method visits.
struct PlainScg {
  std::vector<double> w, base, p, r, s;
  double lambda = 0.01, lambdaBar = 0.0, previousE = 1e10, sigma = 0.0001, sigmaK = 0.0;
  double alpha = 0.0, mu = 0.0, delta = 0.0, batch = 1.0;
  bool initialised = false, success = false;
  int counter = 0;

  std::vector<double> average(const std::vector<double>& accumulated) const {
    std::vector<double> g(accumulated.size());
    for (size_t i = 0; i < g.size(); ++i) g[i] = accumulated[i] / batch;
    return g;
  }
  static double dot(const std::vector<double>& a, const std::vector<double>& b) {
    double sum = 0.0;
    for (size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
    return sum;
  }

  void trialStep(const std::vector<double>& accumulated) {
    if (!initialised) return;
    const size_t n = w.size();
    if (success) {
      const std::vector<double> g = average(accumulated);
      for (size_t i = 0; i < n; ++i) s[i] = (r[i] - g[i]) / sigmaK;
      delta = dot(p, s);
    }
    const double norm = std::sqrt(dot(p, p));
    const double pp = norm * norm;
    for (size_t i = 0; i < n; ++i) s[i] = s[i] + (lambda - lambdaBar) * p[i];
    mu = dot(p, r);
    delta = delta + (lambda - lambdaBar) * pp;
    if (delta < 0.0) {
      for (size_t i = 0; i < n; ++i) s[i] = s[i] + (lambda - 2.0 * delta / pp) * p[i];
      const double raised = 2.0 * (lambda - delta / pp);
      delta = lambda * pp - delta;
      lambdaBar = raised;
      lambda = raised;
    }
    alpha = mu / delta;
    for (size_t i = 0; i < n; ++i) w[i] = base[i] + alpha * p[i];
  }

  void iterate(double e, const std::vector<double>& accumulated, int epoch) {
    const size_t n = w.size();
    const std::vector<double> g = average(accumulated);
    if (!initialised) {
      lambda = 0.01;
      lambdaBar = 0.0;
      previousE = 1e10;
      initialised = true;
      success = true;
      counter = static_cast<int>(n);
      p = g;
      r = g;
      s.assign(n, 0.0);
    } else {
      const double comparison = 2.0 * (previousE - e) / dot(p, r) / alpha;
      if (comparison >= 0.0) {
        lambdaBar = 0.0;
        if (epoch % counter == 0) {
          p = g;
          r = g;
        } else {
          const double beta = (dot(g, g) - dot(g, r)) / mu;
          for (size_t i = 0; i < n; ++i) p[i] = g[i] + beta * p[i];
          r = g;
        }
        if (comparison >= 0.75) lambda = lambda / 2.0;
        success = true;
      } else {
        lambdaBar = lambda;
        success = false;
        w = base;
      }
      if (comparison < 0.25) lambda = 4.0 * lambda;
    }
    if (success) {
      sigmaK = sigma / std::sqrt(dot(p, p));
      previousE = e;
    }
    base = w;
    for (size_t i = 0; i < n; ++i) w[i] = base[i] + sigmaK * p[i];
  }
};

// A tanh chain with one ConjugateGradient per trainable component, trained
// the way the programs' loop drives the control: two passes per epoch, one
// batch per pass.
struct CgNetwork {
  CgNetwork(const std::vector<int>& sizes, unsigned seed, int exemplarCount)
      : network(sizes, chainLinks(sizes.size())), exemplars(exemplarCount) {
    std::mt19937_64 generator(seed);
    network.randomizeForward(generator, 0.6);
    const size_t count = static_cast<size_t>(exemplars);
    network.inputs.records =
        kqtest::randomRecords(count, static_cast<size_t>(sizes.front()), generator);
    network.desired.records =
        kqtest::randomRecords(count, static_cast<size_t>(sizes.back()), generator);
    kq::StaticControl& control = network.control;
    // Gradients in the programs' order: per layer the synapse's, then the axon's.
    for (size_t l = 1; l < sizes.size(); ++l) {
      addGradient(network.synapseTwins[l - 1].get(), network.synapses[l - 1].get());
      addGradient(network.layerTwin(l), network.layer(l));
    }
    // The criterion sums costs only when something reads them.
    network.criterion.stopCheckOn = 1;
    control.setLearningMode(1);
    control.trainingFlag = 1;
    control.passesPerEpoch = 2;
    control.exemplarsPerEpoch = exemplars;
    control.batchSize = exemplars;
    control.learning = 1;
    control.prepareLearning();
    control.setEpoch(0);
  }

  static std::vector<std::pair<int, int>> chainLinks(size_t layers) {
    std::vector<std::pair<int, int>> links;
    for (int l = 1; l < static_cast<int>(layers); ++l) links.emplace_back(l - 1, l);
    return links;
  }

  void addGradient(kq::Soma* twin, kq::Soma* forward) {
    gradients.push_back(std::make_unique<kq::ConjugateGradient>());
    kq::ConjugateGradient& g = *gradients.back();
    g.setBackprop(twin);
    g.forward = forward;
    g.control = &network.control;
    g.registerWithControl();
  }

  kq::CGGlobals& globals() { return static_cast<kq::CGGlobals&>(*network.control.learningGlobals); }

  std::vector<double> flatWeights() const {
    std::vector<double> all;
    for (const auto& g : gradients) {
      all.insert(all.end(), g->forward->weights.begin(),
                 g->forward->weights.begin() + g->forward->weightTotal());
    }
    return all;
  }
  std::vector<double> flatAccumulators() const {
    std::vector<double> all;
    for (const auto& g : gradients) {
      all.insert(all.end(), g->backprop->weights.begin(),
                 g->backprop->weights.begin() + g->backprop->weightTotal());
    }
    return all;
  }
  // One of the method's per-weight vectors over every component.
  std::vector<double> flat(kq::ClaimedArray<double> kq::ConjugateGradient::*vector) const {
    std::vector<double> all;
    for (const auto& g : gradients) {
      const auto& values = (*g).*vector;
      all.insert(all.end(), values.begin(), values.end());
    }
    return all;
  }
  double errorNow() const { return network.criterion.trainingCost * exemplars; }
  double cost() const {
    return network.plain().cost(network.inputs.records, network.desired.records);
  }

  void runPass() {
    kq::StaticControl& control = network.control;
    for (int e = 0; e < exemplars; ++e) {
      network.forward();
      network.backward();
      control.afterExemplar();
      if (++batchCounter >= exemplars) {
        control.endBatch();
        for (const auto& g : gradients) g->applyUpdate(*g->forward);
        control.afterBatch();
        batchCounter = 0;
      }
    }
  }

  // One epoch as the programs run it; returns whether the trial step was
  // held as not lowering the error. With byReportedCost the method is made
  // to forget its own measurement of the trial point, so that it judges the
  // step by the cost the epoch reports, which is then the held best cost.
  bool epoch(bool byReportedCost) {
    kq::StaticControl& control = network.control;
    kq::L2Criterion& criterion = network.criterion;
    runPass();
    criterion.clearMeasureAccumulators(1);
    criterion.computeCost(0, 1);
    control.afterPass(1);
    runPass();
    const bool held = criterion.holdBestCosts != 0;
    control.epoch = control.epoch + 1;
    criterion.computeCost(1, 1);
    criterion.holdBestCosts = 0;
    criterion.resetEpoch();
    if (byReportedCost) globals().trialMeasured = 0;
    control.checkBestCost();
    return held;
  }

  kqtest::BackwardNetwork network;
  int exemplars;
  std::vector<std::unique_ptr<kq::ConjugateGradient>> gradients;
  int batchCounter = 0;
};

class CgTrainingTest : public ::testing::Test, public CgNetwork {
 protected:
  static constexpr int kExemplars = 5;
  CgTrainingTest() : CgNetwork({3, 4, 2}, 21, kExemplars) {}
};

TEST_F(CgTrainingTest, EveryIterationMatchesThePlainMethodAndTheCostFalls) {
  kq::StaticControl& control = network.control;
  kq::L2Criterion& criterion = network.criterion;
  ASSERT_EQ(control.weightIndex.weightCount, 4 * 3 + 4 + 2 * 4 + 2);
  ASSERT_EQ(control.weightIndex.blockCount, 1);
  PlainScg plain;
  plain.w = flatWeights();
  plain.batch = kExemplars;
  const kqtest::PlainNetwork start = network.plain();
  int accepted = 0;
  int rejected = 0;
  for (int epoch = 0; epoch < 30; ++epoch) {
    runPass();
    criterion.clearMeasureAccumulators(1);
    criterion.computeCost(0, 1);
    plain.trialStep(flatAccumulators());
    control.afterPass(1);
    ASSERT_EQ(flatWeights(), plain.w) << "trial point, epoch " << epoch;

    runPass();
    if (epoch > 0) {
      // afterBatch measured the trial point and flagged a step that failed.
      EXPECT_EQ(criterion.holdBestCosts, errorNow() >= plain.previousE ? 1 : 0) << epoch;
    }
    control.epoch = control.epoch + 1;
    criterion.computeCost(1, 1);
    criterion.holdBestCosts = 0;
    criterion.resetEpoch();
    const bool wasInitialised = plain.initialised;
    plain.iterate(errorNow(), flatAccumulators(), wasInitialised ? control.epoch : 0);
    control.checkBestCost();
    ASSERT_EQ(flatWeights(), plain.w) << "perturbed point, epoch " << epoch;
    ASSERT_EQ(static_cast<kq::CGGlobals*>(control.learningGlobals.get())->lambda, plain.lambda);
    if (wasInitialised) (plain.success ? accepted : rejected) += 1;
  }
  // Thirty epochs include the periodic restart (26 weights, epoch 26).
  EXPECT_GT(accepted, 20);
  // The base point the method ends at has a clearly lower cost than the start.
  control.finishTraining();
  const double before = start.cost(network.inputs.records, network.desired.records);
  const double after = network.plain().cost(network.inputs.records, network.desired.records);
  EXPECT_EQ(flatWeights(), plain.base);
  EXPECT_LT(after, 0.8 * before) << "accepted " << accepted << ", rejected " << rejected;
}

TEST(CgTrainingDeathTest, ALayerGrownAfterPreparingEndsTheRunNamingTheCall) {
  EXPECT_EXIT(
      {
        CgNetwork t({3, 4, 2}, 21, 5);
        t.network.layer(1)->setRows(5);
        t.network.layerTwin(1)->setRows(5);
        t.epoch(false);
      },
      ::testing::ExitedWithCode(1), "call prepareLearning before the next batch");
}

TEST(CgTrialStepTest, AStepThatRaisesTheErrorIsRejectedAndTrainingGoesOn) {
  // With these data the trial step of epoch 5 raises the error.
  CgNetwork mended({3, 4, 3, 2}, 1, 6);
  CgNetwork byReportedCost({3, 4, 3, 2}, 1, 6);
  int failures = 0;
  for (int epoch = 0; epoch < 40; ++epoch) {
    const kq::CGGlobals& g = mended.globals();
    const std::vector<double> base = mended.flat(&kq::ConjugateGradient::baseWeights);
    const std::vector<double> direction = mended.flat(&kq::ConjugateGradient::direction);
    const std::vector<double> perturbed = mended.flatWeights();
    const double previousError = g.previousError;
    const bool raised = mended.epoch(false);
    const bool reportedAccepts =
        byReportedCost.epoch(true) && byReportedCost.globals().success != 0;
    if (epoch == 0 || !raised) continue;
    // The failure branch: the scale is raised, the base point and the
    // direction are kept and the next epoch measures at the same perturbed
    // point again; the epoch still reports the held best cost.
    EXPECT_EQ(g.success, 0) << epoch;
    EXPECT_GT(g.lambdaBar, 0.0) << epoch;
    EXPECT_EQ(g.lambda, 4.0 * g.lambdaBar) << epoch;
    EXPECT_EQ(g.previousError, previousError) << epoch;
    EXPECT_EQ(mended.flat(&kq::ConjugateGradient::baseWeights), base) << epoch;
    EXPECT_EQ(mended.flat(&kq::ConjugateGradient::direction), direction) << epoch;
    EXPECT_EQ(mended.flatWeights(), perturbed) << epoch;
    EXPECT_LE(mended.errorNow(), previousError) << epoch;
    // Judged by the reported cost, the same first step would have been taken.
    if (failures++ == 0) {
      EXPECT_TRUE(reportedAccepts) << epoch;
    }
  }
  EXPECT_GT(failures, 0);
  mended.network.control.finishTraining();
  byReportedCost.network.control.finishTraining();
  EXPECT_LT(mended.cost(), 0.1 * byReportedCost.cost());
}

}  // namespace
