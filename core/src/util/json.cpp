/*
 * Reads JSON text strictly, looks up typed members in parsed values, and writes values back as
 * text. run_strict drives nlohmann's event parser over a pair of CountingIterators; the handler is
 * StrictHandler when a value is to be built, and StrictEvents when the document is only passed on
 * to a JsonEvents. Both end a parse by recording a Refusal and a byte offset and returning false,
 * and run_strict turns these into a message through where. The scalar lookups share one path:
 * member finds the entry, Kind<T>::read checks and converts it, and thin public functions choose
 * how null and absence count.
 */
#include "util/json.hpp"
#include "util/json_events.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <unordered_set>
#include <vector>

#include "util/utf8.hpp"

namespace quelt::util {
namespace {

using nlohmann::json;

// Reads the text byte by byte like a pointer, and keeps count of how far the parser has read so a
// refusal decided in the handler (duplicate, depth) can name its position.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The count lives outside the iterator because the parser takes iterators by value; each copy
  // writes to the same place, which must outlive them all.
  CountingIterator(const char* at, const char* base, std::size_t* consumed)
      : m_at(at), m_base(base), m_consumed(consumed) {}

  reference operator*() const { return *m_at; }
  // Stores the distance from the base instead of adding one, so two copies passing over the same
  // byte count it once.
  CountingIterator& operator++() {
    ++m_at;
    *m_consumed = static_cast<std::size_t>(m_at - m_base);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return m_at == other.m_at; }

 private:
  const char* m_at;
  const char* m_base;
  std::size_t* m_consumed;
};

enum class Refusal { None, Syntax, Duplicate, TooDeep, NumberOutOfRange };

// Builds the value like nlohmann's own DOM builder, and refuses what that one lets through: a name
// repeated in one object (it would keep the last) and runaway nesting.
class StrictHandler {
 public:
  static constexpr int kNumberOverflow = 406;  // nlohmann's id for a number beyond double

  StrictHandler(json& root, const std::size_t* consumed) : m_root(root), m_consumed(consumed) {}

  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool value) { return put(value) != nullptr; }
  bool number_integer(json::number_integer_t value) { return put(value) != nullptr; }
  bool number_unsigned(json::number_unsigned_t value) { return put(value) != nullptr; }
  bool number_float(json::number_float_t value, const json::string_t& /*text*/) {
    return put(value) != nullptr;
  }
  bool string(json::string_t& value) { return put(std::move(value)) != nullptr; }
  bool binary(json::binary_t& value) { return put(json::binary(std::move(value))) != nullptr; }

  bool start_object(std::size_t /*length*/) { return open(json::value_t::object); }
  bool start_array(std::size_t /*length*/) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& name) {
    auto [member, inserted] = m_stack.back()->get_ref<json::object_t&>().emplace(std::move(name), nullptr);
    if (!inserted) return refuse(Refusal::Duplicate);
    // The entry exists already, holding null, and the next put fills it. Objects are maps whose
    // nodes stay in place, so the pointer holds until then.
    m_member = &member->second;
    return true;
  }

  // `position` counts the bytes read, the offending one included. nlohmann's message and token
  // string are dropped on purpose: both quote the input.
  bool parse_error(std::size_t position, const std::string& /*token*/, const nlohmann::detail::exception& e) {
    // A number such as 1e999 is well-formed but has no finite double, and the parser reports it
    // through this same callback, so the id tells the two cases apart.
    m_refusal = e.id == kNumberOverflow ? Refusal::NumberOutOfRange : Refusal::Syntax;
    m_offset = position == 0 ? 0 : position - 1;
    return false;
  }

  Refusal refusal() const { return m_refusal; }
  std::size_t offset() const { return m_offset; }

 private:
  // Places a value where the parser is: the root, the next element of an array, or the member
  // whose name was just read. The containers on the stack never move while they are open.
  template <class V>
  json* put(V&& value) {
    if (m_stack.empty()) {
      m_root = json(std::forward<V>(value));
      return &m_root;
    }
    json* parent = m_stack.back();
    if (parent->is_array()) {
      auto& elements = parent->get_ref<json::array_t&>();
      // Growth may move the array's earlier elements, but those are closed and off the stack; the
      // pointers still held are to the array itself and its ancestors.
      elements.emplace_back(std::forward<V>(value));
      return &elements.back();
    }
    *m_member = json(std::forward<V>(value));
    return m_member;
  }

  bool open(json::value_t type) {
    // The outermost container counts as one level: with 128 open, the next opening bracket is
    // refused before anything is placed.
    if (m_stack.size() >= kJsonMaxDepth) return refuse(Refusal::TooDeep);
    m_stack.push_back(put(json(type)));
    return true;
  }

  bool close() {
    m_stack.pop_back();
    return true;
  }

  bool refuse(Refusal why) {
    m_refusal = why;
    // The parser has just consumed the token at fault, so the last byte read marks it. In
    // {"a":1,"a":2} the second name ends with the tenth byte, giving offset 9 and column 10.
    m_offset = *m_consumed == 0 ? 0 : *m_consumed - 1;
    return false;
  }

  json& m_root;
  const std::size_t* m_consumed;
  std::vector<json*> m_stack;  // the open containers, innermost last
  // After a nested object closes, this may still point into it, until key sets it again before the
  // next member's value.
  json* m_member = nullptr;    // the member whose name was read last
  Refusal m_refusal = Refusal::None;
  std::size_t m_offset = 0;
};

