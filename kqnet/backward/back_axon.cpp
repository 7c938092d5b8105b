/*
 * Implements the backward twins, which carry a layer's error and, with learning on, add gradient
 * terms into their own weight vector. Each twin takes its shape, activity, slope and weights from
 * its forward dual. resizeToDual derives length and input length from the dual's shape and the
 * error-column count. The block helpers split the own frame into m = length / dual length blocks.
 * stepDualFrameBack runs before a backward pass and restoreDualFramePosition after it, and with
 * learning on stepForward moves the dual one frame back per step. The bias, linear and tanh twins
 * all feed accumulateBlocks a per-element term.
 */
#include <kqnet/backward/back_axon.h>

#include <algorithm>
#include <utility>

#include <kqnet/backward/gradient_terms.h>
#include <kqnet/base/fatal.h>
#include <kqnet/core/spatial_access.h>

namespace kq {

BackAxon::BackAxon() = default;

void BackAxon::fire() {
  Axon::fire();
  ownWeightAccess.step();
}

void BackAxon::createInstance() {
  // The dual's instance and shape are arguments of create, so without a create function or a dual
  // the existing instance is kept as it is.
  if (performRecord == nullptr || performRecord->create == nullptr || dual == nullptr) return;
  performRecord->instance =
      callOutside<BackAxonCreate>(performRecord->create, userDatum, performRecord->instance,
                                  dualInstance(), dual->rows, dual->columns);
}

void BackAxon::perform() {
  if (!hasPerformFunction()) return;
  callOutside<BackAxonPerform>(performRecord->perform, userDatum, performRecord->instance,
                               dualInstance(), dualFrame(), dualRows(), dualColumns(),
                               currentFrame());
}

void BackAxon::stepForward() {
  // One backward step pairs this ring's next frame with the dual's previous
  // one, so the next backward pass reads the exemplar before.
  if (learningEnabled != 0 && dual != nullptr) dual->stepBack();
  stepAndClear();
}

void BackAxon::randomizeWeights() {
  Soma::randomizeWeights();
  std::fill(weights.begin(), weights.end(), 0.0);
  // Stepped after the fill so the weight accessors see the zeroed values.
  stepWeightAccesses();
}

void BackAxon::bindActivityAccess() {
  // Without a dual its own rows and columns stand in for the dual's.
  int32_t shownRows = dual != nullptr ? dual->rows : rows;
  int32_t shownColumns = dual != nullptr ? dual->columns : columns;
  // Without error columns (count 0) the axon carries exactly one block, so
  // the observer sees one block rather than nothing.
  if (criterionMark == 0 && !isKindOf("BackCriteriaControl")) {
    shownColumns = checkedProduct(shownColumns, std::max(jacobianColumns, 1));
  }
  double* frame = currentFrame();
  inputAccess.bind(frame, shownRows, shownColumns);
  outputAccess.bind(frame, shownRows, shownColumns);
}

void BackAxon::setJacobianColumns(int n) {
  Soma::setJacobianColumns(n);
  // Re-running setDual re-sizes length and input length for the new column count; without a dual
  // nothing is resized.
  if (dual != nullptr) setDual(dual);
}

void BackAxon::resizeToDual() {
  if (dual == nullptr) return;
  AxonShape want{length, inputLength, delay, dual->rows, dual->columns};
  const bool resize = lengthsForDual(dual->currentShape(), want.length, want.inputLength);
  // Returns early when neither the lengths nor the rows and columns change, so the frames are not
  // reallocated.
  if (!resize && rows == want.rows && columns == want.columns) return;
  // The shape it ends with, checked with what follows it before the first
  // field changes; then one allocation.
  requireShape(want);
  length = want.length;
  setInputLength(want.inputLength);
  rows = want.rows;
  columns = want.columns;
  // Allocation comes last so that it sizes from the fields just set.
  allocateFrames();
}

bool BackAxon::lengthsForDual(const AxonShape& dualShape, int32_t& wantLength,
                              int32_t& wantInput) const {
  const int32_t c = jacobianColumns;
  // The lengths are swapped against the dual: this twin's length is the dual's input length and
  // its input length is the dual's length.
  const bool sizesDiffer = length != dualShape.inputLength || inputLength != dualShape.length;
  // With no error columns, or a criterion whose sizes differ, it takes the swapped lengths (at
  // least 1) and returns true even when they already match. For example, a dual of length 5 and
  // input 3 gives length 3 and input 5.
  if (c == 0 || (criterionMark != 0 && sizesDiffer)) {
    wantLength = std::max(dualShape.inputLength, 1);
    wantInput = std::max(dualShape.length, 1);
    return true;
  }
  // For example, with c 4 and a dual of length 5 and input 3, the result is length 12 and input
  // 20. A criterion whose sizes match falls through and keeps its lengths.
  if (criterionMark == 0) {
    wantLength = checkedProduct(c, dualShape.inputLength);
    wantInput = checkedProduct(c, dualShape.length);
    return length != wantLength || inputLength != wantInput;
  }
  return false;
}

bool BackAxon::shapeForDual(const AxonShape& dualShape, AxonShape& want) const {
  want = AxonShape{length, inputLength, delay, dualShape.rows, dualShape.columns};
  // The return value is ignored here; all four fields are compared below instead.
  lengthsForDual(dualShape, want.length, want.inputLength);
  return want.length != length || want.inputLength != inputLength || rows != want.rows ||
         columns != want.columns;
}

bool BackAxon::followsDual() const {
  AxonShape want;
  // With no dual the twin counts as following.
  return dual == nullptr || !shapeForDual(dual->currentShape(), want);
}

void BackAxon::restoreDualFramePosition() {
  if (dual != nullptr) dual->restoreFramePosition();
}

void BackAxon::setDual(Axon* forward) {
  dual = forward;
  resizeToDual();
}

void BackAxon::stepDualFrameBack() {
  if (dual == nullptr) return;
  // The position is saved before stepping, so that restoreDualFramePosition returns to the frame
  // held before the backward pass.
  dual->saveFramePosition();
  dual->stepBack();
}

int BackAxon::blockCount() const {
  // Without a dual, or with an empty one, there is no block to divide into.
  if (dual == nullptr || dual->length <= 0) return 0;
  // For example, length 12 over a dual length of 3 gives 4 blocks, and integer division also gives
  // 4 for length 13.
  return length / dual->length;
}

int BackAxon::dualFrameCount() const {
  if (dual == nullptr || dual->currentFrame() == nullptr) return 0;
  // Clamped to both the dual's length and its frame size, and to 0 when either is negative.
  return std::max(std::min(dual->length, dual->frameSize), 0);
}

int BackAxon::dualWeightCount() const {
  if (dual == nullptr) return 0;
  // Bounded by the vector's actual size, so a read below this count stays inside it.
  return static_cast<int>(
      std::min<int64_t>(dual->weightTotal(), static_cast<int64_t>(dual->weights.size())));
}

int BackAxon::ownFrameCount() const {
  if (currentFrame() == nullptr) return 0;
  return std::max(std::min(length, frameSize), 0);
}

int BackAxon::ownWeightCount() const {
  return static_cast<int>(std::min<int64_t>(weightTotal(), static_cast<int64_t>(weights.size())));
}

int BackAxon::coveredEnd(int m, bool withAccumulator) const {
  // int64 keeps m times the dual's length from wrapping before the clamp. For example, m 4, dual
  // length 3 and frame 10 give 10, and an accumulator of 8 makes that 8.
  int64_t end = std::min<int64_t>(int64_t{m} * dual->length, ownFrameCount());
  if (withAccumulator) end = std::min<int64_t>(end, ownWeightCount());
  return static_cast<int>(std::max<int64_t>(end, 0));
}

template <typename Term>
void BackAxon::accumulateBlocks(int end, int limit, Term term) {
  const int stride = dual->length;
  double* e = currentFrame();
  double* g = weights.data();
  const double* w = std::as_const(dual->weights).data();
  const int wCount = dualWeightCount();
  const GradientTerms terms =
      gradientTerms(control, exemplarFactors, exemplarFactorCount, exemplarFactorIndex);
  // The dual's weights restart at element 0 for every block.
  for (int base = 0; base < end; base += stride) {
    // For example, stride 3, end 7 and limit 3 give blocks of 3, 3 and 1 elements.
    const int n = std::min({stride, end - base, limit});
    for (int l = 0; l < n; ++l) {
      // The dual's weight l goes in for decay; past wCount it counts as 0.
      terms.add(g[base + l], term(e[base + l], l, terms), l < wCount ? w[l] : 0.0);
    }
  }
  // The factor index moves once per call, not once per element, and only when a factor scaled the
  // terms.
  if (terms.scaled != 0) advanceFactorIndex(exemplarFactorIndex, exemplarFactorCount);
}

// BackBiasAxon

void BackBiasAxon::allocateFrames() {
  // The shape is checked before the accumulator is sized to one value per element.
  requireShape(currentShape());
  setWeightCount(length, 0);
  Axon::allocateFrames();
}

void BackBiasAxon::perform() {
  if (!hasPerformFunction()) return;
  callOutside<BackBiasAxonPerform>(performRecord->perform, userDatum, performRecord->instance,
                                   dualInstance(), dualFrame(), dualRows(), dualColumns(),
                                   currentFrame(), weightData());
}

void BackBiasAxon::compute() {
  // With learning off the error passes on untouched.
  if (learningEnabled == 0) return;
  const int m = blockCount();
  if (m == 0) return;
  accumulateBlocks(coveredEnd(m, true), dual->length,
                   [](double& e, int, const GradientTerms& terms) { return terms.scale(e); });
}

// BackLinearAxon

BackLinearAxon::BackLinearAxon() { derivativeOffset = 0.0; }

double BackLinearAxon::getDouble(int index) {
  // Indexes below this class's range go to Soma; an unknown own index reads 0, and a write to one
  // is ignored.
  if (index < kFirstOwnIndex) return Soma::getDouble(index);
  DoubleGetter entry = offsetGetters.find(*this, index);
  return entry != nullptr ? entry(*this) : 0.0;
}

void BackLinearAxon::setDouble(int index, double value) {
  if (index < kFirstOwnIndex) return Soma::setDouble(index, value);
  if (DoubleSetter entry = offsetSetters.find(*this, index)) entry(*this, value);
}

void BackLinearAxon::perform() {
  if (!hasPerformFunction()) return;
  callOutside<BackLinearAxonPerform>(performRecord->perform, userDatum, performRecord->instance,
                                     dualInstance(), dualFrame(), dualRows(), dualColumns(),
                                     currentFrame(), weightData(),
                                     dual != nullptr ? dual->slope() : 1.0);
}

void BackLinearAxon::compute() {
  const int m = blockCount();
  if (m == 0) return;
  double* e = currentFrame();
  // blockCount returned non-zero, so the dual exists here.
  const double beta = dual->slope();
  if (learningEnabled == 0) {
    const int end = coveredEnd(m, false);
    // With learning off the same beta applies to every element, so the covered frame is scaled
    // without blocks and without regard to the accumulator size.
    for (int i = 0; i < end; ++i) e[i] = beta * e[i];
    return;
  }
  accumulateBlocks(coveredEnd(m, true), dual->length,
                   [beta](double& error, int, const GradientTerms& terms) {
                     // A factor scales the error itself here, and the term is that error.
                     error = terms.scaled != 0 ? error * beta * terms.factor : beta * error;
                     return error;
                   });
}

// BackTanhAxon

void BackTanhAxon::compute() {
  const int m = blockCount();
  if (m == 0) return;
  // The accumulator bounds end only when learning adds to it.
  const int end = coveredEnd(m, learningEnabled != 0);
  // Elements whose forward activity can be read; each block restarts at 0.
  const int stride = dual->length;
  // The limit is how much of the dual's activity can be read, so y[l] stays within the dual's
  // frame.
  const int yCount = dualFrameCount();
  double* e = currentFrame();
  const double* y = dual->currentFrame();
  const double beta = dual->slope();
  const double o = derivativeOffset;
  if (learningEnabled == 0) {
    for (int base = 0; base < end; base += stride) {
      const int n = std::min({stride, end - base, yCount});
      for (int l = 0; l < n; ++l) {
        // For example, beta 1, y 0.5 and o 0 multiply the error by 0.75.
        e[base + l] = e[base + l] * beta * (1.0 - y[l] * y[l] + o);
      }
    }
    return;
  }
  accumulateBlocks(end, yCount, [beta, o, y](double& error, int l, const GradientTerms& terms) {
    // The error passed on gets the derivative but not the factor; only the returned term is
    // scaled.
    error = error * beta * (1.0 - y[l] * y[l] + o);
    return terms.scale(error);
  });
}

}  // namespace kq
