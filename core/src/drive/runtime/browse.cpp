/*
 * Turns the service's answers about shared spaces and their folders into sorted entries that can
 * be browsed. open_place lists the given node through listing_of, or without one goes to top_of,
 * which asks org_spaces for the viewable spaces and merges their scope roots or top folders.
 * Source folders are read from a parsed document by read_source; the others are read from JSON
 * events by CloudAnswer, then built by cloud_records. cloud_listing and source_listing run the
 * same two readers over an answer already parsed. The sorting goes through name_order, so equal
 * lower-cased names keep the order they came in.
 */
#include "drive/runtime/browse.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <unordered_map>
#include <utility>

#include "drive/names.hpp"
#include "drive/runtime/runtime.hpp"
#include "error.hpp"
#include "url.hpp"
#include "util/ascii.hpp"
#include "util/json.hpp"
#include "util/json_events.hpp"

namespace quelt::drive::runtime {
namespace {

using nlohmann::json;

// The member when `value` is an object holding it; nullptr otherwise.
const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

// Points into `value`, so the result must not outlive the document. A member of another type gives
// nullptr, just like a missing one.
const std::string* text(const json& value, std::string_view key) {
  const json* found = member(value, key);
  return found && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

// Copies the text, so unlike text() the result may outlive the document.
std::optional<std::string> optional_text(const json& value, std::string_view key) {
  const std::string* found = text(value, key);
  return found ? std::optional<std::string>(*found) : std::nullopt;
}

// `rights`.`right` is the JSON value true.
bool right_in(const json* rights, std::string_view right) {
  // `rights` may be null, which grants nothing; so does a member such as 1 or "true", because the
  // type is checked before the value is read.
  const json* flag = rights ? member(*rights, right) : nullptr;
  return flag && flag->is_boolean() && flag->get<bool>();
}

// "rights".`right` is the JSON value true.
bool granted(const json& value, std::string_view right) {
  return right_in(member(value, "rights"), right);
}

const json* array(const json& value, std::string_view key) {
  const json* found = member(value, key);
  return found && found->is_array() ? found : nullptr;
}

// A child's path under a listing's path.
std::string child_path(std::string_view parent, std::string_view name) {
  // Emptying the root avoids a double slash: "/" and "a" give "/a", while "/x" and "a" give
  // "/x/a".
  if (parent == "/") parent = {};
  std::string out;
  out.reserve(parent.size() + 1 + name.size());
  out += parent;
  out += '/';
  out += name;
  return out;
}

// The first eight bytes of `text` from `at`, as a number that orders like the bytes (missing ones
// count as zero).
std::uint64_t word_at(std::string_view text, std::size_t at) {
  // The first byte ends up highest: "ab" gives 0x6162000000000000. The cast to unsigned char keeps
  // bytes from 0x80 up from being sign-extended over the ones before. Because of the padding, "a"
  // and "a" followed by a zero byte give the same number, so equal numbers do not prove equal
  // texts.
  std::uint64_t out = 0;
  for (std::size_t i = 0; i < 8; ++i)
    out = (out << 8) | (at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0U);
  return out;
}

// One item's sort key: its lower-cased name, whose first sixteen bytes settle most comparisons as
// two numbers.
struct SortKey {
  // Bytes 0 to 7 of the lowered name, from word_at; `next` holds bytes 8 to 15.
  std::uint64_t head;
  std::uint64_t next;
  // An offset and not a pointer, because the shared text may move while names are still being
  // added. At 32 bits, all lowered names together must stay below 4 GiB.
  std::uint32_t offset;  // of the lowered name in the shared text
  std::uint32_t size;
  std::uint32_t index;  // the item's place before sorting, which keeps equal names in order
};

// The order of `count` items by their lower-cased names in byte order, equal names keeping their
// order (`name_of(i)` gives the i-th item's name). The keys are made once into one text and sorted
// as small records: a listing may hold thousands of folders.
template <class NameOf>
std::vector<std::uint32_t> name_order(std::uint32_t count, const NameOf& name_of) {
  std::string lowered;
  std::size_t bytes = 0;
  // Sums the sizes first so that the shared text rarely has to grow; lowering a non-ASCII name may
  // change its length, so the sum is an estimate.
  for (std::uint32_t i = 0; i < count; ++i) bytes += name_of(i).size();
  lowered.reserve(bytes);
  std::vector<SortKey> keys;
  keys.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::string_view name = name_of(i);
    const std::size_t offset = lowered.size();
    // Pure ASCII names are lowered byte by byte straight into the shared text, without a temporary
    // string; a single byte from 0x80 up sends the whole name to the general routine.
    if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      for (const char c : name) lowered.push_back(util::ascii_lower(c));
    } else {
      lowered += quelt::drive::names::lowered(name);
    }
    // The size is measured from what was appended, not from `name`, as the two can differ. This
    // view must not be kept past the next append, which may move the text.
    const std::string_view key(lowered.data() + offset, lowered.size() - offset);
    keys.push_back(SortKey{word_at(key, 0), word_at(key, 8), static_cast<std::uint32_t>(offset),
                           static_cast<std::uint32_t>(key.size()), i});
  }
  // Taken after the last append, so the pointer stays valid for the whole sort.
  const char* text = lowered.data();
  std::sort(keys.begin(), keys.end(), [text](const SortKey& a, const SortKey& b) {
    // Differing words settle the order without touching the text. Names that share their first
    // sixteen bytes fall through to the full comparison, which also tells a short name from one
    // continued by zero bytes.
    if (a.head != b.head) return a.head < b.head;
    if (a.next != b.next) return a.next < b.next;
    const int order = std::string_view(text + a.offset, a.size).compare(std::string_view(text + b.offset, b.size));
    // std::sort is not stable; comparing the old places makes it act as if it were, and keeps two
    // distinct keys from comparing equal.
    return order != 0 ? order < 0 : a.index < b.index;
  });
  // order[i] is the old place of the item that belongs at i: the names "b", "A", "a" give 1, 2, 0.
  std::vector<std::uint32_t> order(count);
  for (std::uint32_t i = 0; i < count; ++i) order[i] = keys[i].index;
  return order;
}

// Stable sort by the lower-cased name, each item moved once into place.
template <class T>
void sort_named(std::vector<T>& items) {
  if (items.size() < 2) return;
  std::vector<std::uint32_t> order =
      name_order(static_cast<std::uint32_t>(items.size()),
                 [&items](std::uint32_t i) -> std::string_view { return items[i].name; });
  // Follows each cycle of the permutation.
  for (std::uint32_t start = 0; start < order.size(); ++start) {
    // Already in place, or put there by an earlier cycle, which sets order[at] to at for each
    // place it fills.
    if (order[start] == start) continue;
    // Lifting out the first item opens a gap that the loop fills from order[at], moving the gap
    // along. With the order 1, 2, 0: item 0 is held, item 1 moves to 0, item 2 moves to 1, then
    // order[2] is 0, the start, so the held item lands at 2.
    T held = std::move(items[start]);
    std::uint32_t at = start;
    while (order[at] != start) {
      const std::uint32_t from = order[at];
      items[at] = std::move(items[from]);
      order[at] = at;
      at = from;
    }
    items[at] = std::move(held);
    order[at] = at;
  }
}

// A root without a text name is dropped. One without an id is kept, since a source space addresses
// its roots by path; root_entries decides what can be offered.
std::optional<ScopeRoot> root_of(const json& element) {
  const std::string* name = text(element, "name");
  if (!name) return std::nullopt;
  ScopeRoot root;
  root.name = *name;
  const std::string* path = text(element, "path");
  root.path = path ? *path : "/" + *name;
  root.id = optional_text(element, "id");
  root.view = granted(element, "view");
  root.upload = granted(element, "upload");
  return root;
}

// The members a space is read from, found in one walk over its object: a spaces answer is read
// for every organisation at every sync-everything pass. A text member of another type counts as
// missing.
struct SpaceMembers {
  // The pointers here refer into the object read by space_members, so they must not outlive it.
  // Null means missing.
  const std::string* kind = nullptr;
  const std::string* backend = nullptr;
  const std::string* id = nullptr;
  const std::string* organisation = nullptr;
  const std::string* label = nullptr;
  const std::string* source_id = nullptr;
  const json* rights = nullptr;
  const json* scope = nullptr;
};

SpaceMembers space_members(const json& object) {
  SpaceMembers out;
  for (auto it = object.begin(); it != object.end(); ++it) {
    // Compared as a view: its length settles most comparisons.
    const std::string_view key = it.key();
    const json& value = it.value();
    const std::string* text = value.is_string() ? value.get_ptr<const std::string*>() : nullptr;
    if (key == "kind") {
      out.kind = text;
    } else if (key == "backend") {
      out.backend = text;
    } else if (key == "id") {
      out.id = text;
    } else if (key == "organisationId") {
      out.organisation = text;
    } else if (key == "label") {
      out.label = text;
    } else if (key == "sourceId") {
      out.source_id = text;
    } else if (key == "rights") {
      // Kept whatever its type, as is the scope: member() finds nothing in a value that is not an
      // object, so a malformed one grants nothing and gives no roots.
      out.rights = &value;
    } else if (key == "scope") {
      out.scope = &value;
    }
  }
  return out;
}

std::optional<SpaceView> view_of(const json& element) {
  if (!element.is_object()) return std::nullopt;
  const SpaceMembers members = space_members(element);
  const std::string* kind = members.kind;
  const std::string* backend = members.backend;
  const std::string* id = members.id;
  // An element counts as a space when it is of kind SHARED, has one of the two known backends and
  // has an id; the members read below have fallbacks.
  if (!kind || *kind != "SHARED" || !backend || (*backend != "SOURCE" && *backend != "QUELT") || !id)
    return std::nullopt;
  SpaceView view;
  view.id = *id;
  view.is_source = *backend == "SOURCE";
  view.organisation_id = members.organisation ? *members.organisation : std::string();
  view.label = members.label ? *members.label : std::string("Drive");
  if (members.source_id) view.source_id = *members.source_id;
  view.can_view = right_in(members.rights, "view");
  view.can_upload = right_in(members.rights, "upload");
  view.can_delete = right_in(members.rights, "delete");
  const json* roots = members.scope ? array(*members.scope, "roots") : nullptr;
  // An empty "roots" array still makes the space scoped: top_of then shows no entries for it
  // instead of listing its top folder.
  view.scoped = roots != nullptr;
  if (roots) {
    for (const json& raw : *roots) {
      // A root's rights count for the space even when the root itself cannot be offered.
      view.can_view = view.can_view || granted(raw, "view");
      view.can_upload = view.can_upload || granted(raw, "upload");
      view.can_delete = view.can_delete || granted(raw, "delete");
      if (auto root = root_of(raw)) view.roots.push_back(std::move(*root));
    }
  }
  return view;
}

// What the listings read of an organisation-drive folder answer, gathered from its events: the
// crumbs' names, the folder's name, and each child folder's name and id. An element of another
// shape, or a member of another type, is left out.
class CloudAnswer final : public util::JsonEvents {
 public:
  struct Child {
    std::string name;
    std::string id;
  };