// Checks a document as StrictHandler does and tells `events` of it instead of building it. The
// member names of the open objects are kept on one stack, their strings reused from one object to
// the next; a large object keeps its names in a set.
class StrictEvents {
 public:
  static constexpr std::size_t kScanned = 16;  // names compared one by one, below a set

  StrictEvents(JsonEvents& events, const std::size_t* consumed) : m_events(events), m_consumed(consumed) {}

  bool null() { return other(); }
  bool boolean(bool /*value*/) { return other(); }
  bool number_integer(json::number_integer_t /*value*/) { return other(); }
  bool number_unsigned(json::number_unsigned_t /*value*/) { return other(); }
  bool number_float(json::number_float_t /*value*/, const json::string_t& /*text*/) { return other(); }
  bool string(json::string_t& value) {
    m_events.text(value);
    return true;
  }
  bool binary(json::binary_t& /*value*/) { return other(); }

  bool start_object(std::size_t /*length*/) {
    if (m_frames.size() >= kJsonMaxDepth) return refuse(Refusal::TooDeep);
    // The new object's names start where the enclosing ones end. With two names held outside,
    // first_name is 2, and close drops the count back to 2.
    m_frames.push_back(Frame{m_names_used, {}});
    m_events.begin_object();
    return true;
  }
  bool start_array(std::size_t /*length*/) {
    if (m_frames.size() >= kJsonMaxDepth) return refuse(Refusal::TooDeep);
    // An array has no names of its own, yet takes a frame so that the depth check and close work
    // alike for both kinds.
    m_frames.push_back(Frame{m_names_used, {}});
    m_events.begin_array();
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& name) {
    // The name is recorded first because the receiver may move the string away.
    if (!remember(m_frames.back(), name)) return refuse(Refusal::Duplicate);
    m_events.name(name);
    return true;
  }

  bool parse_error(std::size_t position, const std::string& /*token*/, const nlohmann::detail::exception& e) {
    m_refusal = e.id == StrictHandler::kNumberOverflow ? Refusal::NumberOutOfRange : Refusal::Syntax;
    m_offset = position == 0 ? 0 : position - 1;
    return false;
  }

  Refusal refusal() const { return m_refusal; }
  std::size_t offset() const { return m_offset; }

 private:
  struct Frame {
    std::size_t first_name;                                 // its first name on the names' stack
    std::unique_ptr<std::unordered_set<std::string>> many;  // once it holds more than kScanned
  };

  // False when the object has the name already.
  bool remember(Frame& frame, const std::string& name) {
    if (frame.many) return frame.many->insert(name).second;
    for (std::size_t i = frame.first_name; i < m_names_used; ++i)
      if (m_names[i] == name) return false;
    // The seventeenth distinct name moves the sixteen already held into a set, so wide objects
    // avoid a growing scan for each name.
    if (m_names_used - frame.first_name == kScanned) {
      frame.many = std::make_unique<std::unordered_set<std::string>>(m_names.begin() + frame.first_name,
                                                                     m_names.begin() + m_names_used);
      // This object is the innermost one, so nothing lies above its names and their slots can be
      // given back at once for nested objects to use.
      m_names_used = frame.first_name;
      return frame.many->insert(name).second;
    }
    // A slot is added only when all are in use; otherwise assign overwrites an old string and can
    // reuse its buffer.
    if (m_names_used == m_names.size()) m_names.emplace_back();
    m_names[m_names_used++].assign(name);
    return true;
  }

