#pragma once

#include <string>

// The wiring check. Every edge of a network is declared at both of its ends
// (the sender's connectOutput, the receiver's connectInput), every
// component is registered with the control, the backward twins are wired
// as the mirror of the forward network, and each gradient reads the twin of
// the component it updates. A slip in any of these still runs, but trains
// another network than the one written, without a word. Every build
// carries the check; debug builds run it in prepareLearning, over the
// control's lists, its roots and whatever they are wired to.

namespace kq {

class StaticControl;

// The message that reports the first kind of wiring fault found, or empty
// when the wiring holds. Components are named by their class word and
// their place in the control's axon, synapse or gradient list; a synapse
// also by its two ends, a twin also by its dual.
std::string wiringFault(const StaticControl& control);

// Ends the process with that message when there is a fault.
void checkWiring(const StaticControl& control);

}  // namespace kq