  std::vector<std::string> crumbs;
  // Kept apart from the crumbs, because the two members may come in either order; cloud_records
  // joins them.
  std::optional<std::string> folder_name;
  std::vector<Child> children;

  void begin_object() override { open(true); }
  void begin_array() override { open(false); }

  void end() override {
    // Lowered first, so the tests below see the depth of the container around the one just closed.
    // An element of a list closes from 3 to 2; anything nested inside it closes to 3 or more and
    // changes nothing.
    --m_depth;
    if (m_depth == 2 && m_in_element) {
      // A child needs both its name and its id, since the id is what opens it; a crumb needs just
      // a name.
      if (m_in == In::Children && m_has_name && m_has_id) {
        children.push_back(Child{std::move(m_name), std::move(m_id)});
      } else if (m_in == In::Crumbs && m_has_name) {
        crumbs.push_back(std::move(m_name));
      }
      m_in_element = false;
    } else if (m_depth == 1) {
      // A member of the root has closed, so what follows belongs to none until open() sets the
      // container again.
      m_in = In::Nothing;
    }
  }

  void name(std::string& text) override {
    // At depth 1 the name selects a member of the root; deeper down it selects a field, and just
    // where a name or id is wanted. Names nested further in are ignored, as are their texts, so an
    // inner "name" cannot replace the child's own.
    if (m_depth == 1 && m_root_object) {
      m_top = text == "breadcrumb" ? Top::Breadcrumb
              : text == "folder"   ? Top::Folder
              : text == "folders"  ? Top::Folders
                                   : Top::Other;
    } else if ((m_depth == 2 && m_in == In::Folder) || (m_depth == 3 && m_in_element)) {
      m_field = text == "name" ? Field::Name : text == "id" ? Field::Id : Field::Other;
    }
  }

