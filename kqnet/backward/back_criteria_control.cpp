/*
 * Makes a forward output's activity the starting error of a backward pass, and prepares the
 * error-column layout before learning. prepareLearning sets the column count to this axon's length
 * and marks it and its output axons as criteria. Under Levenberg-Marquardt it also walks every
 * output through assignJacobianColumns, which adds columns along the graph and clears the
 * criterion mark of what it reaches. compute copies the dual's current frame into this axon's
 * frame.
 */
#include <kqnet/backward/back_criteria_control.h>

#include <algorithm>

#include <kqnet/backward/back_synapse.h>
#include <kqnet/base/fatal.h>
#include <kqnet/control/back_static_control.h>
#include <kqnet/control/control.h>

namespace kq {

void BackCriteriaControl::release() {
  // Removed from the control's criteria list before the Axon release, which matches the push in
  // registerWithControl.
  if (control != nullptr) control->removeBackCriteria(this);
  Axon::release();
}

bool BackCriteriaControl::isKindOf(const char* name) const {
  return Axon::isKindOf(name) || sameWord(name, "BackCriteriaControl");
}

void BackCriteriaControl::registerWithControl() {
  Axon::registerWithControl();
  if (control != nullptr) control->backCriteriaList.push_back(this);
}

int BackCriteriaControl::prepareLearning() {
  const int columnCount = length;
  jacobianColumns = columnCount;
  criterionMark = 1;
  const bool levenbergMarquardt = control != nullptr && control->backControl != nullptr &&
                                  control->backControl->learningMethod == "LevenbergMarquardt";
  // By index: the column set-up may change the lists it walks.
  for (size_t i = 0; i < allOutputs.size(); ++i) {
    Soma* entry = allOutputs[i];
    if (entry == nullptr) continue;
    if (entry->isAxon()) entry->criterionMark = 1;
    if (levenbergMarquardt) assignJacobianColumns(entry, columnCount, this, this);
  }
  // The columns and marks are set before the Engine preparation runs.
  return Engine::prepareLearning();
}

void BackCriteriaControl::assignJacobianColumns(Soma* component, int columns, Soma* root,
                                                Soma* from) {
  if (component == nullptr) return;
  // Each root assigns columns once per component, which also ends any walk
  // round a loop of the graph.
  std::vector<Soma*>& visited = component->connectionList;
  if (std::find(visited.begin(), visited.end(), root) != visited.end()) return;
  visited.push_back(root);
  // The caller's base is the component's column count before this root adds its own. For example,
  // a component with 2 columns gives a base of 2 and then grows to 5 when 3 are added.
  if (from != nullptr) from->jacobianColumnBase = component->jacobianColumns;
  if (const auto* twin = dynamic_cast<const BackSynapse*>(component)) {
    // A twin whose dual is an SVMOutputSynapse adds a single column.
    if (twin->dual != nullptr && sameWord(twin->dual->className(), "SVMOutputSynapse")) columns = 1;
  }
  component->setJacobianColumns(checkedCount(int64_t{columns} + component->jacobianColumns));
  if (auto* axon = dynamic_cast<Axon*>(component)) {
    // By index: the walk resizes axons but never changes their output lists.
    for (size_t e = 0; e < axon->allOutputs.size(); ++e) {
      Soma* entry = axon->allOutputs[e];
      if (entry == nullptr) continue;
      assignJacobianColumns(entry, axon->jacobianColumns, root, component);
      // Axons reached from an axon lose the criterion mark that prepareLearning set.
      if (entry->isAxon()) entry->criterionMark = 0;
    }
    return;
  }
  if (const auto* synapse = dynamic_cast<const Synapse*>(component)) {
    if (Axon* output = synapse->targetAxon) {
      assignJacobianColumns(output, columns, root, component);
      output->criterionMark = 0;
    }
  }
}

void BackCriteriaControl::compute() {
  if (dual == nullptr) return;
  const double* source = dual->currentFrame();
  double* target = currentFrame();
  if (source == nullptr || target == nullptr) return;
  // For example, an input length of 4 with frames of 10 and 3 copies 3 values.
  const int n = std::min({inputLength, frameSize, dual->frameSize});
  if (n > 0) std::copy(source, source + n, target);
}

}  // namespace kq
