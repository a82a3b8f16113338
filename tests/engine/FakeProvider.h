// Test doubles of the configuration's providers: a provider whose states, apply and check results
// the test sets, recording the signals it gets, and a configuration that takes such providers.
#ifndef OVTRACE_TESTS_ENGINE_FAKEPROVIDER_H
#define OVTRACE_TESTS_ENGINE_FAKEPROVIDER_H

#include <string>
#include <vector>

#include "engine/TraceConfig.h"

namespace test {

class FakeProvider;

// What happened, in order, across all providers of one test.
struct Event {
  enum Kind { Signal, Acted, Enter, Leave, Apply, Check };
  Kind kind;
  const FakeProvider* provider;
  const TraceConfig::IProvider* sender;
  int state;
  bool operator==(const Event& o) const {
    return kind == o.kind && provider == o.provider && sender == o.sender && state == o.state;
  }
};

class FakeProvider : public TraceConfig::IProvider {
 public:
  FakeProvider(TraceConfig& owner, std::vector<Event>& events) : IProvider(owner, "FakeProvider"), events_(events) {}

  void report(OvTraceRecorderStateEnum s) { reportState(s); }
  void set(OvTraceRecorderStateEnum s) { setState(s); }

  // applyConfig returns applyResult; after 0x9000FFFF, checkTrace answers busy for checksBusy
  // calls (negative: for ever), then checkResult.
  int32_t applyResult = 0;
  mutable int checksBusy = 0;
  int32_t checkResult = 0;
  // Reported from within applyConfig when not 0.
  OvTraceRecorderStateEnum reportOnApply = static_cast<OvTraceRecorderStateEnum>(0);

  int32_t addDataPoint(const char*) override { return 0; }
  int32_t addStartTrigger(const char*, const Trace::Trigger&) override { return 0; }
  int32_t removeDataPoint(const char*) override { return 0; }
  int32_t removeStartTrigger(const char*, const Trace::Trigger&) override { return 0; }
  int32_t applyConfig() override {
    events_.push_back({Event::Apply, this, nullptr, 0});
    if (reportOnApply != 0) reportState(reportOnApply);
    return applyResult;
  }
  int32_t checkTrace() const override {
    events_.push_back({Event::Check, this, nullptr, 0});
    if (checksBusy != 0) {
      if (checksBusy > 0) --checksBusy;
      return static_cast<int32_t>(0x9000FFFF);
    }
    return checkResult;
  }
  void signalState(IProvider* sender, OvTraceRecorderStateEnum s) override {
    events_.push_back({Event::Signal, this, sender, s});
    IProvider::signalState(sender, s);
  }
  void enterStateQueueing() override {
    events_.push_back({Event::Enter, this, nullptr, 0});
    IProvider::enterStateQueueing();
  }
  void leaveStateQueueing() override {
    events_.push_back({Event::Leave, this, nullptr, 0});
    IProvider::leaveStateQueueing();
  }

 protected:
  void do_signalState(IProvider* sender, OvTraceRecorderStateEnum s) override {
    events_.push_back({Event::Acted, this, sender, s});
  }

 private:
  std::vector<Event>& events_;
};

// A configuration with fake providers in the drive and variable slots.
class FakeConfig : public TraceConfig {
 public:
  FakeConfig() : TraceConfig("FakeConfig") {}

  FakeProvider& addProvider(unsigned slot, std::vector<Event>& events) {
    auto* p = new FakeProvider(*this, events);
    attachProvider(slot, p);
    return *p;
  }
  void force(OvTraceRecorderStateEnum s, uint8_t flagBits) {
    setState(s);
    changeFlags(flagBits, static_cast<uint8_t>(~flagBits));
  }
};

}  // namespace test

#endif