  void text(std::string& value) override {
    if (m_depth == 2 && m_in == In::Folder && m_field == Field::Name) {
      // The text is moved out of the event's string, which is left unspecified for the caller.
      folder_name = std::move(value);
    } else if (m_depth == 3 && m_in_element && m_field == Field::Name) {
      m_name = std::move(value);
      m_has_name = true;
    } else if (m_depth == 3 && m_in_element && m_field == Field::Id) {
      m_id = std::move(value);
      m_has_id = true;
    }
  }

  // Leaves the has-flags alone, so a child whose id did not arrive as text is dropped when its
  // element ends.
  void other() override {}

 private:
  enum class Top { Other, Breadcrumb, Folder, Folders };  // the root's member being read
  enum class In { Nothing, Crumbs, Children, Folder };    // the container two levels down
  enum class Field { Other, Name, Id };                   // the member being read in it

  // Runs before the depth is raised, so m_depth is that of the parent. For
  // {"folders":[{"name":"a","id":"1"}]} the root opens at 0, the list at 1 sets Children, and the
  // element at 2 starts a child whose fields arrive at depth 3. A root that is an array collects
  // nothing.
  void open(bool object) {
    if (m_depth == 0) {
      m_root_object = object;
    } else if (m_depth == 1 && m_root_object) {
      // The shape must fit the member: "folder" counts as an object, "breadcrumb" and "folders" as
      // arrays. Any other pairing is walked through and ignored.
      if (object) {
        m_in = m_top == Top::Folder ? In::Folder : In::Nothing;
      } else {
        m_in = m_top == Top::Breadcrumb ? In::Crumbs : m_top == Top::Folders ? In::Children : In::Nothing;
      }
      m_field = Field::Other;
    } else if (m_depth == 2 && object && (m_in == In::Crumbs || m_in == In::Children)) {
      m_in_element = true;
      // Without this reset an element lacking an id would pass with the one before it.
      m_has_name = m_has_id = false;
      m_field = Field::Other;
    }
    ++m_depth;
  }

