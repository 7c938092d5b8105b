// The wiring check, which debug builds run in prepareLearning, on the context
// example's network (examples/context_network/) with one end of an edge
// taken away again, which leaves it as if that end had never been wired.

#include <gtest/gtest.h>

#include <string>

#include <kqnet/control/wiring_check.h>

#include "../backward/backward_network.h"
#include "context_network/context_network.h"

namespace {

// Empty file names: the data files stay closed, and the run ends before
// any record is read.
constexpr context::Files kNoFiles = {"", "", nullptr};
constexpr context::DesiredRange kRange = {};

std::string faultAfter(void (*slip)(context::Network&), bool prepare = false) {
  context::Network network(kNoFiles, 1, kRange);
  if (slip != nullptr) slip(network);
  if (prepare) network.startRun(1);
  return kq::wiringFault(network.control);
}

std::string wrongly(const std::string& detail) {
  return "Error: The network is wired wrongly: " + detail +
         ". (Axons, synapses and gradients are numbered in the order they registered with the "
         "control.)\n";
}

TEST(WiringCheckTest, NamesAnEdgeDeclaredAtOneEndOrTwiceOrNotMirrored) {
  EXPECT_EQ(faultAfter(nullptr), "");  // wired in full, it passes
  // hidden1.connectInput(&contextSynapse) left out.
  EXPECT_EQ(faultAfter([](context::Network& n) { n.hidden1.disconnectInput(&n.contextSynapse); }),
            wrongly("the input count of TanhAxon #3 (connectInput) is 1, but 2 components connect "
                    "their output to it (connectOutput): FullSynapse #1 (Axon #1 to TanhAxon #3), "
                    "FullSynapse #7 (IntegratorAxon #11 to TanhAxon #3)"));
  // hidden1Backprop.connectOutput(&contextSynapseBackprop) left out.
  EXPECT_EQ(faultAfter([](context::Network& n) {
              n.hidden1Backprop.disconnectOutput(&n.contextSynapseBackprop, 1);
            }),
            wrongly("BackFullSynapse #8 (Axon #4 to Axon #12) [twin of FullSynapse #7] reads Axon "
                    "#4 [twin of TanhAxon #3] (connectInput), but that axon does not connect its "
                    "output to it (connectOutput)"));
  // The context synapse's twin connected to nothing, at both ends.
  EXPECT_EQ(faultAfter([](context::Network& n) {
              n.contextSynapseBackprop.disconnectOutput(&n.contextAxonBackprop, 1);
              n.contextAxonBackprop.disconnectInput(&n.contextSynapseBackprop);
            }),
            wrongly("IntegratorAxon #11 connects its output to FullSynapse #7 (IntegratorAxon #11 "
                    "to TanhAxon #3), but the backward twins do not mirror it: BackFullSynapse #8 "
                    "(Axon #4 to no axon) [twin of FullSynapse #7] does not connect its output to "
                    "Axon #12 [twin of IntegratorAxon #11]"));
  EXPECT_EQ(faultAfter([](context::Network& n) { n.hidden1.connectOutput(&n.hidden2Synapse); }),
            wrongly("TanhAxon #3 connects its output to FullSynapse #3 (TanhAxon #3 to TanhAxon "
                    "#5) 2 times (connectOutput)"));
  EXPECT_EQ(faultAfter([](context::Network& n) { n.contextSynapseBackprop.dual = nullptr; }),
            wrongly("no backward twin (setDual), though its input axon has one: FullSynapse #7 "
                    "(IntegratorAxon #11 to TanhAxon #3)"));
#ifndef NDEBUG
  EXPECT_EXIT(
      faultAfter([](context::Network& n) { n.hidden1.connectOutput(&n.hidden2Synapse); }, true),
      testing::ExitedWithCode(1), "^Error: The network is wired wrongly: TanhAxon #3");
#endif
}

// A first layer kept fixed: its synapse and the input axon have no twins,
// since no error need reach them.
TEST(WiringCheckTest, ASynapseReadingAnAxonWithoutATwinNeedsNone) {
  kqtest::BackwardNetwork net({2, 3, 1}, {{0, 1}, {1, 2}});
  kq::BackFullSynapse& twin = *net.synapseTwins[0];
  net.layerTwin(1)->disconnectOutput(&twin, 1);
  net.inputTwin.disconnectInput(&twin);
  twin.disconnectInput(net.layerTwin(1));
  twin.disconnectOutput(&net.inputTwin, 1);
  net.control.removeSynapse(&twin);
  net.control.removeAxon(&net.inputTwin);
  EXPECT_EQ(kq::wiringFault(net.control), "");
}

TEST(WiringCheckTest, NamesComponentsAndGradientsThatTheControlHoldsAmiss) {
  EXPECT_EQ(faultAfter([](context::Network& n) { n.control.removeSynapse(&n.hidden2Synapse); }),
            wrongly("not registered with the control (registerWithControl), but wired in: "
                    "FullSynapse (not registered) (TanhAxon #3 to TanhAxon #5)"));
  EXPECT_EQ(faultAfter([](context::Network& n) {
              static kq::TanhAxon stray;  // outlives the network, wired to nothing
              stray.control = &n.control;
              stray.registerWithControl();
            }),
            wrongly("registered, but neither wired to the control's roots (addRoot) nor the twin "
                    "of what is: TanhAxon #13"));
  // The axon's gradient of hidden2 given hidden1's twin, then its dual too.
  EXPECT_EQ(
      faultAfter([](context::Network& n) { n.hidden2Gradient.setBackprop(&n.hidden1Backprop); }),
      wrongly("Momentum #4 reads Axon #4 [twin of TanhAxon #3] (setBackprop), but updates "
              "TanhAxon #5 (forward)"));
  EXPECT_EQ(faultAfter([](context::Network& n) {
              n.hidden2Gradient.setBackprop(&n.hidden1Backprop);
              n.hidden2Gradient.forward = &n.hidden1;
            }),
            wrongly("Axon #4 [twin of TanhAxon #3] is read by 2 gradients (setBackprop): Momentum "
                    "#2, Momentum #4"));
}

}  // namespace
