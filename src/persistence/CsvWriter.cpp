#include "persistence/CsvWriter.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <charconv>

#include "engine/RecordingReader.h"
#include "engine/SampleBlock.h"
#include "engine/TraceConfig.h"
#include "platform/EventLog.h"
#include "platform/KxCore.h"
#include "platform/ModuleTasks.h"
#include "rtapi/IecValues.h"

namespace Csv {

char EffectiveSeparator(char first) {
  switch (first) {
    case '\t':
    case ' ':
    case ',':
    case ';':
    case ':':
    case '|':
      return first;
    default:
      return ',';
  }
}

char EffectiveDecimalMark(char first, char separator) { return first == ',' && separator != ',' ? ',' : '.'; }

namespace {

// The decimal point of a formatted number becomes the decimal mark; texts such as "inf" and
// "nan" have none.
char* SubstituteMark(char* begin, char* end, char decimalMark) {
  if (decimalMark != '.') {
    if (char* dot = static_cast<char*>(memchr(begin, '.', static_cast<size_t>(end - begin)))) *dot = decimalMark;
  }
  return end;
}

// The last count digits of value, with leading zeros.
char* Digits(char* out, uint32_t value, int count) {
  for (int i = count - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + count;
}

// A 64-bit magnitude in 32-bit arithmetic where it fits: 64-bit division is a library call on
// this target, and a time stamp's seconds always fit.
char* Magnitude(char* out, uint64_t value) {
  if (value <= UINT32_MAX) return std::to_chars(out, out + 10, static_cast<uint32_t>(value)).ptr;
  return std::to_chars(out, out + 20, value).ptr;
}

constexpr uint64_t kPowersOf10[] = {1ull,           10ull,           100ull,          1000ull,      10000ull,
                                    100000ull,      1000000ull,      10000000ull,     100000000ull, 1000000000ull,
                                    10000000000ull, 100000000000ull, 1000000000000ull};

// "%.8g" of a float worked out in 64-bit integers from its exact binary value, rounded half to
// even as printf rounds, at a fraction of the cost of the general conversion. Covers zeros and
// 1e-5 <= |v| < 2^62, where the scaled value fits in 64 bits; null elsewhere.
char* FormatRealExactly(char* out, float value, char decimalMark) {
  uint32_t bits;
  memcpy(&bits, &value, sizeof bits);
  const uint32_t biased = (bits >> 23) & 0xFFu;
  if ((bits & 0x7FFFFFFFu) == 0) {
    if ((bits >> 31) != 0) *out++ = '-';
    *out = '0';
    return out + 1;
  }
  if (biased == 0 || biased == 0xFF) return nullptr;  // subnormal, infinite, not a number
  const uint32_t mantissa = (bits & 0x7FFFFFu) | 0x800000u;
  const int exponent = static_cast<int>(biased) - 150;  // |value| = mantissa * 2^exponent
  if (exponent > 38) return nullptr;
  // |value| = x / 2^shift with x an integer.
  const uint64_t x = exponent >= 0 ? static_cast<uint64_t>(mantissa) << exponent : mantissa;
  const int shift = exponent >= 0 ? 0 : -exponent;
  // floor(log10 |value|), or one less: 1233 / 4096 lies just below log10(2).
  int power = ((23 + exponent) * 1233) >> 12;
  uint32_t digits = 0;  // eight significant digits
  for (int tries = 0;; ++tries) {
    if (tries == 3) return nullptr;
    const int scale = 7 - power;
    uint64_t q, rest, half;
    if (scale >= 0) {
      if (scale > 12 || shift > 40) return nullptr;  // below 1e-5
      const uint64_t scaled = x * kPowersOf10[scale];
      q = scaled >> shift;
      rest = scaled & ((1ull << shift) - 1);
      half = shift != 0 ? 1ull << (shift - 1) : 1;  // no rest without a shift
    } else {
      const uint64_t divisor = kPowersOf10[-scale];
      q = x / divisor;
      rest = x % divisor;
      half = divisor / 2;
    }
    if (q >= 100000000u) {
      ++power;
      continue;
    }
    if (q < 10000000u) {
      --power;
      continue;
    }
    digits = static_cast<uint32_t>(q) + ((rest > half || (rest == half && (q & 1) != 0)) ? 1 : 0);
    break;
  }
  if (digits == 100000000u) {
    digits = 10000000u;
    ++power;
  }
  int count = 8;
  while (digits % 10 == 0) {
    digits /= 10;
    --count;
  }
  char text[8];
  Digits(text, digits, count);
  if ((bits >> 31) != 0) *out++ = '-';
  if (power < -4 || power >= 8) {
    *out++ = text[0];
    if (count > 1) {
      *out++ = decimalMark;
      memcpy(out, text + 1, static_cast<size_t>(count - 1));
      out += count - 1;
    }
    *out++ = 'e';
    *out++ = power < 0 ? '-' : '+';
    return Digits(out, static_cast<uint32_t>(power < 0 ? -power : power), 2);
  }
  if (power < 0) {
    *out++ = '0';
    *out++ = decimalMark;
    for (int i = power + 1; i < 0; ++i) *out++ = '0';
    memcpy(out, text, static_cast<size_t>(count));
    return out + count;
  }
  const int whole = power + 1;
  for (int i = 0; i < whole; ++i) *out++ = i < count ? text[i] : '0';
  if (count > whole) {
    *out++ = decimalMark;
    memcpy(out, text + whole, static_cast<size_t>(count - whole));
    out += count - whole;
  }
  return out;
}

// Below this size a difference of microseconds is exactly what "%f" gives of it in seconds: the
// quotient is under 2^31, so its rounding error stays below a quarter of the sixth place.
constexpr uint64_t kExactRelativeTime = 2147483648000000ull;

}  // namespace

char* FormatTimeStamp(char* out, int64_t epochTime, char decimalMark) {
  const int64_t seconds = epochTime / 1000000;
  int64_t fraction = epochTime % 1000000;
  if (fraction < 0) {
    fraction = -fraction;
    if (seconds == 0) *out++ = '-';
  }
  if (seconds < 0) *out++ = '-';
  out = Magnitude(out, seconds < 0 ? 0 - static_cast<uint64_t>(seconds) : static_cast<uint64_t>(seconds));
  *out++ = decimalMark;
  return Digits(out, static_cast<uint32_t>(fraction), 6);
}

char* FormatUnsigned(char* out, uint32_t value) { return std::to_chars(out, out + kSiosTimeMax, value).ptr; }

char* FormatSigned(char* out, int32_t value) { return std::to_chars(out, out + kValueMax, value).ptr; }

char* FormatRelativeTime(char* out, int64_t epochTime, int64_t referenceTime, char decimalMark) {
  // Wrapping difference: a corrupt time gives a wrong number, never undefined behaviour.
  const int64_t delta = static_cast<int64_t>(static_cast<uint64_t>(epochTime) - static_cast<uint64_t>(referenceTime));
  const uint64_t magnitude = delta < 0 ? 0 - static_cast<uint64_t>(delta) : static_cast<uint64_t>(delta);
  if (magnitude < kExactRelativeTime) {
    if (delta < 0) *out++ = '-';
    out = std::to_chars(out, out + 10, static_cast<uint32_t>(magnitude / 1000000)).ptr;
    *out++ = decimalMark;
    return Digits(out, static_cast<uint32_t>(magnitude % 1000000), 6);
  }
  const double seconds = static_cast<double>(delta) / 1000000.0;
  char* end = std::to_chars(out, out + kRelativeTimeMax, seconds, std::chars_format::fixed, 6).ptr;
  return SubstituteMark(out, end, decimalMark);
}

char* FormatReal(char* out, float value, char decimalMark) {
  if (char* end = FormatRealExactly(out, value, decimalMark)) return end;
  char* end = std::to_chars(out, out + kValueMax, static_cast<double>(value), std::chars_format::general, 8).ptr;
  return SubstituteMark(out, end, decimalMark);
}

char* FormatLReal(char* out, double value, char decimalMark) {
  char* end = std::to_chars(out, out + kValueMax, value, std::chars_format::general, 15).ptr;
  return SubstituteMark(out, end, decimalMark);
}

namespace {

// The text of a loaded value: the CSV writer's formatting of each kind of number.
struct TextOf {
  char* out;
  char decimalMark;
  char* operator()() const { return out; }
  char* operator()(bool v) const {
    *out = v ? '1' : '0';
    return out + 1;
  }
  char* operator()(int32_t v) const { return FormatSigned(out, v); }
  char* operator()(uint32_t v) const { return FormatUnsigned(out, v); }
  char* operator()(float v) const { return FormatReal(out, v, decimalMark); }
  char* operator()(double v) const { return FormatLReal(out, v, decimalMark); }
};

}  // namespace

char* FormatValue(char* out, const uint8_t* slot, uint32_t slotBytes, uint32_t iecType, char decimalMark) {
  const rtapi::IecLoad load = rtapi::IecLoadFor<rtapi::kRuleAsText>(iecType);
  // A slot is never narrower than 4 bytes: fewer is the end of a row, which holds no value.
  if (slotBytes < 4 || slotBytes < rtapi::IecLoadBytes(load)) return out;
  return rtapi::IecVisit(load, slot, TextOf{out, decimalMark});
}

char* FormatColumn(char* out, const Trace::SampleRow& row, const Trace::Column& column, char decimalMark) {
  return Trace::RecordingReader::Visit<rtapi::kRuleAsText>(row, column, TextOf{out, decimalMark});
}

namespace {

constexpr size_t kLineFixed = kTimeStampMax + 1 + kSiosTimeMax + 1 + kRelativeTimeMax;
constexpr size_t kLineEnd = 2;  // CR LF

}  // namespace

RowFormatter::~RowFormatter() { KX::Core::HeapFree(line_); }

Status RowFormatter::prepare(const Trace::DataPointTable* table, uint32_t rowSize) {
  const uint32_t count = table->count;
  if (count > (SIZE_MAX - kLineFixed - kLineEnd) / (kValueMax + 1)) return OVTRACE_E_NO_MEMORY;
  if (count > capacity_ || line_ == nullptr) {
    capacity_ = 0;
    KX::Core::HeapFree(line_);
    line_ = static_cast<char*>(KX::Core::HeapMalloc(kLineFixed + count * (kValueMax + 1) + kLineEnd));
    if (line_ == nullptr) return OVTRACE_E_NO_MEMORY;
    capacity_ = count;
  }
  // A table that claims more than the row holds gives empty fields, never a read past the row.
  return layout_.prepare(table, rowSize);
}

size_t RowFormatter::format(const Trace::SampleRow& row, int64_t referenceTime, char separator,
                            char decimalMark) const {
  char* const begin = line_;
  char* p = FormatTimeStamp(begin, row.epochTime, decimalMark);
  *p++ = separator;
  p = FormatUnsigned(p, row.siosTimeUsec);
  *p++ = separator;
  p = FormatRelativeTime(p, row.epochTime, referenceTime, decimalMark);
  for (const Trace::Column& c : layout_) {
    *p++ = separator;
    p = FormatColumn(p, row, c, decimalMark);
  }
  return static_cast<size_t>(p - begin);
}

}  // namespace Csv

namespace {

using Csv::kLineEnd;
using Csv::RowFormatter;
using KX::Core::DevFile;

constexpr char kHeaderStart[] = "EpochTimestamp";
constexpr char kHeaderSios[] = "SiosTimeUsec";
constexpr char kHeaderRelative[] = "RelativeTime";
constexpr size_t kHeaderFixed = sizeof kHeaderStart - 1 + 1 + sizeof kHeaderSios - 1 + 1 + sizeof kHeaderRelative - 1;
// The name suffix "_%03u.csv" for block numbers up to 999999, and the terminating zero.
constexpr size_t kSuffixRoom = 12;
constexpr uint32_t kMaxBlockNumber = 999999;

}  // namespace

namespace Csv {

HeapText::~HeapText() { KX::Core::HeapFree(text_); }

bool HeapText::allocate(size_t bytes) {
  KX::Core::HeapFree(text_);
  text_ = static_cast<char*>(KX::Core::HeapMalloc(bytes));
  return text_ != nullptr;
}

namespace {

char* Append(char* p, const char* text, size_t length) {
  memcpy(p, text, length);
  return p + length;
}

}  // namespace

Status HeaderLine::build(const char* fileName, const Trace::DataPointTable* table, char separator) {
  const size_t nameLength = fileName != nullptr ? strlen(fileName) : 0;
  const Trace::DataPointEntry* entries = table->entries();
  size_t bytes = nameLength + 1 + kHeaderFixed + kLineEnd;
  for (uint32_t k = 0; k < table->count; ++k) {
    const size_t add = 1 + (entries[k].name != nullptr ? strlen(entries[k].name) : 0);
    if (bytes > SIZE_MAX - add) return OVTRACE_E_NO_MEMORY;
    bytes += add;
  }
  if (!text_.allocate(bytes)) return OVTRACE_E_NO_MEMORY;
  char* p = text_.get();
  if (nameLength != 0) p = Append(p, fileName, nameLength);
  *p++ = separator;
  prefix_ = nameLength + 1;
  p = Append(p, kHeaderStart, sizeof kHeaderStart - 1);
  *p++ = separator;
  p = Append(p, kHeaderSios, sizeof kHeaderSios - 1);
  *p++ = separator;
  p = Append(p, kHeaderRelative, sizeof kHeaderRelative - 1);
  for (uint32_t k = 0; k < table->count; ++k) {
    *p++ = separator;
    if (entries[k].name != nullptr) p = Append(p, entries[k].name, strlen(entries[k].name));
  }
  length_ = static_cast<size_t>(p - text_.get());
  return 0;
}

}  // namespace Csv

namespace {

using Csv::HeaderLine;
using Csv::HeapText;

// Leaves the processor to other tasks when the writer has run for a while since its last pause.
void _Pace(uint32_t& lastPause) {
  if (RtkReadUsecCounter() - lastPause > Csv::kPaceIntervalUsec) {
    KX::Core::SleepUsecs(Csv::kPaceSleepUsec);
    lastPause = RtkReadUsecCounter();
  }
}

const char* _Printable(const char* name) { return name != nullptr ? name : ""; }

}  // namespace

Status CreateOutputFile(DevFile& file, const char* writer) {
  DevFile::DeleteFile(file.device(), file.name());
  long status;
  while ((status = file.create()) == OVTRACE_E_BUSY) {
    if (ovtrace::ModuleTasks::Stopping()) return OVTRACE_E_INTERNAL;
    KX::Core::SleepUsecs(Csv::kBusyRetryUsec);
  }
  if (status >= 0) return 0;
  // The object could not keep its names: nothing reached the device.
  if (status == OVTRACE_E_NO_MEMORY) return OVTRACE_E_NO_MEMORY;
  LogTraceEvent(OVTRACE_E_FILE_IO, "%s: Opening '%s' failed (error=%u)", writer, _Printable(file.name()),
                static_cast<unsigned>(status & 0xFFFF));
  return OVTRACE_E_FILE_IO;
}

Status WriteOutputLine(DevFile& file, char* line, size_t length, const char* writer) {
  line[length] = '\r';
  line[length + 1] = '\n';
  long status;
  while ((status = file.write(line, static_cast<unsigned int>(length + kLineEnd), nullptr)) == OVTRACE_E_BUSY) {
    if (ovtrace::ModuleTasks::Stopping()) return OVTRACE_E_INTERNAL;
    KX::Core::SleepUsecs(Csv::kBusyRetryUsec);
  }
  if (status >= 0) return 0;
  LogTraceEvent(OVTRACE_E_FILE_IO, "%s: Writing '%s' failed (error=%u)", writer, _Printable(file.name()),
                static_cast<unsigned>(status & 0xFFFF));
  return OVTRACE_E_FILE_IO;
}

Status CloseOutputFile(DevFile& file, const char* writer) {
  if (file.ident() == 0) return 0;
  const uint32_t start = RtkReadUsecCounter();
  long status;
  while ((status = file.close()) == OVTRACE_E_BUSY && !ovtrace::ModuleTasks::Stopping() &&
         RtkReadUsecCounter() - start < Csv::kCloseBusyLimitUsec)
    KX::Core::SleepUsecs(Csv::kBusyRetryUsec);
  if (status >= 0) return 0;
  LogTraceEvent(OVTRACE_E_FILE_IO, "%s: Closing '%s' failed (error=%u)", writer, _Printable(file.name()),
                static_cast<unsigned>(status & 0xFFFF));
  if (status != OVTRACE_E_BUSY) file.close();
  return status == OVTRACE_E_BUSY && ovtrace::ModuleTasks::Stopping() ? OVTRACE_E_INTERNAL : OVTRACE_E_FILE_IO;
}

namespace {

// The status of a request is that of its first failure.
int32_t FirstFailure(int32_t earlier, int32_t later) { return earlier < 0 ? earlier : later; }

// The header and the data lines of one block into its data file; rows is the number of data
// lines written.
int32_t WriteRows(DevFile& dataFile, const Trace::SampleBlock& block, int64_t referenceTime, char separator,
                  char decimalMark, uint32_t& lastPause, HeaderLine& header, uint32_t& rows) {
  RowFormatter formatter;
  int32_t status;
  for (uint32_t i = 0; i < block.sampleCount; ++i) {
    if (ovtrace::ModuleTasks::Stopping()) return OVTRACE_E_INTERNAL;
    _Pace(lastPause);
    const Trace::SampleRow& row = *block.row(i);
    const Trace::DataPointTable* table = row.dataPoints;
    if (table == nullptr || table->count == 0) continue;
    if (table != formatter.table() && (status = formatter.prepare(table, block.rowSize)) < 0) return status;
    if (rows == 0 && (status = header.build(dataFile.name(), table, separator)) < 0) return status;
    const size_t length = formatter.format(row, referenceTime, separator, decimalMark);
    if (rows == 0 && (status = WriteOutputLine(dataFile, header.headerLine(), header.headerLength())) < 0)
      return status;
    if ((status = WriteOutputLine(dataFile, formatter.line(), length)) < 0) return status;
    ++rows;
  }
  return 0;
}

}  // namespace

Status WriteDataFile(DevFile& dataFile, const Trace::SampleBlock* block, int64_t referenceTime, DevFile& indexFile,
                     char separator, char decimalMark, uint32_t& lastPause) {
  int32_t status = CreateOutputFile(dataFile);
  HeaderLine header;
  uint32_t rows = 0;
  if (status >= 0 && block != nullptr && block->sampleCount != 0 && block->rows != nullptr)
    status = WriteRows(dataFile, *block, referenceTime, separator, decimalMark, lastPause, header, rows);
  // Listed in the index only once its data is known to be on the device.
  status = FirstFailure(status, CloseOutputFile(dataFile));
  if (status < 0 || rows == 0) return status;
  return WriteOutputLine(indexFile, header.indexLine(), header.indexLength());
}

Status WriteCsv(struct OvTraceDataSaveCsv* instance, RtkHandle semaphore) {
  // Rule for the blocks' lifetime: from here until the return the writer holds a reference on the
  // configuration and a sample reader, so neither its destruction nor a new activation (which
  // refuses while a reader is held) can free the blocks that are being written.
  const Trace::RecordingReader recording(instance->Ident);
  int32_t status = recording.valid() ? 0 : OVTRACE_E_INTERNAL;

  instance->FileDevice[sizeof instance->FileDevice - 1] = 0;
  instance->FileName[sizeof instance->FileName - 1] = 0;
  HeapText device;
  HeapText name;
  const size_t baseLength = strlen(instance->FileName);
  if (device.allocate(strlen(instance->FileDevice) + 1))
    memcpy(device.get(), instance->FileDevice, strlen(instance->FileDevice) + 1);
  else if (status == 0)
    status = OVTRACE_E_NO_MEMORY;
  if (name.allocate(baseLength + kSuffixRoom))
    memcpy(name.get(), instance->FileName, baseLength + 1);
  else if (status == 0)
    status = OVTRACE_E_NO_MEMORY;

  const char separator = Csv::EffectiveSeparator(instance->ColumnSeparator[0]);
  const char decimalMark = Csv::EffectiveDecimalMark(instance->DecimalMark[0], separator);
  // The instance is not read after this point: the caller may let it go.
  if (semaphore != 0) RtkReleaseSemaphore(semaphore);
  if (status < 0) return status;

  // A reader is refused only while an activation discards the blocks: then there are none.
  if (recording.head() == nullptr) return OVTRACE_E_NOT_AVAILABLE;

  memcpy(name.get() + baseLength, ".csv", sizeof ".csv");
  DevFile indexFile(device.get(), name.get());
  if ((status = CreateOutputFile(indexFile)) < 0) return status;
  const int64_t referenceTime = recording.triggerTime();

  uint32_t lastPause = 0;
  uint32_t number = 1;
  for (const Trace::SampleBlock* block = recording.head(); block != nullptr;
       block = Trace::RecordingReader::Next(*block), ++number) {
    if (number > kMaxBlockNumber) {
      status = OVTRACE_E_INTERNAL;
      break;
    }
    snprintf(name.get() + baseLength, kSuffixRoom, "_%03u.csv", static_cast<unsigned>(number));
    DevFile dataFile(device.get(), name.get());
    status = WriteDataFile(dataFile, block, referenceTime, indexFile, separator, decimalMark, lastPause);
    if (status < 0) break;
  }
  return FirstFailure(status, CloseOutputFile(indexFile));
}