  bool other() {
    m_events.other();
    return true;
  }

  bool close() {
    m_names_used = m_frames.back().first_name;
    m_frames.pop_back();
    m_events.end();
    return true;
  }

  bool refuse(Refusal why) {
    m_refusal = why;
    m_offset = *m_consumed == 0 ? 0 : *m_consumed - 1;
    return false;
  }

  JsonEvents& m_events;
  const std::size_t* m_consumed;
  std::vector<Frame> m_frames;       // the open containers, innermost last
  std::vector<std::string> m_names;  // the open objects' names, the first m_names_used in use
  std::size_t m_names_used = 0;
  Refusal m_refusal = Refusal::None;
  std::size_t m_offset = 0;
};

// Line and column (both from 1; the column counts scalar values) of the byte at `offset`; at the
// end of the text, the position of its last byte.
std::string where(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::size_t line_end = std::min(offset + 1, text.size());
  std::size_t column = count_scalars(text.substr(line_start, line_end - line_start));
  return fmt::format("at line {} column {}", line, column);
}

error::Error json_error(std::string message) {
  return error::JsonError(std::move(message));
}

// Wrong does not refuse null by itself: the null goes on to the type check, and no Kind or
// container check accepts it.
enum class NullIs { Wrong, Absent };

// The member, nullptr when absent (or null when null counts as absent).
Result<const json*> member(const json& object, std::string_view key, NullIs null_is) {
  // Needed because find on a non-object just returns end(), which would read as an absent member.
  if (!object.is_object())
    return std::unexpected(json_error(fmt::format("expected an object holding \"{}\"", key)));
  auto found = object.find(key);
  if (found == object.end()) return nullptr;
  if (found->is_null() && null_is == NullIs::Absent) return nullptr;
  return &*found;
}

error::Error wrong_type(std::string_view key, std::string_view expected) {
  return json_error(fmt::format("invalid type for \"{}\": expected {}", key, expected));
}

error::Error wrong_value(std::string_view key, std::string_view expected) {
  return json_error(fmt::format("invalid value for \"{}\": expected {}", key, expected));
}

error::Error missing(std::string_view key) {
  return json_error(fmt::format("missing field \"{}\"", key));
}

// One specialisation per readable type: kName goes into error texts, read checks and converts. A
// type without one has no definition and fails to compile.
template <class T>
struct Kind;

template <>
struct Kind<std::string> {
  static constexpr std::string_view kName = "a string";
  static Result<std::string> read(const json& v, std::string_view key) {
    if (!v.is_string()) return std::unexpected(wrong_type(key, kName));
    return v.get_ref<const std::string&>();
  }
};

template <>
struct Kind<bool> {
  static constexpr std::string_view kName = "a boolean";
  static Result<bool> read(const json& v, std::string_view key) {
    if (!v.is_boolean()) return std::unexpected(wrong_type(key, kName));
    return v.get<bool>();
  }
};

template <>
struct Kind<double> {
  static constexpr std::string_view kName = "f64";
  static Result<double> read(const json& v, std::string_view key) {
    // Integers pass too: 3 reads as 3.0, and beyond 2^53 an integer may be rounded.
    if (!v.is_number()) return std::unexpected(wrong_type(key, kName));
    return v.get<double>();
  }
};

