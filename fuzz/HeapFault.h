// A module-heap failure point taken from the front of a fuzz input, so that the out-of-memory
// paths are fuzzed with the rest. The first byte: bits 0 to 6 the allocation of the run that fails
// first (0: none, 1: the first), bit 7 set for every allocation from that one on, clear for that
// one alone. An empty input selects no failure.
#ifndef OVTRACE_FUZZ_HEAPFAULT_H
#define OVTRACE_FUZZ_HEAPFAULT_H

#include <stddef.h>
#include <stdint.h>

#include <sim/Controller.h>

namespace fuzz {

class HeapFault {
 public:
  // Takes the selector byte off the input.
  static HeapFault FromInput(const uint8_t*& data, size_t& size) {
    HeapFault f;
    if (size == 0) return f;
    f.nth_ = data[0] & 0x7Fu;
    f.fromThenOn_ = (data[0] & 0x80u) != 0;
    ++data;
    --size;
    return f;
  }

  bool selected() const { return nth_ != 0; }

  void arm(sim::Heap& heap) {
    failures_ = heap.failuresInjected();
    if (fromThenOn_) {
      heap.failFrom(nth_);
    } else {
      heap.failNth(nth_);
    }
  }
  // Cancels the failure; true when one was injected since arm().
  bool disarm(sim::Heap& heap) {
    heap.failNth(0);
    heap.failFrom(0);
    return heap.failuresInjected() != failures_;
  }

 private:
  uint32_t nth_ = 0;
  bool fromThenOn_ = false;
  uint64_t failures_ = 0;
};

}  // namespace fuzz

#endif
