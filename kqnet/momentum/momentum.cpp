/*
 * Momentum step rule layered on Step, with a velocity array laid out like the rule's accumulator
 * and a momentum array holding one value or one per weight. Sizing runs in two phases:
 * eachRuleArray sizes the arrays, then commitSizing records the shape, rebinds the observers and
 * refills momentums. updateWeights folds each gradient into the velocity and the velocity into the
 * weights, then clears the gradient; perform hands the same job to an outside callback. The
 * velocity is saved, snapshotted and restored through state records, and each change steps its
 * observer.
 */
#include <kqnet/momentum/momentum.h>

#include <algorithm>

#include <kqnet/core/perform.h>
#include <kqnet/core/soma.h>
#include <kqnet/core/spatial_access.h>
#include <kqnet/text/records.h>

namespace kq {

void Momentum::release() {
  velocity.release();
  momentums.release();
  momentumCount = 0;
  // The observers are rebound after the arrays are freed, so neither keeps the released storage.
  bindVelocityObserver();
  bindMomentumObserver();
  Step::release();
}

double Momentum::getDouble(int index) {
  if (index < kFirstOwnIndex) return Step::getDouble(index);
  DoubleGetter entry = momentumGetters.find(*this, index);
  // Indices below kFirstOwnIndex belong to Step; an own index with no getter reads 0.0, and one
  // with no setter is ignored.
  return entry != nullptr ? entry(*this) : 0.0;
}

void Momentum::setDouble(int index, double value) {
  if (index < kFirstOwnIndex) return Step::setDouble(index, value);
  if (DoubleSetter entry = momentumSetters.find(*this, index)) entry(*this, value);
}

void Momentum::eachRuleArray(const ArrayVisitor& size, const RuleShape& shape) {
  Step::eachRuleArray(size, shape);
  size(velocity, shape.count, 0.0);
  // A single shared momentum still takes one slot.
  size(momentums, shape.perWeightMomentum != 0 ? shape.count : 1, 0.0);
}

void Momentum::commitSizing(const RuleShape& shape) {
  Step::commitSizing(shape);
  perWeightMomentum = shape.perWeightMomentum;
  bindVelocityObserver();
  momentumCount = perWeightMomentum != 0 ? shape.count : 1;
  // Bound to the new array before the refill tells the observer: the old
  // one may be freed already.
  bindMomentumObserver();
  setMomentum(scalarMomentum);
}

void Momentum::accessStored(AccessRef& field) {
  if (&field == &velocityObserver) {
    bindVelocityObserver();
  } else if (&field == &momentumObserver) {
    bindMomentumObserver();
  } else {
    Step::accessStored(field);
  }
}

void Momentum::bindVelocityObserver() {
  velocityObserver.bind(velocity.empty() ? nullptr : velocity.data(),
                        static_cast<int>(velocity.size()), 1);
}

void Momentum::bindMomentumObserver() {
  momentumObserver.bind(momentums.empty() ? nullptr : momentums.data(), momentumCount, 1);
}

void Momentum::setMomentum(double mu) {
  scalarMomentum = mu;
  // The count is capped by the array size, so a momentumCount larger than momentums writes nothing
  // past its end.
  const int64_t count = std::min<int64_t>(momentumCount, static_cast<int64_t>(momentums.size()));
  for (int64_t i = 0; i < count; ++i) momentums[static_cast<size_t>(i)] = mu;
  momentumObserver.step();
}

void Momentum::setPerWeightMomentum(int on) {
  RuleShape shape = shapeFor(countFor(weightCount));
  shape.perWeightMomentum = on;
  sizeRule(shape);
}

void Momentum::attachVelocityObserver(SpatialAccess* access) { velocityObserver = access; }

void Momentum::attachMomentumObserver(SpatialAccess* access) { momentumObserver = access; }

void Momentum::updateWeights(Soma& target) {
  UpdateShape shape;
  if (momentums.empty() || velocity.empty() || !shapeUpdate(target, shape)) return;
  const double shared = stepSizeAt(0);
  // Only momentums[0] is read, and that one value is used for every weight.
  const double mu = momentums[0];
  const double d = effectiveDivisor();
  // Example: weightDecay 0.01 over 2 blocks gives e = 0.005, so with decay on each weight also
  // loses 0.5 % of itself per update.
  const double e = weightDecay / static_cast<double>(shape.blocks);
  // The velocity is laid out like the accumulator; neither is read past
  // its end.
  const int64_t available =
      std::min<int64_t>(shape.available, static_cast<int64_t>(velocity.size()));
  double* w = shape.weights;
  for (int64_t j = 0; j < shape.blocks; ++j) {
    const int64_t count = passLength(shape, j, available);
    if (count == 0) break;  // every later block lies past the end as well
    double* g = shape.gradient + j * shape.n;
    double* v = velocity.data() + j * shape.n;
    for (int64_t i = 0; i < count; ++i) {
      const double t = (stepFor(i, shared) / d) * g[i];
      // Example: mu 0.9, v 1, step 0.1, d 1 and g 2 give v = 0.9 + 0.2 = 1.1, which is then added
      // to w.
      v[i] = mu * v[i] + t;
      if (decayOn != 0) {
        w[i] = w[i] + (v[i] - e * w[i]);
      } else {
        w[i] = w[i] + v[i];
      }
      // The used gradient is zeroed so that the next accumulation starts from nothing.
      g[i] = 0.0;
    }
  }
  velocityObserver.step();
}

void Momentum::perform(Soma& target) {
  if (performRecord == nullptr || performRecord->perform == nullptr) return;
  if (backprop == nullptr || backprop->weights.empty() || stepSizes.empty() || momentums.empty()) {
    return;
  }
  double* s = &stepSizeAt(0);
  const double mu = momentums[0];
  callOutside<MomentumPerform>(performRecord->perform, userDatum, performRecord->instance,
                               target.weightData(), target.weightTotal(), backprop->weights.data(),
                               s, perWeightStep, divisor, decayOn, weightDecay, mu,
                               velocity.data());
  clearUsedGradient(target);
  velocityObserver.step();
}

void Momentum::resetState() {
  std::fill(velocity.begin(), velocity.end(), 0.0);
  // resettingFlag is 1 only while the observer is stepped over the cleared velocity.
  resettingFlag = 1;
  velocityObserver.step();
  resettingFlag = 0;
  setMomentum(scalarMomentum);
  Step::resetState();
}

int64_t Momentum::recordCount() const {
  if (backprop == nullptr) return 0;
  // A negative weight total counts as 0, and the count never exceeds the velocity array.
  return std::min<int64_t>(std::max(backprop->weightTotal(), 0),
                           static_cast<int64_t>(velocity.size()));
}

void Momentum::readStateRecord(RecordReader& reader, KqWeightFileVersion version) {
  // Records older than kVersionMemoryRecords carry no state for this rule, and Step's state is not
  // read from them either.
  if (version < kVersionMemoryRecords) return;
  // An unreadable count reads nothing: the velocity stays as it is.
  if (!readCountedValues(reader, velocity.data(), recordCount())) return;
  Step::readStateRecord(reader, version);
}

void Momentum::writeStateRecord(RecordWriter& writer, bool fromSnapshot) {
  const int64_t n = recordCount();
  // A snapshot is written once, and only in the shape it was taken in: one
  // of another count (taken before the accumulator was re-sized) is
  // dropped, and the present velocity written.
  if (fromSnapshot && !savedVelocity.empty() && static_cast<int64_t>(savedVelocity.size()) == n) {
    writeValueLine(writer, static_cast<int32_t>(n), savedVelocity.data(), n);
  } else {
    writeValueLine(writer, static_cast<int32_t>(n), velocity.data(), n);
  }
  // After a snapshot write the snapshot is released, whether it was written or dropped.
  if (fromSnapshot) savedVelocity.release();
  Step::writeStateRecord(writer, fromSnapshot);
}

void Momentum::saveState() {
  const int64_t n = recordCount();
  // Only the first recordCount values are copied, which is the size a later snapshot write checks
  // against.
  savedVelocity.assign(velocity.begin(), velocity.begin() + n);
  Step::saveState();
}

}  // namespace kq
