// Coded logbook blobs from arbitrary item arrays: every item's data is a block of exactly the
// bytes its type may read (none for a type without payload), the item array and the output
// buffer have exactly their given sizes, so any read or write beyond them is caught. The blob
// must match an encoder written here from the item table, with the same counts, and the entry
// that LogTraceIssue writes must hold the same blob for its 80 bytes.
//
// The input's first byte selects a module-heap failure (HeapFault.h), armed while the blob is
// built and the entry written: a failure is logged when memory is short, so the logging must
// work all the same and write the same bytes.
#include <fuzzer/FuzzedDataProvider.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include <sim/Controller.h>
#include <sim/Logbooks.h>

#include "platform/EventLog.h"

#include "HeapFault.h"

namespace {

using Item = KX::Core::ILogHandler::bdata_t;

// Aborting is what makes the fuzzer keep the input as a failure. Both values print as unsigned
// numbers, so a check without a natural pair passes placeholders such as 0 and 1.
[[noreturn]] void Fail(const char* what, unsigned long expected, unsigned long actual) {
  fprintf(stderr, "fuzz_logblob: %s: expected %lu, got %lu\n", what, expected, actual);
  abort();
}

// The blob as the item table describes it.
std::vector<uint8_t> Reference(unsigned int bufferSize, unsigned int count, const Item* items, unsigned int& invalid,
                               unsigned int& looked) {
  std::vector<uint8_t> out;
  for (unsigned int i = 0; i < count && out.size() < bufferSize; ++i) {
    ++looked;
    const Item& item = items[i];
    uint8_t tag = 0;
    std::vector<uint8_t> payload;
    const auto* bytes = static_cast<const uint8_t*>(item.data);
    auto take = [&](size_t n) { payload.assign(bytes, bytes + n); };
    if (item.type == Item::kWord) {
      tag = 100;
      const auto word = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(item.data));
      payload.resize(4);
      memcpy(payload.data(), &word, 4);
    } else if (item.data != nullptr) {
      switch (item.type) {
        case Item::kText:
        case Item::kTextAlt:
          tag = static_cast<uint8_t>(item.type);
          take(strnlen(static_cast<const char*>(item.data), item.size));
          payload.push_back(0);
          break;
        case Item::kSigned:
        case Item::kUnsigned:
          if (item.size == 1) {
            tag = static_cast<uint8_t>(item.type);
            take(1);
          } else if (item.size == 2) {
            tag = static_cast<uint8_t>(item.type | 2);
            take(2);
          } else if (item.size == 8) {
            tag = static_cast<uint8_t>(item.type | 6);
            take(8);
          } else {
            tag = static_cast<uint8_t>(item.type | 4);
            take(4);
          }
          break;
        case Item::kByte:
        case Item::kByteAlt:
          tag = static_cast<uint8_t>(item.type);
          take(1);
          break;
        case Item::kFloat:
          tag = item.size == 4 ? 92 : 94;
          take(item.size == 4 ? 4 : 8);
          break;
        case Item::kFlag:
          tag = bytes[0] != 0 ? 97 : 96;
          break;
        default:
          break;
      }
    }
    if (tag == 0 || 1 + payload.size() > bufferSize - out.size()) {
      out.push_back(0);
      ++invalid;
      continue;
    }
    out.push_back(tag);
    out.insert(out.end(), payload.begin(), payload.end());
  }
  return out;
}

// Bytes that an item of this type and size reads behind its data pointer, beside texts.
size_t PayloadBytes(uint16_t type, uint16_t size) {
  switch (type) {
    case Item::kSigned:
    case Item::kUnsigned:
      return (size == 1 || size == 2 || size == 8) ? size : 4;
    case Item::kByte:
    case Item::kByteAlt:
    case Item::kFlag:
      return 1;
    case Item::kFloat:
      return size == 4 ? 4 : 8;
    default:
      return 0;
  }
}

// The item generator picks from this list with the index range 0 to 8, which has to follow any
// change in its length.
constexpr uint16_t kTypes[] = {Item::kText,    Item::kTextAlt, Item::kSigned, Item::kUnsigned, Item::kByte,
                               Item::kByteAlt, Item::kFloat,   Item::kFlag,   Item::kWord};

