// Continuous recording to files: the rows of a recording that never ends go to a series of CSV
// data files in the format of the Save-CSV writer, rotated by size and/or time, the oldest pruned
// to keep a number of files or megabytes, and listed in an index file. Every firing of a start
// trigger cuts the span around it out of the same rows into a numbered recording of its own.
//
// Memory is fixed when the drain starts: a buffer of rows, the line buffers of the files and a
// queue of pending trigger firings; nothing grows with the duration. The drain never makes the
// recording wait: rows that the source overwrote before they were read, or that a failing device
// could not take, are counted and marked as a gap (its time range) in the index and the logbook.
#ifndef OVTRACE_PERSISTENCE_CONTINUOUSWRITER_H
#define OVTRACE_PERSISTENCE_CONTINUOUSWRITER_H

#include <stddef.h>
#include <stdint.h>

#include "engine/SampleBlock.h"
#include "persistence/CsvWriter.h"
#include "platform/KxCore.h"
#include "platform/Status.h"

namespace Continuous {

// Where the rows come from: the ring of a live recording, or a stand-in. Rows are SampleRow
// images of rowSize() bytes, all described by table(), in rising epoch time. Called by the drain
// task only.
class IRowSource {
 public:
  virtual ~IRowSource() = default;
  virtual const Trace::DataPointTable* table() const = 0;
  virtual uint32_t rowSize() const = 0;
  // Copies up to max rows whose epoch time is after `after`, oldest first, into out (room for max
  // rows) and returns how many. missed receives the rows after `after` that the source no longer
  // holds (overwritten before they were read); the copied rows follow them. reader tells the
  // drain's two readers apart (kStreamReader reads on from where it stopped; kSpanReader jumps
  // back to the start of each span).
  virtual uint32_t read(uint32_t reader, int64_t after, uint8_t* out, uint32_t max, uint32_t& missed) = 0;
  static constexpr uint32_t kStreamReader = 0;
  static constexpr uint32_t kSpanReader = 1;
  // The oldest trigger firing not yet taken (epoch ticks of the trigger); false when none.
  virtual bool takeTrigger(int64_t& time) = 0;
  // Firings that the source could not queue since the recording started.
  virtual uint32_t triggersDropped() const = 0;
};

struct Settings {
  const char* device = nullptr;
  const char* baseName = nullptr;  // may hold a folder part; files are <base>_001.csv ...
  char separator = ',';
  char decimalMark = '.';
  uint64_t rotateBytes = 0;  // a data file is closed once it holds this much; 0: not by size
  int64_t rotateUsec = 0;    // or once its first row is this old; 0: not by time
  uint32_t keepFiles = 0;    // data files of the stream kept; 0: all
  uint64_t keepBytes = 0;    // bytes of the stream's data files kept; 0: all
  // A recording of the span around every trigger firing.
  bool triggerRecordings = false;
  int64_t spanOffsetUsec = 0;  // from the trigger to the span's start
  int64_t spanTotalUsec = 0;
};

// Figures of a continuous recording, for its status block and the logbook.
struct Counters {
  uint64_t rowsWritten = 0;
  uint64_t rowsLost = 0;
  uint32_t gaps = 0;
  uint32_t filesWritten = 0;  // data files of the stream
  uint32_t filesPruned = 0;
  uint32_t triggersFired = 0;  // firings taken from the source, the dropped ones added
  uint32_t triggerRecordings = 0;
  uint32_t triggersLost = 0;
};

// One series of data files with its index file "<base>.csv": data files "<base>_%03u.csv"
// numbered from 1, each with the header line of the Save-CSV writer, listed in the index with
// that header as they are opened. The index also gets lines of its own kinds, which no data
// file's name can start a line with: "Gap" with the time stamps around the lost rows and their
// count, and "Trigger" with the time stamp of a trigger. The index is only appended to; pruned
// files stay listed.
class FileSeries {
 public:
  FileSeries() = default;
  ~FileSeries();
  FileSeries(const FileSeries&) = delete;
  FileSeries& operator=(const FileSeries&) = delete;

  // Creates the index file; the data files follow with the rows. 0, 0xC1600001, or 0x8160001A
  // (logged) when the index cannot be created.
  Status open(const char* device, const char* baseName, const Trace::DataPointTable* table, uint32_t rowSize,
              char separator, char decimalMark, int64_t referenceTime);
  // Epoch ticks from which the data files' relative times are counted.
  void setReference(int64_t referenceTime) { reference_ = referenceTime; }
  void setRotation(uint64_t bytes, int64_t usec) {
    rotateBytes_ = bytes;
    rotateUsec_ = usec;
  }
  void setRetention(uint32_t files, uint64_t bytes) {
    keepFiles_ = files;
    keepBytes_ = bytes;
  }
  // The series whose oldest files make room when the device is full (this one by default).
  void setPruner(FileSeries* pruner) { pruner_ = pruner; }

  // Writes one row, rotating first when the current file is due. 0, or 0x8160001A (logged) when
  // the device failed or is full with nothing left to prune (full() then tells). A failed file
  // is closed; the next row opens a new one.
  Status write(const Trace::SampleRow& row);
  Status noteGap(int64_t from, int64_t to, uint64_t rows);
  Status noteTrigger(int64_t time);
  // Closes the current data file and the index. 0 or the first failure.
  Status close();

