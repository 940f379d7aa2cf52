/*
 * Answers the drive routes of a fake service from an in-memory model: organisation drives are
 * trees of nodes with versions, sources are maps from absolute path to item, and both log their
 * changes to a feed. A routed request enters Impl::handle, which takes the mutex, applies a
 * scripted fault or a remembered answer, and otherwise calls the route method that reads or edits
 * the model. The public methods edit the same model under the same mutex, so changes made by a
 * test show up in the client's listings and feeds. An encrypted upload goes through reserve, PUTs
 * to the separate store, then complete, which decrypts and checks the bytes before a file appears.
 * Jobs move on by being polled, not by time. An organisation or source has to be added before its
 * routes find anything.
 */
#include "support/fake_drive.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "drive/names.hpp"
#include "drive/remote/helpers.hpp"
#include "util/base64.hpp"
#include "util/sha256.hpp"

namespace quelt::test {
namespace {

using nlohmann::json;

// 16 MiB. A whole-file upload is cut back into records of this size when it is opened, so
// 20,000,000 plain bytes make one full record and one of 3,222,784.
constexpr std::uint64_t kChunk = 16'777'216;  // plain bytes of one encrypted record
// 12 bytes of nonce in front and 16 of tag behind, the split decrypt_record works with. An empty
// file still makes a record of exactly 28 bytes.
constexpr std::uint64_t kRecordOverhead = 28;  // nonce and tag
// The file part alone is held to this limit, after the whole body was held to kFormLimit. A file
// of 95,000,000 bytes in a body of 95,000,400 passes the first check and fails this one.
constexpr std::uint64_t kFormFileLimit = 90'000'000;
constexpr std::uint64_t kFormLimit = 100'000'000;
// Signed into the presigned addresses and also returned in the reservation's "headers", which is
// how the client learns what to send with its PUT.
constexpr std::string_view kStorageHeader = "x-quelt-storage";

// The string serves as a byte buffer: its length comes from n, so zero bytes inside it count like
// others. Drive keys take 32 bytes from here and nonce prefixes 8.
std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("no random bytes");
  return out;
}

// The -1 for a character that is no hex digit lets decode_segment tell a real escape from a stray
// percent sign.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A path segment as the client form-encodes it.
std::string decode_segment(std::string_view text) {
  // "a+b%2Fc" becomes "a b/c". An escape that is cut short or has a non-hex digit is copied as it
  // stands, so "50%" stays "50%".
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter A.
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      // Skips the two digits; the loop's own increment skips the percent sign.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Cuts at the slashes first and decodes each piece afterwards, so an encoded slash stays inside
// its segment: "/v1/a%2Fb" gives "v1" and "a/b". Empty pieces are dropped, which makes leading,
// doubled and trailing slashes harmless to the segment counts the routes test.
std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t at = 0;
  // A path ending in a slash leaves `at` equal to the size; substr accepts that position and
  // yields an empty piece.
  while (at <= path.size()) {
    const std::size_t slash = path.find('/', at);
    const std::string_view piece = path.substr(at, slash == std::string_view::npos ? path.npos : slash - at);
    if (!piece.empty()) out.push_back(decode_segment(piece));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return out;
}

Response json_answer(int status, const json& body) { return Response::json(status, body.dump()); }
// The code in the body tells apart refusals that share a status, such as 409 NAME_TAKEN and 409
// PARTS_MISSING.
Response refused(int status, std::string_view code) { return json_answer(status, json{{"error", code}}); }

// Malformed text, an empty body included, becomes an empty result, so a route can answer 400
// instead of letting the exception out. Valid JSON of another kind, such as a list, still gets
// through, and callers have to check for an object themselves.
std::optional<json> parse(const std::string& body) {
  try {
    return json::parse(body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A value that is no object, a missing member and a member of another type all give the same empty
// result, so callers need one test for the three.
std::optional<std::string> string_member(const json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<std::uint64_t> count_member(const json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(name);
  if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

// "/a/b" gives "/a" and "/a" gives "/". The root is its own parent, so loops and listings built on
// this have to leave "/" out themselves.
std::string parent_path(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// "/a/b.txt" gives "b.txt", and the root gives an empty name.
std::string last_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The root already ends in a slash; the special case keeps "/" and "a" from becoming "//a".
std::string join(std::string_view parent, std::string_view name) {
  return parent == "/" ? "/" + std::string(name) : std::string(parent) + "/" + std::string(name);
}

// The slash test after the prefix keeps siblings apart: "/ab" starts with "/a" but is not under
// it, while "/a/b" is. Everything is under the root.
bool at_or_under(std::string_view path, std::string_view root) {
  return path == root || root == "/" || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

// One record of an encrypted upload: the nonce (prefix and big-endian index), then the ciphertext
// and its tag, with "{version}:{index}" as associated data.
std::optional<std::string> decrypt_record(const std::string& key, const std::string& prefix, const std::string& version,
                                          std::uint32_t index, std::string_view record) {
  // The subtractions below are unsigned and would wrap on a record shorter than nonce and tag
  // together.
  if (record.size() < kRecordOverhead) return std::nullopt;
  std::string nonce = prefix;
  // Adds the index as four bytes, highest first, to the 8-byte prefix to make 12: index 258 adds
  // 00 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8) nonce += static_cast<char>((index >> shift) & 0xff);
  // The nonce is worked out here and only compared with the one sent, so a record in the wrong
  // place is refused even if it would open with its own nonce.
  if (record.substr(0, 12) != nonce) return std::nullopt;
  // Of a 100-byte record, bytes 0 to 11 are the nonce, 12 to 83 the ciphertext and 84 to 99 the
  // tag.
  const std::string_view cipher = record.substr(12, record.size() - kRecordOverhead);
  const std::string_view tag = record.substr(record.size() - 16);
  // Such as "v7:0". With the version in the associated data, a record sealed for one reservation
  // does not open under another.
  const std::string aad = version + ":" + std::to_string(index);
  // The deleter frees the context on all the early returns below.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string plain(cipher.size(), '\0');
  int length = 0;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* n = reinterpret_cast<const unsigned char*>(nonce.data());
  // The order is fixed by the library: choose the cipher, set the nonce length, then give key and
  // nonce. The update without an output buffer feeds the associated data, which has to come before
  // any ciphertext.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, k, n) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) != 1)
    return std::nullopt;
  // An empty file has no ciphertext, and its tag then covers the associated data alone.
  if (!cipher.empty() &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &length,
                        reinterpret_cast<const unsigned char*>(cipher.data()), static_cast<int>(cipher.size())) != 1)
    return std::nullopt;
  // The control call takes a pointer to non-const bytes, hence the copy of the tag.
  std::string tag_copy(tag);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag_copy.data()) != 1) return std::nullopt;
  int final_length = 0;
  // This is where the tag is checked. The bytes decrypted above count for nothing until it
  // succeeds, so `plain` is returned only after it.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + length, &final_length) != 1)
    return std::nullopt;
  return plain;
}

// The parts of a multipart form, by field name: (filename if any, content).
std::optional<std::map<std::string, std::pair<std::optional<std::string>, std::string>>> parse_form_data(
    std::string_view content_type, std::string_view body) {
  // Takes everything after "boundary=" to the end of the header as the boundary, so that parameter
  // has to come last and unquoted. Any departure from the expected layout gives an empty result
  // rather than the parts read so far.
  const std::size_t at = content_type.find("boundary=");
  if (!content_type.starts_with("multipart/form-data") || at == std::string_view::npos) return std::nullopt;
  const std::string delimiter = "--" + std::string(content_type.substr(at + 9));
  std::map<std::string, std::pair<std::optional<std::string>, std::string>> out;
  std::size_t pos = body.find(delimiter);
  // The body has to begin with the delimiter; text in front of the first part is not accepted.
  if (pos != 0) return std::nullopt;
  // At the top of each round `pos` stands on a delimiter. What follows it decides: "--" ends the
  // form, a line break starts another part.
  while (true) {
    pos += delimiter.size();
    if (body.substr(pos, 2) == "--") return out;
    if (body.substr(pos, 2) != "\r\n") return std::nullopt;
    pos += 2;
    // The first blank line ends the part's headers; the content starts four bytes after this
    // position.
    const std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return std::nullopt;
    const std::string_view head = body.substr(pos, head_end - pos);
    // The line break before the next delimiter belongs to the delimiter, not to the content.
    // Searching for both together keeps line breaks within binary content intact and gives an
    // empty content its right length of 0.
    const std::size_t next = body.find("\r\n" + delimiter, head_end + 4);
    if (next == std::string_view::npos) return std::nullopt;
    const std::string_view content = body.substr(head_end + 4, next - head_end - 4);
    // The key carries its opening quote, so the value runs from the end of the key to the next
    // quote. No escapes are undone.
    const auto quoted = [&](std::string_view key) -> std::optional<std::string> {
      const std::size_t k = head.find(key);
      if (k == std::string_view::npos) return std::nullopt;
      const std::size_t end = head.find('"', k + key.size());
      if (end == std::string_view::npos) return std::nullopt;
      return std::string(head.substr(k + key.size(), end - k - key.size()));
    };
    // The "; " in front keeps this from matching the end of `filename="`.
    const auto name = quoted("; name=\"");
    if (!name || !head.starts_with("Content-Disposition: form-data")) return std::nullopt;
    // A field name that comes twice keeps its last content.
    out[*name] = {quoted("; filename=\""), std::string(content)};
    // Steps over the line break so that the next round starts on the delimiter itself.
    pos = next + 2;
  }
}

}  // namespace

// The state behind FakeDrive, held by shared_ptr because the route handlers keep a copy and may
// outlive the FakeDrive. Its methods do not lock: apart from handle, which takes the mutex itself,
// they expect the caller to hold it.
struct FakeDrive::Impl {
  // `running_left` counts the polls still to be answered "RUNNING". With 2, the first two polls
  // say so and the third gives the final status.
  struct Job {
    int running_left = 0;
    std::string final_status;
    std::function<void(Impl&, bool succeeded)> on_end;  // once, when the job is first seen ended
  };
  // A log that is only appended to. A cursor "c{n}" means the first n items have been read, so an
  // item's place must not change once it is logged. `forgotten` is the lowest n still accepted.
  struct Feed {
    std::vector<json> items;
    std::size_t forgotten = 0;
    std::string scope;
    bool untracked = false;
  };
  // A deleted node stays in both `nodes` and `order` with its flag set, so its record and old
  // versions can still be looked up. The root is in `nodes` but not in `order`, which keeps it out
  // of listings and sweeps.
  struct Org {
    std::map<std::string, Node> nodes;
    std::vector<std::string> order;  // ids in creation order: listings follow it
    std::string key;                 // 32 bytes, or empty
    Feed feed;
  };
  // What was agreed when the upload was reserved; complete goes by this, not by the settings of
  // the moment.
  struct Reservation {
    std::string org;
    std::string folder;
    std::string name;
    // Present when the upload becomes a new version of that file, absent when it makes a new one.
    std::optional<std::string> file_id;
    std::uint64_t size = 0;
    // Chosen at reservation, before any byte arrives, because the client seals its records with
    // it. The finished version gets this same id.
    std::string version;
    std::string prefix;
    std::uint64_t part_plain_bytes = 0;  // 0: one PUT of the whole file
    std::uint64_t part_count = 1;
    // The records are objects of the store, under store_key(id, part); part 0 is the whole file.
  };
  struct SourceItem {
    bool is_folder = false;
    std::string bytes;
    // Changed by each write, even one with the same bytes, and carried along by a move. Folders
    // have none.
    std::string etag;
  };
  // Starts "UPLOADING" and turns "COPYING" on completion. A job that succeeds removes it; one that
  // fails leaves it "FAILED", open to another completion.
  struct ResumableUpload {
    std::string space;
    std::string path;
    std::uint64_t size = 0;
    std::string bytes;
    // Offset and size of each range in order of arrival. A range sent twice is listed twice.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> received;
    std::string status = "UPLOADING";
    std::optional<std::string> job;
  };
  struct Source {
    std::map<std::string, SourceItem> items;  // absolute paths; "/" is the root folder
    Feed feed;
  };
  struct Space {
    json answer;
    bool folder_access_only = false;
  };
  // A method of "*" stands for any method.
  struct PendingFault {
    std::string method;
    Match path;
    Fault fault;
  };

  // Inside the initialisers `service` is the parameter, not the member pointer of the same name.
  explicit Impl(FakeService& service) : base_url(service.base_url()), store(service), service(&service) {}

  std::mutex mutex;
  const std::string base_url;
  FakeStore store;  // its own lock, never taken around the drive's
  std::chrono::seconds address_validity = std::chrono::hours(1);
  // One counter for all kinds of id, so a number is not handed out twice even across kinds: a
  // folder "d1" may be followed by a file "f2" and its version "v3".
  std::uint64_t next_id = 0;
  // The transparent comparison lets these maps be searched by string_view without building a
  // string.
  std::map<std::string, Org, std::less<>> orgs;
  std::map<std::string, Source, std::less<>> sources;
  std::map<std::string, Space, std::less<>> spaces;
  std::map<std::string, json, std::less<>> spaces_lists;  // by organisation
  std::map<std::string, int, std::less<>> spaces_statuses;  // by organisation: refused with it
  std::map<std::string, json, std::less<>> user_orgs;       // by user
  FakeService* service;
  // Ended jobs stay here, so polling one again repeats its final status.
  std::map<std::string, Job> jobs;
  std::map<std::string, Reservation> reservations;
  std::map<std::string, ResumableUpload> resumables;
  // Expiry is only a mark: the uploads stay in their maps, and lookups have to ask is_expired as
  // well.
  std::vector<std::string> expired;
  std::map<std::string, Response> answered;  // by idempotency key
  std::vector<PendingFault> faults;
  bool bare_records = false;
  // 0 makes new reservations take one PUT of the whole file; a larger value splits them into parts
  // of that many plain bytes.
  std::uint64_t part_plain_bytes = 0;
  // How many part addresses a reservation lists at once; the client has to ask the "parts" route
  // for the others.
  std::size_t listed_parts = SIZE_MAX;
  bool moves_through_jobs = false;
  int running_polls = 1;
  std::string final_status = "SUCCEEDED";
  int upload_job_polls = 1;
  std::string upload_job_status = "SUCCEEDED";

  std::string fresh(char kind) { return std::string(1, kind) + std::to_string(++next_id); }

  // Throws for an id that was not added, so a mistake in a test's setup shows at once. The routes
  // test for the id first and answer 404 instead.
  Org& org(std::string_view id) {
    const auto found = orgs.find(id);
    if (found == orgs.end()) throw std::logic_error("no such organisation drive: " + std::string(id));
    return found->second;
  }
  Source& source(std::string_view space) {
    const auto found = sources.find(space);
    if (found == sources.end()) throw std::logic_error("no such source: " + std::string(space));
    return found->second;
  }
  // Organisations are looked up before sources, so an id used for both names the organisation's
  // feed. Null when it is neither.
  Feed* feed_of(std::string_view id) {
    if (auto o = orgs.find(id); o != orgs.end()) return &o->second.feed;
    if (auto s = sources.find(id); s != sources.end()) return &s->second.feed;
    return nullptr;
  }

  // ---- Organisation drive model ----

  const Node* live(Org& drive, std::string_view id) {
    // A deleted node counts as absent. Folders are returned too, so callers that want a file test
    // `is_folder` themselves.
    const auto found = drive.nodes.find(std::string(id));
    if (found == drive.nodes.end() || found->second.deleted) return nullptr;
    return &found->second;
  }
  Node* live_folder(Org& drive, std::string_view id) {
    // The root passes, since it is stored as a folder under the id "root"; "root" is therefore a
    // valid parent wherever this check is used.
    const auto found = drive.nodes.find(std::string(id));
    if (found == drive.nodes.end() || found->second.deleted || !found->second.is_folder) return nullptr;
    return &found->second;
  }
  // Climbs the parent links and joins the names in reverse: for c in b in a it collects c, b, a
  // and gives "/a/b/c". Paths are not stored, so moving a folder changes the paths below it
  // without touching its children. Works for deleted nodes too, as they keep their links.
  std::string path_of(Org& drive, const Node& node) {
    if (node.id == "root") return "/";
    std::vector<std::string> names;
    for (const Node* at = &node; at != nullptr && at->id != "root";) {
      names.push_back(at->name);
      const auto parent = drive.nodes.find(at->parent);
      at = parent == drive.nodes.end() ? nullptr : &parent->second;
    }
    std::string out;
    for (auto it = names.rbegin(); it != names.rend(); ++it) out += "/" + *it;
    return out;
  }
  // Names are compared in normalised form, so two spellings that normalise alike clash. With
  // several matches the one created first is returned; deleted nodes do not hold their name.
  const Node* child_named(Org& drive, std::string_view folder, std::string_view name) {
    const std::string wanted = drive::names::normalize(name);
    for (const auto& id : drive.order) {
      const Node& node = drive.nodes.at(id);
      if (!node.deleted && node.parent == folder && drive::names::normalize(node.name) == wanted) return &node;
    }
    return nullptr;
  }
  // The record as the routes send it. A folder directly under the root has a null "parentId",
  // while a file there has "folderId" "root".
  json record(Org& drive, const Node& node) {
    json out = {{"id", node.id}, {"name", node.name}};
    if (node.is_folder) {
      out["parentId"] = node.parent == "root" ? json(nullptr) : json(node.parent);
      return out;
    }
    // The last version is the current one. A file has to have at least one for this, which
    // add_node sees to when it is given bytes.
    const Version& current = node.versions.back();
    out["folderId"] = node.parent;
    out["size"] = current.bytes.size();
    out["sha256"] = current.sha256;
    out["currentVersionId"] = current.id;
    // A fixed date: it says that the file is deleted, not when.
    out["deletedAt"] = node.deleted ? json("2026-01-01T00:00:00Z") : json(nullptr);
    (void)drive;
    return out;
  }
  // A file comes inside {"file": ...} unless bare records are switched on; a folder comes bare in
  // both cases.
  json wrapped(Org& drive, const Node& node) {
    json inner = record(drive, node);
    if (node.is_folder || bare_records) return inner;
    return json{{"file", std::move(inner)}};
  }
  // The members of `extra` are copied last and replace a member of the same name set above.
  void log(Feed& feed, std::string_view kind, const std::string& path, const std::optional<std::string>& old_path,
           bool is_folder, const json& extra) {
    json item = {{"kind", kind}, {"path", path}, {"isFolder", is_folder}};
    if (old_path) item["oldPath"] = *old_path;
    for (const auto& [k, v] : extra.items()) item[k] = v;
    feed.items.push_back(std::move(item));
  }
  // The fields a feed entry adds to its path. The version is called "versionId" here but
  // "currentVersionId" in record, so the two are not interchangeable.
  json org_change(Org& drive, const Node& node) {
    json extra = {{"id", node.id}};
    if (!node.is_folder) {
      const Version& current = node.versions.back();
      extra["size"] = current.bytes.size();
      extra["sha256"] = current.sha256;
      extra["versionId"] = current.id;
    }
    (void)drive;
    return extra;
  }
  // Adds the node and logs it, without asking whether the name is free: that is up to the caller.
  // Folders are added with no bytes and so get no version.
  Node& add_node(Org& drive, std::string_view parent, std::string_view name, bool is_folder,
                 std::optional<std::string> bytes, std::optional<std::string> version_id = std::nullopt) {
    Node node;
    node.id = fresh(is_folder ? 'd' : 'f');
    node.parent = std::string(parent);
    node.name = std::string(name);
    node.is_folder = is_folder;
    if (bytes) {
      // The hash is taken first because the bytes are moved away on the next line.
      const std::string sha = util::sha256_hex(*bytes);
      node.versions.push_back(Version{version_id.value_or(fresh('v')), std::move(*bytes), sha});
    }
    // Copied out because `node` is moved into the map below.
    const std::string id = node.id;
    drive.order.push_back(id);
    Node& stored = drive.nodes.emplace(id, std::move(node)).first->second;
    // The path can be worked out only now that the node is in place.
    log(drive.feed, "UPSERT", path_of(drive, stored), std::nullopt, is_folder, org_change(drive, stored));
    return stored;
  }
  // Earlier versions are kept and stay downloadable by id; the new one becomes current by being
  // last.
  void new_version(Org& drive, Node& node, std::string bytes, std::optional<std::string> version_id = std::nullopt) {
    const std::string sha = util::sha256_hex(bytes);
    node.versions.push_back(Version{version_id.value_or(fresh('v')), std::move(bytes), sha});
    log(drive.feed, "UPSERT", path_of(drive, node), std::nullopt, false, org_change(drive, node));
  }
  void delete_node(Org& drive, Node& node) {
    const std::string path = path_of(drive, node);
    // Grows while it is scanned: each node found adds its children, so the list works down the
    // tree level by level. The loop goes by index because push_back may move the elements.
    std::vector<std::string> doomed = {node.id};
    for (std::size_t i = 0; i < doomed.size(); ++i) {
      for (const auto& id : drive.order) {
        Node& other = drive.nodes.at(id);
        if (!other.deleted && other.parent == doomed[i]) doomed.push_back(id);
      }
    }
    // The nodes are only marked, which leaves their records and versions readable to the lookups
    // that allow deleted nodes.
    for (const auto& id : doomed) drive.nodes.at(id).deleted = true;
    // One entry for the top of the deleted tree; whoever reads the feed has to drop what was below
    // it.
    log(drive.feed, "DELETE", path, std::nullopt, node.is_folder, json{{"id", node.id}});
  }
  void move_node(Org& drive, Node& node, std::string_view parent, std::string_view name) {
    // Read before the links change, since path_of would give the new path afterwards.
    const std::string old_path = path_of(drive, node);
    node.parent = std::string(parent);
    node.name = std::string(name);
    // A moved folder logs one entry for itself. Its children hold its id as parent and follow
    // without entries of their own.
    log(drive.feed, "MOVE", path_of(drive, node), old_path, node.is_folder, org_change(drive, node));
  }

  // ---- Source model ----

  json source_item(const std::string& path, const SourceItem& item) {
    // The size and hash are taken from the bytes on each call, so they cannot fall behind a write.
    // A folder has size 0 and neither hash nor etag.
    json out = {{"name", last_name(path)}, {"path", path}, {"isFolder", item.is_folder}};
    if (item.is_folder) {
      out["size"] = 0;
    } else {
      out["size"] = item.bytes.size();
      out["sha256"] = util::sha256_hex(item.bytes);
      out["etag"] = item.etag;
    }
    return out;
  }
  json source_change(const SourceItem& item) {
    if (item.is_folder) return json::object();
    return json{{"size", item.bytes.size()}, {"sha256", util::sha256_hex(item.bytes)}, {"etag", item.etag}};
  }
  bool source_folder(Source& src, const std::string& path) {
    // A file at that path gives false, just like nothing at all.
    const auto found = src.items.find(path);
    return found != src.items.end() && found->second.is_folder;
  }
  std::string write_source(Source& src, const std::string& path, std::string bytes) {
    // Creates the item or overwrites the one there. The checks for conflicts and for the parent
    // folder are the callers' job.
    SourceItem& item = src.items[path];
    item.is_folder = false;
    item.bytes = std::move(bytes);
    item.etag = fresh('e');
    log(src.feed, "UPSERT", path, std::nullopt, false, source_change(item));
    return item.etag;
  }
  void make_source_folder(Source& src, const std::string& path) {
    // Replaces whatever was at the path, so callers that mind have to look first.
    src.items[path] = SourceItem{true, {}, {}};
    log(src.feed, "UPSERT", path, std::nullopt, true, json::object());
  }
  // Creates missing parents from the top down, so the feed names a folder before what it holds:
  // for "/a/b/c.txt" it logs "/a", then "/a/b". The file itself is left to the caller.
  void make_parents(Source& src, const std::string& path) {
    if (path == "/") return;
    const std::string parent = parent_path(path);
    if (!source_folder(src, parent)) {
      make_parents(src, parent);
      make_source_folder(src, parent);
    }
  }
  void remove_source(Source& src, const std::string& path) {
    // Read before the item is erased, for the entry at the end. A path that is not there throws.
    const bool is_folder = src.items.at(path).is_folder;
    for (auto it = src.items.begin(); it != src.items.end();) {
      // The root item survives even when "/" itself is removed; what is left is then an empty
      // source.
      if (it->first != "/" && at_or_under(it->first, path)) {
        it = src.items.erase(it);
      } else {
        ++it;
      }
    }
    log(src.feed, "DELETE", path, std::nullopt, is_folder, json::object());
  }
  void move_source(Source& src, const std::string& from, const std::string& to) {
    // The moved items are set aside and put back after the loop, so that it cannot meet an item
    // again under its new path.
    std::vector<std::pair<std::string, SourceItem>> moved;
    for (auto it = src.items.begin(); it != src.items.end();) {
      if (at_or_under(it->first, from) && it->first != "/") {
        // Keeps what follows the old path: moving "/a" to "/b" turns "/a/x.txt" into "/b" plus
        // "/x.txt", and "/a" itself into "/b" plus nothing.
        moved.emplace_back(to + it->first.substr(from.size()), std::move(it->second));
        it = src.items.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [path, item] : moved) src.items[path] = std::move(item);
    const SourceItem& item = src.items.at(to);
    log(src.feed, "MOVE", to, from, item.is_folder, source_change(item));
  }

  // ---- Shared answers ----

  Response feed_page(Feed& feed, const RecordedRequest& r) {
    if (feed.untracked) return refused(409, "CHANGES_NOT_TRACKED");
    // Without a cursor the page starts at the oldest item still remembered.
    std::size_t from = feed.forgotten;
    if (const auto cursor = r.param("cursor")) {
      std::size_t at = 0;
      // A cursor is "c" and at least one digit. The loop reads it digit by digit: "c12" makes 1,
      // then 12.
      bool ok = cursor->size() > 1 && (*cursor)[0] == 'c';
      for (std::size_t i = 1; ok && i < cursor->size(); ++i) {
        ok = (*cursor)[i] >= '0' && (*cursor)[i] <= '9';
        at = at * 10 + static_cast<std::size_t>((*cursor)[i] - '0');
      }
      // A cursor equal to the number of items is valid and gives an empty page: the client is up
      // to date. One that is malformed, forgotten or past the end gets 410.
      if (!ok || at < feed.forgotten || at > feed.items.size()) return refused(410, "CURSOR_GONE");
      from = at;
    }
    std::size_t limit = 500;
    // A limit of 0 is taken as 1, so a page moves on whenever there are items left.
    if (const auto asked = r.param("limit")) limit = std::max<std::size_t>(1, std::stoul(*asked));
    const std::size_t to = std::min(feed.items.size(), from + limit);
    // The cursor is where the next page starts. With 1,200 items and no limit asked for, the pages
    // end at "c500", "c1000" and "c1200", and only the last says there is no more.
    json page = {{"changes", json::array()}, {"cursor", "c" + std::to_string(to)}, {"more", to < feed.items.size()}};
    for (std::size_t i = from; i < to; ++i) page["changes"].push_back(feed.items[i]);
    if (!feed.scope.empty()) page["scope"] = feed.scope;
    return json_answer(200, page);
  }

  // Asking is what makes a job progress. Once its running polls are used up, the same request that
  // first reports the end also runs its `on_end`.
  Response poll_job(const std::string& id) {
    const auto found = jobs.find(id);
    if (found == jobs.end()) return refused(404, "JOB_NOT_FOUND");
    Job& job = found->second;
    std::string status = "RUNNING";
    if (job.running_left > 0) {
      --job.running_left;
    } else {
      status = job.final_status;
      if (job.on_end) {
        // Taken out of the job before it runs and then cleared, because a moved-from function is
        // left in no particular state. Later polls find nothing to run.
        auto run = std::move(job.on_end);
        job.on_end = nullptr;
        run(*this, status == "SUCCEEDED");
      }
    }
    return json_answer(200, json{{"job", {{"id", id}, {"status", status}}}});
  }

  // With `polls` at 0 the first poll already gives the final status. The callback runs under the
  // mutex, inside that poll.
  std::string start_job(std::function<void(Impl&, bool)> on_end, std::string final, int polls) {
    const std::string id = fresh('j');
    jobs[id] = Job{polls, std::move(final), std::move(on_end)};
    return id;
  }

  bool is_expired(const std::string& id) {
    return std::find(expired.begin(), expired.end(), id) != expired.end();
  }

  Response space_rights(const std::string& space, const RecordedRequest& r) {
    const auto found = spaces.find(space);
    // A space that was not set up gives all three rights, so tests need to describe only the
    // spaces where rights matter.
    if (found == spaces.end()) return json_answer(200, json{{"rights", {{"view", true}, {"upload", true}, {"delete", true}}}});
    // Such a space answers only a request that carries folderAccess=1.
    if (found->second.folder_access_only && r.param("folderAccess") != "1") return refused(403, "FORBIDDEN");
    return json_answer(200, found->second.answer);
  }

  // ---- The user's organisations ----

  Response orgs_route(const RecordedRequest& r) {
    const auto seg = segments(r.path);  // v1 users {user} organisations
    // The user is taken from the decoded path, so the stored id is compared in its plain form. A
    // path of another length finds no user.
    const auto found = seg.size() == 4 ? user_orgs.find(seg[2]) : user_orgs.end();
    return found == user_orgs.end() ? refused(404, "NOT_FOUND") : json_answer(200, found->second);
  }

  // ---- Organisation drive routes ----

  Response org_route(const RecordedRequest& r) {
    const auto seg = segments(r.path);  // v1 organisations {org} drive ...
    // Handled before the check for a known drive, so the list of spaces can be served for an
    // organisation without one. A status that was set wins over a list.
    if (r.method == "GET" && seg.size() == 5 && seg[3] == "drive" && seg[4] == "spaces") {
      if (const auto status = spaces_statuses.find(seg[2]); status != spaces_statuses.end())
        return refused(status->second, "REFUSED");
      const auto list = spaces_lists.find(seg[2]);
      return list == spaces_lists.end() ? refused(404, "NOT_FOUND") : json_answer(200, list->second);
    }
    // The length is tested first, as the later conditions index into the segments.
    if (seg.size() < 4 || seg[3] != "drive" || !orgs.contains(seg[2])) return refused(404, "NOT_FOUND");
    Org& drive = orgs.find(seg[2])->second;
    const std::vector<std::string> rest(seg.begin() + 4, seg.end());
    const std::string& m = r.method;
    // Compares the whole remainder of the path with a pattern in which "*" takes any one segment.
    // The lengths have to agree, so {"files", "*"} does not match "files/f1/content".
    const auto is = [&](std::initializer_list<std::string_view> want) {
      if (rest.size() != want.size()) return false;
      std::size_t i = 0;
      for (const auto w : want) {
        if (w != "*" && rest[i] != w) return false;
        ++i;
      }
      return true;
    };
    if (m == "GET" && is({"folders", "*"})) return folder_page(drive, rest[1], r);
    if (m == "POST" && is({"folders"})) return create_folder(drive, r);
    if (m == "PATCH" && (is({"folders", "*"}) || is({"files", "*"}))) return patch(drive, rest[1], rest[0] == "folders", r);
    if (m == "DELETE" && (is({"folders", "*"}) || is({"files", "*"}))) {
      // The id has to be of the kind its address names: a file's id under "folders" gets 404, and
      // so does the root.
      const auto found = drive.nodes.find(rest[1]);
      if (found == drive.nodes.end() || found->second.deleted || found->second.is_folder != (rest[0] == "folders") ||
          found->second.id == "root")
        return refused(404, "NOT_FOUND");
      delete_node(drive, found->second);
      return json_answer(200, json::object());
    }
    if (m == "POST" && is({"files", "upload"})) return form_upload(drive, r);
    if (m == "GET" && is({"files", "*"})) {
      const auto found = drive.nodes.find(rest[1]);
      if (found == drive.nodes.end() || found->second.is_folder) return refused(404, "NOT_FOUND");
      return json_answer(200, wrapped(drive, found->second));  // a deleted file comes with its "deletedAt"
    }
    if (m == "GET" && is({"files", "*", "content"})) {
      // A deleted file has no content to give here, although the route above still shows its
      // record.
      const Node* node = live(drive, rest[1]);
      if (node == nullptr || node->is_folder) return refused(404, "NOT_FOUND");
      const Version* version = &node->versions.back();
      // Without "version" the current one is sent; with it, any version the file has had.
      if (const auto asked = r.param("version")) {
        version = nullptr;
        for (const auto& v : node->versions)
          if (v.id == *asked) version = &v;
        if (version == nullptr) return refused(404, "VERSION_NOT_FOUND");
      }
      return Response::text(200, version->bytes, "application/octet-stream");
    }
    if (m == "GET" && is({"key"})) {
      // The same missing key makes reserve refuse, so such an organisation takes uploads by form
      // only.
      if (drive.key.empty()) return refused(404, "NO_DRIVE_KEY");
      return json_answer(200, json{{"key", util::base64_encode(drive.key)}, {"cipher", "QUELT-DRIVE-1"}});
    }
    if (m == "GET" && is({"changes"})) return feed_page(drive.feed, r);
    if (m == "GET" && is({"jobs", "*"})) return poll_job(rest[1]);
    if (m == "POST" && is({"uploads"})) return reserve(drive, seg[2], r);
    if (rest.size() >= 2 && rest[0] == "uploads") {
      // An upload of another organisation looks the same as one that does not exist or has
      // expired.
      const auto found = reservations.find(rest[1]);
      if (found == reservations.end() || found->second.org != seg[2] || is_expired(rest[1]))
        return refused(404, "UPLOAD_NOT_FOUND");
      Reservation& upload = found->second;
      if (m == "DELETE" && is({"uploads", "*"})) {
        // `upload` refers to the erased entry, so nothing may use it from here on. Objects already
        // in the store are not touched.
        reservations.erase(found);
        return Response::empty(204);
      }
      // Lists the parts that have reached the store, so a client can go on after an interruption.
      // An upload in one piece has no parts and gives an empty list.
      if (m == "GET" && is({"uploads", "*", "received"})) {
        json list = json::array();
        for (std::uint64_t n = 1; n <= upload.part_count && upload.part_plain_bytes > 0; ++n) {
          const auto stored = store.object(store_key(rest[1], n));
          if (stored) list.push_back({{"partNumber", n}, {"etag", stored->etag}, {"size", stored->bytes.size()}});
        }
        return json_answer(200, list);
      }
      // New addresses for a range of parts, for those the reservation did not list or whose
      // address ran out. The range is cut to 1 up to the part count; without "to" it is empty.
      if (m == "GET" && is({"uploads", "*", "parts"})) {
        const std::uint64_t from = std::stoull(r.param("from").value_or("1"));
        const std::uint64_t to = std::stoull(r.param("to").value_or("0"));
        json list = json::array();
        for (std::uint64_t n = std::max<std::uint64_t>(from, 1); n <= to && n <= upload.part_count; ++n)
          list.push_back({{"partNumber", n}, {"url", storage_url(rest[1], n)}});
        return json_answer(200, list);
      }
      if (m == "POST" && is({"uploads", "*", "complete"})) return complete(drive, rest[1], upload, r);
    }
    return refused(404, "NOT_FOUND");
  }

  Response folder_page(Org& drive, const std::string& id, const RecordedRequest& r) {
    Node* folder = live_folder(drive, id);
    if (folder == nullptr) return refused(404, "FOLDER_NOT_FOUND");
    const std::size_t offset = std::stoul(r.param("offset").value_or("0"));
    const std::size_t limit = std::stoul(r.param("limit").value_or("100"));
    json breadcrumb = json::array();
    // From the folder's parent upwards, each put in front, so the outermost comes first. For c in
    // b in a this gives a, b. Neither the root nor the folder itself appears, and the root's own
    // empty parent ends the loop at once.
    for (std::string at = folder->parent; !at.empty() && at != "root";) {
      const Node& up = drive.nodes.at(at);
      breadcrumb.insert(breadcrumb.begin(), json{{"id", up.id}, {"name", up.name}});
      at = up.parent;
    }
    json folders = json::array();
    std::vector<const Node*> files;
    for (const auto& child_id : drive.order) {
      const Node& child = drive.nodes.at(child_id);
      if (child.deleted || child.parent != id) continue;
      if (child.is_folder) {
        folders.push_back({{"id", child.id}, {"name", child.name}});
      } else {
        files.push_back(&child);
      }
    }
    // Only files are paged; the sub-folders come complete with each page. With 5 files, offset 4
    // and limit 2, one file is listed and "fileCount" still says 5.
    json page_files = json::array();
    for (std::size_t i = offset; i < files.size() && i < offset + limit; ++i) page_files.push_back(record(drive, *files[i]));
    return json_answer(200, json{{"folder", {{"id", folder->id}, {"name", folder->name}}},
                            {"breadcrumb", breadcrumb},
                            {"folders", folders},
                            {"files", page_files},
                            {"fileCount", files.size()}});
  }

  // Null stands for the root, as in the records sent out. A value that is neither null nor a
  // string gives nothing, which callers refuse.
  std::optional<std::string> parent_id_of(const json& value) {
    if (value.is_null()) return std::string("root");
    if (value.is_string()) return value.get<std::string>();
    return std::nullopt;
  }

  Response create_folder(Org& drive, const RecordedRequest& r) {
    const auto body = parse(r.body);
    const auto name = body ? string_member(*body, "name") : std::nullopt;
    // "parentId" has to be present even for the root, where it is null. A body with a name is
    // known to be an object, so asking it for members is valid here.
    if (!body || !name || !body->contains("parentId")) return refused(400, "INVALID_REQUEST");
    const auto parent = parent_id_of(body->at("parentId"));
    if (!parent || live_folder(drive, *parent) == nullptr) return refused(404, "FOLDER_NOT_FOUND");
    if (child_named(drive, *parent, *name) != nullptr) return refused(409, "NAME_TAKEN");
    const Node& made = add_node(drive, *parent, *name, true, std::nullopt);
    return json_answer(201, record(drive, made));
  }

  Response patch(Org& drive, const std::string& id, bool folder, const RecordedRequest& r) {
    const auto found = drive.nodes.find(id);
    if (found == drive.nodes.end() || found->second.deleted || found->second.is_folder != folder || id == "root")
      return refused(404, "NOT_FOUND");
    Node& node = found->second;
    const auto body = parse(r.body);
    if (!body || !body->is_object()) return refused(400, "INVALID_REQUEST");
    // The two kinds name their parent differently, as their records do.
    const char* parent_member = folder ? "parentId" : "folderId";
    // A member left out keeps its present value, so one request can rename, move or do both.
    std::string parent = node.parent;
    if (body->contains(parent_member)) {
      const auto asked = parent_id_of(body->at(parent_member));
      if (!asked) return refused(400, "INVALID_REQUEST");
      parent = *asked;
    }
    const std::string name = string_member(*body, "name").value_or(node.name);
    if (live_folder(drive, parent) == nullptr) return refused(404, "FOLDER_NOT_FOUND");
    // The node itself may hold the name, which allows a rename that changes only the spelling.
    if (const Node* other = child_named(drive, parent, name); other != nullptr && other->id != id)
      return refused(409, "NAME_TAKEN");
    move_node(drive, node, parent, name);
    // The move has been made by now; the job only reports on it, and a final status of failure
    // takes nothing back.
    if (moves_through_jobs) {
      const std::string job = start_job(nullptr, final_status, running_polls);
      return json_answer(202, json{{"job", {{"id", job}, {"status", "RUNNING"}}}});
    }
    return json_answer(200, wrapped(drive, node));
  }

  // Two refusals for size, then for shape, then for place. The name comes from the "filename"
  // field; the file part's own filename has to be the fixed word "upload".
  Response form_upload(Org& drive, const RecordedRequest& r) {
    if (r.body.size() > kFormLimit) return refused(413, "TOO_LARGE");
    const auto form = parse_form_data(r.headers.get("content-type").value_or(""), r.body);
    if (!form || !form->contains("file") || !form->contains("filename")) return refused(400, "INVALID_FORM");
    const auto& file = form->at("file");
    if (file.first != "upload") return refused(400, "INVALID_FORM");
    if (file.second.size() > kFormFileLimit) return refused(413, "TOO_LARGE");
    // The optional fields default to the root folder and to refusing a name that is taken.
    const std::string folder = form->contains("folderId") ? form->at("folderId").second : "root";
    const std::string name = form->at("filename").second;
    const std::string on_conflict = form->contains("onConflict") ? form->at("onConflict").second : "fail";
    if (live_folder(drive, folder) == nullptr) return refused(404, "FOLDER_NOT_FOUND");
    const Node* existing = child_named(drive, folder, name);
    // Replacing works on a file only; a folder of that name is a conflict whatever was asked.
    if (existing != nullptr && (existing->is_folder || on_conflict != "replace")) return refused(409, "NAME_TAKEN");
    if (existing != nullptr) {
      // child_named gives a const node, so it is looked up again to be changed.
      Node& node = drive.nodes.at(existing->id);
      new_version(drive, node, file.second);
      return json_answer(200, json{{"file", record(drive, node)}});
    }
    const Node& made = add_node(drive, folder, name, false, file.second);
    return json_answer(201, json{{"file", record(drive, made)}});
  }

  // For upload "u5" this is "u5/whole" or "u5/3". reserve, decrypt and complete all have to use it
  // to meet on the same object.
  static std::string store_key(const std::string& upload, std::uint64_t part) {
    return upload + "/" + (part == 0 ? std::string("whole") : std::to_string(part));
  }

  // A fresh presigned address of the part (0: the whole file), signed with the storage header.
  std::string storage_url(const std::string& upload, std::uint64_t part) {
    return store.presign(store_key(upload, part), Headers{{std::string(kStorageHeader), "1"}}, address_validity);
  }

  Response reserve(Org& drive, const std::string& org_id, const RecordedRequest& r) {
    // Without a key there would be nothing to open the records with.
    if (drive.key.empty()) return refused(400, "NO_DRIVE_KEY");
    const auto body = parse(r.body);
    const auto name = body ? string_member(*body, "name") : std::nullopt;
    const auto size = body ? count_member(*body, "size") : std::nullopt;
    if (!name || !size || !body->contains("folderId")) return refused(400, "INVALID_REQUEST");
    const auto folder = parent_id_of(body->at("folderId"));
    if (!folder || live_folder(drive, *folder) == nullptr) return refused(404, "FOLDER_NOT_FOUND");
    Reservation upload;
    upload.org = org_id;
    upload.folder = *folder;
    upload.name = *name;
    upload.file_id = string_member(*body, "fileId");
    // A file to be replaced has to exist now; complete looks again, as it may be deleted in
    // between.
    if (upload.file_id && live(drive, *upload.file_id) == nullptr) return refused(404, "FILE_GONE");
    upload.size = *size;
    upload.version = fresh('v');
    // 8 random bytes, which leaves 4 of the 12-byte nonce for the record's index.
    upload.prefix = random_bytes(8);
    // Copied, so changing the setting later does not alter how this upload is read back.
    upload.part_plain_bytes = part_plain_bytes;
    // Rounded up: 25 bytes in parts of 10 give (25 + 9) / 10 = 3. An empty file would come to 0
    // and is raised to 1, since it still needs a record for its tag.
    if (part_plain_bytes > 0) upload.part_count = std::max<std::uint64_t>(1, (*size + part_plain_bytes - 1) / part_plain_bytes);
    const std::string id = fresh('u');
    json out = {{"upload", {{"id", id}, {"versionId", upload.version}, {"noncePrefix", util::base64_encode(upload.prefix)}}},
                {"headers", {{std::string(kStorageHeader), "1"}}}};
    if (part_plain_bytes == 0) {
      out["putUrl"] = storage_url(id, 0);
    } else {
      out["partCount"] = upload.part_count;
      out["partPlainBytes"] = part_plain_bytes;
      out["parts"] = json::array();
      // Stops at `listed_parts`, while "partCount" gives the true number, so the client can tell
      // that addresses are missing.
      for (std::uint64_t n = 1; n <= upload.part_count && n <= listed_parts; ++n)
        out["parts"].push_back({{"partNumber", n}, {"url", storage_url(id, n)}});
    }
    reservations[id] = std::move(upload);
    return json_answer(201, out);
  }

  // The plain content of a finished encrypted upload; none when any record fails to open.
  std::optional<std::string> decrypt(const Org& drive, const std::string& id, const Reservation& upload) {
    std::string plain;
    if (upload.part_plain_bytes == 0) {
      const auto object = store.object(store_key(id, 0));
      if (!object) return std::nullopt;
      const std::string& whole = object->bytes;
      std::uint32_t index = 0;
      std::size_t at = 0;
      // Runs at least once, so an object with no bytes reaches decrypt_record and is refused there
      // instead of passing as an empty file.
      do {
        // The last record takes what is left. Its index goes up by one per record, matching the
        // order in the object.
        const std::size_t length = std::min<std::size_t>(kChunk + kRecordOverhead, whole.size() - at);
        auto opened = decrypt_record(drive.key, upload.prefix, upload.version, index++,
                                     std::string_view(whole).substr(at, length));
        if (!opened) return std::nullopt;
        plain += *opened;
        at += length;
      } while (at < whole.size());
      return plain;
    }
    // In parts each object is one single record, whatever its size, and kChunk plays no role. Part
    // numbers start at 1 and record indexes at 0, hence n - 1 below.
    for (std::uint64_t n = 1; n <= upload.part_count; ++n) {
      const auto object = store.object(store_key(id, n));
      if (!object) return std::nullopt;
      auto opened = decrypt_record(drive.key, upload.prefix, upload.version, static_cast<std::uint32_t>(n - 1),
                                   object->bytes);
      if (!opened) return std::nullopt;
      plain += *opened;
    }
    return plain;
  }

  // Checks everything before it changes the drive. A refusal leaves the reservation in place, so
  // the client can send what was wrong and complete again.
  Response complete(Org& drive, const std::string& id, Reservation& upload, const RecordedRequest& r) {
    const auto body = parse(r.body);
    const auto sha = body ? string_member(*body, "sha256") : std::nullopt;
    if (!sha) return refused(400, "INVALID_REQUEST");
    if (upload.part_plain_bytes == 0) {
      if (!store.object(store_key(id, 0))) return refused(409, "PARTS_MISSING");
    } else {
      const auto listed = body->find("parts");
      if (listed == body->end() || !listed->is_array()) return refused(400, "INVALID_REQUEST");
      // Entries without a usable number or etag are skipped, and their parts count as not listed.
      std::map<std::uint64_t, std::string> given;
      for (const auto& part : *listed) {
        const auto n = count_member(part, "partNumber");
        const auto etag = string_member(part, "etag");
        if (n && etag) given[*n] = *etag;
      }
      for (std::uint64_t n = 1; n <= upload.part_count; ++n) {
        const auto stored = store.object(store_key(id, n));
        // A part has to be in the store and listed with the etag it has there, so one that was
        // overwritten after the client noted its etag is refused. An unlisted part reads as an
        // empty etag.
        if (!stored || given[n] != stored->etag) return refused(409, "PARTS_MISSING");
      }
    }
    const auto plain = decrypt(drive, id, upload);
    if (!plain) return refused(400, "DECRYPTION_FAILED");
    // Size and hash are those of the plain content, not of the encrypted bytes in the store.
    if (plain->size() != upload.size || util::sha256_hex(*plain) != *sha) return refused(400, "CHECKSUM_MISMATCH");
    // The folder may have been deleted since the reservation.
    if (live_folder(drive, upload.folder) == nullptr) return refused(404, "FOLDER_NOT_FOUND");
    const Node* done = nullptr;
    if (upload.file_id) {
      const auto found = drive.nodes.find(*upload.file_id);
      if (found == drive.nodes.end() || found->second.deleted) return refused(404, "FILE_GONE");
      // Stored under the version id from the reservation, the one the client was told.
      new_version(drive, found->second, *plain, upload.version);
      done = &found->second;
    } else {
      // A name is not held by a reservation; of two uploads to the same name the first to complete
      // gets it.
      if (child_named(drive, upload.folder, upload.name) != nullptr) return refused(409, "NAME_TAKEN");
      done = &add_node(drive, upload.folder, upload.name, false, *plain, upload.version);
    }
    // Built before the erase, which ends the life of `upload`. Completing again under a new
    // idempotency key then gets 404.
    json out = json{{"file", record(drive, *done)}};
    reservations.erase(id);
    return json_answer(200, out);
  }

  // ---- Source routes ----

  Response space_route(const RecordedRequest& r) {
    const auto seg = segments(r.path);  // v1 drive spaces {space} [source ...]
    // Rights are answered before the source is looked up, so a space can have rights without a
    // source.
    if (seg.size() == 4 && r.method == "GET") return space_rights(seg[3], r);
    if (seg.size() < 5 || seg[4] != "source" || !sources.contains(seg[3])) return refused(404, "NOT_FOUND");
    Source& src = sources.find(seg[3])->second;
    const std::string space = seg[3];
    const std::vector<std::string> rest(seg.begin() + 5, seg.end());
    const std::string& m = r.method;
    // The route's word when it is the only segment left. For longer paths it is empty and matches
    // none of the single-word routes.
    const std::string one = rest.size() == 1 ? rest[0] : std::string();
    // Brings the asked path to the form used as key in `items`; looking up the raw text could
    // miss.
    const auto path_param = [&]() { return drive::remote::normalize_path(r.param("path").value_or("")); };

    if (m == "GET" && one == "stat") {
      const std::string path = path_param();
      const auto found = src.items.find(path);
      if (found == src.items.end()) return refused(404, "SOURCE_PATH_NOT_FOUND");
      return json_answer(200, source_item(path, found->second));
    }
    if (m == "GET" && one == "list") {
      const std::string path = path_param();
      if (!source_folder(src, path)) return refused(404, "SOURCE_PATH_NOT_FOUND");
      json entries = json::array();
      // Direct children only, in the order of the map's keys. The root is left out by name because
      // its parent is itself.
      for (const auto& [child, item] : src.items)
        if (child != "/" && child != path && parent_path(child) == path) entries.push_back(source_item(child, item));
      return json_answer(200, json{{"path", path}, {"entries", entries}});
    }
    if (m == "GET" && one == "content") {
      const auto found = src.items.find(path_param());
      if (found == src.items.end() || found->second.is_folder) return refused(404, "SOURCE_PATH_NOT_FOUND");
      return Response::text(200, found->second.bytes, "application/octet-stream");
    }
    if (m == "GET" && one == "changes") return feed_page(src.feed, r);
    if (m == "PUT" && one == "files") return guarded_put(src, path_param(), r);
    if (m == "POST" && one == "mkdir") {
      const auto body = parse(r.body);
      const auto raw = body ? string_member(*body, "path") : std::nullopt;
      if (!raw) return refused(400, "INVALID_REQUEST");
      const std::string path = drive::remote::normalize_path(*raw);
      // Refused for a folder that is already there as well, so making one twice is a conflict.
      if (src.items.contains(path)) return refused(409, "NAME_TAKEN");
      if (!source_folder(src, parent_path(path))) return refused(409, "SOURCE_PARENT_NOT_FOUND");
      make_source_folder(src, path);
      return json_answer(201, source_item(path, src.items.at(path)));
    }
    if (m == "POST" && (one == "move" || one == "rename")) {
      const auto body = parse(r.body);
      std::optional<std::string> from, to;
      // Both requests end up as a pair of full paths: renaming "/a/x" to "y" is treated as moving
      // it to "/a/y".
      if (body && one == "move") {
        from = string_member(*body, "from");
        to = string_member(*body, "to");
      } else if (body) {
        from = string_member(*body, "path");
        if (const auto name = string_member(*body, "name"); name && from)
          to = join(parent_path(drive::remote::normalize_path(*from)), *name);
      }
      if (!from || !to) return refused(400, "INVALID_REQUEST");
      const std::string old_path = drive::remote::normalize_path(*from);
      const std::string new_path = drive::remote::normalize_path(*to);
      // The root cannot be moved.
      if (old_path == "/" || !src.items.contains(old_path)) return refused(404, "SOURCE_PATH_NOT_FOUND");
      // A move onto its own path ends here too, since that path is taken.
      if (src.items.contains(new_path)) return refused(409, "NAME_TAKEN");
      // Moving a folder into itself, such as "/a" to "/a/b", is refused the same way as a target
      // folder that is missing.
      if (!source_folder(src, parent_path(new_path)) || at_or_under(new_path, old_path))
        return refused(409, "SOURCE_PARENT_NOT_FOUND");
      move_source(src, old_path, new_path);
      // As with an organisation's nodes, the items have already moved when the job starts.
      if (moves_through_jobs) {
        const std::string job = start_job(nullptr, final_status, running_polls);
        return json_answer(202, json{{"job", {{"id", job}, {"status", "RUNNING"}}}});
      }
      return json_answer(200, source_item(new_path, src.items.at(new_path)));
    }
    if (m == "POST" && one == "delete") {
      const auto body = parse(r.body);
      if (!body || !body->is_object() || !body->contains("paths") || !body->at("paths").is_array())
        return refused(400, "INVALID_REQUEST");
      json results = json::array();
      // Paths are handled one by one and each gets its own result under a 200. After "/a" is
      // removed, a later "/a/x" in the same list reports that it was not found.
      for (const auto& raw : body->at("paths")) {
        const std::string path = drive::remote::normalize_path(raw.is_string() ? raw.get<std::string>() : "");
        if (path != "/" && src.items.contains(path)) {
          remove_source(src, path);
          results.push_back({{"path", path}, {"ok", true}});
        } else {
          results.push_back({{"path", path}, {"ok", false}, {"error", "SOURCE_PATH_NOT_FOUND"}});
        }
      }
      return json_answer(200, json{{"results", results}});
    }
    // Both addresses read the same table of jobs.
    if (m == "GET" && rest.size() == 2 && (rest[0] == "jobs" || rest[0] == "upload-jobs")) return poll_job(rest[1]);
    if (m == "POST" && one == "uploads") return reserve_resumable(src, space, r);
    if (rest.size() >= 2 && rest[0] == "uploads") {
      // As for organisation uploads, one that belongs to another space or has expired counts as
      // not found.
      const auto found = resumables.find(rest[1]);
      if (found == resumables.end() || found->second.space != space || is_expired(rest[1]))
        return refused(404, "UPLOAD_NOT_FOUND");
      ResumableUpload& upload = found->second;
      if (rest.size() == 2 && m == "GET") return json_answer(200, resumable_record(rest[1], upload));
      if (rest.size() == 2 && m == "DELETE") {
        resumables.erase(found);
        return Response::empty(204);
      }
      if (rest.size() == 3 && rest[2] == "received" && m == "GET") {
        json list = json::array();
        for (const auto& [offset, size] : upload.received) list.push_back({{"offset", offset}, {"size", size}});
        return json_answer(200, list);
      }
      if (rest.size() == 4 && rest[2] == "ranges" && m == "PUT") {
        // Ranges are taken only while uploading; a failed upload can be completed again but not
        // added to.
        if (upload.status != "UPLOADING") return refused(409, "UPLOAD_COPYING");
        const std::uint64_t offset = std::stoull(rest[3]);
        // Compared by subtraction, because offset plus length could wrap around. For a size of 10,
        // offset 8 takes up to 2 bytes.
        if (offset > upload.size || r.body.size() > upload.size - offset) return refused(400, "RANGE_INVALID");
        // Grown as ranges arrive: a reservation of hundreds of MiB costs nothing until they do.
        if (upload.bytes.capacity() < upload.size) upload.bytes.reserve(upload.size);
        // A range that arrives early leaves a gap of zero bytes before it, to be overwritten
        // later. `received`, not the length of `bytes`, tells what has really come.
        if (upload.bytes.size() < offset + r.body.size()) upload.bytes.resize(offset + r.body.size());
        upload.bytes.replace(offset, r.body.size(), r.body);
        upload.received.emplace_back(offset, r.body.size());
        return json_answer(200, json{{"offset", offset}, {"size", r.body.size()}});
      }
      if (rest.size() == 3 && rest[2] == "complete" && m == "POST") return complete_resumable(rest[1], upload);
    }
    return refused(404, "NOT_FOUND");
  }

  // Writes only if nothing changed behind the client's back: creating needs a free path, and
  // replacing needs the etag the file has now.
  Response guarded_put(Source& src, const std::string& path, const RecordedRequest& r) {
    const std::string on_conflict = r.param("onConflict").value_or("fail");
    const auto found = src.items.find(path);
    if (path == "/" || (found != src.items.end() && found->second.is_folder)) return refused(409, "NAME_TAKEN");
    if (!source_folder(src, parent_path(path))) return refused(409, "SOURCE_PARENT_NOT_FOUND");
    if (on_conflict == "replace") {
      // A missing "etag" is unequal to any etag, so replacing without one is refused, as is
      // replacing a file that is gone.
      if (found == src.items.end() || r.param("etag") != found->second.etag) return refused(409, "SOURCE_CHANGED");
    } else if (found != src.items.end()) {
      return refused(409, "NAME_TAKEN");
    }
    write_source(src, path, r.body);
    return json_answer(200, source_item(path, src.items.at(path)));
  }

  Response reserve_resumable(Source& src, const std::string& space, const RecordedRequest& r) {
    const auto body = parse(r.body);
    const auto raw = body ? string_member(*body, "path") : std::nullopt;
    const auto size = body ? count_member(*body, "size") : std::nullopt;
    if (!raw || !size) return refused(400, "INVALID_REQUEST");
    const std::string path = drive::remote::normalize_path(*raw);
    // Checked now but not held: another write may take the path before the upload is finished, and
    // the copy job then leaves that file alone.
    if (src.items.contains(path)) return refused(409, "NAME_TAKEN");
    if (!source_folder(src, parent_path(path))) return refused(409, "SOURCE_PARENT_NOT_FOUND");
    ResumableUpload upload;
    upload.space = space;
    upload.path = path;
    upload.size = *size;
    const std::string id = fresh('n');
    // Made before the upload is moved into the map.
    json out = resumable_record(id, upload);
    resumables[id] = std::move(upload);
    return json_answer(201, out);
  }

  json resumable_record(const std::string& id, const ResumableUpload& upload) {
    json out = {{"id", id}, {"status", upload.status}};
    if (upload.job) out["jobId"] = *upload.job;
    return out;
  }

  Response complete_resumable(const std::string& id, ResumableUpload& upload) {
    // A copy that is under way is not started twice. "REAPING" comes from set_upload_status alone
    // and makes the upload look gone to this request.
    if (upload.status == "COPYING") return refused(409, "UPLOAD_COPYING");
    if (upload.status == "REAPING") return refused(404, "UPLOAD_NOT_FOUND");
    const auto missing = drive::remote::missing_ranges(upload.received, upload.size, upload.size + 1);
    if (!missing.empty()) return refused(409, "PARTS_MISSING");
    upload.status = "COPYING";
    // The job writes the file when it is seen succeeded, and the upload is over; a failed job
    // leaves the upload "FAILED", to be completed again.
    const std::string space = upload.space;
    // The callback runs in a later poll, so it holds the id and space by value and looks the
    // upload up again.
    upload.job = start_job(
        [id, space](Impl& self, bool succeeded) {
          // The client may have cancelled the upload while the job was running; nothing is written
          // then.
          const auto found = self.resumables.find(id);
          if (found == self.resumables.end()) return;
          if (!succeeded) {
            found->second.status = "FAILED";
            found->second.job.reset();
            return;
          }
          Source& src = self.source(space);
          // A file that has appeared at the path meanwhile is kept and the uploaded bytes are
          // dropped.
          if (!src.items.contains(found->second.path)) self.write_source(src, found->second.path, found->second.bytes);
          self.resumables.erase(found);
        },
        upload_job_status, upload_job_polls);
    return json_answer(202, json{{"job", {{"id", *upload.job}, {"status", "RUNNING"}}}});
  }

  // ---- Dispatch ----

  Response handle(const RecordedRequest& r, Response (Impl::*route)(const RecordedRequest&)) {
    // Held through the whole route, so requests change the model one at a time.
    std::lock_guard lock(mutex);
    std::optional<Fault> fault;
    // The oldest fault that fits is taken and removed, so it strikes once. Two faults for the same
    // path strike two requests in turn.
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if ((it->method == "*" || it->method == r.method) && it->path.matches(r.path)) {
        fault = it->fault;
        faults.erase(it);
        break;
      }
    }
    // These two kinds answer in place of the route: the model stays as it was and no answer is
    // kept under the key, so a repeat of the request is carried out normally.
    if (fault && fault->kind == Fault::Kind::Reply) return fault->reply;
    if (fault && fault->kind == Fault::Kind::Status) {
      Response out = fault->code.empty() ? Response::json(fault->status, "{}") : refused(fault->status, fault->code);
      if (fault->retry_after) out.with_header("Retry-After", *fault->retry_after);
      return out;
    }
    // A repeated key gets the first answer again and changes nothing.
    std::optional<std::string> key;
    if (r.method != "GET") {
      // The key counts together with method and path, so the same header value on another address
      // is a different request. GET is left out and is answered anew each time.
      if (const auto header = r.headers.get("idempotency-key")) key = *header + " " + r.method + " " + r.path;
    }
    Response out;
    if (const auto seen = key ? answered.find(*key) : answered.end(); seen != answered.end()) {
      out = seen->second;
    } else {
      out = (this->*route)(r);
      // Refusals are kept as well: a repeat under the same key gets the old refusal even if its
      // cause is gone.
      if (key) answered[*key] = out;
    }
    // From here on the request has taken effect and its true answer is remembered. The faults
    // below spoil only the delivery, so a repeat with the same key receives what was lost.
    if (!fault) return out;
    switch (fault->kind) {
      case Fault::Kind::LoseAnswer: {
        // The head goes out and the connection drops inside the body: a client cannot take that
        // for a connection that was closed before the request and send it again by itself.
        const int status = out.status == 204 || out.status == 304 ? 200 : out.status;
        // A 204 or 304 has no body to break off in, which is why they are sent as 200 here. The
        // blanks only give the answer a length that is then not delivered.
        return Response::json(status, std::string(256, ' ')).dropped_after(0);
      }
      case Fault::Kind::Stall:
        return std::move(out).stalled_after(0);
      case Fault::Kind::Cut:
        return std::move(out).dropped_after(fault->after);
      // Both returned above; they are named to keep the switch complete.
      case Fault::Kind::Status:
      case Fault::Kind::Reply:
        break;
    }
    return out;
  }
};

// The handlers capture the shared state and not `this`, so a request that comes after the
// FakeDrive is gone still finds its state.
FakeDrive::FakeDrive(FakeService& service) : m_impl(std::make_shared<Impl>(service)) {
  auto impl = m_impl;
  service.route("*", Match::prefix("/v1/organisations/"),
                [impl](const RecordedRequest& r) { return impl->handle(r, &Impl::org_route); });
  service.route("*", Match::prefix("/v1/drive/spaces/"),
                [impl](const RecordedRequest& r) { return impl->handle(r, &Impl::space_route); });
}

FakeDrive::~FakeDrive() = default;

void FakeDrive::set_spaces_list(std::string org, nlohmann::json answer) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->spaces_lists.insert_or_assign(std::move(org), std::move(answer));
}

// No status takes the refusal away, and the list that was set answers again.
void FakeDrive::set_spaces_status(std::string org, std::optional<int> status) {
  std::lock_guard lock(m_impl->mutex);
  if (status) {
    m_impl->spaces_statuses.insert_or_assign(std::move(org), *status);
  } else if (auto it = m_impl->spaces_statuses.find(org); it != m_impl->spaces_statuses.end()) {
    m_impl->spaces_statuses.erase(it);
  }
}

// The route is registered after the mutex is released, so nothing the service does meanwhile runs
// under it. `user` is copied into the map because the address below needs it again.
void FakeDrive::set_organisations(std::string user, nlohmann::json answer) {
  FakeService* service = nullptr;
  {
    std::lock_guard lock(m_impl->mutex);
    m_impl->user_orgs.insert_or_assign(user, std::move(answer));
    service = m_impl->service;
  }
  auto impl = m_impl;
  service->route("GET", "/v1/users/" + user + "/organisations",
                 [impl](const RecordedRequest& r) { return impl->handle(r, &Impl::orgs_route); });
}

// Adding an id again replaces its drive with an empty one. The root is put into `nodes` directly,
// without an entry in `order` or in the feed.
void FakeDrive::add_org(std::string org, Key key) {
  std::lock_guard lock(m_impl->mutex);
  Impl::Org drive;
  drive.nodes.emplace("root", Node{"root", "", "", true, {}, false});
  // 32 bytes, the key length of AES-256.
  if (key == Key::Yes) drive.key = random_bytes(32);
  m_impl->orgs[std::move(org)] = std::move(drive);
}

std::string FakeDrive::add_folder(std::string_view org, std::string_view parent_id, std::string_view name) {
  std::lock_guard lock(m_impl->mutex);
  auto& drive = m_impl->org(org);
  if (m_impl->live_folder(drive, parent_id) == nullptr) throw std::logic_error("no such folder");
  return m_impl->add_node(drive, parent_id, name, true, std::nullopt).id;
}

// The name is not checked, so a test can set up two files with the same name in one folder, which
// the routes would refuse.
std::string FakeDrive::add_file(std::string_view org, std::string_view folder_id, std::string_view name,
                                std::string bytes) {
  std::lock_guard lock(m_impl->mutex);
  auto& drive = m_impl->org(org);
  if (m_impl->live_folder(drive, folder_id) == nullptr) throw std::logic_error("no such folder");
  return m_impl->add_node(drive, folder_id, name, false, std::move(bytes)).id;
}

// Throws for an unknown id. The returned version id is the one the feed entry just logged carries.
std::string FakeDrive::put_version(std::string_view org, std::string_view file_id, std::string bytes) {
  std::lock_guard lock(m_impl->mutex);
  auto& drive = m_impl->org(org);
  Node& node = drive.nodes.at(std::string(file_id));
  m_impl->new_version(drive, node, std::move(bytes));
  return node.versions.back().id;
}

void FakeDrive::remove(std::string_view org, std::string_view id) {
  std::lock_guard lock(m_impl->mutex);
  auto& drive = m_impl->org(org);
  m_impl->delete_node(drive, drive.nodes.at(std::string(id)));
}

// Neither the target folder nor the name is checked here, unlike in the patch route.
void FakeDrive::move(std::string_view org, std::string_view id, std::string_view parent_id, std::string_view name) {
  std::lock_guard lock(m_impl->mutex);
  auto& drive = m_impl->org(org);
  m_impl->move_node(drive, drive.nodes.at(std::string(id)), parent_id, name);
}

// A copy, so it stays as it was when later requests change the drive. Deleted nodes are returned
// too, with their flag set.
std::optional<FakeDrive::Node> FakeDrive::node(std::string_view org, std::string_view id) const {
  std::lock_guard lock(m_impl->mutex);
  auto& drive = m_impl->org(org);
  const auto found = drive.nodes.find(std::string(id));
  if (found == drive.nodes.end()) return std::nullopt;
  return found->second;
}

// Works out the path of each live node until one fits, comparing exactly and not by normalised
// name. "/" gives "root".
std::optional<std::string> FakeDrive::id_at(std::string_view org, std::string_view path) const {
  std::lock_guard lock(m_impl->mutex);
  auto& drive = m_impl->org(org);
  for (const auto& [id, node] : drive.nodes)
    if (!node.deleted && m_impl->path_of(drive, node) == path) return id;
  return std::nullopt;
}

std::string FakeDrive::key_base64(std::string_view org) const {
  std::lock_guard lock(m_impl->mutex);
  const auto& key = m_impl->org(org).key;
  return key.empty() ? std::string() : util::base64_encode(key);
}

// Maps full paths to current contents, with "/" standing for a folder.
FakeDrive::Tree FakeDrive::org_tree(std::string_view org) const {
  std::lock_guard lock(m_impl->mutex);
  auto& drive = m_impl->org(org);
  Tree out;
  for (const auto& [id, node] : drive.nodes) {
    if (node.deleted || id == "root") continue;
    out[m_impl->path_of(drive, node)] = node.is_folder ? "/" : node.versions.back().bytes;
  }
  return out;
}

void FakeDrive::set_bare_records(bool bare) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->bare_records = bare;
}

void FakeDrive::set_upload_parts(std::uint64_t part_plain_bytes, std::size_t listed) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->part_plain_bytes = part_plain_bytes;
  m_impl->listed_parts = listed;
}

// Counts for addresses made from now on; those already handed out keep their time.
void FakeDrive::set_address_validity(std::chrono::seconds valid_for) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->address_validity = valid_for;
}

// Given out without the mutex, as the store does its own locking.
FakeStore& FakeDrive::store() {
  return m_impl->store;
}

// Also drops remembered answers that mention the id. Otherwise a client repeating its reservation
// under the same key would be handed the expired upload again instead of a new one.
void FakeDrive::expire_upload(std::string_view id) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->expired.emplace_back(id);
  // The quotes make it match whole ids: "u1" is not found inside "u12".
  const std::string named = "\"" + std::string(id) + "\"";
  std::erase_if(m_impl->answered, [&](const auto& entry) { return entry.second.body.find(named) != std::string::npos; });
}