  std::size_t m_depth = 0;  // the containers open
  bool m_root_object = false;
  Top m_top = Top::Other;
  In m_in = In::Nothing;
  bool m_in_element = false;  // in an object element of the crumbs or the children
  Field m_field = Field::Other;
  // Meaningful just while m_has_name is set: the text is moved away when an element is stored and
  // not cleared between elements. The same holds for m_id and its flag.
  std::string m_name;
  std::string m_id;
  bool m_has_name = false;
  bool m_has_id = false;
};

// The listing's path, with the records of its child folders sorted by name, each made once in its
// place through `make(name, path, id)`: a folder may hold thousands of children.
template <class T, class Make>
std::string cloud_records(CloudAnswer answer, std::vector<T>& folders, const Make& make) {
  std::vector<std::string>& crumbs = answer.crumbs;
  // Adds the folder's own name unless the last crumb already is it: crumbs A, B with folder B, and
  // crumb A with folder B, both give "/A/B". Without crumbs or a folder name the path stays "/".
  if (answer.folder_name && (crumbs.empty() || crumbs.back() != *answer.folder_name))
    crumbs.push_back(std::move(*answer.folder_name));
  std::string path = "/";
  for (std::size_t i = 0; i < crumbs.size(); ++i) {
    if (i > 0) path += '/';
    path += crumbs[i];
  }
  std::vector<CloudAnswer::Child>& children = answer.children;
  // Sorting indices before building means no finished record has to be moved around. It must come
  // before the loop, which moves the names out of the children.
  const std::vector<std::uint32_t> order =
      name_order(static_cast<std::uint32_t>(children.size()),
                 [&children](std::uint32_t i) -> std::string_view { return children[i].name; });
  folders.reserve(folders.size() + children.size());
  for (const std::uint32_t i : order) {
    CloudAnswer::Child& child = children[i];
    // Made in its own statement because the call below moves child.name away.
    std::string location = child_path(path, child.name);
    folders.push_back(make(std::move(child.name), std::move(location), std::move(child.id)));
  }
  return path;
}

// Reads a source listing into `folders` and returns its path, "/" when the answer gives none. An
// answer without an "entries" array yields no folders and no error.
template <class T, class Make>
std::string read_source(const json& answer, std::vector<T>& folders, const Make& make) {
  const std::string* given = text(answer, "path");
  std::string path = given ? *given : std::string("/");
  if (const json* entries = array(answer, "entries")) {
    for (const json& entry : *entries) {
      const json* is_folder = member(entry, "isFolder");
      const std::string* name = text(entry, "name");
      // Files are skipped here, as is an entry whose flag is not a boolean or whose name is not
      // text.
      if (!is_folder || !is_folder->is_boolean() || !is_folder->get<bool>() || !name) continue;
      // Hidden folders are never offered.
      if (!name->empty() && name->front() == '.') continue;
      const std::string* own = text(entry, "path");
      folders.push_back(make(*name, own ? *own : child_path(path, *name)));
    }
  }
  sort_named(folders);
  return path;
}

std::string spaces_path(std::string_view organisation_id) {
  return "/v1/organisations/" + enc(organisation_id) + "/drive/spaces?folderAccess=1";
}

// The target decides the address: a Zadedo folder is found by organisation and folder id, a source
// folder by space id and path, in which case `organisation_id` goes unused. std::get throws should
// the target hold neither.
std::string folder_path(const std::string& organisation_id, const ffi::drive::DriveNode& node) {
  if (const auto* zadedo = std::get_if<ffi::drive::DriveTarget::Zadedo>(&node.target.value))
    return "/v1/organisations/" + enc(organisation_id) + "/drive/folders/" + enc(zadedo->folder_id) +
           "?limit=1";
  const auto& source = std::get<ffi::drive::DriveTarget::Source>(node.target.value);
  return "/v1/drive/spaces/" + enc(node.space_id) + "/source/list?path=" + enc(source.path);
}

}  // namespace

