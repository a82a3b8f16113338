#include "objects.h"

#include <cmath>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "declarations.h"
#include "demo.h"
#include "rtapi/ovix.h"
#include "sim/Config.h"
#include "sim/Controller.h"
#include "sim/ObjectHost.h"

namespace objects {
namespace {

using namespace decl;
using sim::ObjectHost;

// Walking a sample series to count it stops here; a recording holds far fewer.
constexpr uint32_t kMaxCountedSamples = 1u << 20;

// A value series read through an iterator, as a front end reads it: from the first sample on,
// each read asking for the first sample after the one before.
std::string seriesText(ovix_instance_base_t* object, Decl d) {
  // Both the status and the pointer must be good before any read. On this early return there is no
  // iterator to delete.
  ovix_hda_iter_base_t* iter = nullptr;
  const int32_t created = ObjectHost::createIterator(object, nameOf(d), iter);
  if (created != 0 || !iter) return "no iterator (" + statusText(created) + ")";
  ovix_var_container_t v = ObjectHost::empty();
  uint64_t time = 0;
  int32_t status = ObjectHost::readHda(iter, OVIX_READ_HDA_FIRST, time, v);
  std::string out;
  if (status != 0) {
    out = "no samples (" + statusText(status) + ")";
  } else {
    // The first value and its time are copied out now, because the loop below reads into the same
    // v and time.
    const std::string first = valueText(v, nullptr);
    const uint64_t firstTime = time;
    // The first sample is already read, so counting starts at 1: two successful NEXT reads and
    // then a refused one give 3 samples. time goes back in with each call, as the point from which
    // the next sample is sought.
    uint32_t count = 1;
    while (count < kMaxCountedSamples && ObjectHost::readHda(iter, OVIX_READ_HDA_NEXT, time, v) == 0) ++count;
    out = std::to_string(count) + (count == 1 ? " sample" : " samples") + ", the first " + first + " at " +
          std::to_string(firstTime);
  }
  // One container served all the reads, so it is freed once, whether or not a sample was found.
  sim::objectHost().free(v);
  ObjectHost::deleteIterator(iter);
  return out;
}

// A failed read becomes part of the line instead of ending the listing. The iterator attribute is
// tested first, so such a variable is never read through getVal here.
std::string variableLine(ovix_instance_base_t* object, Decl d) {
  std::string line = std::string(nameOf(d)) + " : " + typeName(d);
  if (ObjectHost::attr(d, OVIX_ATTR_HDA)) return line + ", read through iterators: " + seriesText(object, d);
  ovix_var_container_t v = ObjectHost::empty();
  const int32_t status = ObjectHost::getVal(object, nameOf(d), v);
  line += status == 0 ? " = " + valueText(v, enumOf(d)) : ", read fails with " + statusText(status);
  sim::objectHost().free(v);
  return line;
}

// Appends the enumeration of each argument to enums, repeats included; listObject drops the
// repeats. An argument that is neither in nor out gets no direction word, and callStep counts it
// among the inputs.
std::string methodLine(Decl d, std::vector<Decl>& enums) {
  std::string line = std::string(nameOf(d)) + "(";
  bool first = true;
  for (const Decl arg : ObjectHost::members(d)) {
    const int32_t direction = ObjectHost::attr(arg, OVIX_ATTR_DIRECTION);
    line += first ? "" : ", ";
    line += direction == OVIX_DIRECTION_IN ? "in " : direction == OVIX_DIRECTION_OUT ? "out " : "";
    line += std::string(nameOf(arg)) + " : " + typeName(arg);
    if (const Decl group = enumOf(arg)) enums.push_back(group);
    first = false;
  }
  return line + ")";
}

void listObject(ovix_instance_base_t* object, std::ostream& out) {
  const Decl type = ObjectHost::type(object);
  out << (object->name ? object->name : "(unnamed)") << "  category "
      << quoted(object->category ? object->category : "") << ", interface "
      << (type && type->name ? quoted(type->name) : "(none)") << "\n";
  // Without a type there are no members to walk, so the object ends after its heading.
  if (!type) {
    out << "  (the object declares no members)\n";
    return;
  }
  std::vector<Decl> enums;  // in order of first use
  for (const Decl m : ObjectHost::members(type)) {
    const auto c = static_cast<uint32_t>(classifier(m));
    if (c == OVIX_CLASS_VARIABLE || c == OVIX_CLASS_ARRAY_VARIABLE) {
      out << "  " << variableLine(object, m) << "\n";
      if (const Decl group = enumOf(m)) enums.push_back(group);
    } else if (c == OVIX_CLASS_METHOD) {
      out << "  " << methodLine(m, enums) << "\n";
    } else {
      out << "  " << nameOf(m) << " (a declaration of class " << c << ")\n";
    }
  }
  std::vector<Decl> listed;
  // Repeats are found by comparing the declarations themselves, not their names: uses in the order
  // A, B, A print A and then B.
  for (const Decl group : enums) {
    bool seen = false;
    for (const Decl l : listed) seen = seen || l == group;
    if (seen) continue;
    listed.push_back(group);
    out << "  enumeration " << nameOf(group) << ":";
    const char* sep = " ";
    for (const Decl item : ObjectHost::members(group)) {
      out << sep << nameOf(item) << " = " << ObjectHost::attr(item, OVIX_ATTR_BASE_WORD);
      sep = ", ";
    }
    out << "\n";
  }
}

}  // namespace

std::string list(sim::Controller& ctl, std::ostream& out) {
  sim::ObjectHost& host = ctl.objectHost();
  const size_t storageBefore = host.liveStorage();
  const std::vector<sim::PublishedObject> published = host.objects();
  out << "Objects published to the object host: " << published.size() << "\n";
  for (const sim::PublishedObject& o : published) {
    out << "\n";
    if (o.instance)
      listObject(o.instance, out);
    else
      out << "(a service without an object)\n";
  }
  // What the host's objects do not declare: how complete the recording the records object holds is.
  demo::printCompleteness(out, demo::readCompleteness(ctl, 0), " of the recording \"NewTraceRecord\" holds");
  const size_t storageAfter = host.liveStorage();
  if (storageAfter > storageBefore)
    return "the listing left " + std::to_string(storageAfter - storageBefore) + " blocks of host storage unfreed";
  return {};
}

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;
// The top bit is set, so as a signed status this is negative and would pass for a failure;
// callStep tests for it by name.
constexpr int32_t kPending = static_cast<int32_t>(0x9000FFFFu);

StepOutcome failed(int code, std::string what) { return StepOutcome{code, std::move(what)}; }

// Reads w[1] as the object and w[2] as the property. A name that isn't found is a usage error, a
// refused read a run-time failure.
StepOutcome getStep(sim::Controller& ctl, const std::vector<std::string>& w, std::ostream& out) {
  std::string known, error;
  ovix_instance_base_t* object = findObject(ctl.objectHost(), w[1], known);
  if (!object) return failed(kUsage, "unknown object '" + w[1] + "' (objects: " + known + ")");
  const Decl d = findMember(object, w[2], false, error);
  if (!d) return failed(kUsage, error);
  // A series is shown by variableLine, which puts any trouble into its text, so the step still
  // ends with code 0.
  if (ObjectHost::attr(d, OVIX_ATTR_HDA)) {
    out << variableLine(object, d) << "\n";
    return {};
  }
  ovix_var_container_t v = ObjectHost::empty();
  const int32_t status = ObjectHost::getVal(object, nameOf(d), v);
  // The text is made before the container it reads is freed, and the free comes before the status
  // test so that both outcomes release it.
  const std::string text = valueText(v, enumOf(d));
  ctl.objectHost().free(v);
  // Only a negative status fails the step; a positive one still shows the value.
  if (status < 0) return failed(kFailed, "reading " + w[1] + "." + w[2] + " failed with " + statusText(status));
  out << nameOf(d) << " : " << typeName(d) << " = " << text << "\n";
  return {};
}

StepOutcome setStep(sim::Controller& ctl, const std::vector<std::string>& w, std::ostream& out) {
  std::string known, error;
  ovix_instance_base_t* object = findObject(ctl.objectHost(), w[1], known);
  if (!object) return failed(kUsage, "unknown object '" + w[1] + "' (objects: " + known + ")");
  const Decl d = findMember(object, w[2], false, error);
  if (!d) return failed(kUsage, error);
  // Conversion comes before the write, so a text that doesn't fit the declared type changes
  // nothing in the object.
  std::optional<ovix_var_container_t> v = convert(d, w[3], error);
  if (!v) return failed(kUsage, error);
  const int32_t status = ObjectHost::setVal(object, nameOf(d), *v);
  // This shows the converted value that was sent, not one read back from the object.
  const std::string text = valueText(*v, enumOf(d));
  ctl.objectHost().free(*v);
  if (status < 0) return failed(kFailed, "writing " + w[1] + "." + w[2] + " failed with " + statusText(status));
  out << nameOf(d) << " := " << text << "  -> " << statusText(status) << "\n";
  return {};
}

StepOutcome callStep(sim::Controller& ctl, const std::vector<std::string>& w, std::ostream& out) {
  std::string known, error;
  ovix_instance_base_t* object = findObject(ctl.objectHost(), w[1], known);
  if (!object) return failed(kUsage, "unknown object '" + w[1] + "' (objects: " + known + ")");
  const Decl method = findMember(object, w[2], true, error);
  if (!method) return failed(kUsage, error);
  std::vector<Decl> inputs, outputs;
  for (const Decl arg : ObjectHost::members(method))
    (ObjectHost::attr(arg, OVIX_ATTR_DIRECTION) == OVIX_DIRECTION_OUT ? outputs : inputs).push_back(arg);
  // Every input must be given: a method called with fewer would see empty containers and answer
  // with an argument error, which is the caller's mistake, not the object's.
  const size_t given = w.size() - 3;
  if (given != inputs.size()) {
    std::vector<Decl> unused;
    return failed(kUsage, w[2] + " takes " + std::to_string(inputs.size()) + " argument" +
                              (inputs.size() == 1 ? "" : "s") + ", " + std::to_string(given) +
                              " given: " + methodLine(method, unused));
  }
  std::vector<ovix_var_container_t> in;
  std::string shown;
  for (size_t k = 0; k < given; ++k) {
    std::optional<ovix_var_container_t> v = convert(inputs[k], w[3 + k], error);
    if (!v) {
      ctl.objectHost().free(in);
      return failed(kUsage, error);
    }
    shown += (k ? ", " : "") + valueText(*v, enumOf(inputs[k]));
    in.push_back(*v);
  }
  std::vector<ovix_var_container_t> outs;
  const int32_t status = ObjectHost::invoke(object, nameOf(method), in, outs, outputs.size());
  ctl.objectHost().free(in);
  std::string lines;
  for (size_t k = 0; k < outs.size() && k < outputs.size(); ++k)
    lines += "  " + std::string(nameOf(outputs[k])) + " = " + valueText(outs[k], enumOf(outputs[k])) + "\n";
  ctl.objectHost().free(outs);
  // 0x9000FFFF is a pending request, as SaveData answers while its export runs: not a failure.
  if (status < 0 && status != kPending)
    return failed(kFailed, w[1] + "." + w[2] + "(" + shown + ") failed with " + statusText(status));
  out << nameOf(method) << "(" << shown << ")  -> " << statusText(status) << "\n" << lines;
  return {};
}

}  // namespace

