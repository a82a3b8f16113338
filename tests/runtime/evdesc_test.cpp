// Event descriptions of the runtime stand-in: the text system's texts of event ids and the
// provider that fills their placeholders with the items of an entry's coded data.
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ovtrace/OvTrace.h>
#include <rtapi/evdesc.h>

namespace {

using Bytes = std::vector<uint8_t>;

// A text source of the test's own: the texts below, keyed like the runtime's.
const std::map<std::string, std::string>& Patterns() {
  // A static local is built on the first call and then kept, so the reference handed out stays
  // valid. Keys are the event id as eight hex digits: id 1 is looked up as "00000001". Text 3
  // mixes a doubled brace, names that are no item number and a brace left open; text 4 exists but
  // is empty, which is a different case from a missing key.
  static const std::map<std::string, std::string> patterns = {
      {"00000001", "<{1}>"},
      {"00000002", "{1}|{2}|{3}"},
      {"00000003", "{{1} {1} {x} {0} {"},
      {"00000004", ""},
  };
  return patterns;
}
// Stands in for textSysFetchText behind the provider, so these tests don't depend on the library's
// own texts. An unknown key returns before buffer and length are written. The size must be at
// least 1, because one byte is kept for the closing zero.
RtkStatus FetchPattern(const char* key, char* buffer, uint32_t size, uint32_t* length) {
  auto it = Patterns().find(key);
  if (it == Patterns().end()) return TEXTSYS_ERR_NO_TEXT;
  // The type is spelled out because size_t and uint32_t would not deduce to one type. A size of 81
  // keeps at most 80 characters.
  const size_t n = std::min<size_t>(it->second.size(), size - 1);
  memcpy(buffer, it->second.data(), n);
  buffer[n] = '\0';
  *length = static_cast<uint32_t>(n);
  // The length counts the characters after cutting, without the zero.
  return 0;
}

// Builds one coded item: the tag byte, then the value's bytes in host order. T fixes the payload
// width, so callers name it: Tagged<uint32_t>(0x45, 32) gives five bytes, 45 20 00 00 00 on a
// little-endian host.
template <typename T>
Bytes Tagged(uint8_t tag, T value) {
  Bytes b(1 + sizeof value);
  b[0] = tag;
  // The payload starts at offset 1, which is unaligned for wider types, so it is copied instead of
  // stored through a cast pointer.
  memcpy(b.data() + 1, &value, sizeof value);
  return b;
}

// Gives each test its own provider over FetchPattern; the release is checked too, so a test must
// not release provider_ itself.
class EvdescTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(evdescInitializeProvider(&FetchPattern, &provider_), 0); }
  void TearDown() override { EXPECT_EQ(evdescDeInitializeProvider(provider_), 0); }

  // Runs one description with a buffer of 80 characters plus the zero. Every call also checks that
  // the returned number equals the length of the text, so tests only compare the text unless they
  // ask for the result.
  std::string describe(int32_t eventId, const Bytes& data, int32_t* result = nullptr) {
    char text[81];
    // With the fill, bytes the call did not write show up in the comparison instead of passing as
    // zeros.
    memset(text, 'X', sizeof text);
    const int32_t r = evdescGetFromEventId(provider_, eventId, data.data(), static_cast<uint32_t>(data.size()),
                                           EVDESC_FORMAT_CODED, text, sizeof text);
    if (result) *result = r;
    EXPECT_EQ(r, static_cast<int32_t>(strlen(text)));
    return text;
  }

  evdesc_provider_h provider_ = nullptr;
};

