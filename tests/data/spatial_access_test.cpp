/*
 * Tests chains of SpatialData accesses. setNext links one access to the next and refuses links
 * that would form a loop; step transfers each access in chain order; setData and setDataAndStep
 * bind one block along the whole chain, while setSize gives only the head its own buffer.
 * Destroying an access splices it out of its chain, and an access stored in another owner's field
 * leaves the chain or field that held it before. Further tests cover reserve, zero-sized shapes,
 * the memory ledger for the buffer and normalisation arrays, the forward and inverse normalisation
 * maps, and fill and copyFrom.
 */
#include <kqnet/data/spatial_data.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <kqnet/base/memory.h>
#include <kqnet/criteria/criterion.h>

namespace {

// Logs each transfer with the block it saw.
class LoggingAccess : public kq::SpatialData {
 public:
  LoggingAccess(std::string name, std::vector<std::string>* log)
      : name_(std::move(name)), log_(log) {}
  // Logs the access's name on each transfer, so the log shows both the order of the chain and how
  // many steps it took.
  void transfer() override { log_->push_back(name_); }

 private:
  std::string name_;
  std::vector<std::string>* log_;
};

class Chain : public ::testing::Test {
 protected:
  void SetUp() override {
    a.setNext(&b);
    b.setNext(&c);
  }
  std::vector<std::string> log;
  LoggingAccess a{"A", &log}, b{"B", &log}, c{"C", &log};
};

TEST_F(Chain, StepTransfersEachAccessInChainOrder) {
  a.step();
  EXPECT_EQ(log, (std::vector<std::string>{"A", "B", "C"}));
}

TEST_F(Chain, SetDataBindsTheWholeChainAndSetDataAndStepMovesIt) {
  double p[6] = {};
  double q[6] = {};
  a.setData(p, 6, 1);
  // Every access in the chain gets the same pointer and shape, and the length is rows x columns, 6
  // x 1 = 6.
  for (const kq::SpatialAccess* access : {&a, &b, &c}) {
    EXPECT_EQ(access->data, p);
    EXPECT_EQ(access->rows, 6);
    EXPECT_EQ(access->columns, 1);
    EXPECT_EQ(access->length, 6);
  }
  // Rebinds all three accesses to q, and the single step logs each of them once.
  a.setDataAndStep(q);
  for (const kq::SpatialAccess* access : {&a, &b, &c}) {
    EXPECT_EQ(access->data, q);
    EXPECT_EQ(access->length, 6);
  }
  EXPECT_EQ(log, (std::vector<std::string>{"A", "B", "C"}));
}

TEST_F(Chain, UnchainingStopsTheWalk) {
  a.setNext(nullptr);
  a.step();
  EXPECT_EQ(log, (std::vector<std::string>{"A"}));
}

TEST_F(Chain, AChainThatWouldLoopIsRefusedAndLeftAsItWas) {
  // Linking A to itself, C back to A or C to B would each form a loop. Each call throws, and C's
  // next stays null.
  EXPECT_THROW(a.setNext(&a), std::invalid_argument);
  EXPECT_THROW(c.setNext(&a), std::invalid_argument);
  EXPECT_THROW(c.setNext(&b), std::invalid_argument);
  EXPECT_EQ(c.next, nullptr);
  a.step();
  EXPECT_EQ(log, (std::vector<std::string>{"A", "B", "C"}));
}

TEST_F(Chain, SetSizeOnTheHeadDoesNotRebindTheChain) {
  double p[4] = {};
  a.setData(p, 4, 1);
  // The head gets a new buffer of 2 x 3 = 6 values, while B stays bound to p with length 4.
  a.setSize(2, 3);
  EXPECT_NE(a.data, p);
  EXPECT_EQ(a.length, 6);
  EXPECT_EQ(b.data, p);
  EXPECT_EQ(b.length, 4);
}

// An access is in one place at a time; its chain moves with it.
TEST_F(Chain, AnAccessStoredElsewhereLeavesTheChainOrFieldThatHeldIt) {
  kq::Soma synapse;
  kq::L2Criterion criterion;
  synapse.ownWeightAccess = &a;
  // Moving B into the criterion takes it out of A's chain, and C goes with it.
  criterion.setCostAccess(&b);
  synapse.setWeightCount(8, 1);  // binds and steps the weight field's chain
  synapse.jogWeights();
  // Two logs of A alone: B and C no longer follow A.
  EXPECT_EQ(log, (std::vector<std::string>{"A", "A"}));
  EXPECT_EQ(c.data, &criterion.costSum);
  // Relinking B behind A takes it out of the criterion, and C, which still follows B, is now bound
  // to the synapse's weights.
  a.setNext(&b);
  EXPECT_EQ(criterion.costAccess.get(), nullptr);
  EXPECT_EQ(c.data, std::as_const(synapse.weights).data());
}

TEST_F(Chain, AnEmptyBlockStillWalksTheChain) {
  a.releaseBuffer();  // steps so that the chain sees the empty block
  EXPECT_EQ(log, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(a.data, nullptr);
  EXPECT_EQ(a.length, 0);
}

// A copy would carry a binding that no owner re-points.
static_assert(!std::is_copy_constructible_v<kq::SpatialData>);
static_assert(!std::is_copy_assignable_v<kq::SpatialData>);

// Destroying the middle access links A directly to C, and C keeps its binding to p.
TEST(ChainLinks, ADestroyedAccessIsClosedOverOrLeavesItsChainCutAndUnbound) {
  std::vector<std::string> log;
  double p[2] = {};
  LoggingAccess a("A", &log);
  LoggingAccess c("C", &log);
  auto b = std::make_unique<LoggingAccess>("B", &log);
  a.setNext(b.get());
  b->setNext(&c);
  a.setData(p, 2, 1);
  b.reset();
  ASSERT_EQ(a.next, &c);
  EXPECT_EQ(c.data, p);
  a.step();
  EXPECT_EQ(log, (std::vector<std::string>{"A", "C"}));
  // At the head there is nothing to close over: what followed is cut.
  auto head = std::make_unique<LoggingAccess>("H", &log);
  head->setNext(&a);
  head->setData(p, 2, 1);
  head.reset();
  // Destroying the head leaves A and C cut off and unbound, with length 0.
  EXPECT_EQ(a.data, nullptr);
  EXPECT_EQ(c.data, nullptr);
  EXPECT_EQ(c.length, 0);
}

TEST(Reserve, IgnoresZeroNegativeAndSizesBelowTheShape) {
  kq::SpatialData data;
  data.setSize(2, 3);
  double* buffer = data.data;
  data.ownedBuffer[0] = 4.0;
  // Zero, a negative count and 5, which is below the 2 x 3 shape, leave the buffer as it was.
  data.reserve(0);
  data.reserve(-8);
  data.reserve(5);
  EXPECT_EQ(data.data, buffer);
  EXPECT_EQ(data.length, 6);
  // 8 grows the buffer. The new buffer starts at zero, so the 4.0 written before is gone.
  data.reserve(8);
  EXPECT_EQ(data.length, 8);
  EXPECT_EQ(data.ownedBuffer.size(), 8u);
  EXPECT_EQ(data.data[0], 0.0);
}

TEST(SetSize, AZeroProductRecordsTheShapeButKeepsBufferAndNormalisation) {
  kq::InputSpatialData data;
  data.setSize(3, 1);
  data.scale[1] = 2.0;
  double* buffer = data.data;
  // 0 x 5 gives a product of zero: the shape is recorded, but the buffer of 3, the length and the
  // scale are kept.
  data.setSize(0, 5);
  EXPECT_EQ(data.rows, 0);
  EXPECT_EQ(data.columns, 5);
  EXPECT_EQ(data.data, buffer);
  EXPECT_EQ(data.length, 3);
  EXPECT_EQ(data.normalizationSize, 3);
  EXPECT_EQ(data.scale[1], 2.0);
  data.setSize(-2, 3);  // a negative product counts as zero
  EXPECT_EQ(data.data, buffer);
  EXPECT_EQ(data.normalizationSize, 3);
}

// The buffer, scale, offset and scratch of one element count are on the
// ledger, sized together: one byte short of room for the four, the shape is
// refused before anything changes. releaseBuffer gives back the buffer's
// part, the object's end the rest.
TEST(SetSizeDeathTest, TheFourArraysAreClaimedTogether) {
  const int64_t before = kq::claimedMemory();
  {
    kq::InputSpatialData data;
    data.setSize(250, 2);
    // Four arrays of 250 x 2 values, eight bytes each: 4 x 500 x 8 = 16000 bytes.
    EXPECT_EQ(kq::claimedMemory() - before, 4 * 500 * 8);
    // The limit leaves room for growth to 1000 values, 4 x 500 x 8 bytes more, minus one byte.
    kq::setPhysicalMemory(kq::claimedMemory() + 4 * (1000 - 500) * 8 - 1);
    EXPECT_EXIT(data.setSize(1000, 1), ::testing::ExitedWithCode(1), "^Error: Out of memory\\.\n$");
    kq::setPhysicalMemory(kq::claimedMemory() + 4 * (1000 - 500) * 8);
    data.setSize(1000, 1);
    kq::restorePhysicalMemory();
    // Shrinking to 10 values gives back the rest: 4 x 10 x 8 = 320 bytes stay claimed.
    data.setSize(10, 1);
    EXPECT_EQ(kq::claimedMemory() - before, 4 * 10 * 8);
    data.releaseBuffer();
    // releaseBuffer gives back the buffer's 80 bytes and leaves 3 x 10 x 8 = 240.
    EXPECT_EQ(kq::claimedMemory() - before, 3 * 10 * 8);
  }
  EXPECT_EQ(kq::claimedMemory(), before);
}

TEST(Normalisation, StartsAsIdentityAndMapsBothWays) {
  kq::InputSpatialData data;
  data.setSize(3, 1);
  EXPECT_EQ(data.scale, (std::vector<double>{1.0, 1.0, 1.0}));
  EXPECT_EQ(data.offset, (std::vector<double>{0.0, 0.0, 0.0}));
  EXPECT_EQ(data.scratch, (std::vector<double>{0.0, 0.0, 0.0}));
  data.scale = {2.0, 0.5, -1.0};
  data.offset = {1.0, 0.0, 0.25};
  double block[3] = {3.0, 8.0, 0.75};
  data.setData(block, 3, 1);
  // applyNormalization maps in place as value x scale + offset: 3 x 2 + 1 = 7, 8 x 0.5 = 4, 0.75 x
  // -1 + 0.25 = -0.5.
  data.applyNormalization();
  EXPECT_EQ(block[0], 7.0);
  EXPECT_EQ(block[1], 4.0);
  EXPECT_EQ(block[2], -0.5);
  // normalize writes (value - offset) / scale into scratch: (7 - 1) / 2 = 3, 4 / 0.5 = 8, (-0.5 -
  // 0.25) / -1 = 0.75.
  data.normalize();
  EXPECT_EQ(data.scratch, (std::vector<double>{3.0, 8.0, 0.75}));
  EXPECT_EQ(block[0], 7.0);  // the block itself is left alone
}

TEST(Normalisation, DoesNothingWhenTheBlockShapeDiffers) {
  kq::InputSpatialData data;
  data.setSize(3, 1);
  data.scale = {2.0, 2.0, 2.0};
  double block[2] = {1.0, 1.0};
  // A block of two does not match the size of three, so neither call maps anything.
  data.setData(block, 2, 1);
  data.applyNormalization();
  data.normalize();
  EXPECT_EQ(block[0], 1.0);
  EXPECT_EQ(data.scratch[0], 0.0);
  // Both calls get a null block of the matching length, and the test only requires that they
  // return.
  data.setData(nullptr, 3, 1);  // an unbound block of the right shape
  data.applyNormalization();
  data.normalize();
}

TEST(FillAndCopy, WriteTheBoundBlockThenStep) {
  std::vector<std::string> log;
  LoggingAccess access("A", &log);
  // With no block bound, fill and copyFrom write nothing and do not step.
  access.fill(1.0);  // unbound: nothing, no step
  access.copyFrom(nullptr);
  EXPECT_TRUE(log.empty());
  double block[3] = {};
  access.setData(block, 3, 1);
  access.fill(2.5);
  EXPECT_EQ(block[2], 2.5);
  const double source[3] = {1.0, 2.0, 3.0};
  // Once a block is bound, fill and copyFrom each write the whole block and step once, which gives
  // two log entries.
  access.copyFrom(source);
  EXPECT_EQ(block[0], 1.0);
  EXPECT_EQ(block[2], 3.0);
  EXPECT_EQ(log.size(), 2u);
}

}  // namespace