std::optional<std::string> FakeDrive::upload_at(std::string_view space, std::string_view path) const {
  std::lock_guard lock(m_impl->mutex);
  const std::string canonical = drive::remote::normalize_path(path);
  for (const auto& [id, upload] : m_impl->resumables)
    if (upload.space == space && upload.path == canonical && !m_impl->is_expired(id)) return id;
  return std::nullopt;
}

// Both kinds of upload still open, those of organisations first. Completed and cancelled ones have
// left the maps; expired ones are filtered out here.
std::vector<std::string> FakeDrive::uploads() const {
  std::lock_guard lock(m_impl->mutex);
  std::vector<std::string> out;
  for (const auto& [id, upload] : m_impl->reservations)
    if (!m_impl->is_expired(id)) out.push_back(id);
  for (const auto& [id, upload] : m_impl->resumables)
    if (!m_impl->is_expired(id)) out.push_back(id);
  return out;
}

void FakeDrive::set_moves_through_jobs(bool on, int running_polls, std::string final_status) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->moves_through_jobs = on;
  m_impl->running_polls = running_polls;
  m_impl->final_status = std::move(final_status);
}

void FakeDrive::add_source(std::string space) {
  std::lock_guard lock(m_impl->mutex);
  Impl::Source src;
  src.items["/"] = Impl::SourceItem{true, {}, {}};
  m_impl->sources[std::move(space)] = std::move(src);
}

