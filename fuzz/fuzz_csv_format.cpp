// The CSV fields of arbitrary bit patterns against the C formats they stand for: "%.8g" and
// "%.15g" for REAL and LREAL, "%f" for relative times, "%ld%c%06u" for time stamps where 32-bit
// seconds hold them (elsewhere the writer's own rule: 64-bit seconds, and the sign kept for a
// time between -1 s and 0), "%d" and "%u" for the integer types; the decimal mark replaces the
// point. Every field is written into a buffer of exactly its documented maximum, so that a
// longer text is caught.
//
// The input's first byte selects a module-heap failure (HeapFault.h), armed while the fields are
// written: the formatters take nothing from the heap (the writer calls them for every value), so
// no failure may be met and every text stays exact.
#include <fuzzer/FuzzedDataProvider.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "persistence/CsvWriter.h"

#include "HeapFault.h"

namespace {

struct Field {
  explicit Field(size_t capacity) : bytes(new char[capacity]), max(capacity) {}
  std::unique_ptr<char[]> bytes;
  size_t max;
  char* begin() { return bytes.get(); }
};

[[noreturn]] void Mismatch(const char* what, const char* expected, const char* begin, const char* end) {
  fprintf(stderr, "fuzz_csv_format: %s: expected \"%s\", got \"%.*s\"\n", what, expected, static_cast<int>(end - begin),
          begin);
  abort();
}

// Checks the field's end and text; the reference text has its point replaced by the mark.
void Expect(const char* what, Field& f, const char* end, const char* reference, char mark) {
  if (end < f.begin() || end > f.begin() + f.max) {
    fprintf(stderr, "fuzz_csv_format: %s: end %td outside 0..%zu\n", what, end - f.begin(), f.max);
    abort();
  }
  char expected[64];
  snprintf(expected, sizeof expected, "%s", reference);
  if (mark != '.') {
    if (char* dot = strchr(expected, '.')) *dot = mark;
  }
  const size_t n = static_cast<size_t>(end - f.begin());
  if (n != strlen(expected) || memcmp(f.begin(), expected, n) != 0) Mismatch(what, expected, f.begin(), end);
}

void CheckReal(uint32_t bits, char mark) {
  float v;
  memcpy(&v, &bits, 4);
  char ref[64];
  snprintf(ref, sizeof ref, "%.8g", static_cast<double>(v));
  Field f(Csv::kValueMax);
  Expect("FormatReal", f, Csv::FormatReal(f.begin(), v, mark), ref, mark);
}

void CheckLReal(uint64_t bits, char mark) {
  double v;
  memcpy(&v, &bits, 8);
  char ref[64];
  snprintf(ref, sizeof ref, "%.15g", v);
  Field f(Csv::kValueMax);
  Expect("FormatLReal", f, Csv::FormatLReal(f.begin(), v, mark), ref, mark);
}

void CheckTimeStamp(int64_t t, char mark) {
  const int64_t seconds = t / 1000000;
  const int64_t rest = t % 1000000;
  const unsigned fraction = static_cast<unsigned>(rest < 0 ? -rest : rest);
  char ref[64];
  // 64-bit seconds; the quotient 0 of a negative time loses its sign, so it is written.
  snprintf(ref, sizeof ref, "%s%lld%c%06u", (seconds == 0 && t < 0) ? "-" : "", static_cast<long long>(seconds), mark,
           fraction);
  if (seconds >= INT32_MIN && seconds <= INT32_MAX && !(t < 0 && t > -1000000)) {
    // Where the 32-bit format is defined, the rule gives what it gives.
    char narrow[64];
    snprintf(narrow, sizeof narrow, "%ld%c%06u", static_cast<long>(seconds), mark, fraction);
    if (strcmp(narrow, ref) != 0) Mismatch("time stamp reference", narrow, ref, ref + strlen(ref));
  }
  Field f(Csv::kTimeStampMax);
  // The mark is in ref already; Expect must not replace anything else.
  Expect("FormatTimeStamp", f, Csv::FormatTimeStamp(f.begin(), t, mark), ref, '.');
}

void CheckRelativeTime(int64_t t, int64_t reference, char mark) {
  const int64_t delta = static_cast<int64_t>(static_cast<uint64_t>(t) - static_cast<uint64_t>(reference));
  char ref[64];
  snprintf(ref, sizeof ref, "%f", static_cast<double>(delta) / 1000000.0);
  Field f(Csv::kRelativeTimeMax);
  Expect("FormatRelativeTime", f, Csv::FormatRelativeTime(f.begin(), t, reference, mark), ref, mark);
}

void CheckIntegers(uint32_t word) {
  char ref[64];
  snprintf(ref, sizeof ref, "%lu", static_cast<unsigned long>(word));
  Field u(Csv::kSiosTimeMax);
  Expect("FormatUnsigned", u, Csv::FormatUnsigned(u.begin(), word), ref, '.');
  snprintf(ref, sizeof ref, "%d", static_cast<int32_t>(word));
  Field s(Csv::kValueMax);
  Expect("FormatSigned", s, Csv::FormatSigned(s.begin(), static_cast<int32_t>(word)), ref, '.');
}

// The value table by IEC type code; an empty text for a slot too short or a type without text.
void ReferenceValue(char* ref, size_t n, const uint8_t* slot, uint32_t slotBytes, uint32_t type) {
  ref[0] = '\0';
  if (slotBytes < 4) return;
  uint8_t b[8] = {};
  memcpy(b, slot, slotBytes < 8 ? slotBytes : 8);
  int8_t i8;
  int16_t i16;
  int32_t i32;
  uint16_t u16;
  uint32_t u32;
  float f;
  double d;
  memcpy(&i8, b, 1);
  memcpy(&i16, b, 2);
  memcpy(&i32, b, 4);
  memcpy(&u16, b, 2);
  memcpy(&u32, b, 4);
  memcpy(&f, b, 4);
  memcpy(&d, b, 8);
  switch (type) {
    case 1:
      snprintf(ref, n, "%s", b[0] != 0 ? "1" : "0");
      break;
    case 2:
      snprintf(ref, n, "%d", i8);
      break;
    case 3:
      snprintf(ref, n, "%d", i16);
      break;
    case 4:
    case 12:
      snprintf(ref, n, "%d", i32);
      break;
    case 5:
      snprintf(ref, n, "%u", b[0]);
      break;
    case 6:
      snprintf(ref, n, "%u", u16);
      break;
    case 7:
    case 11:
    case 13:
    case 16:
    case 17:
    case 18:
    case 19:
      snprintf(ref, n, "%u", u32);
      break;
    case 8:
      snprintf(ref, n, "%.8g", static_cast<double>(f));
      break;
    case 14:
      if (slotBytes >= 8) snprintf(ref, n, "%.15g", d);
      break;
    default:
      break;
  }
}

void CheckValue(FuzzedDataProvider& in, char mark) {
  const uint32_t type = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 25) : in.ConsumeIntegral<uint32_t>();
  const uint32_t slotBytes = in.ConsumeIntegralInRange<uint32_t>(0, 12);
  std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(slotBytes);
  bytes.resize(slotBytes);
  // Exactly what the row holds from the slot on.
  std::unique_ptr<uint8_t[]> slot(new uint8_t[slotBytes]);
  if (slotBytes != 0) memcpy(slot.get(), bytes.data(), slotBytes);
  char ref[64];
  ReferenceValue(ref, sizeof ref, slot.get(), slotBytes, type);
  Field f(Csv::kValueMax);
  Expect("FormatValue", f, Csv::FormatValue(f.begin(), slot.get(), slotBytes, type, mark), ref, mark);
}

