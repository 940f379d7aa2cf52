/*
 * Checks strict JSON parsing, event reading, typed member access and writing. The same documents
 * go through parse_strict, which builds a value, and read_strict, which only reports events to a
 * handler; a small handler rebuilds a reduced document so that the two can be compared. Failures
 * are compared by their exact message, which may hold a kind and a position but no input text. The
 * writers are checked against literal output, then by parsing their output back.
 */
#include "util/json.hpp"
#include "util/json_events.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <vector>
#include <string>

namespace quelt::util {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Another kind of error becomes a marked text instead of a null dereference, so the caller's
// comparison fails and shows what came back.
std::string error_text(const error::Error& e) {
  const auto* j = e.get<error::Json>();
  return j == nullptr ? "not a JSON error: " + e.debug() : j->error.message();
}

TEST(JsonTest, ParseStrictAcceptsWellFormedDocuments) {
  struct Case {
    std::string text;
    std::string compact;  // the parsed value written back (object keys sorted by nlohmann::json)
  };
  // Numbers keep their kind: -0.5e2 is a float and comes back as -50.0, while
  // 18446744073709551615, the largest 64-bit unsigned value, stays an exact integer. The escaped
  // surrogate pair becomes one four-byte UTF-8 character.
  const Case cases[] = {
      {"{}", "{}"},
      {" [ ] ", "[]"},
      {"{\"a\":1,\"b\":[true,null,\"\xc3\xa9\"]}", "{\"a\":1,\"b\":[true,null,\"\xc3\xa9\"]}"},
      {"\"\\u00e9\\ud83d\\ude00\"", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      // The same name in different objects is not a duplicate.
      {"{\"a\":{\"a\":1},\"b\":{\"a\":2}}", "{\"a\":{\"a\":1},\"b\":{\"a\":2}}"},
      {"[{\"k\":1},{\"k\":2}]", "[{\"k\":1},{\"k\":2}]"},
      {"{\"A\":1,\"a\":2}", "{\"A\":1,\"a\":2}"},  // names are compared exactly
      {"-0.5e2", "-50.0"},
      {"18446744073709551615", "18446744073709551615"},
      {"\n\t{ \"x\" :\r\n null }\n", "{\"x\":null}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_strict(c.text);
    // The assertion leaves the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().debug();
    EXPECT_EQ(write_compact(*parsed), c.compact);
  }
}

// A document rebuilt from its events, every value but a text as null.
class Shape final : public JsonEvents {
 public:
  // The root of the rebuilt document; it stays null until the first event that carries a value.
  json value;

  void begin_object() override { open(json::object()); }
  void begin_array() override { open(json::array()); }
  // One event closes objects and arrays alike, so the innermost open container is the one to drop.
  void end() override { m_open.pop_back(); }
  // The name waits here for the value that follows. A nested container takes it in put() before
  // its own names arrive, so one slot is enough at any depth.
  void name(std::string& text) override { m_name = text; }
  void text(std::string& value) override { put(json(value)); }
  void other() override { put(json()); }

 private:
  // Stores a value where the document now stands and returns its address there, which open() needs
  // to fill a container in place. With nothing open, the value is the root.
  json* put(json v) {
    if (m_open.empty()) {
      value = std::move(v);
      return &value;
    }
    json& parent = *m_open.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    // Assignment would let a repeated name replace the earlier value, so this class does not
    // detect duplicates; the reader has to refuse them.
    return &(parent[m_name] = std::move(v));
  }
  void open(json container) { m_open.push_back(put(std::move(container))); }

  // Addresses of the containers still open, outermost first. Appending to an array may move its
  // elements, but an element that is a container has been closed and popped before its next
  // sibling is added, so no address in use goes stale.
  std::vector<json*> m_open;
  std::string m_name;
};

// Applies to a built value the same reduction that Shape applies to events: containers and strings
// stay, numbers, booleans and null become null. Without it the two sides could not be equal.
json shape_of(const json& value) {
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [name, member] : value.items()) out[name] = shape_of(member);
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const json& element : value) out.push_back(shape_of(element));
    return out;
  }
  return value.is_string() ? value : json();
}