  // Deletes the oldest data file that is not being written; false when there is none.
  bool pruneOldest();
  bool full() const { return full_; }
  bool isOpen() const { return index_ != nullptr; }
  uint32_t filesWritten() const { return filesWritten_; }
  uint32_t filesPruned() const { return filesPruned_; }
  // Data files on the device, the current one included.
  uint32_t filesKept() const { return next_ - oldest_; }
  // Name (with its folder part, without the device) of the index file.
  const char* indexName() const { return indexName_.get(); }

 private:
  Status openDataFile(const Trace::SampleRow& row);
  Status closeDataFile();
  void dataFileName(uint32_t number);
  void enforceRetention();
  // Writes a line, pruning while the device is full. line must have room for CR LF.
  Status writeLine(KX::Core::DevFile& file, char* line, size_t length);

  KX::Core::DevFile* index_ = nullptr;
  KX::Core::DevFile* data_ = nullptr;
  Csv::HeapText device_;
  Csv::HeapText indexName_;
  Csv::HeapText name_;  // the base name with room for a data file's suffix
  size_t baseLength_ = 0;
  Csv::RowFormatter formatter_;
  Csv::HeaderLine header_;
  Csv::HeapText note_;  // the index's own lines
  const Trace::DataPointTable* table_ = nullptr;
  uint32_t rowSize_ = 0;
  char separator_ = ',';
  char decimalMark_ = '.';
  int64_t reference_ = 0;
  uint64_t rotateBytes_ = 0;
  int64_t rotateUsec_ = 0;
  uint32_t keepFiles_ = 0;
  uint64_t keepBytes_ = 0;
  FileSeries* pruner_ = this;
  // Files oldest_ .. next_-1 are on the device (the last one open while data_ is set).
  uint32_t oldest_ = 1;
  uint32_t next_ = 1;
  uint64_t keptBytes_ = 0;  // of the closed files oldest_ .. next_-1
  uint64_t fileBytes_ = 0;  // of the open data file
  int64_t fileStart_ = 0;   // epoch time of the open file's first row
  uint32_t filesWritten_ = 0;
  uint32_t filesPruned_ = 0;
  bool full_ = false;
};

// The drain of one continuous recording: the stream into a rotated series, and the recordings
// around the trigger firings, each a series "<base>_T%03u" of its own with its time axis
// relative to its first trigger. Spans that overlap go into one recording, whose index lists
// every trigger in it.
class Drain {
 public:
  static constexpr uint32_t kChunkRows = 256;    // rows copied per read
  static constexpr uint32_t kPendingSpans = 64;  // trigger firings waiting for their recording
  // After a device failure, rows are counted as lost for this long before the device is tried
  // again, so that a dead device neither floods the logbook nor slows the drain.
  static constexpr int64_t kRetryUsec = 1000000;

  Drain() = default;
  ~Drain();
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

  // Copies the settings and allocates everything the drain will use. 0, 0x81600002 (no device or
  // base name), 0xC1600001, or 0x8160001A when the index cannot be created.
  Status start(const Settings& settings, IRowSource& source);
  // One pass over what the source holds now: 0x9000FFFF when rows or spans were written (call
  // again at once), 0 when there was nothing to do, or a failure that ends the recording
  // (0x8160001A when the device is full with nothing left to prune; logged).
  Status step();
  // Writes what the source still holds (unless a failure ended the recording), ends the open gap
  // and trigger recording and closes every file. 0 or the first failure.
  Status finish();

  const Counters& counters() const { return counters_; }
  // Name of the index file of trigger recording n (1 = the first), into out; false when n is not
  // a recording written or being written.
  bool recordingName(uint32_t n, char* out, size_t size) const;
  uint32_t recordingsStarted() const { return spanNumber_; }

 private:
  struct Span {
    uint32_t number = 0;
    int64_t start = 0;
    int64_t end = 0;
    int64_t last = 0;  // epoch time of the last row read into it
    bool rows = false;
  };
  Status stepStream(bool& worked);
  Status stepSpans(bool& worked);
  void takeTriggers();
  Status openSpan();
  Status closeSpan();
  // from: epoch time of the last row before the lost ones; INT64_MIN when none was read.
  void loseRows(uint64_t rows, int64_t from);
  void endGap(int64_t to);

  IRowSource* source_ = nullptr;
  Settings settings_;
  Csv::HeapText device_;
  Csv::HeapText base_;
  Csv::HeapText spanBase_;
  uint8_t* buffer_ = nullptr;
  uint32_t rowSize_ = 0;
  FileSeries stream_;
  FileSeries span_;
  Counters counters_;
  int64_t streamLast_ = INT64_MIN;  // epoch time of the last row read from the stream
  bool started_ = false;
  Status failure_ = 0;  // the failure that ended the recording
  // The open gap of the stream.
  uint64_t gapRows_ = 0;
  int64_t gapFrom_ = 0;
  int64_t retryAt_ = INT64_MIN;  // device failed: rows before this time are lost
  // Trigger times waiting for a recording, oldest first.
  int64_t pending_[kPendingSpans] = {};
  uint32_t pendingHead_ = 0;
  uint32_t pendingCount_ = 0;
  uint32_t droppedSeen_ = 0;
  Span current_;
  bool spanOpen_ = false;
  uint32_t spanNumber_ = 0;
};

}  // namespace Continuous

#endif
