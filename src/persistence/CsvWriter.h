// Writes the sample blocks of a trace configuration as character-separated text: one index file
// and one data file per block. Lines are built in buffers that are sized once per block, so rows
// cost no allocation; every line goes to its device in one write.
#ifndef OVTRACE_PERSISTENCE_CSVWRITER_H
#define OVTRACE_PERSISTENCE_CSVWRITER_H

#include <stddef.h>
#include <stdint.h>

#include <rtapi/rt_api.h>
#include "engine/ColumnLayout.h"
#include "ovtrace/OvTrace.h"
#include "platform/Status.h"

namespace KX {
namespace Core {
class DevFile;
}
}  // namespace KX

// Texts of single fields, identical to what the C formats "%lu", "%d", "%u", "%f", "%.8g" and
// "%.15g" give (std::to_chars is specified to convert as printf does; the common REAL values and
// relative times are worked out exactly in integers, which is faster), and to "%ld%c%06u" for time
// stamps of 32-bit seconds. Each Format function writes at out without a terminating zero and
// returns the end of what it wrote; out must have room for the field's widest text.
namespace Csv {

constexpr size_t kTimeStampMax = 28;     // seconds of any 64-bit time, mark, six digits
constexpr size_t kRelativeTimeMax = 24;  // any difference of 64-bit times in seconds, "%f"
constexpr size_t kValueMax = 24;         // "%.15g" of any double, "%.8g", 32-bit integers
constexpr size_t kSiosTimeMax = 10;

constexpr uint32_t kPaceIntervalUsec = 250;  // the writer pauses when this much time has gone by
constexpr uint32_t kPaceSleepUsec = 50;
constexpr uint32_t kBusyRetryUsec = 400;           // sleep between tries while a device is busy
constexpr uint32_t kCloseBusyLimitUsec = 1000000;  // a close that stays busy longer has failed

// TAB, space, ',', ';', ':' and '|' are taken as given; anything else gives ','.
char EffectiveSeparator(char first);
// ',' only when asked for and the separator is not ','; '.' otherwise.
char EffectiveDecimalMark(char first, char separator);

// Seconds (truncated toward zero), the decimal mark and the six-digit microsecond fraction. The
// seconds are not cut to 32 bits, and a time between -1 s and 0 keeps its sign ("-0.250000"),
// where "%ld" of a 32-bit quotient would wrap or drop it.
char* FormatTimeStamp(char* out, int64_t epochTime, char decimalMark);
char* FormatUnsigned(char* out, uint32_t value);
char* FormatSigned(char* out, int32_t value);
// (epochTime - referenceTime) / 1e6 with six decimals.
char* FormatRelativeTime(char* out, int64_t epochTime, int64_t referenceTime, char decimalMark);
char* FormatReal(char* out, float value, char decimalMark);
char* FormatLReal(char* out, double value, char decimalMark);
// One value slot by its IEC type code. slotBytes is what the row still holds from the slot on;
// a type that needs more, and a type without a text, give an empty field.
char* FormatValue(char* out, const uint8_t* slot, uint32_t slotBytes, uint32_t iecType, char decimalMark);
// The text of a column's value in row, as FormatValue gives it; the other writers' texts are
// these too.
char* FormatColumn(char* out, const Trace::SampleRow& row, const Trace::Column& column, char decimalMark);

// Where each value of a table sits in a row, and the buffer one data line is built in. Both are
// sized when a block's table is first seen; the rows of a block share one table, so the rows
// themselves allocate nothing.
class RowFormatter {
 public:
  RowFormatter() = default;
  ~RowFormatter();
  RowFormatter(const RowFormatter&) = delete;
  RowFormatter& operator=(const RowFormatter&) = delete;

  const Trace::DataPointTable* table() const { return layout_.table(); }

  // 0, or 0xC1600001 when the buffers cannot be had.
  Status prepare(const Trace::DataPointTable* table, uint32_t rowSize);

  // The line buffer, with room for CR LF after the longest line.
  char* line() const { return line_; }

  // Builds the data line of a row of the prepared table (without CR LF) and returns its length.
  size_t format(const Trace::SampleRow& row, int64_t referenceTime, char separator, char decimalMark) const;

 private:
  Trace::ColumnLayout layout_;
  uint32_t capacity_ = 0;  // columns the line buffer has room for
  char* line_ = nullptr;
};

// Module-heap text buffer, released with its owner.
class HeapText {
 public:
  HeapText() = default;
  ~HeapText();
  HeapText(const HeapText&) = delete;
  HeapText& operator=(const HeapText&) = delete;

  bool allocate(size_t bytes);
  char* get() const { return text_; }

 private:
  char* text_ = nullptr;
};

// The header line of a data file, built behind the file's name and a separator, so that the same
// bytes serve as the data file's first line and as its line in the index file. Both lines keep
// room for CR LF behind them.
class HeaderLine {
 public:
  // 0, or 0xC1600001.
  Status build(const char* fileName, const Trace::DataPointTable* table, char separator);

  char* headerLine() const { return text_.get() + prefix_; }
  size_t headerLength() const { return length_ - prefix_; }
  char* indexLine() const { return text_.get(); }
  size_t indexLength() const { return length_; }

 private:
  HeapText text_;
  size_t prefix_ = 0;
  size_t length_ = 0;
};

}  // namespace Csv

// Copies the inputs of a Save-CSV instance, releases semaphore (when not 0) once they are copied,
// writes the index file and all data files, and returns the status word of the request.
Status WriteCsv(struct OvTraceDataSaveCsv* instance, RtkHandle semaphore);

// The worker of the block: checks the request and writes the files in the caller (programId 0)
// or hands them to a writer task that completes the request later.
extern "C" void ImplOvTraceDataSaveCsv(void* instance, unsigned long programId);

// Writes and closes one data file and, when it received rows and was closed, its line in the
// index file. lastPause is the microsecond counter at the writer's last pause, carried across the
// blocks of one request.
Status WriteDataFile(KX::Core::DevFile& dataFile, const Trace::SampleBlock* block, int64_t referenceTime,
                     KX::Core::DevFile& indexFile, char separator, char decimalMark, uint32_t& lastPause);

// The file helpers of the writers; writer names the block in their logbook entries.
// Deletes the file, then creates it, waiting while the device is busy. 0 or 0x8160001A (logged).
Status CreateOutputFile(KX::Core::DevFile& file, const char* writer = "OvTraceDataSaveCsv");
// Writes length bytes of line followed by CR LF in one device call, waiting while the device is
// busy. The buffer must have room for the two bytes after length (they are overwritten).
// 0 or 0x8160001A (logged).
Status WriteOutputLine(KX::Core::DevFile& file, char* line, size_t length, const char* writer = "OvTraceDataSaveCsv");
// Closes a file that is open, asking again while the device is busy, for at most
// kCloseBusyLimitUsec and never once the writers are told to stop. 0, 0x8160001A (logged), or
// 0xC1600003 (logged) when the stop ended the wait. A file whose close failed is asked once more,
// so that a device that recovers does not keep it open.
Status CloseOutputFile(KX::Core::DevFile& file, const char* writer = "OvTraceDataSaveCsv");

#endif