// Writes without the etag check of the PUT route and creates missing folders on the way. Returns
// the new etag.
std::string FakeDrive::source_put(std::string_view space, std::string_view path, std::string bytes) {
  std::lock_guard lock(m_impl->mutex);
  auto& src = m_impl->source(space);
  const std::string canonical = drive::remote::normalize_path(path);
  m_impl->make_parents(src, canonical);
  return m_impl->write_source(src, canonical, std::move(bytes));
}

void FakeDrive::source_mkdir(std::string_view space, std::string_view path) {
  std::lock_guard lock(m_impl->mutex);
  auto& src = m_impl->source(space);
  const std::string canonical = drive::remote::normalize_path(path);
  m_impl->make_parents(src, canonical);
  m_impl->make_source_folder(src, canonical);
}

// Throws for a path that is not there, where the delete route would report it in its results.
void FakeDrive::source_remove(std::string_view space, std::string_view path) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->remove_source(m_impl->source(space), drive::remote::normalize_path(path));
}

std::optional<std::string> FakeDrive::source_etag(std::string_view space, std::string_view path) const {
  std::lock_guard lock(m_impl->mutex);
  auto& src = m_impl->source(space);
  const auto found = src.items.find(drive::remote::normalize_path(path));
  if (found == src.items.end() || found->second.is_folder) return std::nullopt;
  return found->second.etag;
}