sim::Controller* Rt = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Rt = new sim::Controller();
  ovtrace::EventLogStaticConstruct();
  EnableOrvaneLogbookCreation = 1;
  // The logbook exists before any input, as it does once the module has logged anything.
  if (WriteStringIntoEventLogbook(0x41600000, "fuzz_logblob") != 0) Fail("logbook", 0, 1);
  Rt->logbooks().clear("$diag");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::HeapFault fault = fuzz::HeapFault::FromInput(data, size);
  FuzzedDataProvider in(data, size);
  const unsigned int bufferSize = in.ConsumeBool() ? in.ConsumeIntegralInRange<unsigned int>(0, 96)
                                                   : in.ConsumeIntegralInRange<unsigned int>(0, 400);
  const unsigned int count = in.ConsumeIntegralInRange<unsigned int>(0, 24);

  std::unique_ptr<Item[]> items(new Item[count]);
  std::vector<std::unique_ptr<uint8_t[]>> blocks;
  for (unsigned int i = 0; i < count; ++i) {
    Item& item = items[i];
    item.type = in.ConsumeIntegralInRange<int>(0, 9) < 9 ? kTypes[in.ConsumeIntegralInRange<size_t>(0, 8)]
                                                         : in.ConsumeIntegral<uint16_t>();
    item.size = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint16_t>(0, 9) : in.ConsumeIntegral<uint16_t>();
    item.data = nullptr;
    if (item.type == Item::kWord) {
      item.data = reinterpret_cast<const void*>(static_cast<uintptr_t>(in.ConsumeIntegral<uint32_t>()));
      continue;
    }
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0) continue;  // a null pointer
    size_t bytes = 0;
    std::vector<uint8_t> content;
    if (item.type == Item::kText || item.type == Item::kTextAlt) {
      content = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 120));
      if (in.ConsumeBool()) {
        content.push_back(0);  // terminated; the size may be anything
      } else if (item.size > content.size()) {
        item.size = static_cast<uint16_t>(content.size());  // unterminated: the size bounds the text
      }
      bytes = content.size();
    } else {
      bytes = PayloadBytes(item.type, item.size);
      content = in.ConsumeBytes<uint8_t>(bytes);
    }
    content.resize(bytes);
    blocks.emplace_back(new uint8_t[bytes]);
    if (bytes != 0) memcpy(blocks.back().get(), content.data(), bytes);
    item.data = blocks.back().get();
  }

  unsigned int invalid = 0, looked = 0;
  const std::vector<uint8_t> expected = Reference(bufferSize, count, items.get(), invalid, looked);

  std::unique_ptr<uint8_t[]> buffer(new uint8_t[bufferSize]);
  unsigned int invalidCount = 7, itemCount = 3;  // increased, not set
  fault.arm(Rt->heap());
  const unsigned int used = _MakeEvLogBlob(buffer.get(), bufferSize, count, items.get(), &invalidCount, &itemCount);
  if (used > bufferSize) Fail("bytes used beyond the buffer", bufferSize, used);
  if (used != expected.size() || (used != 0 && memcmp(buffer.get(), expected.data(), used) != 0))
    Fail("blob", expected.size(), used);
  if (invalidCount != 7 + invalid) Fail("invalid count", 7 + invalid, invalidCount);
  if (itemCount != 3 + looked) Fail("item count", 3 + looked, itemCount);
  if (_MakeEvLogBlob(buffer.get(), bufferSize, count, items.get()) != used) Fail("without counters", used, 0);

  // The logbook entry: the blob for 80 bytes.
  unsigned int ignored = 0;
  const std::vector<uint8_t> entry = Reference(kEventLogBlobMax, count, items.get(), ignored, ignored);
  const int32_t logged = LogTraceIssue(0x41600000, count, items.get());
  fault.disarm(Rt->heap());
  if (logged != 0) Fail("LogTraceIssue status", 0, 1);
  const std::vector<sim::LogEntry> entries = Rt->logbooks().entries("$diag");
  if (entries.size() != 1) Fail("entries", 1, entries.size());
  const std::vector<uint8_t> written = entries.front().data;
  if (count == 0) {
    if (!written.empty()) Fail("entry of no items", 0, written.size());
  } else if (written != entry) {
    Fail("entry blob", entry.size(), written.size());
  }
  Rt->logbooks().clear("$diag");
  return 0;
}
