#include "series_bin.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace seriesbin {

namespace {

template <class T>
void put(std::string& out, const T& value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));  // the hosts this runs on are little-endian
  out.append(bytes, sizeof(T));
}

template <class T, class Of>
void putArray(std::string& out, const std::vector<Bucket>& buckets, Of of) {
  for (const Bucket& b : buckets) put<T>(out, of(b));
}

void putHeader(std::string& out, const Header& h) {
  out.append("OVS1", 4);
  put(out, h.kind);
  put(out, h.count);
  put(out, h.status);
  put(out, h.from);
  put(out, h.to);
  put(out, h.total);
  put(out, h.last);
}

template <class T>
bool take(const std::string& in, size_t& at, T& value) {
  if (in.size() - at < sizeof(T) || at > in.size()) return false;
  std::memcpy(&value, in.data() + at, sizeof(T));
  at += sizeof(T);
  return true;
}

}  // namespace

int64_t columnStart(int64_t from, int64_t to, uint32_t columns, uint32_t k) {
  // from + ceil(k * span / columns), with span = to - from + 1 (up to 2^63) split as
  // q * columns + r, so that nothing overflows 64 bits.
  const uint64_t span = static_cast<uint64_t>(to) - static_cast<uint64_t>(from) + 1;
  const uint64_t q = span / columns, r = span % columns;
  const uint64_t offset = k * q + (static_cast<uint64_t>(k) * r + columns - 1) / columns;
  return static_cast<int64_t>(static_cast<uint64_t>(from) + offset);
}

Bucketer::Bucketer(int64_t from, int64_t to, uint32_t columns)
    : from_(from), to_(to), columns_(columns == 0 ? 1 : columns), all_(columns_) {
  for (uint32_t k = 0; k < columns_; ++k) {
    all_[k].start = columnStart(from_, to_, columns_, k);
    all_[k].min = INFINITY;  // until a finite value comes
    all_[k].max = -INFINITY;
  }
  enter(0);
}

void Bucketer::enter(uint32_t k) {
  current_ = k;
  start_ = all_[k].start;
  next_ = k + 1 < columns_ ? all_[k + 1].start : INT64_MAX;
}

void Bucketer::add(const int64_t* times, const double* values, size_t n) {
  Bucket* b = &all_[current_];
  for (size_t i = 0; i < n; ++i) {
    const int64_t t = times[i];
    if (t < start_ || t >= next_) [[unlikely]] {
      if (t < from_ || t > to_) continue;
      // The last column whose left edge is at or before t.
      const auto after =
          std::upper_bound(all_.begin(), all_.end(), t, [](int64_t time, const Bucket& c) { return time < c.start; });
      enter(static_cast<uint32_t>(after - all_.begin()) - 1);
      b = &all_[current_];
    } else if (t > to_) [[unlikely]] {
      continue;
    }
    const double v = values[i];
    if (b->samples == 0) b->first = v;
    b->last = v;
    ++b->samples;
    // Comparisons with NaN are false; an infinity passes one of them and is caught there.
    if (v < b->min && std::isfinite(v)) b->min = v, b->minTime = t;
    if (v > b->max && std::isfinite(v)) b->max = v, b->maxTime = t;
  }
  for (size_t i = n; i > 0; --i)
    if (times[i - 1] >= from_ && times[i - 1] <= to_) {
      last_ = times[i - 1];
      break;
    }
}

std::vector<Bucket> Bucketer::buckets() const {
  std::vector<Bucket> out;
  for (Bucket b : all_) {
    if (!b.samples) continue;
    if (b.min > b.max) b.min = b.max = NAN, b.minTime = b.maxTime = 0;  // no finite value
    out.push_back(b);
  }
  return out;
}

uint64_t Bucketer::total() const {
  uint64_t n = 0;
  for (const Bucket& b : all_) n += b.samples;
  return n;
}

std::string encodeSamples(Header h, const std::vector<int64_t>& times, const std::vector<double>& values) {
  h.kind = kSamples;
  h.count = static_cast<uint32_t>(std::min(times.size(), values.size()));
  std::string out;
  out.reserve(kHeaderSize + 16 * static_cast<size_t>(h.count));
  putHeader(out, h);
  out.append(reinterpret_cast<const char*>(times.data()), sizeof(int64_t) * h.count);
  out.append(reinterpret_cast<const char*>(values.data()), sizeof(double) * h.count);
  return out;
}

std::string encodeBuckets(Header h, const std::vector<Bucket>& buckets) {
  h.kind = kBuckets;
  h.count = static_cast<uint32_t>(buckets.size());
  std::string out;
  out.reserve(kHeaderSize + 60 * buckets.size() + 8);
  putHeader(out, h);
  putArray<int64_t>(out, buckets, [](const Bucket& b) { return b.start; });
  putArray<int64_t>(out, buckets, [](const Bucket& b) { return b.minTime; });
  putArray<double>(out, buckets, [](const Bucket& b) { return b.min; });
  putArray<int64_t>(out, buckets, [](const Bucket& b) { return b.maxTime; });
  putArray<double>(out, buckets, [](const Bucket& b) { return b.max; });
  putArray<double>(out, buckets, [](const Bucket& b) { return b.first; });
  putArray<double>(out, buckets, [](const Bucket& b) { return b.last; });
  putArray<uint32_t>(out, buckets, [](const Bucket& b) { return b.samples; });
  out.append((8 - out.size() % 8) % 8, '\0');
  return out;
}

bool decode(const std::string& in, Header& h, std::vector<int64_t>& times, std::vector<double>& values,
            std::vector<Bucket>& buckets) {
  times.clear(), values.clear(), buckets.clear();
  if (in.size() < kHeaderSize || in.compare(0, 4, "OVS1") != 0) return false;
  size_t at = 4;
  take(in, at, h.kind), take(in, at, h.count), take(in, at, h.status), take(in, at, h.from), take(in, at, h.to);
  take(in, at, h.total), take(in, at, h.last);
  const size_t n = h.count;
  if (h.kind == kSamples) {
    if (in.size() != kHeaderSize + 16 * n) return false;
    times.resize(n), values.resize(n);
    for (size_t k = 0; k < n; ++k) take(in, at, times[k]);
    for (size_t k = 0; k < n; ++k) take(in, at, values[k]);
    return true;
  }
  if (h.kind != kBuckets) return false;
  const size_t body = 60 * n;
  if (in.size() != kHeaderSize + body + (8 - (kHeaderSize + body) % 8) % 8) return false;
  buckets.resize(n);
  for (Bucket& b : buckets) take(in, at, b.start);
  for (Bucket& b : buckets) take(in, at, b.minTime);
  for (Bucket& b : buckets) take(in, at, b.min);
  for (Bucket& b : buckets) take(in, at, b.maxTime);
  for (Bucket& b : buckets) take(in, at, b.max);
  for (Bucket& b : buckets) take(in, at, b.first);
  for (Bucket& b : buckets) take(in, at, b.last);
  for (Bucket& b : buckets) take(in, at, b.samples);
  return true;
}

}  // namespace seriesbin
