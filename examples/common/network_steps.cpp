#include "common/network_steps.h"

#include <cstdio>

#include <kqnet/weightfile/indexed_weight_file.h>
#include <kqnet/weightfile/weight_file.h>

namespace example {

void attachGradients(const std::vector<Trainable>& trainables) {
  for (const Trainable& t : trainables) {
    t.gradient->setBackprop(t.backprop);
    t.gradient->forward = t.forward;
    t.gradient->setPerWeightStep(0);  // one step size for all its weights
  }
}

// attachBackControl derives the learning mode from the method's name and
// empties the control's lists, so every other object registers after it;
// the control files each one by kind.
void registerObjects(kq::StaticControl& control, kq::BackStaticControl& controlBackprop,
                     const std::vector<kq::Engine*>& objects) {
  control.attachBackControl(&controlBackprop);
  for (kq::Engine* object : objects) {
    if (object == &control) continue;
    object->control = &control;
    object->registerWithControl();
  }
}

bool saveSections(const char* fileName, const std::vector<Section>& sections, int blankLine) {
  std::FILE* file = std::fopen(fileName, "w");
  if (file == nullptr) return false;
  // The record writers print every field of the newest layout, so the file
  // says it is of the newest version: under an older one the readers would
  // skip fields that are there.
  std::fprintf(file, "#%s %d\n", kq::kWeightFileVersionKey, int{kq::kNewestWeightFileVersion});
  for (const Section& s : sections) {
    std::fprintf(file, "#%s %s\n", s.key, s.classWord);
    if (s.soma != nullptr) {
      s.soma->writeWeights(file, blankLine);
    } else {
      s.gradient->writeWeights(file);
    }
  }
  // The record writers do not report write errors; the stream keeps them.
  const bool written = std::ferror(file) == 0;
  return std::fclose(file) == 0 && written;
}

bool loadSections(const char* fileName, const std::vector<Section>& sections) {
  kq::WeightFile file;
  if (!file.open(fileName)) return false;
  // Each lookup ends the process with a message when the file lacks the
  // section or holds it under another class word.
  for (const Section& s : sections) {
    std::FILE* record = file.section(s.classWord, s.key);
    if (s.soma != nullptr) {
      s.soma->readWeights(record, file.version());
    } else {
      s.gradient->readWeights(record, file.version());
    }
  }
  return true;
}

void startRun(kq::StaticControl& control, int learning) {
  control.learning = learning;
  control.prepareLearning();
  control.setEpoch(0);
}

// One epoch as the driving order at the top of control/control.h lays it
// out: each pass runs every exemplar forward and, with learning on,
// backward; between two passes the criterion closes the pass's cost and
// the learning globals take their step; at the end the criterion completes
// the epoch's cost (a cost probe writes it) and the control its check.
double runEpoch(kq::StaticControl& control, kq::Criterion& criterion,
                const std::function<void()>& backwardPass) {
  const int passes = control.learning != 0 ? control.passesPerEpoch : 1;
  for (control.pass = 0; control.pass < passes;) {
    for (control.exemplar = 0; control.exemplar < control.exemplarsPerEpoch; ++control.exemplar) {
      control.fireRoots();
      if (control.learning != 0) backwardPass();
    }
    if (++control.pass < passes) {
      criterion.clearMeasureAccumulators(control.pass);
      criterion.computeCost(0, 1);
      control.afterPass(control.pass);
    }
  }
  ++control.epoch;
  const double cost = criterion.computeCost(1, 1);
  criterion.holdBestCosts = 0;
  criterion.resetEpoch();
  control.checkBestCost();
  return cost;
}

// Each hook does nothing without learning globals (momentum), and acts for
// the second-order rules.
void endBackwardPass(kq::StaticControl& control, int& batchCount,
                     const std::vector<Trainable>& trainables) {
  control.afterExemplar();
  if (++batchCount >= control.batchSize) {
    control.endBatch();
    for (const Trainable& t : trainables) t.gradient->applyUpdate(*t.forward);
    control.afterBatch();
    batchCount = 0;
  }
}

// Teardown, as the end of the driving order in control/control.h.
void tearDown(kq::StaticControl& control, const std::vector<kq::Engine*>& objects) {
  control.finishTraining();
  for (kq::Engine* object : objects) {
    if (object != &control) object->control = nullptr;
  }
  control.finishTraining();
  control.clearComponentLists();
  for (kq::Engine* object : objects) object->release();
}

}  // namespace example