TEST(JsonTest, ReadStrictTellsTheDocumentParseStrictBuilds) {
  // Forty members at one level, each holding an object that uses "k" again, check that a large set
  // of names and the reuse of a name in inner objects raise no false duplicate. The final member
  // has no comma after it, which closes the list properly.
  std::string many = "{";
  for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i) + "\":{\"k\":[1,\"x\"]},";
  many += "\"last\":\"\xc3\xa9\"}";
  const std::string texts[] = {
      "{}", " [ ] ", "\"alone\"", "null", "{\"a\":1,\"b\":[true,null,\"\xc3\xa9\"]}",
      "{\"a\":{\"a\":1},\"b\":{\"a\":2}}", "[{\"k\":1},{\"k\":2}]", "{\"A\":1,\"a\":2}", many,
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    const auto parsed = parse_strict(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().debug();
    Shape read;
    ASSERT_TRUE(read_strict(text, read).has_value());
    // Names must reach the right object and values the right place for this to hold; scalars other
    // than strings are compared only by position.
    EXPECT_EQ(read.value, shape_of(*parsed));
    Shape replayed;
    // Replaying a built value must give a handler the same document as reading the text. Member
    // order may differ, since the built value is sorted by name, but object equality does not
    // depend on it.
    replay(*parsed, replayed);
    EXPECT_EQ(replayed.value, shape_of(*parsed));
  }
}

TEST(JsonTest, ParseStrictRefusesWithThePositionOnly) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The limit is tested from both sides: this text must pass, and one more bracket must fail. The
  // expected column 129 is that of the first bracket beyond the limit.
  const std::string deep_ok = std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']');
  const std::string too_deep = std::string(kJsonMaxDepth + 1, '[') + std::string(kJsonMaxDepth + 1, ']');
  // Thirty names at the outer level, with inner objects that use "n1" and "n2" as well. The row
  // built from it repeats "n3", which must still be found among the outer names.
  std::string many_names = "{";
  for (int i = 0; i < 30; ++i) many_names += "\"n" + std::to_string(i) + "\":{\"n1\":{\"n2\":1}},";
  // A duplicate is reported at the closing quote of the second name: in {"a":1,"a":2} that quote
  // is character 10. Unexpected input is reported at the offending character, and an early end at
  // the last character read, so an empty text gives column 0.
  const Case cases[] = {
      {"{\"a\":1,\"a\":2}", "duplicate member name at line 1 column 10"},
      {"{\n  \"a\": 1,\n  \"a\": 2\n}", "duplicate member name at line 3 column 5"},
      {"{\"x\":[{\"y\":{\"k\":1,\"k\":2}}]}", "duplicate member name at line 1 column 21"},
      {"[{\"a\":1},{\"b\":1,\"b\":2}]", "duplicate member name at line 1 column 19"},
      {"{\"eyJsecret\":1,\"eyJsecret\":2}", "duplicate member name at line 1 column 26"},
      {"", "EOF while parsing at line 1 column 0"},
      {"{\"a\":", "EOF while parsing at line 1 column 5"},
      {"{\"token\":\"eyJsecret", "EOF while parsing at line 1 column 19"},
      {"{\"a\":1,}", "invalid JSON at line 1 column 8"},
      {"[1] x", "invalid JSON at line 1 column 5"},
      {"eyJsecret", "invalid JSON at line 1 column 1"},
      {"{\"token\": eyJsecret}", "invalid JSON at line 1 column 11"},
      {"{\"t\": \"\xc3\xa9\" eyJsecret}", "invalid JSON at line 1 column 11"},  // columns count scalars
      {"\"\\ud800\"", "invalid JSON at line 1 column 8"},                       // lone surrogate
      {"\"\xff\"", "invalid JSON at line 1 column 2"},                          // ill-formed UTF-8
      {"\"a\nb\"", "invalid JSON at line 1 column 3"},                          // raw control character
      {"NaN", "invalid JSON at line 1 column 1"},
      {"// note\n{}", "invalid JSON at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {too_deep, "nesting too deep at line 1 column 129"},
      // Past the names compared one by one, and after an inner object reused their places.
      {many_names + "\"n3\":0}", "duplicate member name at line 1 column " + std::to_string(many_names.size() + 4)},
  };
  // The complete set of allowed messages. Matching the whole message against it proves that
  // nothing from the document is added to the kind and the position.
  const std::regex shape(
      "(duplicate member name|EOF while parsing|invalid JSON|number out of range|nesting too deep) "
      "at line [0-9]+ column [0-9]+");
  for (const auto& c : cases) {
    // The trace is cut to 60 characters because some rows are hundreds of characters long.
    SCOPED_TRACE(c.text.substr(0, 60));
    auto parsed = parse_strict(c.text);
    ASSERT_FALSE(parsed.has_value());
    std::string message = error_text(parsed.error());
    EXPECT_EQ(message, c.message);
    EXPECT_TRUE(std::regex_match(message, shape)) << message;
    // Several rows hold this marker in a name, a string or a stray word, so a message that quoted
    // its input would be caught here. The next check covers the debug text too.
    EXPECT_EQ(message.find("eyJ"), std::string::npos);
    EXPECT_EQ(parsed.error().debug().find("secret"), std::string::npos);
    // Reading without building refuses it the same way.
    Shape events;
    // Events may already have reached the handler when the error is met, so what it has built by
    // then is partial and is not looked at.
    auto read = read_strict(c.text, events);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(error_text(read.error()), c.message);
  }
  // Exactly at the limit both readers accept, which shows that the refusal above comes from the
  // one extra level.
  EXPECT_TRUE(parse_strict(deep_ok).has_value());
  Shape events;
  EXPECT_TRUE(read_strict(deep_ok, events).has_value());
}