FakeDrive::Tree FakeDrive::source_tree(std::string_view space) const {
  std::lock_guard lock(m_impl->mutex);
  Tree out;
  for (const auto& [path, item] : m_impl->source(space).items)
    if (path != "/") out[path] = item.is_folder ? "/" : item.bytes;
  return out;
}

void FakeDrive::set_space(std::string space, nlohmann::json answer, bool folder_access_only) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->spaces[std::move(space)] = Impl::Space{std::move(answer), folder_access_only};
}

// Adds a feed entry with "walk" set and leaves the model alone. The path is logged as given,
// without being normalised.
void FakeDrive::push_walk(std::string_view feed, std::string_view path, bool is_folder) {
  std::lock_guard lock(m_impl->mutex);
  auto* log = m_impl->feed_of(feed);
  if (log == nullptr) throw std::logic_error("no such feed");
  m_impl->log(*log, "UPSERT", std::string(path), std::nullopt, is_folder, json{{"walk", true}});
}

void FakeDrive::set_feed_scope(std::string_view feed, std::string scope) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->feed_of(feed)->scope = std::move(scope);
}

// Cursors short of the present end get 410 from now on, while one that stands exactly at the end
// still works. A request without a cursor starts with the next change.
void FakeDrive::forget_cursors(std::string_view feed) {
  std::lock_guard lock(m_impl->mutex);
  auto* log = m_impl->feed_of(feed);
  log->forgotten = log->items.size();
}