// The ids and paths put into addresses here pass through this, so a "/" or "&" inside one cannot
// end its segment or parameter.
std::string enc(std::string_view text) {
  return url::form_urlencode(text);
}

// The node where an unscoped space starts: path "/" for a source, the folder id "root" otherwise.
ffi::drive::DriveTarget SpaceView::top() const {
  if (is_source) return ffi::drive::DriveTarget{ffi::drive::DriveTarget::Source{source_id.value_or(""), "/"}};
  return ffi::drive::DriveTarget{ffi::drive::DriveTarget::Zadedo{"root"}};
}

std::vector<ffi::drive::DriveEntry> SpaceView::root_entries() const {
  std::vector<ffi::drive::DriveEntry> out;
  for (const ScopeRoot& root : roots) {
    // Checked per root, because can_view of the space is already true when a single root grants
    // it.
    if (!root.view) continue;
    ffi::drive::DriveTarget target;
    if (is_source) {
      target.value = ffi::drive::DriveTarget::Source{source_id.value_or(""), root.path};
    } else if (root.id) {
      target.value = ffi::drive::DriveTarget::Zadedo{*root.id};
    } else {
      // Without an id there is nothing to open the folder by, so the root is left out.
      continue;
    }
    out.push_back(ffi::drive::DriveEntry{root.name, root.path,
                                         ffi::drive::DriveNode{id, std::move(target), root.upload}});
  }
  sort_named(out);
  return out;
}

