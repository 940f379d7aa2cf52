/*
 * A single forward scan cuts the body at each well-formed token and emits the text between tokens
 * as it stands; a malformed token simply remains part of that text. Names, titles and states come
 * from the message's own lists, indexed the first time a token needs them. The lookup holds
 * references into the message and the web base, so both must outlive the scan. A single document
 * reference can also be resolved without a body, through the same rules for text and link.
 */
#include "chat_body.hpp"

#include <algorithm>
#include <functional>

#include <unordered_map>

#include "url.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace quelt::chat_body {

using nlohmann::json;

namespace {

// Each marker ends just before the id, word or type. The shortest are 4 bytes long, which is the
// least the scan needs to go on.
constexpr std::string_view kMember = "@[u:";
constexpr std::string_view kAll = "@[all:";
constexpr std::string_view kDocument = "#[d:";

struct Listed {
  std::string_view type;
  DocType doc;
};
// Types are matched exactly, case included. Both drive types share one path and differ in the
// query that document_of adds.
constexpr Listed kTypes[] = {
    {"order", {"Commande", "orders"}},
    {"stock", {"Stock", "stocks"}},
    {"company", {"Client", "companies"}},
    {"product", {"Article", "products"}},
    {"invoice", {"Facture", "invoices"}},
    {"expense", {"Note de frais", "expenses"}},
    {"quotation", {"Devis", "quotations"}},
    {"driveFile", {"Fichier", "drive"}},
    {"driveFolder", {"Dossier", "drive"}},
    {"deliveryForm", {"Bon de livraison", "deliveryForms"}},
};

// The pointer leads into the given object and is valid only while that object lives unchanged.
// Null covers a non-object, an absent member and a member of another type.
const std::string* text_member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

const json* array_member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return nullptr;
  return &*it;
}