void FakeDrive::set_feed_untracked(std::string_view feed, bool untracked) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->feed_of(feed)->untracked = untracked;
}

// Sets the word only: no job is started or stopped by it. Throws for an unknown id.
void FakeDrive::set_upload_status(std::string_view id, std::string status) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->resumables.at(std::string(id)).status = std::move(status);
}

// Counts for uploads completed from now on; a job already started keeps its own numbers.
void FakeDrive::set_upload_jobs(int running_polls, std::string final_status) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->upload_job_polls = running_polls;
  m_impl->upload_job_status = std::move(final_status);
}

// Calls the route directly and skips handle, so it uses up no fault and neither reads nor keeps
// answers by idempotency key.
std::pair<int, std::string> FakeDrive::answer(std::string method, std::string target, std::string body,
                                              Headers headers) {
  RecordedRequest request;
  request.method = std::move(method);
  request.target = std::move(target);
  const std::size_t question = request.target.find('?');
  // Without a question mark the position is npos and the whole target is the path.
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);
  request.params = parse_form(request.query);
  request.version = "HTTP/1.1";
  request.headers = std::move(headers);
  request.body = std::move(body);
  const auto route = request.path.starts_with("/v1/organisations/") ? &Impl::org_route : &Impl::space_route;
  std::lock_guard lock(m_impl->mutex);
  Response out = (m_impl.get()->*route)(request);
  return {out.status, out.body};
}