// Filled by position: the neighbouring flags are all booleans, so a swapped pair would still
// compile. The rights include those granted by the roots, as view_of merged them.
DriveSpaceInfo SpaceView::info() const {
  return DriveSpaceInfo{id,       organisation_id, label,      source_id, is_source,
                        can_view, can_upload,      can_delete, scoped};
}

// Elements that view_of rejects are skipped and the rest keep their order; an answer that is not
// an array gives an empty list, not an error.
std::vector<SpaceView> views_of(const json& answer) {
  std::vector<SpaceView> out;
  if (!answer.is_array()) return out;
  for (const json& element : answer)
    if (auto view = view_of(element)) out.push_back(std::move(*view));
  return out;
}

DriveFolderListing cloud_listing(const json& answer) {
  CloudAnswer read;
  // Replays the parsed document as events, so this and listing_of share one reader and one set of
  // rules.
  util::replay(answer, read);
  DriveFolderListing out;
  out.path = cloud_records(std::move(read), out.folders, [](std::string name, std::string path, std::string id) {
    return DriveFolderInfo{std::move(name), std::move(path), std::nullopt, std::move(id)};
  });
  return out;
}

DriveFolderListing source_listing(const json& answer, std::string_view source_id) {
  DriveFolderListing out;
  out.path = read_source(answer, out.folders, [source_id](const std::string& name, std::string path) {
    // Copied before `path` is moved into the record: a source folder has no id of its own, so its
    // path also serves as its key.
    std::string key = path;
    return DriveFolderInfo{name, std::move(path), std::string(source_id), std::move(key)};
  });
  return out;
}

void sort_by_name(std::vector<ffi::drive::DriveEntry>& entries) {
  sort_named(entries);
}
void sort_by_name(std::vector<DriveFolderInfo>& folders) {
  sort_named(folders);
}

void name_top_entries(std::vector<ffi::drive::DriveEntry>& entries) {
  std::unordered_map<std::string, std::size_t> seen;
  for (ffi::drive::DriveEntry& entry : entries) {
    // A new key starts at zero, so its first entry gets 1 and keeps its name. Three entries named
    // "Docs" become "Docs", "Docs (2)" and "Docs (3)", numbered in the order they arrived; the
    // sort comes last because it must see the new names.
    const std::size_t n = ++seen[quelt::drive::names::key(entry.name)];
    // A renamed entry is not counted again under its new name.
    if (n > 1) entry.name = fmt::format("{} ({})", entry.name, n);
  }
  sort_named(entries);
}

// The parameters are taken by value, as in the other coroutines here, so that they live in the
// coroutine's frame across the wait. `what` names the thing asked for in a status error.
asio::awaitable<Result<json>> json_of(api::Api api, std::string path, std::string what) {
  CO_TRY(api::ApiResponse answer, co_await api.get(std::move(path)));
  if (!answer.is_success()) co_return std::unexpected(answer.status_error(what));
  co_return util::parse_strict(answer.text());
}

asio::awaitable<Result<std::optional<std::vector<SpaceView>>>> org_spaces(std::shared_ptr<Shared> shared,
                                                                          api::Api api,
                                                                          std::string organisation_id) {
  CO_TRY(api::ApiResponse answer, co_await api.get(spaces_path(organisation_id)));
  // Success holding no value: the organisation offers this caller no spaces. It differs from an
  // empty list, and top_of turns it into an empty place instead of an error.
  if (answer.status == 403 || answer.status == 404) co_return std::optional<std::vector<SpaceView>>();
  if (!answer.is_success()) co_return std::unexpected(answer.status_error("espaces du Drive"));
  CO_TRY(json document, util::parse_strict(answer.text()));
  std::vector<SpaceView> views = views_of(document);
  std::vector<DriveSpaceInfo> heard;
  heard.reserve(views.size());
  for (const SpaceView& view : views) heard.push_back(view.info());
  // Must run before the erase below, so that the shared state also hears of the spaces that cannot
  // be viewed.
  shared->heard_drives(organisation_id, heard);
  std::erase_if(views, [](const SpaceView& view) { return !view.can_view; });
  co_return std::optional<std::vector<SpaceView>>(std::move(views));
}

