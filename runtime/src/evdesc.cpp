// The runtime's text system and event descriptions: texts of event ids from a data file, filled
// with the items of an entry's coded data.
#include <rtapi/evdesc.h>

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#ifndef OVRT_EVENT_TEXTS
#error "OVRT_EVENT_TEXTS must name the file of event texts"
#endif

// Turns an event id and its coded data into a readable line. The id, written as eight hex digits,
// is the key under which the provider's fetch function looks up a text; DecodeItems turns the data
// into a list of strings, and Writer puts these in place of {1} to {9} while copying into the
// caller's buffer. textSysFetchText is a source of such texts, backed by a file that is read once
// and then kept in memory. A provider holds just the fetch function and lives from
// evdescInitializeProvider to evdescDeInitializeProvider.
struct evdesc_provider_t {
  evdesc_fetch_text_fn fetch;
};

namespace {

// Longest text of the text system that a description is made from; longer ones are cut.
constexpr uint32_t kTemplateRoom = 512;
// Stands in for an item without a value and for a placeholder whose number is beyond the decoded
// items.
constexpr const char* kNoItem = "?";

// Texts by key, read from the data file at the first fetch. Lines: key, blanks, text; empty
// lines and lines starting with '#' are skipped.
class TextStore {
 public:
  // The pointer is used after the lock is released, which works because texts_ no longer changes
  // once load has run.
  const std::string* find(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!loaded_) load();
    auto it = texts_.find(key);
    return it == texts_.end() ? nullptr : &it->second;
  }

 private:
  void load() {
    // Set before the file is opened, so a missing file leaves an empty store and is not tried
    // again at each fetch.
    loaded_ = true;
    std::ifstream in(OVRT_EVENT_TEXTS);
    std::string line;
    while (std::getline(in, line)) {
      // Drops the carriage return that files with Windows line ends leave behind.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() || line[0] == '#') continue;
      const size_t keyEnd = line.find_first_of(" \t");
      if (keyEnd == std::string::npos) continue;
      const size_t textStart = line.find_first_not_of(" \t", keyEnd);
      if (textStart == std::string::npos) continue;
      // The line "80010002  Fan {1} off" gives key "80010002" and text "Fan {1} off". A key that
      // appears twice keeps its first text, because emplace does not overwrite.
      texts_.emplace(line.substr(0, keyEnd), line.substr(textStart));
    }
  }

  std::mutex mutex_;
  bool loaded_ = false;
  std::map<std::string, std::string> texts_;  // never changed after loading: pointers stay valid
};

TextStore& store() {
  static TextStore instance;
  return instance;
}

// Payloads follow one-byte tags and so may lie at odd addresses; copying avoids an unaligned
// access. Bytes are taken in the host's order.
template <typename T>
T Load(const uint8_t* p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}

// The items of coded data as texts, in their order. Decoding stops at a tag it does not know
// (its length is unknown, so nothing after it can be found) and at a payload cut by the end.
std::vector<std::string> DecodeItems(const uint8_t* data, uint32_t length) {
  // The first switch finds the payload length or finishes items without a fixed one; the second
  // formats the payload after its length has been checked. For example, the bytes 65, 7, 97 give
  // "7" and "TRUE".
  std::vector<std::string> items;
  uint32_t pos = 0;
  char text[48];
  while (pos < length) {
    const uint8_t tag = data[pos++];
    const uint32_t left = length - pos;
    const uint8_t* p = data + pos;
    uint32_t payload = 0;
    switch (tag) {
      case 0:
        items.emplace_back(kNoItem);
        continue;
      case 1:
      case 17: {
        // The text ends at a zero byte or at the end of the data. The zero is skipped only if it
        // is there, so pos does not pass length.
        const size_t n = strnlen(reinterpret_cast<const char*>(p), left);
        items.emplace_back(reinterpret_cast<const char*>(p), n);
        pos += static_cast<uint32_t>(n < left ? n + 1 : n);
        continue;
      }
      case 64:
      case 65:
        payload = 1;
        break;
      case 66:
      case 67:
        payload = 2;
        break;
      case 68:
      case 69:
        payload = 4;
        break;
      case 70:
      case 71:
        payload = 8;
        break;
      case 80:
      case 81:
        payload = 1;
        break;
      case 92:
        payload = 4;
        break;
      case 94:
        payload = 8;
        break;
      case 96:
        items.emplace_back("FALSE");
        continue;
      case 97:
        items.emplace_back("TRUE");
        continue;
      case 100:
        payload = 4;
        break;
      default:
        return items;
    }
    if (payload > left) return items;
    switch (tag) {
      case 64:
        snprintf(text, sizeof text, "%d", Load<int8_t>(p));
        break;
      case 65:
      case 80:
      case 81:
        snprintf(text, sizeof text, "%u", Load<uint8_t>(p));
        break;
      case 66:
        snprintf(text, sizeof text, "%d", Load<int16_t>(p));
        break;
      case 67:
        snprintf(text, sizeof text, "%u", Load<uint16_t>(p));
        break;
      case 68:
        snprintf(text, sizeof text, "%" PRId32, Load<int32_t>(p));
        break;
      case 69:
        snprintf(text, sizeof text, "%" PRIu32, Load<uint32_t>(p));
        break;
      case 70:
        snprintf(text, sizeof text, "%" PRId64, Load<int64_t>(p));
        break;
      case 71:
        snprintf(text, sizeof text, "%" PRIu64, Load<uint64_t>(p));
        break;
      case 92:
        // Seven digits hide the noise of widening a float: 0.1f prints as 0.1 and not as
        // 0.100000001490116.
        snprintf(text, sizeof text, "%.7g", static_cast<double>(Load<float>(p)));
        break;
      case 94:
        snprintf(text, sizeof text, "%.15g", Load<double>(p));
        break;
      default:
        // Only tag 100 gets here, since unknown tags returned in the first switch.
        snprintf(text, sizeof text, "0x%08" PRIX32, Load<uint32_t>(p));
        break;
    }
    items.emplace_back(text);
    pos += payload;
  }
  return items;
}