// The listing a client should arrive at, built from the model level by level. Paths are relative
// to the starting folder and made of normalised names, so for "/a/b" seen from a's id the entry is
// "b".
std::vector<drive::remote::RemoteEntry> FakeDrive::org_entries(std::string_view org, std::string_view folder_id) const {
  std::lock_guard lock(m_impl->mutex);
  auto& drive = m_impl->org(org);
  std::vector<drive::remote::RemoteEntry> out;
  std::vector<std::pair<std::string, std::string>> queue = {{std::string(folder_id), ""}};
  for (std::size_t i = 0; i < queue.size(); ++i) {
    // A copy, because the queue grows inside the loop and may move its elements.
    const auto [folder, rel] = queue[i];
    for (int files = 0; files < 2; ++files) {  // a folder's sub-folders first, then its files
      for (const auto& id : drive.order) {
        const Node& node = drive.nodes.at(id);
        // The first pass skips files and the second skips folders.
        if (node.deleted || node.parent != folder || node.is_folder == (files == 1)) continue;
        const std::string name = drive::names::normalize(node.name);
        const std::string path = rel.empty() ? name : rel + "/" + name;
        if (node.is_folder) {
          out.push_back({path, node.id, true, 0, std::nullopt, std::nullopt});
          queue.emplace_back(node.id, path);
        } else {
          const Version& current = node.versions.back();
          out.push_back({path, node.id, false, current.bytes.size(), current.sha256, current.id});
        }
      }
    }
  }
  return out;
}