// The result of one typed read, as text: "none", "value <v>" or "error <message>".
template <class T>
std::string describe(const Result<std::optional<T>>& r) {
  // The failure has to be ruled out first, then the absent value, since the returns below
  // dereference both layers.
  if (!r) return "error " + error_text(r.error());
  if (!r->has_value()) return "none";
  if constexpr (std::is_same_v<T, std::string>) {
    return "value " + **r;
  } else {
    // Dumping through JSON keeps the number's kind visible: a double holding 42 prints as 42.0, an
    // integer as 42.
    return "value " + json(**r).dump();
  }
}

// Serves the require readers, whose result has no optional inside. For a get reader both templates
// fit, and the compiler picks the one above because it is more specialised.
template <class T>
std::string describe(const Result<T>& r) {
  if (!r) return "error " + error_text(r.error());
  if constexpr (std::is_same_v<T, std::string>) {
    return "value " + *r;
  } else {
    return "value " + json(*r).dump();
  }
}

TEST(JsonTest, TypedReadersCheckTypeAndRange) {
  // The members sit on both sides of each integer limit. 18446744073709551616 does not fit 64 bits
  // and is parsed as a float, so reading it is a type error; 9223372036854775808 still fits an
  // unsigned integer, so get_i64 reports a value error instead.
  const json doc = *parse_strict(R"({
    "s": "x", "b": true, "u": 42, "neg": -1, "f": 1.0, "half": 2.5, "n": null,
    "u64max": 18446744073709551615, "u64over": 18446744073709551616,
    "i64min": -9223372036854775808, "i64max": 9223372036854775807, "i64over": 9223372036854775808,
    "u32max": 4294967295, "u32over": 4294967296, "u16max": 65535, "u16over": 65536,
    "obj": {"k": 1}, "arr": [1]
  })");
  struct Case {
    std::string got;
    std::string expected;
  };
  // The rows separate three outcomes. An absent member is "none" for a get reader and an error for
  // a require reader; a null is a type error unless the reader's name ends in _or_null; and an
  // integer outside the range is an invalid value, not an invalid type. A float is refused by the
  // integer readers even when whole, as 1.0 is, while get_f64 takes the integer 42.
  const Case cases[] = {
      {describe(get_string(doc, "s")), "value x"},
      {describe(get_string(doc, "missing")), "none"},
      {describe(get_string(doc, "n")), "error invalid type for \"n\": expected a string"},
      {describe(get_string_or_null(doc, "n")), "none"},
      {describe(get_string(doc, "u")), "error invalid type for \"u\": expected a string"},
      {describe(get_bool(doc, "b")), "value true"},
      {describe(get_bool(doc, "s")), "error invalid type for \"s\": expected a boolean"},
      {describe(get_u64(doc, "u")), "value 42"},
      {describe(get_u64(doc, "u64max")), "value 18446744073709551615"},
      {describe(get_u64(doc, "u64over")), "error invalid type for \"u64over\": expected u64"},  // a float
      {describe(get_u64(doc, "neg")), "error invalid value for \"neg\": expected u64"},
      {describe(get_u64(doc, "f")), "error invalid type for \"f\": expected u64"},
      {describe(get_u64(doc, "s")), "error invalid type for \"s\": expected u64"},
      {describe(get_u64(doc, "n")), "error invalid type for \"n\": expected u64"},
      {describe(get_u64_or_null(doc, "n")), "none"},
      {describe(get_u64_or_null(doc, "missing")), "none"},
      {describe(get_u64_or_null(doc, "neg")), "error invalid value for \"neg\": expected u64"},
      {describe(get_i64(doc, "neg")), "value -1"},
      {describe(get_i64(doc, "i64min")), "value -9223372036854775808"},
      {describe(get_i64(doc, "i64max")), "value 9223372036854775807"},
      {describe(get_i64(doc, "i64over")), "error invalid value for \"i64over\": expected i64"},
      {describe(get_i64(doc, "half")), "error invalid type for \"half\": expected i64"},
      {describe(get_i64_or_null(doc, "n")), "none"},
      {describe(get_u32(doc, "u32max")), "value 4294967295"},
      {describe(get_u32(doc, "u32over")), "error invalid value for \"u32over\": expected u32"},
      {describe(get_u32(doc, "neg")), "error invalid value for \"neg\": expected u32"},
      {describe(get_u16(doc, "u16max")), "value 65535"},
      {describe(get_u16(doc, "u16over")), "error invalid value for \"u16over\": expected u16"},
      {describe(get_f64(doc, "half")), "value 2.5"},
      {describe(get_f64(doc, "u")), "value 42.0"},
      {describe(get_f64(doc, "s")), "error invalid type for \"s\": expected f64"},
      {describe(require_string(doc, "s")), "value x"},
      {describe(require_string(doc, "apiBase")), "error missing field \"apiBase\""},
      {describe(require_string(doc, "n")), "error invalid type for \"n\": expected a string"},
      {describe(require_bool(doc, "b")), "value true"},
      {describe(require_u64(doc, "u")), "value 42"},
      {describe(require_u64(doc, "uploadLimit")), "error missing field \"uploadLimit\""},
      {describe(require_i64(doc, "neg")), "value -1"},
      {describe(require_u32(doc, "u16over")), "value 65536"},
      {describe(require_u16(doc, "u32max")), "error invalid value for \"u32max\": expected u16"},
      {describe(require_f64(doc, "f")), "value 1.0"},
      {describe(get_string(json::array(), "s")), "error expected an object holding \"s\""},
  };
  // The reads already ran while the table was built; this loop only compares texts, and the index
  // tells which row failed.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(cases[i].got, cases[i].expected) << "case " << i;
}

