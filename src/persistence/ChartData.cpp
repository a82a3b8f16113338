#include "persistence/ChartData.h"

#include <string.h>

#include "engine/RecordingReader.h"
#include "engine/SampleBlock.h"
#include "persistence/CsvWriter.h"
#include "platform/EventLog.h"
#include "platform/KxCore.h"
#include "platform/ModuleTasks.h"

namespace {

using KX::Core::DevFile;

constexpr char kTitleStart[] = "% TYPE=CHART-DATA-ASCII V=2.0 TITLE=\"";
constexpr char kTitleEnd[] = "\" XUNIT=\"UnitX\" YUNIT=\"UnitY\" FORMULA=\"DO_NOT_CHANGE_ORIGINAL_DATA\" ROWS=";
constexpr char kHeaderEnd[] = " COLS=2 COLSEP=\"COMMA\" ,";
constexpr char kUnnamed[] = "???";
constexpr char kNoValue[] = "       ";  // seven blanks: a field without a text
constexpr size_t kLineEnd = 2;          // CR LF
static_assert(sizeof kTitleStart - 1 == 37 && sizeof kTitleEnd - 1 == 73 && sizeof kHeaderEnd - 1 == 24);

// A field pair: its relative time and its value.
constexpr size_t kPairMax = Csv::kRelativeTimeMax + 1 + Csv::kValueMax + 1;

char* _Append(char* p, const char* text, size_t length) {
  memcpy(p, text, length);
  return p + length;
}

// Module-heap buffer that grows to the largest size asked for.
class LineBuffer {
 public:
  LineBuffer() = default;
  ~LineBuffer() { KX::Core::HeapFree(text_); }
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  char* reserve(size_t bytes) {
    if (bytes <= capacity_) return text_;
    KX::Core::HeapFree(text_);
    capacity_ = 0;
    text_ = static_cast<char*>(KX::Core::HeapMalloc(bytes));
    if (text_ != nullptr) capacity_ = bytes;
    return text_;
  }

