// Test double of a configuration's provider, for the engine's tests of the recorder state and of
// the activation and for the block tests that need a configuration to activate: its reports,
// apply and check results are what the test sets, and it can log the calls it gets. A
// configuration that takes such providers goes with it.
#ifndef OVTRACE_TESTS_SUPPORT_FAKEPROVIDER_H
#define OVTRACE_TESTS_SUPPORT_FAKEPROVIDER_H

#include <atomic>
#include <vector>

#include "engine/LocalTracer.h"
#include "engine/TraceConfig.h"

namespace test {

class FakeProvider;

// What happened, in order, across the providers that log into one list.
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
  // events: where the calls are logged, or null for no log. The log is no place for calls from
  // other tasks (an activation in the background processor): it takes no lock.
  explicit FakeProvider(TraceConfig& owner, std::vector<Event>* events = nullptr)
      : IProvider(owner, "FakeProvider"), events_(events) {}

  static constexpr OvTraceRecorderStateEnum kNoReport = static_cast<OvTraceRecorderStateEnum>(0);

  void report(OvTraceRecorderStateEnum s) { reportState(s); }
  void set(OvTraceRecorderStateEnum s) { setState(s); }

  // Reported by addDataPoint when not kNoReport.
  OvTraceRecorderStateEnum reportOnAdd = kNoReport;
  // applyConfig reports reportOnApply (when not kNoReport) and returns applyResult.
  int32_t applyResult = 0;
  OvTraceRecorderStateEnum reportOnApply = kNoReport;
  // After OVTRACE_E_BUSY from applyConfig, checkTrace answers busy for checksBusy calls (negative:
  // until finishApplying), then reports reportOnCheck (when not kNoReport) and returns
  // checkResult. Atomic: the test may end the applying while the background processor checks.
  mutable std::atomic<int> checksBusy{0};
  int32_t checkResult = 0;
  OvTraceRecorderStateEnum reportOnCheck = kNoReport;
  // The configuration's own reports of a forced start (WAIT_STOP_EVENT) and stop (PROCESS_DATA)
  // are taken over as a recorder would.
  bool followsForces = false;

  // Applying goes on until finishApplying().
  void keepApplying() {
    applyResult = OVTRACE_E_BUSY;
    reportOnApply = kNoReport;
    checksBusy = -1;
  }
  void finishApplying() { checksBusy = 0; }

  // Acts as a variable tracer would: a data point makes it READY_TO_APPLY, applying (at once or
  // once finished) makes it wait for its start trigger, and forces are followed.
  FakeProvider& actAsRecorder() {
    reportOnAdd = READY_TO_APPLY;
    reportOnApply = WAIT_START_TRIGGER;
    reportOnCheck = WAIT_START_TRIGGER;
    followsForces = true;
    return *this;
  }

  int32_t addDataPoint(const char*) override {
    if (reportOnAdd != kNoReport) reportState(reportOnAdd);
    return 0;
  }
  int32_t addStartTrigger(const char*, const Trace::Trigger&) override { return 0; }
  int32_t removeDataPoint(const char*) override { return 0; }
  int32_t removeStartTrigger(const char*, const Trace::Trigger&) override { return 0; }
  int32_t applyConfig() override {
    log({Event::Apply, this, nullptr, 0});
    if (reportOnApply != kNoReport) reportState(reportOnApply);
    return applyResult;
  }
  int32_t checkTrace() const override {
    log({Event::Check, this, nullptr, 0});
    int busy = checksBusy.load();
    while (busy != 0) {
      if (busy < 0 || checksBusy.compare_exchange_weak(busy, busy - 1)) return OVTRACE_E_BUSY;
    }
    if (reportOnCheck != kNoReport) const_cast<FakeProvider*>(this)->reportState(reportOnCheck);
    return checkResult;
  }
  void signalState(IProvider* sender, OvTraceRecorderStateEnum s) override {
    log({Event::Signal, this, sender, s});
    IProvider::signalState(sender, s);
  }
  void enterStateQueueing() override {
    log({Event::Enter, this, nullptr, 0});
    IProvider::enterStateQueueing();
  }
  void leaveStateQueueing() override {
    log({Event::Leave, this, nullptr, 0});
    IProvider::leaveStateQueueing();
  }

 protected:
  void do_signalState(IProvider* sender, OvTraceRecorderStateEnum s) override {
    log({Event::Acted, this, sender, s});
    if (followsForces && sender == nullptr && (s == WAIT_STOP_EVENT || s == PROCESS_DATA)) reportState(s);
  }

 private:
  void log(const Event& e) const {
    if (events_ != nullptr) events_->push_back(e);
  }

  std::vector<Event>* events_;
};

// A configuration whose provider slots hold fake providers.
class FakeConfig : public TraceConfig {
 public:
  // The slot the variable tracer registers for.
  static constexpr unsigned kVariableSlot = LocalTracer::kSlot;

  FakeConfig() : TraceConfig("FakeConfig") {}

  // A configuration ready to be activated, with one provider in the variable slot that acts as a
  // recorder (FakeProvider::actAsRecorder) and has a data point.
  static FakeConfig* ReadyToRecord() {
    auto* c = new FakeConfig;
    c->addProvider(kVariableSlot).actAsRecorder().addDataPoint("x");
    return c;
  }

  FakeProvider& addProvider(unsigned slot, std::vector<Event>& events) { return attach(slot, &events); }
  FakeProvider& addProvider(unsigned slot) { return attach(slot, nullptr); }
  // The fake provider in the variable slot.
  FakeProvider& variable() const { return *static_cast<FakeProvider*>(provider(kVariableSlot)); }

  void force(OvTraceRecorderStateEnum s, uint8_t flagBits) {
    setState(s);
    changeFlags(flagBits, static_cast<uint8_t>(~flagBits));
  }

 private:
  FakeProvider& attach(unsigned slot, std::vector<Event>* events) {
    auto* p = new FakeProvider(*this, events);
    attachProvider(slot, p);
    return *p;
  }
};

}  // namespace test

#endif