// Integers keep nlohmann's split: unsigned, signed and float values are told apart, so 1.0 is
// not an integer even though it has no fraction.
template <class T>
Result<T> read_integer(const json& v, std::string_view key, std::string_view name) {
  // Tested first because is_number_integer is also true for unsigned values. The parser stores
  // 70000 as unsigned, and for uint16_t it exceeds 65535, so it is refused as a wrong value, not a
  // wrong type.
  if (v.is_number_unsigned()) {
    auto value = v.get<json::number_unsigned_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return std::unexpected(wrong_value(key, name));
    }
    return static_cast<T>(value);
  }
  if (v.is_number_integer()) {
    auto value = v.get<json::number_integer_t>();
    // These compare by mathematical value. A plain < between -1 and the zero of uint64_t would
    // turn -1 into the largest uint64_t and let it through.
    if (std::cmp_less(value, std::numeric_limits<T>::min()) ||
        std::cmp_greater(value, std::numeric_limits<T>::max())) {
      return std::unexpected(wrong_value(key, name));
    }
    return static_cast<T>(value);
  }
  // Integers too large for 64 bits also end here, since the parser stores them as floats.
  return std::unexpected(wrong_type(key, name));
}

template <>
struct Kind<std::uint64_t> {
  static constexpr std::string_view kName = "u64";
  static Result<std::uint64_t> read(const json& v, std::string_view key) {
    return read_integer<std::uint64_t>(v, key, kName);
  }
};

template <>
struct Kind<std::int64_t> {
  static constexpr std::string_view kName = "i64";
  static Result<std::int64_t> read(const json& v, std::string_view key) {
    return read_integer<std::int64_t>(v, key, kName);
  }
};

template <>
struct Kind<std::uint32_t> {
  static constexpr std::string_view kName = "u32";
  static Result<std::uint32_t> read(const json& v, std::string_view key) {
    return read_integer<std::uint32_t>(v, key, kName);
  }
};

template <>
struct Kind<std::uint16_t> {
  static constexpr std::string_view kName = "u16";
  static Result<std::uint16_t> read(const json& v, std::string_view key) {
    return read_integer<std::uint16_t>(v, key, kName);
  }
};

template <class T>
Result<std::optional<T>> get_member(const json& object, std::string_view key, NullIs null_is) {
  const json* found = TRY(member(object, key, null_is));
  if (found == nullptr) return std::optional<T>();
  T value = TRY(Kind<T>::read(*found, key));
  return std::optional<T>(std::move(value));
}

template <class T>
Result<T> require_member(const json& object, std::string_view key) {
  // NullIs::Wrong keeps a null from being called missing: it reaches read and fails there as a
  // wrong type.
  const json* found = TRY(member(object, key, NullIs::Wrong));
  if (found == nullptr) return std::unexpected(missing(key));
  return Kind<T>::read(*found, key);
}

Result<const json*> get_container(const json& object, std::string_view key, NullIs null_is, bool array) {
  const json* found = TRY(member(object, key, null_is));
  if (found == nullptr) return nullptr;
  if (array ? !found->is_array() : !found->is_object()) {
    return std::unexpected(wrong_type(key, array ? "an array" : "an object"));
  }
  return found;
}

Result<const json*> require_container(const json& object, std::string_view key, bool array) {
  const json* found = TRY(get_container(object, key, NullIs::Wrong, array));
  if (found == nullptr) return std::unexpected(missing(key));
  return found;
}

// Runs nlohmann's reader over `text` with `handler`, and names its refusal by position only.
template <class Handler>
Result<void> run_strict(std::string_view text, Handler& handler, std::size_t& consumed) {
  CountingIterator first(text.data(), text.data(), &consumed);
  CountingIterator last(text.data() + text.size(), text.data(), &consumed);
  bool ok = false;
  // nlohmann may still throw, and so may a JsonEvents or an allocation. The handler has no offset
  // to offer then, so the byte count gives the position.
  try {
    ok = json::sax_parse(first, last, &handler);
  } catch (const std::exception&) {
    return std::unexpected(json_error(fmt::format("invalid JSON {}", where(text, consumed))));
  }
  if (ok && handler.refusal() == Refusal::None) return {};

  std::size_t offset = handler.offset();
  switch (handler.refusal()) {
    case Refusal::Duplicate:
      return std::unexpected(json_error(fmt::format("duplicate member name {}", where(text, offset))));
    case Refusal::TooDeep:
      return std::unexpected(json_error(fmt::format("nesting too deep {}", where(text, offset))));
    case Refusal::NumberOutOfRange:
      return std::unexpected(json_error(fmt::format("number out of range {}", where(text, offset))));
    case Refusal::Syntax:
    case Refusal::None:
      break;
  }
  // The parser counts its attempt to read past the end as one more byte. For the text "[1," it
  // reports position 4, the offset becomes 3, and 3 >= 3 marks a premature end.
  if (offset >= text.size()) {
    return std::unexpected(json_error(fmt::format("EOF while parsing {}", where(text, offset))));
  }
  return std::unexpected(json_error(fmt::format("invalid JSON {}", where(text, offset))));
}

}  // namespace