// The same for a source, in the order of the path keys, with folders and files mixed. Entries have
// no id, and the etag takes the place of the version.
std::vector<drive::remote::RemoteEntry> FakeDrive::source_entries(std::string_view space, std::string_view root) const {
  std::lock_guard lock(m_impl->mutex);
  auto& src = m_impl->source(space);
  std::vector<drive::remote::RemoteEntry> out;
  std::vector<std::pair<std::string, std::string>> queue = {{drive::remote::normalize_path(root), ""}};
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const auto [folder, rel] = queue[i];
    for (const auto& [path, item] : src.items) {
      // `folder` keeps the path as stored, for finding the children, while `child` collects the
      // normalised names.
      if (path == "/" || path == folder || parent_path(path) != folder) continue;
      const std::string name = drive::names::normalize(last_name(path));
      const std::string child = rel.empty() ? name : rel + "/" + name;
      if (item.is_folder) {
        out.push_back({child, std::nullopt, true, 0, std::nullopt, std::nullopt});
        queue.emplace_back(path, child);
      } else {
        out.push_back({child, std::nullopt, false, item.bytes.size(), util::sha256_hex(item.bytes), item.etag});
      }
    }
  }
  return out;
}

std::optional<std::string> FakeDrive::org_content(std::string_view org, std::string_view file_id,
                                                  std::optional<std::string_view> version) const {
  std::lock_guard lock(m_impl->mutex);
  auto& drive = m_impl->org(org);
  const Node* node = m_impl->live(drive, file_id);
  if (node == nullptr || node->is_folder) return std::nullopt;
  // From newest to oldest, so without a version the first one met is the current content.
  for (auto it = node->versions.rbegin(); it != node->versions.rend(); ++it)
    if (!version || it->id == *version) return it->bytes;
  return std::nullopt;
}

std::optional<std::string> FakeDrive::source_content(std::string_view space, std::string_view path) const {
  std::lock_guard lock(m_impl->mutex);
  auto& src = m_impl->source(space);
  const auto found = src.items.find(drive::remote::normalize_path(path));
  if (found == src.items.end() || found->second.is_folder) return std::nullopt;
  return found->second.bytes;
}

// Queued behind earlier faults and used by the first request that fits, so a test can script a
// series for one path.
void FakeDrive::fault(std::string method, Match path, Fault fault) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->faults.push_back(Impl::PendingFault{std::move(method), std::move(path), std::move(fault)});
}

void FakeDrive::clear_faults() {
  std::lock_guard lock(m_impl->mutex);
  m_impl->faults.clear();
}

}  // namespace quelt::test