asio::awaitable<Result<Listing>> listing_of(api::Api api, std::string organisation_id,
                                            ffi::drive::DriveNode node) {
  Listing out;
  // Points into `node`, which lives in this coroutine's frame and so outlasts the request and the
  // callback below.
  if (const auto* source = std::get_if<ffi::drive::DriveTarget::Source>(&node.target.value)) {
    CO_TRY(json answer,
           co_await json_of(std::move(api), folder_path(organisation_id, node), "dossier du Drive"));
    out.location =
        read_source(answer, out.entries, [&node, source](const std::string& name, std::string path) {
          // Copies the path into the target before the entry takes it by move. The children
          // inherit the space and the upload right of the listed node.
          ffi::drive::DriveTarget target{ffi::drive::DriveTarget::Source{source->source_id, path}};
          return ffi::drive::DriveEntry{
              name, std::move(path),
              ffi::drive::DriveNode{node.space_id, std::move(target), node.can_upload}};
        });
    co_return out;
  }
  // Read straight into the entries, without the document: a folder may hold thousands of children.
  CO_TRY(api::ApiResponse answer, co_await api.get(folder_path(organisation_id, node)));
  if (!answer.is_success()) co_return std::unexpected(answer.status_error("dossier du Drive"));
  CloudAnswer read;
  // A parse failure returns here, before any entry is built, so a half-read answer is not shown.
  CO_TRY_VOID(util::read_strict(answer.text(), read));
  out.location = cloud_records(
      std::move(read), out.entries, [&node](std::string name, std::string path, std::string id) {
        return ffi::drive::DriveEntry{
            std::move(name), std::move(path),
            ffi::drive::DriveNode{node.space_id,
                                  ffi::drive::DriveTarget{ffi::drive::DriveTarget::Zadedo{std::move(id)}},
                                  node.can_upload}};
      });
  co_return out;
}

asio::awaitable<Result<ffi::drive::DrivePlace>> top_of(std::shared_ptr<Shared> shared, api::Api api,
                                                       std::string organisation_id) {
  CO_TRY(auto spaces, co_await org_spaces(shared, api, organisation_id));
  ffi::drive::DrivePlace place;
  place.location = "/";
  if (!spaces) co_return place;
  for (const SpaceView& space : *spaces) {
    // The roots came with the spaces answer, so a scoped space costs no further request and its
    // top folder is not asked for.
    if (space.scoped) {
      auto roots = space.root_entries();
      std::move(roots.begin(), roots.end(), std::back_inserter(place.entries));
      continue;
    }
    ffi::drive::DriveNode top{space.id, space.top(), space.can_upload};
    // The spaces are listed one after the other, and the first failure fails the whole place
    // rather than leaving out that space.
    CO_TRY(Listing listing, co_await listing_of(api, organisation_id, top));
    std::move(listing.entries.begin(), listing.entries.end(), std::back_inserter(place.entries));
    // With several spaces merged, no one node stands for the place, so it stays unset; it also
    // stays unset for a scoped space. The count is of viewable spaces, the others having been
    // removed by org_spaces.
    if (spaces->size() == 1) place.node = std::move(top);
  }
  // Folders of different spaces may share a name, so the merged list is numbered and sorted again.
  name_top_entries(place.entries);
  co_return place;
}

asio::awaitable<Result<ffi::drive::DrivePlace>> open_place(std::shared_ptr<Shared> shared, api::Api api,
                                                           std::string organisation_id,
                                                           std::optional<ffi::drive::DriveNode> node) {
  if (!node) co_return co_await top_of(std::move(shared), std::move(api), std::move(organisation_id));
  // The node is copied into the call because it is still needed for the place returned below.
  CO_TRY(Listing listing, co_await listing_of(std::move(api), std::move(organisation_id), *node));
  ffi::drive::DrivePlace place{std::move(listing.location), std::move(listing.entries), std::move(node)};
  co_return place;
}

}  // namespace quelt::drive::runtime