Result<json> parse_strict(std::string_view text) {
  json root;
  std::size_t consumed = 0;
  StrictHandler handler(root, &consumed);
  TRY_VOID(run_strict(text, handler, consumed));
  return root;
}

// Events go out while the text is still being read, so a refusal can come after many of them; what
// the receiver has gathered counts only once this succeeds.
Result<void> read_strict(std::string_view text, JsonEvents& events) {
  std::size_t consumed = 0;
  StrictEvents handler(events, &consumed);
  return run_strict(text, handler, consumed);
}

void replay(const json& value, JsonEvents& events) {
  if (value.is_object()) {
    events.begin_object();
    // nlohmann::json keeps members sorted by name, so {"b":1,"a":2} replays a before b, unlike
    // read_strict on the same text.
    for (const auto& [name, member] : value.items()) {
      // The receiver may move the string away, and the value is const, so it gets a copy.
      std::string copy = name;
      events.name(copy);
      replay(member, events);
    }
    events.end();
  } else if (value.is_array()) {
    events.begin_array();
    for (const json& element : value) replay(element, events);
    events.end();
  } else if (value.is_string()) {
    std::string copy = value.get<std::string>();
    events.text(copy);
  } else {
    events.other();
  }
}

Result<std::optional<std::string>> get_string(const json& o, std::string_view k) {
  return get_member<std::string>(o, k, NullIs::Wrong);
}
Result<std::optional<bool>> get_bool(const json& o, std::string_view k) {
  return get_member<bool>(o, k, NullIs::Wrong);
}
// For {"n":null}, asking for n gives an error that expects u64; for {} it gives an empty optional.
Result<std::optional<std::uint64_t>> get_u64(const json& o, std::string_view k) {
  return get_member<std::uint64_t>(o, k, NullIs::Wrong);
}
Result<std::optional<std::int64_t>> get_i64(const json& o, std::string_view k) {
  return get_member<std::int64_t>(o, k, NullIs::Wrong);
}
Result<std::optional<std::uint32_t>> get_u32(const json& o, std::string_view k) {
  return get_member<std::uint32_t>(o, k, NullIs::Wrong);
}
Result<std::optional<std::uint16_t>> get_u16(const json& o, std::string_view k) {
  return get_member<std::uint16_t>(o, k, NullIs::Wrong);
}
Result<std::optional<double>> get_f64(const json& o, std::string_view k) {
  return get_member<double>(o, k, NullIs::Wrong);
}

Result<std::optional<std::string>> get_string_or_null(const json& o, std::string_view k) {
  return get_member<std::string>(o, k, NullIs::Absent);
}
Result<std::optional<bool>> get_bool_or_null(const json& o, std::string_view k) {
  return get_member<bool>(o, k, NullIs::Absent);
}
// Here {"n":null} and {} both give an empty optional, while {"n":"1"} is still a type error, as
// strings are not converted.
Result<std::optional<std::uint64_t>> get_u64_or_null(const json& o, std::string_view k) {
  return get_member<std::uint64_t>(o, k, NullIs::Absent);
}
Result<std::optional<std::int64_t>> get_i64_or_null(const json& o, std::string_view k) {
  return get_member<std::int64_t>(o, k, NullIs::Absent);
}
Result<std::optional<std::uint32_t>> get_u32_or_null(const json& o, std::string_view k) {
  return get_member<std::uint32_t>(o, k, NullIs::Absent);
}
Result<std::optional<std::uint16_t>> get_u16_or_null(const json& o, std::string_view k) {
  return get_member<std::uint16_t>(o, k, NullIs::Absent);
}
Result<std::optional<double>> get_f64_or_null(const json& o, std::string_view k) {
  return get_member<double>(o, k, NullIs::Absent);
}

