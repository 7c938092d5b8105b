#include <kqnet/control/wiring_check.h>

#include <algorithm>
#include <string>
#include <vector>

#include <kqnet/axons/axon.h>
#include <kqnet/backward/back_axon.h>
#include <kqnet/backward/back_synapse.h>
#include <kqnet/base/fatal.h>
#include <kqnet/base/messages.h>
#include <kqnet/control/control.h>
#include <kqnet/core/soma.h>
#include <kqnet/learning/gradient.h>
#include <kqnet/synapses/synapse.h>

namespace kq {

namespace {

// The forward object a backward component mirrors; null for a forward one.
const Soma* dualOf(const Soma* object) {
  if (const auto* axon = dynamic_cast<const BackAxon*>(object)) return axon->dual;
  if (const auto* synapse = dynamic_cast<const BackSynapse*>(object)) return synapse->dual;
  return nullptr;
}

bool isBackward(const Soma* object) {
  return dynamic_cast<const BackAxon*>(object) != nullptr ||
         dynamic_cast<const BackSynapse*>(object) != nullptr;
}

// The edges a component declares as their sender: an axon's outputs (the
// delayed synapses it does not fire included), a synapse's output axon.
std::vector<const Soma*> outputsOf(const Soma* object) {
  if (const auto* axon = dynamic_cast<const Axon*>(object)) {
    return {axon->allOutputs.begin(), axon->allOutputs.end()};
  }
  const auto* synapse = dynamic_cast<const Synapse*>(object);
  if (synapse != nullptr && synapse->targetAxon != nullptr) return {synapse->targetAxon};
  return {};
}

// How often from declares an edge to to.
int sends(const Soma* from, const Soma* to) {
  const std::vector<const Soma*> outputs = outputsOf(from);
  return static_cast<int>(std::count(outputs.begin(), outputs.end(), to));
}

bool contains(const std::vector<const Soma*>& list, const Soma* object) {
  return std::find(list.begin(), list.end(), object) != list.end();
}

// The network as the pointers of its components describe it: the control's
// axons and synapses, the ends of its gradients and its roots, then
// whatever they point to that is not registered, so that an edge to such a
// component is still seen from both ends.
class Wiring {
 public:
  explicit Wiring(const StaticControl& control) : control_(control) {
    for (const std::vector<Soma*>* list : {&control.axonList, &control.synapseList}) {
      for (const Soma* object : *list) add(object);
    }
    for (const Gradient* gradient : control.gradientList) {
      add(gradient->backprop);
      add(gradient->forward);
    }
    for (const Soma* root : control.roots) add(root);
    // By index: adding grows the list being walked.
    for (size_t i = 0; i < components_.size(); ++i) {
      const Soma* object = components_[i];
      for (const Soma* output : outputsOf(object)) add(output);
      if (const auto* synapse = dynamic_cast<const Synapse*>(object)) add(synapse->sourceAxon);
      add(dualOf(object));
    }
    reached_ = reached();
  }

  // One end at a time first, then what the control holds, then the twins
  // and their gradients: a missing end also breaks the mirror, and the end
  // is the fault to name.
  std::string fault() const {
    using Check = std::string (Wiring::*)() const;
    for (const Check check : {&Wiring::unsentInput, &Wiring::unreadOutput, &Wiring::repeatedEdge,
                              &Wiring::inputCountMismatch, &Wiring::unregistered,
                              &Wiring::unreached, &Wiring::missingTwin, &Wiring::unmirroredEdge,
                              &Wiring::misplacedGradient, &Wiring::sharedTwin}) {
      const std::string found = (this->*check)();
      if (!found.empty()) return formatString(messages::kWiringFault, found.c_str());
    }
    return {};
  }

 private:
  void add(const Soma* object) {
    if (object == nullptr || (!object->isAxon() && !object->isSynapse())) return;
    if (!contains(components_, object)) components_.push_back(object);
  }

  // Class word and place in the control's list; a synapse adds its ends, a
  // twin its dual.
  std::string name(const Soma* object) const {
    std::string named = place(object);
    if (const auto* synapse = dynamic_cast<const Synapse*>(object)) {
      named = formatString(messages::kWiringEnds, named.c_str(), end(synapse->sourceAxon).c_str(),
                           end(synapse->targetAxon).c_str());
    }
    const Soma* dual = dualOf(object);
    if (dual != nullptr) {
      named = formatString(messages::kWiringTwin, named.c_str(), place(dual).c_str());
    }
    return named;
  }

  std::string end(const Soma* axon) const {
    return axon != nullptr ? place(axon) : messages::kWiringNoAxon;
  }