// Looks at the words alone and needs no controller, so a whole session can be checked up front.
std::string checkStep(const std::vector<std::string>& words) {
  if (words.empty()) return "empty step";
  const std::string& verb = words[0];
  const size_t n = words.size();
  if (verb == "get") return n == 3 ? "" : "get takes NAME PROPERTY";
  if (verb == "set") return n == 4 ? "" : "set takes NAME PROPERTY VALUE";
  if (verb == "call") return n >= 3 ? "" : "call takes NAME METHOD [ARG...]";
  if (verb == "list") return n == 1 ? "" : "list takes no arguments";
  if (verb == "load") return n == 2 ? "" : "load takes FILE";
  if (verb == "run") {
    if (n != 2) return "run takes SECONDS";
    char* end = nullptr;
    const double s = std::strtod(words[1].c_str(), &end);
    // The text must be a number to its very end: "5e2" passes as 500, "5s" does not. Writing !(s >
    // 0) instead of s <= 0 also refuses NaN, and the upper limit refuses infinity.
    if (words[1].empty() || *end != '\0' || !(s > 0) || s > kMaxRunSeconds)
      return "run: '" + words[1] + "' is not a number of seconds above 0 and up to " +
             std::to_string(static_cast<int>(kMaxRunSeconds));
    return {};
  }
  return "unknown step '" + verb + "' (get, set, call, run, list, load)";
}