// The non-blank trimmed text of a member.
std::optional<std::string_view> trimmed(const json& object, std::string_view key) {
  const std::string* text = text_member(object, key);
  if (text == nullptr) return std::nullopt;
  auto t = util::trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

// Walks the list until the first match, which suits a single lookup; segments uses the index in
// Lookup instead, where the first entry wins too.
const json* find_reference(const json& message, std::string_view type, std::string_view id) {
  const json* refs = array_member(message, "documentRefs");
  if (refs == nullptr) return nullptr;
  for (const auto& ref : *refs) {
    const std::string* t = text_member(ref, "entityType");
    const std::string* i = text_member(ref, "entityId");
    if (t != nullptr && i != nullptr && *t == type && *i == id) return &ref;
  }
  return nullptr;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The next position of a byte at or after a position, remembered: the scan only moves forward, so
// every byte of the body is searched at most once per kind of byte.
class NextOf {
 public:
  NextOf(std::string_view text, char c) : m_text(text), m_c(c) {}
  // With a match at 10, from(3) searches and remembers it, from(7) answers 10 without searching,
  // and from(11) searches again. Once nothing is found the position is npos, which no later start
  // exceeds, so the rest is not searched twice.
  std::size_t from(std::size_t at) {
    if (at < m_searched_from || at > m_found) {
      m_searched_from = at;
      m_found = m_text.find(m_c, at);
    }
    return m_found;
  }

 private:
  std::string_view m_text;
  char m_c;
  // The largest value, so the first call with a real position finds itself before it and searches.
  std::size_t m_searched_from = std::string_view::npos;
  std::size_t m_found = 0;
};

// Hashing by the bytes, so that a token's id is looked up without a copy.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using Index = std::unordered_map<std::string, const json*, TextHash, std::equal_to<>>;

// The names and references of one message, indexed once (first entry wins), and the start of its
// document links.
class Lookup {
 public:
  Lookup(const json& message, std::string_view web_base) : m_message(message), m_web_base(web_base) {}

  // The index is built at the first mention, so a body without one does not pay for it. Its keys
  // are copies, but its values point at the message's entries.
  std::string mention(std::string_view id) {
    if (!m_names) {
      m_names.emplace();
      if (const json* names = array_member(m_message, "mentionNames")) {
        for (const auto& entry : *names) {
          const std::string* user = text_member(entry, "userId");
          if (user != nullptr) m_names->try_emplace(*user, &entry);
        }
      }
    }
    auto it = m_names->find(id);
    std::optional<std::string_view> name;
    // Only the first entry of a user is considered: if its name is blank or absent the mention
    // reads "@membre", even when a later entry has a name.
    if (it != m_names->end()) name = trimmed(*it->second, "name");
    const std::string_view shown = name.value_or("membre");
    std::string out;
    out.reserve(shown.size() + 1);
    out.push_back('@');
    out.append(shown);
    return out;
  }

  // Works like mention, with type and id together as the key. A reference that is not listed is
  // passed on as null, which document_of accepts.
  Segment document(std::string_view type, std::string_view id) {
    if (!m_refs) {
      m_refs.emplace();
      if (const json* refs = array_member(m_message, "documentRefs")) {
        for (const auto& ref : *refs) {
          const std::string* t = text_member(ref, "entityType");
          const std::string* i = text_member(ref, "entityId");
          if (t != nullptr && i != nullptr) m_refs->try_emplace(key(*t, *i), &ref);
        }
      }
    }
    // Fills one reused buffer and searches by view, so repeated references need not allocate a new
    // key each time.
    key_into(m_key, type, id);
    auto it = m_refs->find(std::string_view(m_key));
    return document_of(it == m_refs->end() ? nullptr : it->second, type, id);
  }

  Segment document_of(const json* ref, std::string_view type, std::string_view id);

 private:
  // Types are ASCII letters, so a NUL cannot occur in them: the pair stays unambiguous.
  static void key_into(std::string& out, std::string_view type, std::string_view id) {
    out.assign(type);
    out.push_back('\0');
    out.append(id);
  }
  static std::string key(std::string_view type, std::string_view id) {
    std::string k;
    key_into(k, type, id);
    return k;
  }
  // The web base without its trailing "/", "/organisations/" and the encoded organisation id; none
  // without a web base or an organisation.
  const std::optional<std::string>& link_prefix() {
    if (!m_prefix) {
      m_prefix.emplace();
      const std::string* organisation = text_member(m_message, "organisationId");
      if (!m_web_base.empty() && organisation != nullptr && !organisation->empty()) {
        std::string_view base = m_web_base;
        while (!base.empty() && base.back() == '/') base.remove_suffix(1);
        // A base of "W//" and the organisation "o1" give "W/organisations/o1/".
        m_prefix->emplace(std::string(base) + "/organisations/" + url::form_urlencode(*organisation) + "/");
      }
    }
    return *m_prefix;
  }

  const json& m_message;
  std::string_view m_web_base;
  std::optional<Index> m_names;
  std::optional<Index> m_refs;
  std::string m_key;
  // The outer optional is empty until the prefix has been worked out; the inner one is empty when
  // no link can be built. Without the two levels, a missing organisation would be looked up again
  // for each document.
  std::optional<std::optional<std::string>> m_prefix;
};

// Chooses among three outcomes: a fixed text for restricted documents, title and link for
// available ones of a listed type, and a plain text without a link for the rest.
Segment Lookup::document_of(const json* ref, std::string_view type, std::string_view id) {
  static const json kNone;
  // A null JSON value has no members, so an absent reference takes the defaults: not restricted,
  // status "ok". A listed type therefore still gets its label and, given a prefix, a link.
  const json& r = ref != nullptr ? *ref : kNone;
  bool restricted = false;
  if (r.is_object()) {
    auto it = r.find("restricted");
    if (it != r.end() && it->is_boolean()) restricted = it->get<bool>();
  }
  const std::string* status_text = text_member(r, "status");
  const std::string_view status = status_text != nullptr ? std::string_view(*status_text) : "ok";
  enum class Effective { Ok, Restricted, Missing };
  // The restricted flag counts only under status "ok". A status other than "ok" or "restricted" is
  // treated as missing.
  const Effective effective = status == "ok"           ? (restricted ? Effective::Restricted : Effective::Ok)
                              : status == "restricted" ? Effective::Restricted
                                                       : Effective::Missing;
  Segment segment{Segment::Kind::Document, {}, std::nullopt};
  // Returns before any title is read, so a restricted segment holds neither title nor link.
  if (effective == Effective::Restricted) {
    segment.text = "Accès restreint";
    return segment;
  }
  const auto listed = doc_type(type);
  if (effective == Effective::Ok && listed) {
    segment.text = std::string(trimmed(r, "title").value_or(listed->label));
    if (const auto& prefix = link_prefix()) {
      const std::string encoded = url::form_urlencode(id);
      std::string link;
      // The 16 spare bytes cover the fixed text added below, at most the 11 of "/" and
      // "?from=chat".
      link.reserve(prefix->size() + listed->path.size() + encoded.size() + 16);
      link.append(*prefix).append(listed->path);
      // For id 42, an order ends in "orders/42?from=chat" and a folder in "drive?folder=42": drive
      // items are named in the query, not in the path.
      if (type == "driveFolder") {
        link.append("?folder=").append(encoded);
      } else if (type == "driveFile") {
        link.append("?file=").append(encoded);
      } else {
        link.append("/").append(encoded).append("?from=chat");
      }
      segment.link = std::move(link);
    }
    return segment;
  }
  // Reached by missing documents and by unlisted types. The title kept in the snapshot is
  // preferred, then the type's label, then a general word.
  if (auto snapshot = trimmed(r, "titleSnapshot")) {
    segment.text = std::string(*snapshot);
  } else if (listed) {
    segment.text = std::string(listed->label);
  } else {
    segment.text = "Document";
  }
  return segment;
}

// Trimming comes first, or a leading space would hide the prefix: " user_ab " becomes "ab". The
// result is a view into the argument.
std::string_view normalised_prefix(std::string_view id) {
  id = util::trim_white_space(id);
  if (id.starts_with("user_")) id.remove_prefix(5);
  return id;
}

}  // namespace

std::optional<DocType> doc_type(std::string_view type) {
  for (const auto& listed : kTypes) {
    if (listed.type == type) return listed.doc;
  }
  return std::nullopt;
}

Segment document(const json& message, std::string_view web_base, std::string_view type, std::string_view id) {
  Lookup lookup(message, web_base);
  return lookup.document_of(find_reference(message, type, id), type, id);
}

// Everything before run has been emitted, and i is where the search for the next token resumes. A
// failed token moves i but not run, so its characters join the surrounding text.
std::vector<Segment> segments(std::string_view body, const json& message, std::string_view web_base) {
  std::vector<Segment> out;
  Lookup lookup(message, web_base);
  NextOf next_close(body, ']');
  NextOf next_colon(body, ':');
  std::size_t run = 0;  // start of the pending text run
  auto flush = [&](std::size_t end) {
    // An empty run adds nothing, so two adjacent tokens have no blank segment between them.
    if (end > run) out.push_back(Segment{Segment::Kind::Text, std::string(body.substr(run, end - run)), std::nullopt});
  };
  // For "hi @[u:7]!" the token is at 3 with length 6: "hi " is flushed, the mention added and run
  // set to 9, leaving "!" for the final flush.
  auto push = [&](std::size_t at, std::size_t length, Segment segment) {
    flush(at);
    out.push_back(std::move(segment));
    run = at + length;
  };

  // Tokens start only at "@" or "#": the text between is skipped by a byte search.
  NextOf next_at(body, '@');
  NextOf next_hash(body, '#');
  std::size_t i = 0;
  while (i < body.size()) {
    // npos is the largest value, so the minimum is the nearer of the two, or npos only when
    // neither character is left.
    i = std::min(next_at.from(i), next_hash.from(i));
    if (i == std::string_view::npos) break;
    const std::size_t left = body.size() - i;
    // No marker fits in fewer than 4 bytes; the final flush still emits them as text.
    if (left < 4) break;
    const std::string_view rest = body.substr(i);
    if (rest.starts_with(kMember)) {
      const std::size_t close = next_close.from(i + kMember.size());
      // The id runs to the first "]" and may hold a colon. An empty one, as in "@[u:]", is not a
      // mention and stays text.
      if (close != std::string_view::npos && close > i + kMember.size()) {
        const std::string_view id = body.substr(i + kMember.size(), close - i - kMember.size());
        const std::size_t length = close - i + 1;
        push(i, length, Segment{Segment::Kind::Mention, lookup.mention(id), std::nullopt});
        i += length;
        continue;
      }
    }
    // The marker takes 6 bytes and "here]" 5, hence 11; "channel]" takes 8, hence 14. Other words
    // stay text.
    if (rest.starts_with(kAll) && left >= 11) {
      const std::string_view word = rest.substr(kAll.size());
      if (word.starts_with("here]")) {
        push(i, 11, Segment{Segment::Kind::Mention, "@ici", std::nullopt});
        i += 11;
        continue;
      }
      if (left >= 14 && word.starts_with("channel]")) {
        push(i, 14, Segment{Segment::Kind::Mention, "@canal", std::nullopt});
        i += 14;
        continue;
      }
    }
    if (rest.starts_with(kDocument)) {
      std::size_t t = i + kDocument.size();
      while (t < body.size() && is_ascii_letter(body[t])) ++t;
      const std::size_t type_length = t - i - kDocument.size();
      if (type_length > 0 && t < body.size() && body[t] == ':') {
        const std::size_t id_start = t + 1;
        const std::size_t close = next_close.from(id_start);
        const std::size_t colon = next_colon.from(id_start);
        // The id must close before another colon, so "#[d:order:a:b]" stays text; with no colon
        // left, npos exceeds any closing position. In "#[d:order:42]" the id starts at 10 and
        // closes at 12, giving a length of 13.
        if (close != std::string_view::npos && close < colon && close > id_start) {
          const std::string_view type = body.substr(i + kDocument.size(), type_length);
          const std::string_view id = body.substr(id_start, close - id_start);
          const std::size_t length = close - i + 1;
          push(i, length, lookup.document(type, id));
          i += length;
          continue;
        }
      }
      // The type's letters hold no "@" nor "#": the next token starts at or after its end.
      i = std::max(i + 1, t);
      continue;
    }
    ++i;
  }
  // Emits what follows the last token, or the whole body when it holds none.
  flush(body.size());
  return out;
}

bool is_own(const std::optional<std::string>& sender_id, std::string_view viewer_id) {
  if (!sender_id) return false;
  const auto sender = normalised_prefix(*sender_id);
  const auto viewer = normalised_prefix(viewer_id);
  // Blank ids, or a bare "user_", identify nobody: without this test two of them would compare
  // equal and the message would pass as the viewer's own.
  if (sender.empty() || viewer.empty()) return false;
  return util::ascii_iequal(sender, viewer);
}

}  // namespace quelt::chat_body
