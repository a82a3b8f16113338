// The trace object's stored settings: the record the diagnostics front end edits, kept in the
// configuration system as the element "pavoOrvane/TraceCfg". Where each field is stored, and
// under which texts, is the table of persistence/SettingsSchema.h.
#ifndef OVTRACE_PERSISTENCE_OVIXTRACECONFIG_H
#define OVTRACE_PERSISTENCE_OVIXTRACECONFIG_H

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <new>
#include <string>

#include <rtapi/cosy.h>

#include "platform/KxCore.h"
#include "platform/Status.h"

namespace Trace {

// Binds a container to the module heap wherever its code is instantiated; std::string itself
// is instantiated in the standard library, whose operator new is the host's.
template <class T>
struct ModuleHeapAllocator {
  using value_type = T;
  ModuleHeapAllocator() noexcept = default;
  template <class U>
  ModuleHeapAllocator(const ModuleHeapAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    void* block = KX::Core::HeapMalloc(n * sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* block, size_t) noexcept { KX::Core::HeapFree(block); }
  template <class U>
  bool operator==(const ModuleHeapAllocator<U>&) const noexcept {
    return true;
  }
  template <class U>
  bool operator!=(const ModuleHeapAllocator<U>&) const noexcept {
    return false;
  }
};

using HeapText = std::basic_string<char, std::char_traits<char>, ModuleHeapAllocator<char>>;

namespace SettingsSchema {
struct Setting;
}

class OvixTraceConfig {
 public:
  static constexpr uint32_t kDataPoints = 32;
  static constexpr const char* kElementName = "pavoOrvane/TraceCfg";
  static constexpr const char* kDefaultInstance = "NewTraceConfig";
  static constexpr const char* kElementType = "tracecfg";
  static constexpr const char* kElementOwner = "pavoOrvane";
  static constexpr const char* kElementVersion = "5.5.0";
  static constexpr const char* kTypeId = "TraceCfg";
  // Longest text FormatReal writes, without the zero ("-1.23457e-38" and the like).
  static constexpr size_t kRealTextSize = 16;

  struct StartTrigger {
    uint32_t condition = 20;
    float threshold = 0.0f;
    float window = 0.0f;
    HeapText dataPoint;
  };

  // The defaults the trace object starts from; no allocation (the texts are short).
  explicit OvixTraceConfig(const char* instance = kDefaultInstance) noexcept;

  // Fills the record from the stored element; missing or unusable entries keep their fields (an
  // unusable REAL is logged). All or nothing: OVTRACE_E_NO_MEMORY leaves the record as it was,
  // and so does OVTRACE_E_INTERNAL for an element that is stored but cannot be read (the
  // configuration system fails to open it, or its file is malformed). A missing element is OK.
  Status load();
  // Writes the whole record and saves the element: OVTRACE_S_OK, or OVTRACE_E_INTERNAL when the
  // configuration system refused a step (the stored file is then untouched). Takes no heap.
  Status save() const;

  // Property helpers over an open element. readRealValue and readStringValue return whether a
  // value was read (the target is unchanged otherwise); readStringValue may throw bad_alloc. A
  // stored REAL that is no finite number, or is negative where negativeAllowed is false, is
  // logged with its path and text and leaves the value as it was.
  static bool readRealValue(float& value, CosyHandle element, const char* path, bool negativeAllowed = true);
  static bool readStringValue(HeapText& text, CosyHandle element, const char* path);
  static int32_t writeRealValue(CosyHandle element, const char* path, float value);

  // The stored text of a REAL: %g with precision 6, "." whatever the locale. Returns its length;
  // out holds it zero-terminated.
  static size_t FormatReal(float value, char (&out)[kRealTextSize + 1]);
  // The value of a stored REAL text: leading blanks and a "+" allowed, the longest number prefix
  // converted; no number, or one that is not finite as a REAL, is 0.
  static float ParseReal(const char* text);
  // The same, but false (value unchanged) where ParseReal gives 0 for want of a number.
  static bool ReadReal(const char* text, float& value);

  // The enumeration texts. *Text returns null for a value without one; *Value returns false for
  // an unknown text (exact, case-sensitive).
  static const char* EventText(uint32_t value);
  static bool EventValue(const char* text, uint32_t& value);
  // As EventValue with the case ignored: the configuration-load block reads hand-edited elements.
  static bool EventValueIgnoringCase(const char* text, uint32_t& value);
  static const char* TaskClassText(uint32_t value);
  static bool TaskClassValue(const char* text, uint32_t& value);
  static const char* ErrorReactionText(uint32_t value);
  static bool ErrorReactionValue(const char* text, uint32_t& value);

  const char* instance() const { return instance_; }

  HeapText typeId;
  std::array<HeapText, kDataPoints> dataPoints;
  float totalRecordingTime = 5.0f;
  float triggerOffsetTime = 0.0f;
  float drivoxSampleTime = 0.0004f;
  uint32_t plcTaskClass = 1;
  float plcSampleTime = 0.0f;
  std::array<StartTrigger, 2> startTriggers;
  uint32_t errorReaction = 10;
  HeapText recordedDataName;

 private:
  void loadFrom(CosyHandle element);
  void loadList(const SettingsSchema::Setting& list, CosyHandle element);
  bool saveTo(CosyHandle element) const;

  const char* instance_;  // a constant text the owner keeps
};

}  // namespace Trace

#endif
