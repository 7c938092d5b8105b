/*
 * Implements the Axon layer's shape changes and firing, and the bias, linear and tanh transfer
 * functions. Each shape setter first has requireShape confirm that the arrays of the new shape fit
 * in memory, together with those of the components that follow this axon. It then writes the field
 * and rebuilds the ring through allocateFrames, which rebinds the data source and observer and
 * asks the control to bring its followers along. Firing is a counting protocol: fire and fireEmpty
 * count arrivals against fanIn. The last arrival of a cycle either computes and fires the
 * successors, or passes an empty firing on.
 */
#include <kqnet/axons/axon.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <utility>

#include <kqnet/base/fatal.h>
#include <kqnet/control/control.h>
#include <kqnet/core/spatial_access.h>

namespace kq {

Axon::Axon() = default;

void Axon::release() {
  // Leaving the control's list before the Soma release means the control holds no pointer to a
  // released axon.
  if (control != nullptr) control->removeAxon(this);
  Soma::release();
}

void Axon::releaseMemory(std::unique_ptr<Soma>& memory, ClaimedArray<double>& savedMemory) {
  if (memory) {
    memory->attachAxon(nullptr, 0);
    memory.reset();
  }
  savedMemory.release();
}

bool Axon::isKindOf(const char* name) const {
  return Engine::isKindOf(name) || sameWord(name, "Axon");
}

void Axon::registerWithControl() {
  Soma::registerWithControl();
  if (control != nullptr) control->axonList.push_back(this);
  resizeToDual();
}

int Axon::getInt(int index) {
  // Indices below kFirstOwnIndex are Engine parameters; an own index with no getter in the table
  // reads as 0.
  if (index < kFirstOwnIndex) return Engine::getInt(index);
  IntGetter entry = intGetters.find(*this, index);
  return entry != nullptr ? entry(*this) : 0;
}

void Axon::setInt(int index, int value) {
  if (index < kFirstOwnIndex) return Engine::setInt(index, value);
  // An index without a setter is silently ignored.
  if (IntSetter entry = intSetters.find(*this, index)) entry(*this, value);
}

int Axon::getBool(int index) {
  if (index < kFirstOwnIndex) return Engine::getBool(index);
  IntGetter entry = boolGetters.find(*this, index);
  return entry != nullptr ? entry(*this) : 0;
}

void Axon::setBool(int index, int value) {
  if (index < kFirstOwnIndex) return Engine::setBool(index, value);
  if (IntSetter entry = boolSetters.find(*this, index)) entry(*this, value);
}

void Axon::reset() {
  Soma::reset();
  active = initialActive;
}

// Each change of shape is checked as a whole, the new ring and what is
// sized with it, before the first field changes.

void Axon::setRows(int r) {
  // Returns early only when rows is unchanged, length already equals rows times columns and frames
  // exist, so the first call always allocates. For example, with rows 2, columns 3 and length 6, a
  // call with 2 returns; with length 5 it reshapes.
  if (r == rows && int64_t{rows} * columns == length && framesAllocated != 0) return;
  // Rows below 1 become 1: r 0 with columns 4 gives newRows 1 and n 4.
  const int32_t newRows = std::max(r, 1);
  const int32_t n = checkedProduct(newRows, columns);
  // When the shape does not fit, requireShape ends the process here, before rows is written.
  requireShape(AxonShape{n, n, delay, newRows, columns});
  rows = newRows;
  // setLength checks the same shape again, sets both lengths and reallocates the frames.
  setLength(n);
  resizeToDual();
}

void Axon::setColumns(int c) {
  if (c == columns && int64_t{rows} * columns == length && framesAllocated != 0) return;
  const int32_t newColumns = std::max(c, 1);
  const int32_t n = checkedProduct(rows, newColumns);
  requireShape(AxonShape{n, n, delay, rows, newColumns});
  columns = newColumns;
  setLength(n);
  resizeToDual();
}

void Axon::setLength(int n) {
  // Zero is ignored rather than clamped, unlike rows and columns, which are raised to 1.
  if (n == 0) return;
  const int32_t newLength = checkedCount(n);
  requireShape(AxonShape{newLength, newLength, delay, rows, columns});
  length = newLength;
  setInputLength(length);
  allocateFrames();
}

void Axon::setDelay(int n) {
  // A negative delay becomes 0, and an unchanged delay skips the reallocation.
  n = std::max(n, 0);
  if (n == delay) return;
  requireShape(AxonShape{length, inputLength, n, rows, columns});
  delay = n;
  allocateFrames();
}

void Axon::requireShape(const AxonShape& shape) {
  ClaimedArray<double> fresh;
  // fresh is an empty ring, so the whole new ring counts as growth while the old one is still
  // counted as claimed.
  const int64_t own =
      growthOf(arrayList([&](const ArrayVisitor& size) { eachShapeArray(size, fresh, shape); }));
  const int64_t following = control != nullptr ? control->followingGrowth(this, shape) : 0;
  // Shrinking arrays give a negative own growth, which is floored at 0 so it cannot offset the
  // followers' growth.
  requireMemory(addBytes(std::max<int64_t>(own, 0), following));
}

void Axon::eachShapeArray(const ArrayVisitor& size, ClaimedArray<double>& ring,
                          const AxonShape& shape) {
  // allocateRing's ring: the old one stays claimed while it is replaced.
  size(ring, ringLengthFor(std::max({shape.inputLength, shape.length, 1}), shape.delay), 0.0);
  // Weights count only when the shape changes their number; for a plain Axon, ownCountFor returns
  // ownCount, so none are counted.
  if (const int32_t own = ownCountFor(shape); own != ownCount) eachWeightArray(size, own);
}

void Axon::allocateFrames() {
  // Repeating the check means a call that reaches allocateFrames without going through a setter
  // still cannot outgrow memory.
  requireShape(currentShape());
  framesAllocated = 1;
  // Each frame covers the longer of the two lengths, at least 1: length 4 and input length 6 give
  // frames of 6 values.
  allocateRing(std::max({inputLength, length, 1}));
  // Binding must come after the allocation, since the previous current frame belonged to the
  // replaced ring.
  bindActivityAccess();
  recreateInstance();
  // Every synapse that shared the old ring must share the new one, and the
  // backward twins, their synapses and the rules take the new shape.
  if (control != nullptr) control->followShapes();
}

void Axon::setInputAccess(SpatialAccess* access) { inputAccess = access; }

void Axon::accessStored(AccessRef& field) {
  // When the data-source reference is stored, it is bound to the current frame at once; any other
  // reference is handled by Soma.
  if (&field == &inputAccess) {
    bindActivityAccess();
  } else {
    Soma::accessStored(field);
  }
}

void Axon::bindActivityAccess() {
  double* frame = currentFrame();
  inputAccess.bind(frame, rows, columns);
  outputAccess.bind(frame, rows, columns);
}

// Only a count is kept, so connecting the same source twice counts twice.
void Axon::connectInput(Soma*) { ++fanIn; }

int Axon::disconnectInput(Soma*) {
  // More disconnections than connections must not leave a negative fan-in,
  // which would make every later firing complete a cycle at once.
  if (fanIn > 0) --fanIn;
  return fanIn;
}

void Axon::connectOutput(Soma* target) {
  if (target == nullptr) return;
  // A delayed synapse reads an earlier exemplar: the control fires it as a
  // root, so the axon only records it.
  if (!target->isSynapse() || target->delay == 0) firingList.push_back(target);
  // allOutputs keeps every target, so a delayed synapse appears here but not in firingList.
  allOutputs.push_back(target);
}

namespace {

// Removes the first occurrence; true when one was found.
bool removeFirst(std::vector<Soma*>& list, Soma* target) {
  auto it = std::find(list.begin(), list.end(), target);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

}  // namespace

Soma* Axon::disconnectOutput(Soma* target, int fromAll) {
  removeFirst(firingList, target);
  // successor names the output being fired, so it is cleared once nothing is left to fire.
  if (firingList.empty()) successor = nullptr;
  // With fromAll 0 only the firing list changes; the result is this axon while something is still
  // left to fire, otherwise null.
  if (fromAll == 0) return firingList.empty() ? nullptr : this;
  removeFirst(allOutputs, target);
  // Null once no output of any kind remains.
  return allOutputs.empty() ? nullptr : this;
}

Soma* Axon::firstFiringEntry() const { return firingList.empty() ? nullptr : firingList.front(); }

void Axon::addInto() {
  // fire sets successor just before calling this, so outside a firing walk it may be null.
  if (successor == nullptr) return;
  double* target = successor->currentFrame();
  const double* source = currentFrame();
  if (target == nullptr || source == nullptr) return;
  // Only the overlap is added: input lengths 6 and 4 with frame sizes 6 and 8 add 4 values.
  const int n = std::min({inputLength, successor->inputLength, frameSize, successor->frameSize});
  for (int i = 0; i < n; ++i) target[i] += source[i];
}

void Axon::fire() {
  ++arrivals;
  // Until all fanIn arrivals are in, this records whether data came (only when active). With fanIn
  // 2, a fire then a fireEmpty still computes, because fireEmpty sees dataArrived and calls fire.
  if (arrivals < fanIn) {
    dataArrived = active;
    return;
  }
  // A completed cycle clears both counters, so a cycle that follows empty
  // firings never completes early.
  arrivals = 0;
  emptyArrivals = 0;
  // Every change of the lengths re-allocates the ring, so each frame holds
  // the values the axon reads and produces.
  assert(!ring || (frameSize >= length && frameSize >= inputLength));
  // The data source writes the input into the current frame before anything computes on it.
  if (inputAccess != nullptr) inputAccess.moveAndStep(currentFrame());
  if (active != 0) {
    dataArrived = 0;
    // An installed perform function replaces compute entirely.
    if (hasPerformFunction()) {
      perform();
    } else {
      compute();
    }
    // The observer sees the computed activity before any successor adds it elsewhere or the ring
    // steps.
    if (outputAccess != nullptr) outputAccess.moveAndStep(currentFrame());
    if (outputCopy != nullptr) {
      if (const double* frame = currentFrame()) {
        std::copy(frame, frame + std::min(inputLength, frameSize), outputCopy);
      }
    }
    // The successor attached last fires first. By index, so a successor that
    // changes this list while it fires cannot send the walk out of range.
    for (size_t i = firingList.size(); i-- > 0;) {
      if (i >= firingList.size()) continue;
      successor = firingList[i];
      // An axon successor gets this activity added into its current frame before it fires.
      if (successor->isAxon()) addInto();
      successor->fire();
    }
    // The ring steps only after every successor has used the current frame.
    stepForward();
  } else {
    // An inactive axon computes nothing but still passes empty firings on, so downstream counts
    // complete; its frame is zeroed and the ring does not step.
    for (size_t i = firingList.size(); i-- > 0;) {
      if (i >= firingList.size()) continue;
      successor = firingList[i];
      successor->fireEmpty();
    }
    if (double* frame = currentFrame()) std::fill(frame, frame + frameSize, 0.0);
  }
}

void Axon::fireEmpty() {
  ++arrivals;
  // An empty arrival that completes a cycle in which data arrived turns into a real firing.
  if (arrivals >= fanIn && dataArrived != 0) {
    fire();
    return;
  }
  ++emptyArrivals;
  // A fully empty cycle completes after fanIn empty arrivals; fanIn 2 needs two, then each
  // successor receives one empty firing.
  if (emptyArrivals < fanIn) return;
  emptyArrivals = 0;
  arrivals = 0;
  for (size_t i = firingList.size(); i-- > 0;) {
    if (i >= firingList.size()) continue;
    successor = firingList[i];
    successor->fireEmpty();
  }
}

void Axon::stepAndClear() {
  moveForward();
  if (double* frame = currentFrame()) std::fill(frame, frame + frameSize, 0.0);
}

void Axon::stepForward() { stepAndClear(); }

void Axon::createInstance() {
  if (performRecord == nullptr || performRecord->create == nullptr) return;
  // The previous instance is passed in and replaced by the one the create function returns.
  performRecord->instance = callOutside<AxonCreate>(performRecord->create, userDatum,
                                                    performRecord->instance, rows, columns);
}

void Axon::perform() {
  if (!hasPerformFunction()) return;
  callOutside<AxonPerform>(performRecord->perform, userDatum, performRecord->instance,
                           currentFrame(), rows, columns);
}

// BiasAxon

int BiasAxon::elementCount() const {
  // Clamps to the weights actually present: ownCount 5 with 3 weights, input length 4 and frame 6
  // gives 3.
  const int64_t weightCount = std::min<int64_t>(ownCount, static_cast<int64_t>(weights.size()));
  return static_cast<int>(std::min<int64_t>({inputLength, frameSize, weightCount}));
}

void BiasAxon::allocateFrames() {
  requireShape(currentShape());
  // One bias per element of the new length, sized before the frames.
  setWeightCount(length, 0);
  Axon::allocateFrames();
}

void BiasAxon::perform() {
  if (!hasPerformFunction()) return;
  callOutside<BiasAxonPerform>(performRecord->perform, userDatum, performRecord->instance,
                               currentFrame(), rows, columns, weightData());
}

void BiasAxon::compute() {
  double* x = currentFrame();
  if (x == nullptr) return;
  const double* b = std::as_const(weights).data();
  const int n = elementCount();
  for (int i = 0; i < n; ++i) x[i] = x[i] + b[i];
}

// LinearAxon

LinearAxon::LinearAxon() { beta = 1.0; }

double LinearAxon::getDouble(int index) {
  // Indices below LinearAxon's own range go straight to Soma, bypassing the Axon tables.
  if (index < kFirstOwnIndex) return Soma::getDouble(index);
  DoubleGetter entry = slopeGetters.find(*this, index);
  return entry != nullptr ? entry(*this) : 0.0;
}

void LinearAxon::setDouble(int index, double value) {
  if (index < kFirstOwnIndex) return Soma::setDouble(index, value);
  if (DoubleSetter entry = slopeSetters.find(*this, index)) entry(*this, value);
}

void LinearAxon::perform() {
  if (!hasPerformFunction()) return;
  callOutside<LinearAxonPerform>(performRecord->perform, userDatum, performRecord->instance,
                                 currentFrame(), rows, columns, weightData(), beta);
}

void LinearAxon::compute() {
  double* x = currentFrame();
  if (x == nullptr) return;
  const double* b = std::as_const(weights).data();
  const double slopeValue = beta;
  const int n = elementCount();
  // beta 2, x 0.5 and b 0.1 give 1.1.
  for (int i = 0; i < n; ++i) x[i] = slopeValue * x[i] + b[i];
}

// TanhAxon

void TanhAxon::compute() {
  double* x = currentFrame();
  if (x == nullptr) return;
  const double* b = std::as_const(weights).data();
  const double slopeValue = beta;
  const int n = elementCount();
  // With the same numbers, the result is tanh(1.1), about 0.80.
  for (int i = 0; i < n; ++i) x[i] = std::tanh(slopeValue * x[i] + b[i]);
}

}  // namespace kq
