/*
 * Tests the backward full synapse, mostly through the Link fixture: a forward
 * Axon→FullSynapse→Axon chain is mirrored by two BackAxon twins joined by a BackFullSynapse whose
 * dual is the forward synapse. Each test writes the arriving error into the twin's frame and the
 * forward input into the dual's frame, calls compute, and checks two results. One is the error
 * added into the input-side twin's frame. The other is the gradient added into the twin's weights,
 * stored one row per output element. Other tests cover decay, exemplar factors, Jacobian column
 * blocks, missing or delayed duals, and frame stepping around a pass.
 */
#include <kqnet/backward/back_synapse.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "../synapses/network_helpers.h"
#include <kqnet/axons/axon.h>
#include <kqnet/backward/back_axon.h>
#include <kqnet/control/control.h>

namespace {

using kq::Axon;
using kq::BackAxon;
using kq::BackFullSynapse;
using kq::BackSynapse;
using kq::FullSynapse;
using kq::StaticControl;

// A forward full synapse from nIn to nOut elements and its twin between
// the two backward axons, wired the way the programs wire them.
struct Link {
  // Forward links are connected both ways before the twins take their duals, so that setDual on
  // each twin finds a dual that is already shaped and wired.
  Link(int nIn, int nOut) {
    a.setRows(nIn);
    b.setRows(nOut);
    a.connectOutput(&s);
    s.connectInput(&a);
    s.connectOutput(&b);
    b.connectInput(&s);
    aTwin.setRows(nIn);
    bTwin.setRows(nOut);
    aTwin.setDual(&a);
    bTwin.setDual(&b);
    twin.setDual(&s);
    twin.connectInput(&bTwin);
    twin.connectOutput(&aTwin);
    aTwin.connectInput(&twin);
    bTwin.connectOutput(&twin);
  }
  // The forward input the dual reads, the error the twin reads, the
  // output error it writes.
  double* x() { return s.currentFrame(); }
  // The error arriving from bTwin, one value per forward output element.
  double* delta() { return twin.currentFrame(); }
  // The twin writes the passed-on error here, adding to what the frame already holds.
  double* u() { return aTwin.currentFrame(); }