void CheckSettings(char separator, char mark) {
  const bool known = separator == '\t' || separator == ' ' || separator == ',' || separator == ';' ||
                     separator == ':' || separator == '|';
  const char expectedSeparator = known ? separator : ',';
  const char effective = Csv::EffectiveSeparator(separator);
  if (effective != expectedSeparator) {
    fprintf(stderr, "fuzz_csv_format: separator %d gives %d, expected %d\n", separator, effective, expectedSeparator);
    abort();
  }
  const char expectedMark = (mark == ',' && effective != ',') ? ',' : '.';
  const char got = Csv::EffectiveDecimalMark(mark, effective);
  if (got != expectedMark) {
    fprintf(stderr, "fuzz_csv_format: mark %d with separator %d gives %d\n", mark, effective, got);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::HeapFault fault = fuzz::HeapFault::FromInput(data, size);
  sim::Heap& heap = sim::heap();
  fault.arm(heap);
  FuzzedDataProvider in(data, size);
  CheckSettings(in.ConsumeIntegral<char>(), in.ConsumeIntegral<char>());
  while (in.remaining_bytes() != 0) {
    const char mark = in.ConsumeBool() ? ',' : '.';
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
      case 0:
        CheckReal(in.ConsumeIntegral<uint32_t>(), mark);
        break;
      case 1:
        CheckLReal(in.ConsumeIntegral<uint64_t>(), mark);
        break;
      case 2:
        CheckTimeStamp(in.ConsumeIntegral<int64_t>(), mark);
        break;
      case 3: {
        const int64_t t = in.ConsumeIntegral<int64_t>();
        // Mostly a trigger time near the sample, as recordings have.
        const int64_t reference = in.ConsumeBool()
                                      ? static_cast<int64_t>(static_cast<uint64_t>(t) - in.ConsumeIntegral<uint32_t>())
                                      : in.ConsumeIntegral<int64_t>();
        CheckRelativeTime(t, reference, mark);
        break;
      }
      case 4:
        CheckIntegers(in.ConsumeIntegral<uint32_t>());
        break;
      default:
        CheckValue(in, mark);
        break;
    }
  }
  if (fault.disarm(heap)) {
    fprintf(stderr, "fuzz_csv_format: the formatters allocated from the module heap\n");
    abort();
  }
  return 0;
}