TEST(JsonTest, ContainerReaders) {
  const json doc = json::parse(R"({"obj": {"k": 1}, "arr": [1], "n": null, "s": "x"})");
  auto obj = get_object(doc, "obj");
  ASSERT_TRUE(obj.has_value());
  // Success alone does not mean the member exists: an absent one is a successful null pointer, so
  // both layers are checked before the double dereference.
  ASSERT_NE(*obj, nullptr);
  EXPECT_EQ((**obj)["k"], 1);
  EXPECT_EQ(*get_object(doc, "missing"), nullptr);
  // A null member and an absent one look the same to the caller here, whereas the plain reader
  // below refuses the null.
  EXPECT_EQ(*get_object_or_null(doc, "n"), nullptr);
  EXPECT_EQ(error_text(get_object(doc, "n").error()), "invalid type for \"n\": expected an object");
  EXPECT_EQ(error_text(get_object(doc, "arr").error()), "invalid type for \"arr\": expected an object");
  EXPECT_EQ(error_text(require_object(doc, "proxy").error()), "missing field \"proxy\"");
  EXPECT_EQ((**require_array(doc, "arr"))[0], 1);
  EXPECT_EQ(*get_array_or_null(doc, "missing"), nullptr);
  EXPECT_EQ(error_text(get_array(doc, "s").error()), "invalid type for \"s\": expected an array");
}