  Axon a;
  Axon b;
  FullSynapse s;
  BackAxon aTwin;
  BackAxon bTwin;
  BackFullSynapse twin;
};

TEST(BackSynapseTest, ReportsItsWordsAndKind) {
  BackSynapse plain;
  BackFullSynapse full;
  EXPECT_STREQ(plain.className(), "BackSynapse");
  EXPECT_STREQ(full.className(), "BackFullSynapse");
  EXPECT_STREQ(plain.performName(), "performBackSynapse");
  EXPECT_STREQ(full.performName(), "performBackFullSynapse");
  EXPECT_TRUE(full.isSynapse());
  EXPECT_TRUE(full.isBackSynapse());
  EXPECT_TRUE(full.isKindOf("Synapse"));
  EXPECT_EQ(full.firstOwnParameterIndex(), 3);
  EXPECT_EQ(full.delay, 0);
}

// Weights form 2 rows of 3, so u[k] sums w[j*3+k]*delta[j]; for k=0 that is 1*1 + 4*(-1) = -3. The
// gradient row j is delta[j]*x, giving (1,0,2) and (-1,0,-2).
TEST(BackSynapseTest, PassesTheErrorThroughTheTransposedMatrixAndAccumulates) {
  Link link(3, 2);
  link.s.weights = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(link.twin.weights.size(), 6u);
  link.delta()[0] = 1.0;
  link.delta()[1] = -1.0;
  link.x()[0] = 1.0;
  link.x()[1] = 0.0;
  link.x()[2] = 2.0;
  link.twin.compute();
  EXPECT_EQ(std::vector<double>(link.u(), link.u() + 3), (std::vector<double>{-3, -3, -3}));
  EXPECT_EQ(link.twin.weights, (std::vector<double>{1, 0, 2, -1, 0, -2}));

  // A second pass adds onto both.
  link.twin.compute();
  // Neither u nor the gradient is cleared by compute, so each value doubles on the second pass.
  EXPECT_EQ(std::vector<double>(link.u(), link.u() + 3), (std::vector<double>{-6, -6, -6}));
  EXPECT_EQ(link.twin.weights, (std::vector<double>{2, 0, 4, -2, 0, -4}));
}

// With decay on, each term becomes beta*delta*x - alpha*w: for the first weight that is
// 0.75*(2*0.5) - 0.25*2 = 0.25, and for the second it is 0.75*2 + 0.25*4 = 2.5.
TEST(BackSynapseTest, WeightDecayRegularisesEachWeightsTerm) {
  StaticControl control;
  control.weightDecay = 1;
  control.regularisationBeta = 0.75;
  control.regularisationAlpha = 0.25;
  Link link(2, 1);
  link.twin.control = &control;
  link.s.weights = {2.0, -4.0};
  link.delta()[0] = 2.0;
  link.x()[0] = 0.5;
  link.x()[1] = 1.0;
  link.twin.compute();
  EXPECT_EQ(link.twin.weights,
            (std::vector<double>{0.75 * 1.0 - 0.25 * 2.0, 0.75 * 2.0 + 0.25 * 4.0}));
}

// The error still passes as u = (1+3, 2+4). With learning off, the weights stay zero and
// stepForward leaves the dual's frame where it was.
TEST(BackSynapseTest, WithoutLearningOnlyTheErrorPasses) {
  Link link(2, 2);
  link.s.weights = {1, 2, 3, 4};
  link.twin.learningEnabled = 0;
  link.delta()[0] = 1.0;
  link.delta()[1] = 1.0;
  link.x()[0] = 1.0;
  link.twin.compute();
  EXPECT_EQ(std::vector<double>(link.u(), link.u() + 2), (std::vector<double>{4, 6}));
  EXPECT_EQ(link.twin.weights, std::vector<double>(4, 0.0));
  const int64_t dualFrame = link.s.currentFrameOffset();
  link.twin.stepForward();
  EXPECT_EQ(link.s.currentFrameOffset(), dualFrame);
}

// The checks use exact equality, so compute must add every term in this same order: rows j
// ascending and columns k ascending inside each row. Any regrouping that changes the rounding
// would fail. With default control constants, decay mixes each term as 0.999*t - 0.001*w.
TEST(BackSynapseTest, GroupedRowsKeepEverySumInTheWrittenOrder) {
  std::mt19937_64 generator(31);
  for (int decay = 0; decay < 2; ++decay) {
    StaticControl control;
    control.weightDecay = decay;
    Link link(7, 13);
    link.twin.control = &control;
    kqtest::fillRandom(link.s.weights, generator, -1.0, 1.0);
    std::vector<double> delta(13), x(7), u(7);
    kqtest::fillRandom(delta, generator, -1.0, 1.0);
    kqtest::fillRandom(x, generator, -1.0, 1.0);
    kqtest::fillRandom(u, generator, -1.0, 1.0);
    std::vector<double> g(91);
    kqtest::fillRandom(g, generator, -1.0, 1.0);
    std::copy(delta.begin(), delta.end(), link.delta());
    std::copy(x.begin(), x.end(), link.x());
    std::copy(u.begin(), u.end(), link.u());
    link.twin.weights = g;
    link.twin.compute();
    // One term at a time, per output element in ascending row order.
    for (int j = 0; j < 13; ++j) {
      for (int k = 0; k < 7; ++k) {
        const double w = link.s.weights[static_cast<size_t>(j * 7 + k)];
        u[static_cast<size_t>(k)] += w * delta[static_cast<size_t>(j)];
        double& gjk = g[static_cast<size_t>(j * 7 + k)];
        const double t = delta[static_cast<size_t>(j)] * x[static_cast<size_t>(k)];
        if (decay != 0) {
          gjk += 0.999 * t - 0.001 * w;
        } else {
          gjk += t;
        }
      }
    }
    EXPECT_EQ(std::vector<double>(link.u(), link.u() + 7), u) << "decay " << decay;
    EXPECT_EQ(link.twin.weights, g) << "decay " << decay;
  }
}

// With two Jacobian columns on both axons, the twin reads and writes two blocks of two, and each
// block owns its own 2x2 gradient matrix. Every block pairs its error with the same forward input
// x.
TEST(BackSynapseTest, EachErrorBlockUsesItsOwnMatrixAndOutputBlock) {
  Link link(2, 2);
  link.aTwin.setJacobianColumns(2);
  link.bTwin.setJacobianColumns(2);
  link.twin.reconnect();
  ASSERT_EQ(link.twin.inputLength, 4);
  ASSERT_EQ(link.twin.length, 4);
  ASSERT_GE(link.twin.weights.size(), 8u);
  link.s.weights = {1, 2, 3, 4};
  const double delta[4] = {1.0, 0.0, 0.0, 2.0};
  std::copy(delta, delta + 4, link.delta());
  link.x()[0] = 1.0;
  link.x()[1] = -1.0;
  link.twin.compute();
  // Block 0: error (1, 0); block 1: error (0, 2).
  EXPECT_EQ(std::vector<double>(link.u(), link.u() + 4), (std::vector<double>{1, 2, 6, 8}));
  EXPECT_EQ(std::vector<double>(link.twin.weights.begin(), link.twin.weights.begin() + 8),
            (std::vector<double>{1, -1, 0, 0, 0, 0, 2, -2}));
}

// When only the twin and the input twin have columns, the twin reads a single error frame. Output
// j then feeds only its own block and its own matrix.
TEST(BackSynapseTest, ColumnShapeWritesOneErrorColumnPerOutputAndSkipsColumnsOutOfRange) {
  // Two outputs, two columns: output j writes block j and row j of matrix j.
  Link link(2, 2);
  link.aTwin.setJacobianColumns(2);
  link.twin.setJacobianColumns(2);
  link.twin.reconnect();
  ASSERT_EQ(link.twin.inputLength, 2);
  link.s.weights = {1, 2, 3, 4};
  link.delta()[0] = 1.0;
  link.delta()[1] = -1.0;
  link.x()[0] = 2.0;
  link.x()[1] = 3.0;
  link.twin.compute();
  EXPECT_EQ(std::vector<double>(link.u(), link.u() + 4), (std::vector<double>{1, 2, -3, -4}));
  std::vector<double> expected(link.twin.weights.size(), 0.0);
  expected[0] = 2.0;
  expected[1] = 3.0;
  // Matrix 1 starts at index 4, and its row 1 starts 2 further on, so the term -1*(2,3) lands at
  // indices 6 and 7.
  expected[4 + 2] = -2.0;
  expected[4 + 3] = -3.0;
  EXPECT_EQ(link.twin.weights, expected);

  // Three outputs but room for two columns: the third is skipped.
  Link wide(2, 3);
  wide.aTwin.setJacobianColumns(2);
  wide.twin.setJacobianColumns(2);
  wide.twin.reconnect();
  wide.s.weights = {1, 1, 1, 1, 1, 1};
  for (int j = 0; j < 3; ++j) wide.delta()[j] = 1.0;
  wide.x()[0] = 1.0;
  wide.twin.compute();
  // Block 0 and block 1 each get a row of ones times an error of 1, while output 2 has no block
  // left and is dropped.
  EXPECT_EQ(std::vector<double>(wide.u(), wide.u() + 4), (std::vector<double>{1, 1, 1, 1}));
}

TEST(BackSynapseTest, ABlockOutsideTheOutputFrameIsSkipped) {
  Link link(2, 1);
  link.s.weights = {1, 1};
  // A two-element block at base 1 would begin at index 2 of the two-element output frame, so
  // neither the error nor the gradient is written.
  link.twin.jacobianColumnBase = 1;  // the only block would start past the frame
  link.delta()[0] = 1.0;
  link.x()[0] = 1.0;
  link.twin.compute();
  EXPECT_EQ(std::vector<double>(link.u(), link.u() + 2), (std::vector<double>{0, 0}));
  EXPECT_EQ(link.twin.weights, (std::vector<double>{0, 0}));
}

// A twin with no dual, and then one whose dual has no rows, must leave u untouched. Stepping and
// restoring with no dual must also be harmless.
TEST(BackSynapseTest, WithoutADualOrWithAnEmptyOneNothingHappens) {
  Link link(2, 2);
  BackFullSynapse lone;
  lone.connectInput(&link.bTwin);
  lone.connectOutput(&link.aTwin);
  link.delta()[0] = 1.0;
  lone.compute();
  lone.stepDualFrameBack();
  lone.restoreDualFramePosition();
  EXPECT_EQ(link.u()[0], 0.0);

  FullSynapse empty;
  lone.setDual(&empty);
  lone.compute();
  EXPECT_EQ(link.u()[0], 0.0);
}

// The factor scales only the gradient term, 1*4*2 = 8, while u gets the plain 3*1. The factor
// index advances after each pass and wraps to 0 after the second.
TEST(BackSynapseTest, ExemplarFactorsScaleTheTermsButNeverTheError) {
  const double factors[2] = {2.0, 0.5};
  Link link(1, 1);
  link.s.weights = {3.0};
  link.twin.exemplarFactors = factors;
  link.twin.exemplarFactorCount = 2;
  link.delta()[0] = 1.0;
  link.x()[0] = 4.0;
  link.twin.compute();
  EXPECT_EQ(link.u()[0], 3.0);
  EXPECT_EQ(link.twin.weights[0], 8.0);
  EXPECT_EQ(link.twin.exemplarFactorIndex, 1);
  link.twin.compute();
  EXPECT_EQ(link.twin.weights[0], 10.0);
  EXPECT_EQ(link.twin.exemplarFactorIndex, 0);
}

// A dual with delay 1 gives the twin the same delay. It also removes the twin from hiddenTwin's
// fired outputs while keeping it among all of its outputs, so the twin has to be fired as a root.
TEST(BackSynapseTest, TakingADelayedDualMakesTheTwinABackwardRoot) {
  Axon context;
  Axon hidden;
  context.setRows(2);
  hidden.setRows(3);
  FullSynapse contextSynapse;
  contextSynapse.setDelay(1);
  contextSynapse.connectInput(&context);
  contextSynapse.connectOutput(&hidden);
  BackAxon contextTwin;
  BackAxon hiddenTwin;
  contextTwin.setDual(&context);
  hiddenTwin.setDual(&hidden);
  BackFullSynapse twin;
  hiddenTwin.connectOutput(&twin);
  twin.connectInput(&hiddenTwin);
  twin.connectOutput(&contextTwin);
  ASSERT_EQ(hiddenTwin.firingCount(), 1);
  twin.setDual(&contextSynapse);
  EXPECT_EQ(twin.delay, 1);
  EXPECT_EQ(hiddenTwin.firingCount(), 0);
  EXPECT_EQ(hiddenTwin.allOutputsCount(), 1);
  EXPECT_EQ(hiddenTwin.delay, 2);  // the ring keeps one frame more than the reader needs
  // Registered in object order, hiddenTwin re-allocates its ring as it takes
  // its dual's shape; the twin, listed after it, keeps what it reads there.
  StaticControl control;
  hiddenTwin.control = twin.control = &control;
  hiddenTwin.registerWithControl();
  twin.registerWithControl();
  // After followShapes, the twin's frame must still hold the state read from this text.
  kq::WeightTextCursor cursor{"2 0.25 -0.5"};
  twin.readStateFromText(cursor, kq::kNewestWeightFileVersion);
  control.followShapes();  // as prepareLearning begins
  EXPECT_EQ(std::vector<double>(twin.currentFrame(), twin.currentFrame() + 2),
            (std::vector<double>{0.25, -0.5}));
}

// The twin's weights are a gradient accumulator, so randomizing resets them to zero rather than
// drawing values.
TEST(BackSynapseTest, RandomizingLeavesTheAccumulatorAtZero) {
  Link link(3, 2);
  std::fill(link.twin.weights.begin(), link.twin.weights.end(), 5.0);
  link.twin.randomizeWeights();
  EXPECT_EQ(link.twin.weights, std::vector<double>(6, 0.0));
}

TEST(BackSynapseTest, FiringStepsTheDualBackAndTheFrameIsRestoredAfterThePass) {
  Link link(2, 2);
  link.a.setDelay(2);
  link.s.reconnect();
  // A stepped, delayed dual gives stepDualFrameBack a different frame to move to. The test checks
  // that firing moves the frame again, and that restoring returns it to the offset recorded before
  // the pass.
  link.s.stepForward();
  const int64_t before = link.s.currentFrameOffset();
  link.twin.stepDualFrameBack();
  const int64_t read = link.s.currentFrameOffset();
  EXPECT_NE(read, before);
  link.twin.fire();
  EXPECT_NE(link.s.currentFrameOffset(), read);
  link.twin.restoreDualFramePosition();
  EXPECT_EQ(link.s.currentFrameOffset(), before);
}

}  // namespace
