#include "persistence/ContinuousWriter.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "platform/EventLog.h"
#include "platform/ModuleTasks.h"

namespace Continuous {

namespace {

using KX::Core::DevFile;

constexpr char kWriter[] = "Continuous recording";
// Room behind a base name for "_T%06u" and "_%010u.csv".
constexpr size_t kSuffixRoom = 32;
// The index's own lines: a kind, two time stamps and a count.
constexpr size_t kNoteRoom = 16 + 2 * (Csv::kTimeStampMax + 1) + 24 + 2;

bool CopyText(Csv::HeapText& to, const char* text, size_t room = 0) {
  const size_t length = strlen(text);
  if (!to.allocate(length + 1 + room)) return false;
  memcpy(to.get(), text, length + 1);
  return true;
}

// True when the last failure of this task's file calls was a full device.
bool DeviceFull() { return DevFile::GetSysError() == ENOSPC; }

void DeleteFile(DevFile*& file) {
  delete file;
  file = nullptr;
}

// The length of a file on the device, 0 when it cannot be read.
uint64_t FileLength(const char* device, const char* name) {
  DevFile file(device, name);
  long status;
  while ((status = file.open(DevFile::kRead, false)) == OVTRACE_E_BUSY) {
    if (ovtrace::ModuleTasks::Stopping()) return 0;
    KX::Core::SleepUsecs(Csv::kBusyRetryUsec);
  }
  const uint64_t length = status >= 0 && file.length() > 0 ? static_cast<uint64_t>(file.length()) : 0;
  CloseOutputFile(file, kWriter);
  return length;
}

}  // namespace

// ---- FileSeries ---------------------------------------------------------------------------

FileSeries::~FileSeries() { close(); }

Status FileSeries::open(const char* device, const char* baseName, const Trace::DataPointTable* table, uint32_t rowSize,
                        char separator, char decimalMark, int64_t referenceTime) {
  close();
  baseLength_ = strlen(baseName);
  if (!CopyText(device_, device) || !CopyText(name_, baseName, kSuffixRoom) ||
      !CopyText(indexName_, baseName, sizeof ".csv") || !note_.allocate(kNoteRoom))
    return OVTRACE_E_NO_MEMORY;
  memcpy(indexName_.get() + baseLength_, ".csv", sizeof ".csv");
  Status status = formatter_.prepare(table, rowSize);
  if (status < 0) return status;
  table_ = table;
  rowSize_ = rowSize;
  separator_ = separator;
  decimalMark_ = decimalMark;
  reference_ = referenceTime;
  oldest_ = next_ = 1;
  keptBytes_ = fileBytes_ = 0;
  filesWritten_ = filesPruned_ = 0;
  full_ = false;
  index_ = new (std::nothrow) DevFile(device_.get(), indexName_.get());
  if (index_ == nullptr) return OVTRACE_E_NO_MEMORY;
  if ((status = CreateOutputFile(*index_, kWriter)) < 0) DeleteFile(index_);
  return status;
}

void FileSeries::dataFileName(uint32_t number) {
  snprintf(name_.get() + baseLength_, kSuffixRoom, "_%03u.csv", static_cast<unsigned>(number));
}

Status FileSeries::writeLine(DevFile& file, char* line, size_t length) {
  for (;;) {
    const Status status = WriteOutputLine(file, line, length, kWriter);
    if (status >= 0 || !DeviceFull()) return status;
    // Room is made from the oldest files first; only when none is left does the device count as
    // full.
    if (pruner_ == nullptr || !pruner_->pruneOldest()) {
      full_ = true;
      return status;
    }
  }
}

Status FileSeries::openDataFile(const Trace::SampleRow& row) {
  dataFileName(next_);
  data_ = new (std::nothrow) DevFile(device_.get(), name_.get());
  if (data_ == nullptr) return OVTRACE_E_NO_MEMORY;
  Status status = CreateOutputFile(*data_, kWriter);
  if (status < 0 && DeviceFull() && pruner_ != nullptr && pruner_->pruneOldest())
    status = CreateOutputFile(*data_, kWriter);
  if (status >= 0) status = header_.build(name_.get(), table_, separator_);
  if (status >= 0) status = writeLine(*data_, header_.headerLine(), header_.headerLength());
  if (status < 0) {
    CloseOutputFile(*data_, kWriter);
    DeleteFile(data_);
    // A file that was created stays on the device and is pruned with the others.
    DevFile::DeleteFile(device_.get(), name_.get());
    return status;
  }
  ++next_;
  ++filesWritten_;
  fileBytes_ = header_.headerLength() + 2;
  fileStart_ = row.epochTime;
  enforceRetention();
  // Listed as it is opened, so that a reader of the index finds the file being written.
  writeLine(*index_, header_.indexLine(), header_.indexLength());
  return 0;
}

Status FileSeries::closeDataFile() {
  if (data_ == nullptr) return 0;
  const Status status = CloseOutputFile(*data_, kWriter);
  DeleteFile(data_);
  keptBytes_ += fileBytes_;
  fileBytes_ = 0;
  enforceRetention();
  return status;
}

void FileSeries::enforceRetention() {
  while ((keepFiles_ != 0 && filesKept() > keepFiles_) || (keepBytes_ != 0 && keptBytes_ + fileBytes_ > keepBytes_)) {
    if (!pruneOldest()) break;
  }
}

bool FileSeries::pruneOldest() {
  const uint32_t last = data_ != nullptr ? next_ - 1 : next_;
  if (oldest_ >= last || name_.get() == nullptr) return false;
  // The name buffer holds the open file's name while it is written; it is put back after.
  dataFileName(oldest_);
  const uint64_t length = FileLength(device_.get(), name_.get());
  DevFile::DeleteFile(device_.get(), name_.get());
  if (data_ != nullptr) dataFileName(next_ - 1);
  ++oldest_;
  ++filesPruned_;
  keptBytes_ = keptBytes_ > length ? keptBytes_ - length : 0;
  return true;
}

Status FileSeries::write(const Trace::SampleRow& row) {
  if (index_ == nullptr) return OVTRACE_E_WRONG_STATE;
  if (data_ != nullptr && ((rotateBytes_ != 0 && fileBytes_ >= rotateBytes_) ||
                           (rotateUsec_ != 0 && row.epochTime - fileStart_ >= rotateUsec_)))
    closeDataFile();
  Status status;
  if (data_ == nullptr && (status = openDataFile(row)) < 0) return status;
  const size_t length = formatter_.format(row, reference_, separator_, decimalMark_);
  if ((status = writeLine(*data_, formatter_.line(), length)) < 0) {
    // The file holds every line up to the failed one; the next row starts a new file.
    closeDataFile();
    return status;
  }
  fileBytes_ += length + 2;
  return 0;
}

Status FileSeries::noteGap(int64_t from, int64_t to, uint64_t rows) {
  if (index_ == nullptr) return OVTRACE_E_WRONG_STATE;
  char* p = note_.get();
  p += snprintf(p, 8, "Gap%c", separator_);
  p = Csv::FormatTimeStamp(p, from, decimalMark_);
  *p++ = separator_;
  p = Csv::FormatTimeStamp(p, to, decimalMark_);
  p += snprintf(p, 24, "%c%llu", separator_, static_cast<unsigned long long>(rows));
  return writeLine(*index_, note_.get(), static_cast<size_t>(p - note_.get()));
}

Status FileSeries::noteTrigger(int64_t time) {
  if (index_ == nullptr) return OVTRACE_E_WRONG_STATE;
  char* p = note_.get();
  p += snprintf(p, 12, "Trigger%c", separator_);
  p = Csv::FormatTimeStamp(p, time, decimalMark_);
  return writeLine(*index_, note_.get(), static_cast<size_t>(p - note_.get()));
}

Status FileSeries::close() {
  Status status = closeDataFile();
  if (index_ != nullptr) {
    const Status closed = CloseOutputFile(*index_, kWriter);
    if (status >= 0) status = closed;
    DeleteFile(index_);
  }
  return status;
}

// ---- Drain --------------------------------------------------------------------------------

Drain::~Drain() {
  stream_.close();
  span_.close();
  KX::Core::HeapFree(buffer_);
}

Status Drain::start(const Settings& settings, IRowSource& source) {
  if (settings.device == nullptr || settings.baseName == nullptr ||
      static_cast<signed char>(settings.device[0]) <= 32 || static_cast<signed char>(settings.baseName[0]) <= 32 ||
      source.table() == nullptr || source.rowSize() == 0)
    return OVTRACE_E_INVALID_ARGUMENT;
  source_ = &source;
  settings_ = settings;
  if (!CopyText(device_, settings.device) || !CopyText(base_, settings.baseName) ||
      !CopyText(spanBase_, settings.baseName, kSuffixRoom))
    return OVTRACE_E_NO_MEMORY;
  settings_.device = device_.get();
  settings_.baseName = base_.get();
  rowSize_ = source.rowSize();
  KX::Core::HeapFree(buffer_);
  buffer_ = static_cast<uint8_t*>(KX::Core::HeapMalloc(static_cast<size_t>(rowSize_) * kChunkRows));
  if (buffer_ == nullptr) return OVTRACE_E_NO_MEMORY;
  Status status =
      stream_.open(device_.get(), base_.get(), source.table(), rowSize_, settings_.separator, settings_.decimalMark, 0);
  if (status < 0) return status;
  stream_.setRotation(settings_.rotateBytes, settings_.rotateUsec);
  stream_.setRetention(settings_.keepFiles, settings_.keepBytes);
  span_.setPruner(&stream_);
  counters_ = Counters{};
  failure_ = 0;
  droppedSeen_ = source.triggersDropped();
  started_ = true;
  return 0;
}

void Drain::loseRows(uint64_t rows, int64_t from) {
  if (rows == 0) return;
  if (gapRows_ == 0) gapFrom_ = from;
  gapRows_ += rows;
  counters_.rowsLost += rows;
}

void Drain::endGap(int64_t to) {
  if (gapRows_ == 0) return;
  // Rows lost before the first one read: the gap is known only by its end.
  if (gapFrom_ == INT64_MIN) gapFrom_ = to;
  ++counters_.gaps;
  stream_.noteGap(gapFrom_, to, gapRows_);
  LogTraceEvent(OVTRACE_E_NOT_AVAILABLE, "%s: %llu rows lost in %.3f s", kWriter,
                static_cast<unsigned long long>(gapRows_), static_cast<double>(to - gapFrom_) / 1e6);
  gapRows_ = 0;
}

Status Drain::stepStream(bool& worked) {
  uint32_t missed = 0;
  const uint32_t count = source_->read(IRowSource::kStreamReader, streamLast_, buffer_, kChunkRows, missed);
  if (missed != 0) loseRows(missed, streamLast_);
  if (count == 0) return 0;
  worked = true;
  for (uint32_t i = 0; i < count; ++i) {
    const auto& row = *reinterpret_cast<const Trace::SampleRow*>(buffer_ + static_cast<size_t>(i) * rowSize_);
    // The stream's time axis starts with its first row.
    if (streamLast_ == INT64_MIN) stream_.setReference(row.epochTime);
    const int64_t previous = streamLast_;
    streamLast_ = row.epochTime;
    if (row.epochTime < retryAt_) {
      loseRows(1, previous);
      continue;
    }
    if (stream_.write(row) < 0) {
      if (stream_.full()) {
        LogTraceEvent(OVTRACE_E_FILE_IO, "%s: device full, recording ended", kWriter);
        return OVTRACE_E_FILE_IO;
      }
      retryAt_ = row.epochTime + kRetryUsec;
      loseRows(1, previous);
      continue;
    }
    // A gap ends with the first row that reached the device after it.
    if (gapRows_ != 0) endGap(row.epochTime);
    ++counters_.rowsWritten;
  }
  counters_.filesWritten = stream_.filesWritten();
  counters_.filesPruned = stream_.filesPruned();
  return 0;
}

void Drain::takeTriggers() {
  const uint32_t dropped = source_->triggersDropped();
  if (dropped != droppedSeen_) {
    const uint32_t lost = dropped - droppedSeen_;
    droppedSeen_ = dropped;
    counters_.triggersFired += lost;
    counters_.triggersLost += lost;
    LogTraceEvent(OVTRACE_E_LIST_FULL, "%s: %u trigger firings lost", kWriter, static_cast<unsigned>(lost));
  }
  int64_t time;
  while (source_->takeTrigger(time)) {
    ++counters_.triggersFired;
    if (!settings_.triggerRecordings) continue;
    // A firing within the span being written extends it: one recording, both triggers listed.
    if (spanOpen_ && time + settings_.spanOffsetUsec <= current_.end) {
      current_.end = time + settings_.spanOffsetUsec + settings_.spanTotalUsec;
      span_.noteTrigger(time);
      continue;
    }
    if (pendingCount_ == kPendingSpans) {
      ++counters_.triggersLost;
      LogTraceEvent(OVTRACE_E_LIST_FULL, "%s: trigger at %.3f s lost", kWriter, static_cast<double>(time) / 1e6);
      continue;
    }
    pending_[(pendingHead_ + pendingCount_) % kPendingSpans] = time;
    ++pendingCount_;
  }
}

Status Drain::openSpan() {
  const int64_t trigger = pending_[pendingHead_];
  pendingHead_ = (pendingHead_ + 1) % kPendingSpans;
  --pendingCount_;
  current_ = Span{};
  current_.number = ++spanNumber_;
  current_.start = trigger + settings_.spanOffsetUsec;
  current_.end = current_.start + settings_.spanTotalUsec;
  current_.last = current_.start - 1;
  const size_t length = strlen(base_.get());
  snprintf(spanBase_.get() + length, kSuffixRoom, "_T%03u", static_cast<unsigned>(current_.number));
  Status status = span_.open(device_.get(), spanBase_.get(), source_->table(), rowSize_, settings_.separator,
                             settings_.decimalMark, trigger);
  spanBase_.get()[length] = 0;
  if (status < 0) {
    ++counters_.triggersLost;
    LogTraceEvent(status, "%s: trigger recording %u not written", kWriter, static_cast<unsigned>(current_.number));
    return status;
  }
  spanOpen_ = true;
  span_.noteTrigger(trigger);
  // Later firings whose spans begin within this one join it.
  while (pendingCount_ != 0 && pending_[pendingHead_] + settings_.spanOffsetUsec <= current_.end) {
    const int64_t joined = pending_[pendingHead_];
    pendingHead_ = (pendingHead_ + 1) % kPendingSpans;
    --pendingCount_;
    current_.end = joined + settings_.spanOffsetUsec + settings_.spanTotalUsec;
    span_.noteTrigger(joined);
  }
  return 0;
}

Status Drain::closeSpan() {
  spanOpen_ = false;
  const Status status = span_.close();
  if (current_.rows && status >= 0) {
    ++counters_.triggerRecordings;
  } else {
    ++counters_.triggersLost;
    LogTraceEvent(status < 0 ? status : OVTRACE_E_NOT_AVAILABLE, "%s: trigger recording %u lost", kWriter,
                  static_cast<unsigned>(current_.number));
  }
  return status;
}

Status Drain::stepSpans(bool& worked) {
  takeTriggers();
  if (!spanOpen_) {
    if (pendingCount_ == 0) return 0;
    worked = true;
    if (openSpan() < 0) return 0;
  }
  uint32_t missed = 0;
  const uint32_t count = source_->read(IRowSource::kSpanReader, current_.last, buffer_, kChunkRows, missed);
  if (missed != 0) {
    const int64_t to = count != 0 ? reinterpret_cast<const Trace::SampleRow*>(buffer_)->epochTime : current_.last;
    span_.noteGap(current_.last, to, missed);
  }
  bool done = false;
  for (uint32_t i = 0; i < count; ++i) {
    const auto& row = *reinterpret_cast<const Trace::SampleRow*>(buffer_ + static_cast<size_t>(i) * rowSize_);
    if (row.epochTime > current_.end) {
      done = true;
      break;
    }
    worked = true;
    current_.last = row.epochTime;
    if (span_.write(row) >= 0) {
      current_.rows = true;
    } else if (span_.full()) {
      done = true;
      break;
    }
  }
  if (done) {
    worked = true;
    closeSpan();
  }
  return 0;
}

Status Drain::step() {
  if (!started_) return OVTRACE_E_WRONG_STATE;
  if (failure_ < 0) return failure_;
  bool worked = false;
  Status status = stepStream(worked);
  if (status >= 0) status = stepSpans(worked);
  // A failure ends the recording: nothing is written after it.
  if (status < 0) return failure_ = status;
  return worked ? OVTRACE_E_BUSY : 0;
}

Status Drain::finish() {
  if (!started_) return 0;
  Status status = 0;
  while (!ovtrace::ModuleTasks::Stopping() && (status = step()) == OVTRACE_E_BUSY) {
  }
  if (status == OVTRACE_E_BUSY) status = 0;  // the stop cut the rest off
  if (gapRows_ != 0) endGap(streamLast_);
  if (spanOpen_) closeSpan();
  // Firings whose spans the recording's end cut off before they began.
  if (pendingCount_ != 0) {
    counters_.triggersLost += pendingCount_;
    LogTraceEvent(OVTRACE_E_NOT_AVAILABLE, "%s: %u triggers after the recording's end", kWriter,
                  static_cast<unsigned>(pendingCount_));
    pendingCount_ = 0;
  }
  const Status closed = stream_.close();
  counters_.filesWritten = stream_.filesWritten();
  counters_.filesPruned = stream_.filesPruned();
  started_ = false;
  return status < 0 ? status : closed;
}

bool Drain::recordingName(uint32_t n, char* out, size_t size) const {
  if (n == 0 || n > spanNumber_ || out == nullptr || size == 0) return false;
  snprintf(out, size, "%s_T%03u.csv", base_.get(), static_cast<unsigned>(n));
  return true;
}

}  // namespace Continuous
