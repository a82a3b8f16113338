// The binary form of a series that `ovtrace serve` hands to the page: the samples of a range as
// typed arrays, or the range cut into columns with each column's min and max, so that a chart
// of W pixels asks for W columns and the answer's size does not grow with the recording. The
// layout is the one in http_api.h's route list.
#ifndef OVTRACE_TOOL_SERIES_BIN_H
#define OVTRACE_TOOL_SERIES_BIN_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace seriesbin {

constexpr size_t kHeaderSize = 48;
constexpr uint32_t kSamples = 0;
constexpr uint32_t kBuckets = 1;

struct Header {
  uint32_t kind = kSamples;
  uint32_t count = 0;
  int32_t status = 0;
  int64_t from = 0;
  int64_t to = 0;
  uint64_t total = 0;
  int64_t last = 0;
};

struct Bucket {
  int64_t start = 0;
  int64_t minTime = 0;
  double min = 0;
  int64_t maxTime = 0;
  double max = 0;
  double first = 0;
  double last = 0;
  uint32_t samples = 0;
};

// The left edge of column k of `columns` over [from, to]: the least time t with
// k <= (t - from) * columns / (to - from + 1).
int64_t columnStart(int64_t from, int64_t to, uint32_t columns, uint32_t k);

// Cuts [from, to] into columns (at least 1) of equal width and keeps each column's figures, as
// samples in rising time order are added. Samples outside the range are left out; a value that
// is not finite counts as a sample of its column but takes no part in min and max.
class Bucketer {
 public:
  Bucketer(int64_t from, int64_t to, uint32_t columns);
  void add(const int64_t* times, const double* values, size_t n);
  // The columns that received samples, in time order.
  std::vector<Bucket> buckets() const;
  uint64_t total() const;
  int64_t last() const { return last_; }

 private:
  int64_t from_;
  int64_t to_;
  uint32_t columns_;
  std::vector<Bucket> all_;  // one per column
  int64_t last_ = 0;
  // The column being filled (the next sample most likely lies in it) and its edges.
  void enter(uint32_t k);
  uint32_t current_ = 0;
  int64_t start_ = 0;
  int64_t next_ = 0;
};

// The answer's bytes. Header::kind and count are set from what is given.
std::string encodeSamples(Header header, const std::vector<int64_t>& times, const std::vector<double>& values);
std::string encodeBuckets(Header header, const std::vector<Bucket>& buckets);

// Reads an answer back (for clients and tests); false when the bytes do not hold one.
bool decode(const std::string& bytes, Header& header, std::vector<int64_t>& times, std::vector<double>& values,
            std::vector<Bucket>& buckets);

}  // namespace seriesbin

#endif