// words[0] is read unchecked, and an unknown verb would fall through as a success, which is why
// checkStep has to come first.
StepOutcome runStep(sim::Controller& ctl, const std::vector<std::string>& words, std::ostream& out) {
  const size_t storageBefore = ctl.objectHost().liveStorage();
  StepOutcome outcome;
  const std::string& verb = words[0];
  if (verb == "get") {
    outcome = getStep(ctl, words, out);
  } else if (verb == "set") {
    outcome = setStep(ctl, words, out);
  } else if (verb == "call") {
    outcome = callStep(ctl, words, out);
  } else if (verb == "run") {
    const double seconds = std::strtod(words[1].c_str(), nullptr);
    // The clock takes a million units per second, rounded to the nearest: 0.25 s becomes 250000.
    ctl.advance(static_cast<uint64_t>(std::llround(seconds * 1e6)));
    out << "ran " << number(seconds, 15) << " s\n";
  } else if (verb == "list") {
    outcome.error = list(ctl, out);
    outcome.code = outcome.error.empty() ? 0 : kFailed;
  } else if (verb == "load") {
    if (!ctl.config().loadElement(words[1]))
      return failed(kFailed, "cannot load '" + words[1] + "': " + ctl.config().lastError());
    ctl.settle();
    out << "loaded " << words[1] << " into the configuration system\n";
  }
  // The storage is compared only after success, so a step that failed keeps its own message.
  if (outcome.code == 0 && ctl.objectHost().liveStorage() > storageBefore)
    return failed(kFailed, "the step left host storage unfreed");
  return outcome;
}

}  // namespace objects
