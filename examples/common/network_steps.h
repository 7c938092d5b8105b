// The steps in which the examples' networks (small_network/,
// context_network/) do the same thing, written once: attaching the
// gradients, registering with the control, moving the trained state through
// a weight file, driving the run and tearing down. A network declares its
// objects and hands them to these as lists of its own.

#pragma once

#include <functional>
#include <vector>

#include <kqnet/control/back_static_control.h>
#include <kqnet/control/control.h>
#include <kqnet/core/engine.h>
#include <kqnet/core/soma.h>
#include <kqnet/criteria/criterion.h>
#include <kqnet/learning/gradient.h>

namespace example {

// A trainable component: its gradient, the backward twin whose accumulator
// the gradient reads, and the forward object it updates.
struct Trainable {
  kq::Gradient* gradient;
  kq::Soma* backprop;
  kq::Soma* forward;
};

// One section of the weight file: exactly one of soma and gradient is set.
struct Section {
  const char* key;
  const char* classWord;
  kq::Soma* soma;
  kq::Gradient* gradient;
};

// Each gradient reads its twin's accumulator and updates the twin's dual.
void attachGradients(const std::vector<Trainable>& trainables);

// attachBackControl, then the registration of every object but the control.
void registerObjects(kq::StaticControl& control, kq::BackStaticControl& controlBackprop,
                     const std::vector<kq::Engine*>& objects);

// The weight file: a version line and one section per entry, each record
// ended by an empty line when blankLine is not 0. False when the file
// cannot be written or opened.
bool saveSections(const char* fileName, const std::vector<Section>& sections, int blankLine);
bool loadSections(const char* fileName, const std::vector<Section>& sections);

// Before the first epoch, after the load: learning on (1) or off (0).
void startRun(kq::StaticControl& control, int learning);

// One epoch, backwardPass after every forward pass with learning on; its
// cost, half the mean squared error.
double runEpoch(kq::StaticControl& control, kq::Criterion& criterion,
                const std::function<void()>& backwardPass);

// The end of every backward pass: the control's per-exemplar hook, and at
// the end of a batch every gradient's update between its two batch hooks.
void endBackwardPass(kq::StaticControl& control, int& batchCount,
                     const std::vector<Trainable>& trainables);

// Detaches every object from the control, empties its lists and frees
// every object's arrays; the objects' destructors then close the files.
void tearDown(kq::StaticControl& control, const std::vector<kq::Engine*>& objects);

}  // namespace example