 private:
  char* text_ = nullptr;
  size_t capacity_ = 0;
};

using Trace::RecordingReader;

// Where the values of one data point sit in the rows of its block.
struct Column {
  const Trace::SampleBlock* block;
  Trace::Column column;
};

constexpr const char* kWriter = "OvTraceDataSaveLegacyCsv";

Status _WriteLine(DevFile& file, char* line, size_t length) { return WriteOutputLine(file, line, length, kWriter); }

// The table of the block's first row: its layout describes every row of the block.
const Trace::DataPointTable* _TableOf(const Trace::SampleBlock& block) { return RecordingReader::TableOf(block); }

// One header line per entry of the block's table. A failing line does not stop the others, but
// the status is that of the first failing line (0 when none failed or the block has none): a file
// that lost a line is no complete export.
Status WriteBlockHeader(DevFile& file, const Trace::SampleBlock& block, LineBuffer& buffer) {
  const Trace::DataPointTable* table = _TableOf(block);
  if (table == nullptr) return 0;
  char rows[Csv::kSiosTimeMax];
  const size_t rowsLength = static_cast<size_t>(Csv::FormatUnsigned(rows, block.sampleCount) - rows);
  const Trace::DataPointEntry* entries = table->entries();
  Status status = 0;
  for (uint32_t k = 0; k < table->count; ++k) {
    const char* name = entries[k].name != nullptr && entries[k].name[0] != '\0' ? entries[k].name : kUnnamed;
    const size_t nameLength = strlen(name);
    char* line =
        buffer.reserve(sizeof kTitleStart + nameLength + sizeof kTitleEnd + rowsLength + sizeof kHeaderEnd + kLineEnd);
    if (line == nullptr) return OVTRACE_E_NO_MEMORY;
    char* p = _Append(line, kTitleStart, sizeof kTitleStart - 1);
    p = _Append(p, name, nameLength);
    p = _Append(p, kTitleEnd, sizeof kTitleEnd - 1);
    p = _Append(p, rows, rowsLength);
    p = _Append(p, kHeaderEnd, sizeof kHeaderEnd - 1);
    const Status written = _WriteLine(file, line, static_cast<size_t>(p - line));
    if (written == OVTRACE_E_INTERNAL) return written;  // the module stops
    if (status >= 0) status = written;
  }
  return status;
}

// The columns of all blocks in list order; false when they cannot be had.
bool _CollectColumns(const Trace::SampleBlock* head, Column*& columns, uint32_t& count, uint32_t& maxRows) {
  count = 0;
  maxRows = 0;
  for (const Trace::SampleBlock* b = head; b != nullptr; b = RecordingReader::Next(*b)) {
    if (b->sampleCount > maxRows) maxRows = b->sampleCount;
    if (const Trace::DataPointTable* table = _TableOf(*b)) {
      if (table->count > (UINT32_MAX - count) || count + table->count > SIZE_MAX / kPairMax) return false;
      count += table->count;
    }
  }
  columns = count != 0 ? static_cast<Column*>(KX::Core::HeapMalloc(count * sizeof(Column))) : nullptr;
  if (count != 0 && columns == nullptr) return false;
  uint32_t n = 0;
  for (const Trace::SampleBlock* b = head; b != nullptr && n < count; b = RecordingReader::Next(*b)) {
    const Trace::DataPointTable* table = _TableOf(*b);
    if (table == nullptr) continue;
    // A table that claims more than the row holds gives empty values, never a read past the row.
    for (Trace::ColumnLayout::Walk c(*table, b->rowSize); !c.done() && n < count; c.next(), ++n)
      columns[n] = Column{b, *c};
  }
  count = n;
  return true;
}

size_t _FormatDataLine(char* line, const Column* columns, uint32_t count, uint32_t i, int64_t referenceTime) {
  char* p = line;
  // The data points of a block share their row's time: formatted once per block.
  const Trace::SampleBlock* timeBlock = nullptr;
  char time[Csv::kRelativeTimeMax];
  size_t timeLength = 0;
  for (uint32_t n = 0; n < count; ++n) {
    const Column& c = columns[n];
    if (i < c.block->sampleCount) {
      const Trace::SampleRow& row = *c.block->row(i);
      if (c.block != timeBlock) {
        timeBlock = c.block;
        timeLength = static_cast<size_t>(Csv::FormatRelativeTime(time, row.epochTime, referenceTime, '.') - time);
      }
      p = _Append(p, time, timeLength);
      *p++ = ',';
      char* end = Csv::FormatColumn(p, row, c.column, '.');
      p = end != p ? end : _Append(p, kNoValue, sizeof kNoValue - 1);
    } else {
      p = _Append(p, kNoValue, sizeof kNoValue - 1);
      *p++ = ',';
      p = _Append(p, kNoValue, sizeof kNoValue - 1);
    }
    *p++ = ',';
  }
  return static_cast<size_t>(p - line);
}

// The header and data sections into the created file.
Status _WriteSections(DevFile& file, const RecordingReader& recording) {
  const Trace::SampleBlock* head = recording.head();
  if (head == nullptr) return OVTRACE_E_NOT_AVAILABLE;
  LineBuffer buffer;
  // A lost header line leaves the other lines worth writing, but the file is reported as failed.
  Status headerStatus = 0;
  for (const Trace::SampleBlock* b = head; b != nullptr; b = RecordingReader::Next(*b)) {
    const Status status = WriteBlockHeader(file, *b, buffer);
    if (status == OVTRACE_E_INTERNAL || status == OVTRACE_E_NO_MEMORY) return status;
    if (headerStatus >= 0) headerStatus = status;
  }
  Column* columns = nullptr;
  uint32_t count = 0;
  uint32_t maxRows = 0;
  if (!_CollectColumns(head, columns, count, maxRows)) return OVTRACE_E_NO_MEMORY;
  Status status = maxRows == 0 ? OVTRACE_E_NOT_AVAILABLE : 0;
  char* line = maxRows != 0 ? buffer.reserve(count * kPairMax + kLineEnd) : nullptr;
  if (maxRows != 0 && line == nullptr) status = OVTRACE_E_NO_MEMORY;
  const int64_t referenceTime = recording.triggerTime();
  for (uint32_t i = 0; status >= 0 && i < maxRows; ++i) {
    if (ovtrace::ModuleTasks::Stopping()) {
      status = OVTRACE_E_INTERNAL;
      break;
    }
    status = _WriteLine(file, line, _FormatDataLine(line, columns, count, i, referenceTime));
  }
  KX::Core::HeapFree(columns);
  return headerStatus < 0 && status >= 0 ? headerStatus : status;
}

}  // namespace

Status OvTraceDataSaveLegacyCsv(uint32_t ident, const char* device, const char* fileName) {
  // A reference and a sample reader for the whole write: neither the configuration's end nor a
  // new activation can free the blocks while they are read.
  const RecordingReader recording(ident);
  if (!recording.valid()) return OVTRACE_E_INVALID_IDENT;
  DevFile file(device, fileName);
  Status status = CreateOutputFile(file, kWriter);
  if (status < 0) return status;
  status = recording.readable() ? _WriteSections(file, recording) : OVTRACE_E_NOT_AVAILABLE;
  const Status closed = CloseOutputFile(file, kWriter);
  return status < 0 ? status : closed;
}
