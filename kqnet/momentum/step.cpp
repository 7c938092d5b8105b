/*
 * Implements the first-order step rule in three parts: sizing of the step-size array, the
 * in-process update and the hand-off to an outside perform function. Every shape change, whether
 * from setWeightCount or setPerWeightStep, goes through sizeRule. sizeRule passes every array of
 * the new shape to sizeTogether before perWeightStep or the count change, then commitSizing
 * rebinds the observer and refills the step sizes. The update reads step sizes through stepSizeAt
 * and stepFor and zeroes each accumulator entry it consumes; the outside path zeroes the used
 * entries after the call.
 */
#include <kqnet/momentum/step.h>

#include <algorithm>
#include <cassert>

#include <kqnet/core/perform.h>
#include <kqnet/core/soma.h>
#include <kqnet/core/spatial_access.h>

namespace kq {

void Step::release() {
  stepSizes.release();
  // Nothing is left to index: setStepSize after release must not write.
  stepCount = 0;
  // Unbinding with a null pointer and count 0 leaves the observer nothing to read from the freed
  // array.
  stepObserver.bind(nullptr, 0, 1);
  Gradient::release();
}

double Step::getDouble(int index) {
  // With kFirstOwnIndex 0, only negative indices reach Engine; an own index whose entry is
  // unfilled answers 0.
  if (index < kFirstOwnIndex) return Engine::getDouble(index);
  DoubleGetter entry = doubleGetters.find(*this, index);
  return entry != nullptr ? entry(*this) : 0.0;
}

void Step::setDouble(int index, double value) {
  if (index < kFirstOwnIndex) return Engine::setDouble(index, value);
  if (DoubleSetter entry = doubleSetters.find(*this, index)) entry(*this, value);
}

void Step::setWeightCount(int n) { sizeRule(shapeFor(countFor(n))); }

void Step::sizeRule(const RuleShape& shape) {
  sizeTogether(arrayList([this, &shape](const ArrayVisitor& size) { eachRuleArray(size, shape); }));
  // Compared before Gradient::setWeightCount stores the new count, so it sees the old one:
  // resizing 12 weights to 12 keeps the snapshots, while 12 to 20 drops them.
  const bool reshaped = shape.count != weightCount;
  // The outside instance is created with the setting (createInstance).
  perWeightStep = shape.perWeightStep;
  Gradient::setWeightCount(shape.count);
  if (reshaped) dropSnapshots();
  commitSizing(shape);
}

void Step::eachRuleArray(const ArrayVisitor& size, const RuleShape& shape) {
  size(stepSizes, shape.perWeightStep != 0 ? shape.count : 1, 0.0);
}

void Step::commitSizing(const RuleShape& shape) {
  // With 30 weights this is 30 entries for per-weight steps and 1 when shared.
  stepCount = shape.perWeightStep != 0 ? shape.count : 1;
  // The observer is bound to the new array before the refill tells it:
  // the old one may be freed already.
  stepObserver.bind(stepSizes.empty() ? nullptr : stepSizes.data(), stepCount, 1);
  // setStepSize also notifies the observer, and it overwrites per-weight values with the scalar on
  // every rebuild.
  setStepSize(scalarStep);
}

void Step::accessStored(AccessRef& field) {
  if (&field == &stepObserver) {
    stepObserver.bind(stepSizes.empty() ? nullptr : stepSizes.data(), stepCount, 1);
  }
}

void Step::createInstance() {
  if (performRecord == nullptr || performRecord->create == nullptr) return;
  const int total = backprop != nullptr ? backprop->weightTotal() : 0;
  performRecord->instance = callOutside<StepCreate>(performRecord->create, userDatum,
                                                    performRecord->instance, total, perWeightStep);
}

void Step::setStepSize(double s) {
  // Only setWeightCount sizes the array, and it sizes it to stepCount.
  assert(stepSizes.size() == static_cast<size_t>(stepCount));
  scalarStep = s;
  // Bounded by the real size as well, so a release build without the assert still never writes
  // past the array.
  const int count = std::min<int>(stepCount, static_cast<int>(stepSizes.size()));
  for (int i = 0; i < count; ++i) stepSizeAt(i) = s;
  stepObserver.step();
}

void Step::setPerWeightStep(int on) {
  RuleShape shape = shapeFor(countFor(weightCount));
  shape.perWeightStep = on;
  sizeRule(shape);
}

double& Step::stepSizeAt(int i) {
  assert(stepSizes.size() == static_cast<size_t>(stepCount));
  if (stepSizes.empty()) return Gradient::stepSizeAt(i);
  if (perWeightStep != 0 && i >= 0 && i < stepCount && i < static_cast<int>(stepSizes.size())) {
    return stepSizes[static_cast<size_t>(i)];
  }
  // Shared steps, or an index out of range, fall back to entry 0.
  return stepSizes[0];
}

void Step::attachStepObserver(SpatialAccess* access) { stepObserver = access; }

bool Step::shapeUpdate(Soma& target, UpdateShape& shape) {
  if (backprop == nullptr || backprop->weights.empty() || stepSizes.empty()) return false;
  // Taken afresh for each update, so the write it counts covers the update.
  shape.weights = target.weightData();
  shape.n = std::min<int64_t>(target.weightTotal(), static_cast<int64_t>(target.weights.size()));
  shape.gradient = backprop->weights.data();
  shape.available =
      std::min<int64_t>(backprop->weightTotal(), static_cast<int64_t>(backprop->weights.size()));
  shape.blocks = gradientBlockCount();
  return shape.weights != nullptr && shape.n > 0 && shape.blocks >= 1;
}

int64_t Step::passLength(const UpdateShape& shape, int64_t j, int64_t available) {
  // With n 4, available 10 and 3 blocks, the passes take 4, 4 and 2 entries (block 2 starts at 8).
  const int64_t start = j * shape.n;
  if (start >= available) return 0;
  return std::min(shape.n, available - start);
}

void Step::updateWeights(Soma& target) {
  UpdateShape shape;
  if (!shapeUpdate(target, shape)) return;
  const double shared = stepSizeAt(0);
  const double d = effectiveDivisor();
  // Decay is split over the blocks, so with 2 blocks and weightDecay 0.01 each pass pulls 0.005 of
  // the weight.
  const double e = weightDecay / static_cast<double>(shape.blocks);
  // w never advances, so every block's gradient is added into the same n weights.
  double* w = shape.weights;
  for (int64_t j = 0; j < shape.blocks; ++j) {
    const int64_t count = passLength(shape, j, shape.available);
    if (count == 0) break;  // every later block lies past the end as well
    double* g = shape.gradient + j * shape.n;
    for (int64_t i = 0; i < count; ++i) {
      const double t = (stepFor(i, shared) / d) * g[i];
      if (decayOn != 0) {
        w[i] = w[i] + (t - e * w[i]);
      } else {
        w[i] = w[i] + t;
      }
      // Each consumed entry is zeroed so the next batch accumulates from zero.
      g[i] = 0.0;
    }
  }
}

void Step::clearUsedGradient(Soma& target) {
  if (backprop == nullptr) return;
  const int64_t n =
      std::min<int64_t>(target.weightTotal(), static_cast<int64_t>(backprop->weights.size()));
  if (n > 0) std::fill_n(backprop->weights.begin(), n, 0.0);
}

void Step::perform(Soma& target) {
  if (performRecord == nullptr || performRecord->perform == nullptr) return;
  if (backprop == nullptr || backprop->weights.empty() || stepSizes.empty()) return;
  // The check above ensures stepSizes is not empty, so s is the array's first entry rather than
  // the base's scratch place; the outside call gets the whole array when steps are per weight.
  double* s = &stepSizeAt(0);
  callOutside<StepPerform>(performRecord->perform, userDatum, performRecord->instance,
                           target.weightData(), target.weightTotal(), backprop->weights.data(), s,
                           perWeightStep, divisor, decayOn, weightDecay);
  // Only the first n entries are zeroed, where n is the smaller of the target's weight total and
  // the accumulator size.
  clearUsedGradient(target);
}

void Step::resetState() {
  // Per-weight step sizes keep their values across a reset; only shared ones are refilled.
  if (perWeightStep == 0) setStepSize(scalarStep);
  Gradient::resetState();
}

}  // namespace kq