TEST(JsonTest, WritePrettyAndCompact) {
  struct Case {
    ordered_json value;
    std::string pretty;
    std::string compact;
  };
  // Ordered values keep "z" before "a", so sorting by the writer would show. Braces are read as an
  // object only if each element is a pair starting with a string: {1, 2} is therefore an array and
  // {{"e", nullptr}} an object. Empty containers stay on one line in the pretty form, and "/" is
  // not escaped.
  const Case cases[] = {
      {ordered_json::object(), "{}", "{}"},
      {ordered_json::array(), "[]", "[]"},
      {ordered_json(nullptr), "null", "null"},
      {ordered_json{{"z", 1}, {"a", 2}}, "{\n  \"z\": 1,\n  \"a\": 2\n}", "{\"z\":1,\"a\":2}"},
      {ordered_json{{"a", ordered_json::object()},
                    {"b", ordered_json::array()},
                    {"c", {1, 2}},
                    {"d", {{"e", nullptr}}}},
       "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": [\n    1,\n    2\n  ],\n  \"d\": {\n    \"e\": null\n  }\n}",
       "{\"a\":{},\"b\":[],\"c\":[1,2],\"d\":{\"e\":null}}"},
      {ordered_json{{"name", "PC de J\xc3\xa9r\xc3\xb4me \xf0\x9f\x98\x80"}},
       "{\n  \"name\": \"PC de J\xc3\xa9r\xc3\xb4me \xf0\x9f\x98\x80\"\n}",
       "{\"name\":\"PC de J\xc3\xa9r\xc3\xb4me \xf0\x9f\x98\x80\"}"},
      {ordered_json("a\"b\\c\n\t\x01/"), "\"a\\\"b\\\\c\\n\\t\\u0001/\"", "\"a\\\"b\\\\c\\n\\t\\u0001/\""},
      {ordered_json("\xff"), "\"\xef\xbf\xbd\"", "\"\xef\xbf\xbd\""},  // never throws on bad UTF-8
      {ordered_json{{"since", 1700000000}, {"until", nullptr}, {"limit", 18446744073709551615ull}},
       "{\n  \"since\": 1700000000,\n  \"until\": null,\n  \"limit\": 18446744073709551615\n}",
       "{\"since\":1700000000,\"until\":null,\"limit\":18446744073709551615}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_pretty(c.value), c.pretty);
    EXPECT_EQ(write_compact(c.value), c.compact);
  }
}

TEST(JsonTest, WrittenDocumentsParseBackToTheSameValue) {
  // Negative, fractional and large numbers, nulls, non-ASCII text and empty containers are mixed
  // here, since each could change its type or value on the way through text.
  const ordered_json values[] = {
      ordered_json{{"uploadLimit", 1024},
                   {"downloadLimit", nullptr},
                   {"proxy", {{"mode", "manual"}, {"url", "http://proxy:3128"}, {"username", nullptr}}},
                   {"sessionFile", true},
                   {"notificationsPause", {{"since", -5}, {"until", 9000000000}}}},
      ordered_json::array({1.5, -2, "\xc3\xa9", ordered_json::array(), ordered_json::object(), false}),
  };
  for (const auto& value : values) {
    for (const std::string& text : {write_pretty(value), write_compact(value)}) {
      auto parsed = parse_strict(text);
      ASSERT_TRUE(parsed.has_value()) << text;
      // The strict parser returns members sorted by name, and ordered values compare in order.
      // Passing the original through the sorting type first puts both sides in the same order.
      EXPECT_EQ(ordered_json(*parsed), ordered_json(json(value))) << text;
      // Member order survives a round trip through ordered_json.
      EXPECT_EQ(write_pretty(ordered_json::parse(text)), write_pretty(value));
    }
  }
}

TEST(JsonWriteTest, AStringAppendedReadsAsTheCompactWriterWritesIt) {
  // The loop starts at 1, so the zero byte is missing here; it has its own row, whose explicit
  // length of 9 keeps the text after it.
  std::string every_byte;  // every ASCII byte, controls and DEL among them
  for (int c = 1; c < 0x80; ++c) every_byte += static_cast<char>(c);
  const std::vector<std::string> texts = {
      "", "Compta/facture.pdf", "guillemet \" et barre \\ et /", "\b\f\n\r\t", every_byte,
      std::string("nul\0octet", 9), "Été 😀 €", "\x7f"};
  for (const std::string& text : texts) {
    // The starting "x" shows that the function appends and does not replace what the buffer held.
    std::string out = "x";
    ASSERT_TRUE(append_json_string(out, text)) << text;
    EXPECT_EQ(out, "x" + write_compact(nlohmann::ordered_json(text))) << text;
  }
  // Ill-formed UTF-8 is left to the full writer, which repairs it.
  for (const std::string bad : {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
    // The four texts are a byte that UTF-8 never uses, a sequence cut short, an encoded surrogate
    // and an overlong "/".
    std::string out = "x";
    EXPECT_FALSE(append_json_string(out, bad));
    // A refusal must leave the buffer as it was, so that the caller can write the string another
    // way. In the second text the valid "a" comes before the bad byte and must not remain either.
    EXPECT_EQ(out, "x");
  }
}

}  // namespace
}  // namespace quelt::util