// Appends to out (room for size - 1 characters) while there is room.
class Writer {
 public:
  // One character is kept back for the terminator that finish writes, so size must be at least 1;
  // the caller checks this.
  Writer(char* out, uint32_t size) : out_(out), room_(size - 1) {}
  void put(const char* text, size_t n) {
    for (size_t i = 0; i < n && used_ < room_; ++i) out_[used_++] = text[i];
  }
  uint32_t finish() {
    out_[used_] = '\0';
    return used_;
  }

 private:
  char* out_;
  uint32_t room_;
  uint32_t used_ = 0;
};

}  // namespace

extern "C" {

RtkStatus textSysFetchText(const char* key, char* buffer, uint32_t size, uint32_t* length) {
  if (length) *length = 0;
  if (!key || !buffer || size == 0) return RTK_ERR_ARGUMENT;
  buffer[0] = '\0';
  const std::string* text = store().find(key);
  if (!text) return TEXTSYS_ERR_NO_TEXT;
  // A text that does not fit is cut without an error, and length then reports the characters
  // copied.
  const size_t n = text->size() < size - 1 ? text->size() : size - 1;
  memcpy(buffer, text->data(), n);
  buffer[n] = '\0';
  if (length) *length = static_cast<uint32_t>(n);
  return 0;
}

RtkStatus evdescInitializeProvider(evdesc_fetch_text_fn fetch, evdesc_provider_h* provider) {
  if (!provider) return RTK_ERR_ARGUMENT;
  *provider = nullptr;
  if (!fetch) return RTK_ERR_ARGUMENT;
  auto* made = new (std::nothrow) evdesc_provider_t{fetch};
  if (!made) return RTK_ERR_NO_MEMORY;
  *provider = made;
  return 0;
}

// Returns the number of characters written without the terminator, cut to the buffer. An id
// without a text gives 0 and an empty string.
int32_t evdescGetFromEventId(evdesc_provider_h provider, int32_t eventId, const void* data, uint32_t length,
                             uint32_t dataFormat, char* buffer, uint32_t size) {
  if (!buffer || size == 0) return EVDESC_ERR_ARGUMENT;
  buffer[0] = '\0';
  if (!provider || (!data && length > 0)) return EVDESC_ERR_ARGUMENT;
  if (dataFormat != EVDESC_FORMAT_CODED) return EVDESC_ERR_FORMAT;

  char key[9];
  // The cast shows negative ids by their bit pattern, so -1 becomes "FFFFFFFF".
  snprintf(key, sizeof key, "%08" PRIX32, static_cast<uint32_t>(eventId));
  char pattern[kTemplateRoom];
  uint32_t patternLength = 0;
  if (provider->fetch(key, pattern, sizeof pattern, &patternLength) != 0) return 0;
  pattern[sizeof pattern - 1] = '\0';  // whatever the source wrote

  const std::vector<std::string> items = DecodeItems(static_cast<const uint8_t*>(data), data != nullptr ? length : 0);
  Writer out(buffer, size);
  for (const char* p = pattern; *p != '\0'; ++p) {
    // A doubled brace writes a single one, so "{{1}" comes out as "{1}" and is not replaced.
    if (p[0] == '{' && p[1] == '{') {
      out.put("{", 1);
      ++p;
    } else if (p[0] == '{' && p[1] >= '1' && p[1] <= '9' && p[2] == '}') {
      const size_t index = static_cast<size_t>(p[1] - '1');
      if (index < items.size())
        out.put(items[index].data(), items[index].size());
      else
        out.put(kNoItem, 1);
      p += 2;
    } else {
      out.put(p, 1);
    }
  }
  return static_cast<int32_t>(out.finish());
}

RtkStatus evdescDeInitializeProvider(evdesc_provider_h provider) {
  if (!provider) return RTK_ERR_ARGUMENT;
  delete provider;
  return 0;
}

}  // extern "C"