Result<std::string> require_string(const json& o, std::string_view k) {
  return require_member<std::string>(o, k);
}
Result<bool> require_bool(const json& o, std::string_view k) {
  return require_member<bool>(o, k);
}
// With {} this reports a missing field; with {"n":null} it reports a wrong type.
Result<std::uint64_t> require_u64(const json& o, std::string_view k) {
  return require_member<std::uint64_t>(o, k);
}
Result<std::int64_t> require_i64(const json& o, std::string_view k) {
  return require_member<std::int64_t>(o, k);
}
Result<std::uint32_t> require_u32(const json& o, std::string_view k) {
  return require_member<std::uint32_t>(o, k);
}
Result<std::uint16_t> require_u16(const json& o, std::string_view k) {
  return require_member<std::uint16_t>(o, k);
}
Result<double> require_f64(const json& o, std::string_view k) {
  return require_member<double>(o, k);
}

Result<const json*> get_object(const json& o, std::string_view k) {
  return get_container(o, k, NullIs::Wrong, false);
}
Result<const json*> get_object_or_null(const json& o, std::string_view k) {
  return get_container(o, k, NullIs::Absent, false);
}
Result<const json*> require_object(const json& o, std::string_view k) {
  return require_container(o, k, false);
}
Result<const json*> get_array(const json& o, std::string_view k) {
  return get_container(o, k, NullIs::Wrong, true);
}
Result<const json*> get_array_or_null(const json& o, std::string_view k) {
  return get_container(o, k, NullIs::Absent, true);
}
Result<const json*> require_array(const json& o, std::string_view k) {
  return require_container(o, k, true);
}

std::string write_pretty(const nlohmann::ordered_json& value) {
  // The replace handler matters: the default one throws on ill-formed UTF-8. The false keeps
  // non-ASCII text unescaped.
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string write_compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// Whether none of the eight bytes at `at` is a control character, a quote or a backslash.
bool no_escape_in_eight(const char* at) {
  // Both tests below subtract from all bytes at once and keep a byte's high bit only if it was
  // clear before. 0x1f - 0x20 gives 0xff and is caught, 0x20 gives 0 and is not, and 0xc3 gives
  // 0xa3 but is masked out by ~eight, so UTF-8 bytes pass. A borrow starts only at a byte that is
  // itself caught, so the yes or no stays right.
  constexpr std::uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
  std::uint64_t eight = 0;
  // memcpy because the address need not be aligned. Byte order does not matter, since the answer
  // is only whether some byte matches.
  std::memcpy(&eight, at, sizeof(eight));
  auto has_zero = [&](std::uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
  const bool below_space = ((eight - kOnes * 0x20) & ~eight & kHighs) != 0;
  // XOR with a word full of quotes turns a quote into a zero byte, which has_zero finds; the
  // backslash goes the same way.
  return !below_space && !has_zero(eight ^ (kOnes * '"')) && !has_zero(eight ^ (kOnes * '\\'));
}

}  // namespace

bool append_json_string(std::string& out, std::string_view text) {
  // Checked before out is touched, so a refusal leaves it as it was.
  if (!is_valid_utf8(text)) return false;
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  // Runs that need no escape are copied whole: paths are mostly plain.
  static constexpr std::array<bool, 256> kEscaped = [] {
    std::array<bool, 256> escaped{};
    for (std::size_t c = 0; c < 0x20; ++c) escaped[c] = true;
    escaped['"'] = escaped['\\'] = true;
    return escaped;
  }();
  // Start of the run seen but not yet copied. For a"b the quote at index 1 copies a, sets this to
  // 2 and writes the escape; the final append copies b.
  std::size_t plain_from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The length test keeps the eight-byte read inside the text; shorter tails go byte by byte.
    if (i + sizeof(std::uint64_t) <= text.size() && no_escape_in_eight(text.data() + i)) {
      // Moves on by seven because the loop adds the eighth. The skipped bytes stay in the pending
      // run.
      i += sizeof(std::uint64_t) - 1;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (!kEscaped[c]) continue;
    out.append(text, plain_from, i - plain_from);
    plain_from = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += fmt::format("\\u{:04x}", c);
    }
  }
  out.append(text, plain_from);
  out += '"';
  return true;
}

}  // namespace quelt::util