  std::string nameOrNone(const Soma* object) const {
    return object != nullptr ? name(object) : messages::kWiringNoComponent;
  }

  std::string place(const Soma* object) const {
    const std::vector<Soma*>& list = object->isSynapse() ? control_.synapseList : control_.axonList;
    const auto at = std::find(list.begin(), list.end(), object);
    if (at == list.end()) return formatString(messages::kWiringUnregistered, object->className());
    return formatString(messages::kWiringPlace, object->className(),
                        static_cast<int>(at - list.begin()) + 1);
  }

  std::string gradientName(size_t at) const {
    return formatString(messages::kWiringPlace, control_.gradientList[at]->className(),
                        static_cast<int>(at) + 1);
  }

  std::string names(const std::vector<const Soma*>& objects) const {
    std::string joined;
    for (const Soma* object : objects) joined += (joined.empty() ? "" : ", ") + name(object);
    return joined;
  }

  bool registered(const Soma* object) const {
    const std::vector<Soma*>& list = object->isSynapse() ? control_.synapseList : control_.axonList;
    return std::find(list.begin(), list.end(), object) != list.end();
  }

  // A synapse that reads an axon which does not connect its output to it.
  std::string unsentInput() const {
    for (const Soma* object : components_) {
      const auto* synapse = dynamic_cast<const Synapse*>(object);
      if (synapse == nullptr || synapse->sourceAxon == nullptr) continue;
      if (sends(synapse->sourceAxon, synapse) == 0) {
        return formatString(messages::kWiringUnsentInput, name(synapse).c_str(),
                            name(synapse->sourceAxon).c_str());
      }
    }
    return {};
  }

  // An axon that connects its output to a synapse which reads another axon.
  std::string unreadOutput() const {
    for (const Soma* object : components_) {
      const auto* axon = dynamic_cast<const Axon*>(object);
      if (axon == nullptr) continue;
      for (const Soma* output : axon->allOutputs) {
        const auto* synapse = dynamic_cast<const Synapse*>(output);
        if (synapse == nullptr || synapse->sourceAxon == axon) continue;
        const std::string source =
            synapse->sourceAxon != nullptr ? name(synapse->sourceAxon) : messages::kWiringNoAxon;
        return formatString(messages::kWiringUnreadOutput, name(axon).c_str(),
                            name(synapse).c_str(), source.c_str());
      }
    }
    return {};
  }

  // An edge declared twice by its sender: the receiver is fired twice.
  std::string repeatedEdge() const {
    for (const Soma* from : components_) {
      for (const Soma* to : outputsOf(from)) {
        const int times = sends(from, to);
        if (times > 1) {
          return formatString(messages::kWiringRepeatedEdge, name(from).c_str(), name(to).c_str(),
                              times);
        }
      }
    }
    return {};
  }

  // An axon whose input count differs from the edges that reach it; the
  // count carries no names, so every sender is named.
  std::string inputCountMismatch() const {
    for (const Soma* object : components_) {
      const auto* axon = dynamic_cast<const Axon*>(object);
      if (axon == nullptr) continue;
      int senders = 0;
      std::string names;
      for (const Soma* sender : components_) {
        for (int n = sends(sender, axon); n > 0; --n) {
          ++senders;
          names += (names.empty() ? "" : ", ") + name(sender);
        }
      }
      if (senders != axon->fanIn) {
        return formatString(messages::kWiringInputCount, name(axon).c_str(), axon->fanIn, senders,
                            names.empty() ? messages::kWiringNoComponent : names.c_str());
      }
    }
    return {};
  }

  // The first backward component whose dual is object.
  const Soma* twinOf(const Soma* object) const {
    for (const Soma* twin : components_) {
      if (dualOf(twin) == object) return twin;
    }
    return nullptr;
  }

  // What the roots reach along the wiring, either way, and from a
  // component to its dual and its twins: the network as it runs. A
  // component outside it is never fired; one inside it that the control
  // does not hold is outside its lists: not prepared, not numbered for the
  // second-order rules.
  std::vector<const Soma*> reached() const {
    std::vector<const Soma*> found;
    for (const Soma* root : control_.roots) {
      if (contains(components_, root) && !contains(found, root)) found.push_back(root);
    }
    // By index: the walk grows the list being walked.
    for (size_t i = 0; i < found.size(); ++i) {
      const Soma* object = found[i];
      std::vector<const Soma*> next = outputsOf(object);
      if (const auto* synapse = dynamic_cast<const Synapse*>(object)) {
        next.push_back(synapse->sourceAxon);
      }
      next.push_back(dualOf(object));
      for (const Soma* other : components_) {
        if (sends(other, object) > 0 || dualOf(other) == object) next.push_back(other);
      }
      for (const Soma* n : next) {
        if (n != nullptr && contains(components_, n) && !contains(found, n)) found.push_back(n);
      }
    }
    return found;
  }