// Event 1 wraps its single placeholder in angle brackets, so stray blanks or an empty value would
// be seen. Numbers come out in decimal (0x1234 as 4660), the 0x64 word as eight hex digits, and an
// item that is absent, unknown or cut short as a question mark: tag 0x45 needs four bytes, and the
// last row has two.
TEST_F(EvdescTest, EachKindOfItemIsShown) {
  const struct {
    const char* what;
    Bytes data;
    const char* shown;
  } cases[] = {
      {"text", {0x01, 'T', 'a', 'n', 'k', 0}, "<Tank>"},
      {"text of the second kind", {0x11, 'a', 0}, "<a>"},
      {"text without its zero at the end", {0x01, 'a', 'b'}, "<ab>"},
      {"signed 8-bit", Tagged<int8_t>(0x40, -2), "<-2>"},
      {"unsigned 8-bit", Tagged<uint8_t>(0x41, 200), "<200>"},
      {"signed 16-bit", Tagged<int16_t>(0x42, -300), "<-300>"},
      {"unsigned 16-bit", Tagged<uint16_t>(0x43, 0x1234), "<4660>"},
      {"signed 32-bit", Tagged<int32_t>(0x44, -2124414944), "<-2124414944>"},
      {"unsigned 32-bit", Tagged<uint32_t>(0x45, 32), "<32>"},
      {"signed 64-bit", Tagged<int64_t>(0x46, -5000000000), "<-5000000000>"},
      {"unsigned 64-bit", Tagged<uint64_t>(0x47, 18000000000000000000u), "<18000000000000000000>"},
      {"byte", Tagged<uint8_t>(0x50, 0xAB), "<171>"},
      {"byte of the second kind", Tagged<uint8_t>(0x51, 7), "<7>"},
      {"REAL", Tagged<float>(0x5C, 0.0025f), "<0.0025>"},
      {"LREAL", Tagged<double>(0x5E, -2.5), "<-2.5>"},
      {"flag clear", {0x60}, "<FALSE>"},
      {"flag set", {0x61}, "<TRUE>"},
      {"word", Tagged<uint32_t>(0x64, 0x12AB), "<0x000012AB>"},
      {"item written as a zero byte", {0x00}, "<?>"},
      {"no item", {}, "<?>"},
      {"unknown tag", {0x02, 0x01, 'x', 0}, "<?>"},
      {"payload cut by the end", {0x45, 0x20, 0x00}, "<?>"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(1, c.data), c.shown) << c.what;
}

// The first text carries three items; the middle one is a lone zero byte. It fills its placeholder
// with a question mark but does not end the decoding, so the flag after it still reaches {3}.
TEST_F(EvdescTest, PlaceholdersTakeTheItemsInOrder) {
  Bytes three = {0x01, 'a', 0, 0x00, 0x61};
  EXPECT_EQ(describe(2, three), "a|?|TRUE");
  // Decoding stops at a tag it does not know: nothing after it can be found.
  EXPECT_EQ(describe(2, {0x61, 0x03, 0x61}), "TRUE|?|?");
  // A doubled brace yields one literal brace, so "{{1}" becomes "{1}" and takes no item. {x}, {0}
  // and the open brace at the end are copied as they stand.
  EXPECT_EQ(describe(3, {0x01, 'v', 0}), "{1} v {x} {0} {");
}

TEST_F(EvdescTest, UnknownIdsAndEmptyTextsGiveNothing) {
  // Starts at a value no call here should give, so the zero must come from describe.
  int32_t result = -9;
  EXPECT_EQ(describe(0x41600099, {0x61}, &result), "");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(describe(4, {0x61}, &result), "");
  EXPECT_EQ(result, 0);
}

// The full text has 8 characters and needs 9 bytes. Size 8 therefore keeps 7 characters, size 9 is
// the first that holds it all, and size 1 leaves only the zero.
TEST_F(EvdescTest, TheTextStaysWithinTheBuffer) {
  const Bytes data = {0x01, 'a', 'b', 'c', 'd', 'e', 'f', 0};
  for (uint32_t size : {1u, 2u, 5u, 8u, 9u, 40u}) {
    char text[48];
    memset(text, 'X', sizeof text);
    const int32_t r = evdescGetFromEventId(provider_, 1, data.data(), static_cast<uint32_t>(data.size()),
                                           EVDESC_FORMAT_CODED, text, size);
    const std::string whole = "<abcdef>";
    const size_t kept = std::min<size_t>(whole.size(), size - 1);
    EXPECT_EQ(r, static_cast<int32_t>(kept)) << size;
    EXPECT_EQ(std::string(text), whole.substr(0, kept)) << size;
    // The local array is larger than the largest size tried (48 against 40), so this index stays
    // inside it and the fill byte acts as a guard.
    EXPECT_EQ(text[size], 'X') << "written beyond the buffer of " << size;
  }
}

TEST_F(EvdescTest, BadArgumentsAreRefused) {
  const uint8_t data[] = {0x61};
  char text[8] = "keep";
  EXPECT_EQ(evdescGetFromEventId(nullptr, 1, data, 1, EVDESC_FORMAT_CODED, text, sizeof text), EVDESC_ERR_ARGUMENT);
  // Even a refused call empties a usable buffer, so a caller never shows an old text.
  EXPECT_STREQ(text, "");
  EXPECT_EQ(evdescGetFromEventId(provider_, 1, data, 1, EVDESC_FORMAT_CODED, nullptr, 8), EVDESC_ERR_ARGUMENT);
  strcpy(text, "keep");
  EXPECT_EQ(evdescGetFromEventId(provider_, 1, data, 1, EVDESC_FORMAT_CODED, text, 0), EVDESC_ERR_ARGUMENT);
  EXPECT_STREQ(text, "keep") << "a buffer of size 0 is not touched";
  EXPECT_EQ(evdescGetFromEventId(provider_, 1, nullptr, 1, EVDESC_FORMAT_CODED, text, sizeof text),
            EVDESC_ERR_ARGUMENT);
  // Null data is refused only with a length above 0. With length 0 it is an empty item list, and
  // the placeholder becomes a question mark.
  EXPECT_EQ(evdescGetFromEventId(provider_, 1, nullptr, 0, EVDESC_FORMAT_CODED, text, sizeof text), 3);
  EXPECT_STREQ(text, "<?>");
  EXPECT_EQ(evdescGetFromEventId(provider_, 1, data, 1, 1, text, sizeof text), EVDESC_ERR_FORMAT);

  // A handle that is not null, and is never used as one, makes it visible that a refused call
  // resets the output.
  evdesc_provider_h other = reinterpret_cast<evdesc_provider_h>(1);
  EXPECT_EQ(evdescInitializeProvider(nullptr, &other), RTK_ERR_ARGUMENT);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(evdescInitializeProvider(&FetchPattern, nullptr), RTK_ERR_ARGUMENT);
  EXPECT_EQ(evdescDeInitializeProvider(nullptr), RTK_ERR_ARGUMENT);
}

TEST(TextSystemTest, ServesTheLibrarysEventTexts) {
  char text[81];
  uint32_t length = 99;
  ASSERT_EQ(textSysFetchText("8160001E", text, sizeof text, &length), 0);
  EXPECT_STREQ(text, "Data point list is full ({1} data points)");
  EXPECT_EQ(length, strlen(text));
  // A size of 10 leaves 9 characters, and the length reported is that of the cut text.
  ASSERT_EQ(textSysFetchText("8160001E", text, 10, &length), 0);
  EXPECT_STREQ(text, "Data poin");
  EXPECT_EQ(length, 9u);
  // A missing text still clears buffer and length; both held the previous result.
  EXPECT_EQ(textSysFetchText("41600099", text, sizeof text, &length), TEXTSYS_ERR_NO_TEXT);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(textSysFetchText("#", text, sizeof text, &length), TEXTSYS_ERR_NO_TEXT) << "comments are no texts";
  EXPECT_EQ(textSysFetchText(nullptr, text, sizeof text, &length), RTK_ERR_ARGUMENT);
  EXPECT_EQ(textSysFetchText("8160001E", nullptr, 8, &length), RTK_ERR_ARGUMENT);
  EXPECT_EQ(textSysFetchText("8160001E", text, 0, &length), RTK_ERR_ARGUMENT);
}

// Every event id that the library logs with coded data has a text that takes its items.
TEST(TextSystemTest, DescribesTheLibrarysCodedEntries) {
  evdesc_provider_h provider = nullptr;
  ASSERT_EQ(evdescInitializeProvider(&textSysFetchText, &provider), 0);
  const Bytes name = {0x01, 'T', 'a', 'n', 'k', ':', 'l', 'e', 'v', 'e', 'l', 0};
  Bytes published;
  for (int32_t v : {5, 5, 0, 660}) {
    const Bytes item = Tagged<int32_t>(0x44, v);
    published.insert(published.end(), item.begin(), item.end());
  }
  Bytes reals = Tagged<float>(0x5C, 0.0024f);
  const Bytes cycle = Tagged<float>(0x5C, 0.0004f);
  reals.insert(reals.end(), cycle.begin(), cycle.end());
  const struct {
    int32_t id;
    Bytes data;
    const char* shown;
  } cases[] = {
      {OVTRACE_I_DATAPOINT_ADDED, name, "Data point 'Tank:level' added to the trace"},
      {OVTRACE_I_DATAPOINT_LISTED, name, "Data point 'Tank:level' is in the trace already"},
      {OVTRACE_I_DATAPOINT_REMOVED, name, "Data point 'Tank:level' removed from the trace"},
      {OVTRACE_I_TRIGGER_SET, name, "Start trigger on 'Tank:level' set"},
      {OVTRACE_I_TRIGGER_ANSWERED, name,
       "Start trigger on 'Tank:level': the recorder answered with a notice, not kept"},
      {OVTRACE_I_TRIGGER_REMOVED, name, "Start trigger on 'Tank:level' removed"},
      {OVTRACE_I_OBJECTS_PUBLISHED, published, "Trace objects published (version 5.5.0, build 660)"},
      {OVTRACE_I_SAMPLE_TIME_ADJUSTED, reals,
       "Sample time 0.0024 s adjusted to 0.0004 s (a multiple of the task cycle)"},
      {OVTRACE_E_LIST_FULL, Tagged<uint32_t>(0x45, 32), "Data point list is full (32 data points)"},
      {OVTRACE_E_NOTHING_TO_REMOVE, Tagged<uint32_t>(0x45, 32), "No data point to remove (list of up to 32)"},
      {OVTRACE_E_DATAPOINT_ARGUMENT, Tagged<uint32_t>(0x64, 0),
       "Data point name missing or empty (text at 0x00000000)"},
      {OVTRACE_E_TRIGGERS_IN_USE, Tagged<uint32_t>(0x45, 2), "All 2 start triggers are in use"},
      {OVTRACE_E_NO_TRIGGER_SET, Tagged<uint32_t>(0x45, 2), "None of the 2 start triggers is set"},
      {OVTRACE_E_TRIGGER_NAME_MISSING, Tagged<uint32_t>(0x64, 0x1000),
       "Start trigger data point name missing or empty (text at 0x00001000)"},
      {OVTRACE_E_TRIGGER_CONDITION, Tagged<uint32_t>(0x45, 0), "Start trigger condition 0 is not valid"},
      {OVTRACE_E_SAMPLE_TIME, reals, "Sample time not usable: 0.0024 s applied (task cycle 0.0004 s)"},
  };
  for (const auto& c : cases) {
    char text[81];
    const int32_t r =
        evdescGetFromEventId(provider, static_cast<int32_t>(c.id), c.data.data(), static_cast<uint32_t>(c.data.size()),
                             EVDESC_FORMAT_CODED, text, sizeof text);
    EXPECT_EQ(r, static_cast<int32_t>(strlen(c.shown))) << std::hex << c.id;
    EXPECT_STREQ(text, c.shown) << std::hex << c.id;
  }
  EXPECT_EQ(evdescDeInitializeProvider(provider), 0);
}

}  // namespace