  std::string unregistered() const {
    std::vector<const Soma*> outside;
    for (const Soma* object : reached_) {
      if (!registered(object)) outside.push_back(object);
    }
    return outside.empty()
               ? std::string()
               : formatString(messages::kWiringUnregisteredList, names(outside).c_str());
  }

  std::string unreached() const {
    std::vector<const Soma*> stray;
    for (const Soma* object : components_) {
      if (registered(object) && !contains(reached_, object)) stray.push_back(object);
    }
    return stray.empty() ? std::string()
                         : formatString(messages::kWiringUnreached, names(stray).c_str());
  }

  // A forward synapse without a twin whose input axon has one: the error
  // that axon's twin gathers never travels back along it. An input axon
  // without a twin needs no error, so what feeds it may stay fixed.
  std::string missingTwin() const {
    std::vector<const Soma*> lacking;
    for (const Soma* object : components_) {
      const auto* synapse = dynamic_cast<const Synapse*>(object);
      if (synapse != nullptr && !isBackward(object) && twinOf(object) == nullptr &&
          synapse->sourceAxon != nullptr && twinOf(synapse->sourceAxon) != nullptr) {
        lacking.push_back(object);
      }
    }
    return lacking.empty() ? std::string()
                           : formatString(messages::kWiringMissingTwin, names(lacking).c_str());
  }

  // An edge between two components with counterparts (twins of forward
  // ones, duals of backward ones) whose counterparts lack the reverse edge.
  std::string unmirroredEdge() const {
    for (const Soma* from : components_) {
      for (const Soma* to : outputsOf(from)) {
        if (to == nullptr || isBackward(to) != isBackward(from)) continue;
        const bool backward = isBackward(from);
        const Soma* fromCounterpart = backward ? dualOf(from) : twinOf(from);
        const Soma* toCounterpart = backward ? dualOf(to) : twinOf(to);
        if (fromCounterpart == nullptr || toCounterpart == nullptr) continue;
        if (sends(toCounterpart, fromCounterpart) == 0) {
          return formatString(messages::kWiringUnmirrored, name(from).c_str(), name(to).c_str(),
                              name(toCounterpart).c_str(), name(fromCounterpart).c_str());
        }
      }
    }
    return {};
  }

  // A gradient that reads something other than the twin of a component
  // with weights, or updates another component than that twin's dual.
  std::string misplacedGradient() const {
    const std::vector<Gradient*>& gradients = control_.gradientList;
    for (size_t i = 0; i < gradients.size(); ++i) {
      const Soma* backprop = gradients[i]->backprop;
      const Soma* dual = dualOf(backprop);
      if (dual == nullptr || dual->weightTotal() == 0) {
        return formatString(messages::kWiringGradientNoTwin, gradientName(i).c_str(),
                            nameOrNone(backprop).c_str());
      }
      if (gradients[i]->forward != dual) {
        return formatString(messages::kWiringGradientTarget, gradientName(i).c_str(),
                            name(backprop).c_str(), nameOrNone(gradients[i]->forward).c_str());
      }
    }
    return {};
  }

  // A twin read by two gradients: its dual is updated twice per batch.
  std::string sharedTwin() const {
    const std::vector<Gradient*>& gradients = control_.gradientList;
    for (size_t i = 0; i < gradients.size(); ++i) {
      std::string readers;
      int count = 0;
      for (size_t j = 0; j < gradients.size(); ++j) {
        if (gradients[j]->backprop != gradients[i]->backprop) continue;
        ++count;
        readers += (readers.empty() ? "" : ", ") + gradientName(j);
      }
      if (count > 1) {
        return formatString(messages::kWiringSharedTwin, name(gradients[i]->backprop).c_str(),
                            count, readers.c_str());
      }
    }
    return {};
  }

  const StaticControl& control_;
  std::vector<const Soma*> components_;  // registered axons, synapses, then the rest pointed to
  std::vector<const Soma*> reached_;     // the components the roots reach (reached())
};

}  // namespace

std::string wiringFault(const StaticControl& control) { return Wiring(control).fault(); }

void checkWiring(const StaticControl& control) {
  const std::string found = wiringFault(control);
  if (!found.empty()) fatal(found);
}

}  // namespace kq
