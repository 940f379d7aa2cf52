/*
 * Turns planned operations, remote entries and rights into compact JSON text and back. Operations
 * are written by a visitor that fills an ordered document, so members appear in the order they are
 * assigned; a remote entry is first appended as plain text and falls back to such a document.
 * Reading starts with a strict parse that has to yield an object, then takes one member after
 * another, and TRY leaves with the first error. The operation tags are spelled in the writer, in
 * kind_name and in the reader's dispatch, and the three must agree.
 */
#include "drive/remote/records.hpp"

#include <nlohmann/json.hpp>
#include <string>

#include "util/json.hpp"

namespace quelt::drive::remote {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

error::Error json_error(std::string text) { return error::Error(error::JsonError(std::move(text))); }

// The nullptr converts to a JSON null, so the member is still assigned and keeps its place in the
// order.
template <class T>
ordered_json or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  return ordered_json(*value);
}

// FileRef{7, "42"} becomes [7,"42"]: the device stays a number and the index stays text, the shape
// read_file_ref checks for.
ordered_json file_ref_json(const std::optional<FileRef>& file) {
  if (!file) return nullptr;
  return ordered_json::array({file->device, file->index});
}

// A text such as "[]" parses but is refused here, so the readers can look members up without
// testing for an object first.
Result<json> object_of(std::string_view text) {
  auto document = TRY(util::parse_strict(text));
  if (!document.is_object()) return std::unexpected(json_error("invalid type: expected an object"));
  return document;
}

// "fileId": [device number, index as text], or null.
Result<std::optional<FileRef>> read_file_ref(const json& object) {
  const auto* member = TRY(util::get_array_or_null(object, "fileId"));
  if (member == nullptr) return std::optional<FileRef>{};
  const auto wrong = [] { return json_error("invalid value for \"fileId\": expected [device, index text]"); };
  // The size is tested before the elements are taken, because operator[] on a const JSON array
  // does not check its bounds.
  if (member->size() != 2) return std::unexpected(wrong());
  const json& device = (*member)[0];
  const json& index = (*member)[1];
  // The second half admits a non-negative value that is stored as signed. -1 and 3.0 are both
  // refused, so the conversion to uint64_t below can neither wrap nor truncate.
  if (!device.is_number_unsigned() && !(device.is_number_integer() && device.get<std::int64_t>() >= 0)) {
    return std::unexpected(wrong());
  }
  if (!index.is_string()) return std::unexpected(wrong());
  return FileRef{device.get<std::uint64_t>(), index.get<std::string>()};
}

Result<Op::Upload> read_upload(const json& o) {
  Op::Upload op;
  op.rel_path = TRY(util::require_string(o, "relPath"));
  op.spool = TRY(util::require_string(o, "spool"));
  op.sha256 = TRY(util::require_string(o, "sha256"));
  op.size = TRY(util::require_u64(o, "size"));
  op.mtime_ms = TRY(util::get_i64_or_null(o, "mtimeMs"));
  op.checked_ms = TRY(util::get_i64_or_null(o, "checkedMs"));
  op.file_id = TRY(read_file_ref(o));
  op.base = TRY(util::get_string_or_null(o, "base"));
  op.remote_id = TRY(util::get_string_or_null(o, "remoteId"));
  return op;
}

Result<Op::Mkdir> read_mkdir(const json& o) {
  Op::Mkdir op;
  op.rel_path = TRY(util::require_string(o, "relPath"));
  op.file_id = TRY(read_file_ref(o));
  return op;
}

Result<Op::Move> read_move(const json& o) {
  Op::Move op;
  op.from = TRY(util::require_string(o, "from"));
  op.to = TRY(util::require_string(o, "to"));
  op.is_folder = TRY(util::require_bool(o, "isFolder"));
  return op;
}

Result<Op::Delete> read_delete(const json& o) {
  Op::Delete op;
  op.rel_path = TRY(util::require_string(o, "relPath"));
  op.is_folder = TRY(util::require_bool(o, "isFolder"));
  return op;
}

// One overload per kind: std::visit does not compile if the variant gains an alternative without
// one here. Moving an assignment changes the stored text, since ordered_json keeps insertion
// order.
struct Writer {
  ordered_json operator()(const Op::Upload& op) const {
    ordered_json o = ordered_json::object();
    o["op"] = "upload";
    o["relPath"] = op.rel_path;
    o["spool"] = op.spool;
    o["sha256"] = op.sha256;
    o["size"] = op.size;
    o["mtimeMs"] = or_null(op.mtime_ms);
    o["checkedMs"] = or_null(op.checked_ms);
    o["fileId"] = file_ref_json(op.file_id);
    o["base"] = or_null(op.base);
    o["remoteId"] = or_null(op.remote_id);
    return o;
  }
  ordered_json operator()(const Op::Mkdir& op) const {
    ordered_json o = ordered_json::object();
    o["op"] = "mkdir";
    o["relPath"] = op.rel_path;
    o["fileId"] = file_ref_json(op.file_id);
    return o;
  }
  ordered_json operator()(const Op::Move& op) const {
    ordered_json o = ordered_json::object();
    o["op"] = "move";
    o["from"] = op.from;
    o["to"] = op.to;
    o["isFolder"] = op.is_folder;
    return o;
  }
  ordered_json operator()(const Op::Delete& op) const {
    ordered_json o = ordered_json::object();
    o["op"] = "delete";
    o["relPath"] = op.rel_path;
    o["isFolder"] = op.is_folder;
    return o;
  }
};

}  // namespace

// The views point at string literals, so they stay valid after the Op is gone.
std::string_view Op::kind_name() const {
  struct Name {
    std::string_view operator()(const Upload&) const { return "upload"; }
    std::string_view operator()(const Mkdir&) const { return "mkdir"; }
    std::string_view operator()(const Move&) const { return "move"; }
    std::string_view operator()(const Delete&) const { return "delete"; }
  };
  return std::visit(Name{}, value);
}

std::string Op::serialize() const { return util::write_compact(std::visit(Writer{}, value)); }

// The tag is read first and picks the reader. A TRY inside the braces returns that reader's error
// from here, so no half-filled Op comes out.
Result<Op> Op::deserialize(std::string_view text) {
  const json o = TRY(object_of(text));
  const std::string kind = TRY(util::require_string(o, "op"));
  if (kind == "upload") return Op{TRY(read_upload(o))};
  if (kind == "mkdir") return Op{TRY(read_mkdir(o))};
  if (kind == "move") return Op{TRY(read_move(o))};
  if (kind == "delete") return Op{TRY(read_delete(o))};
  return std::unexpected(json_error("unknown variant for \"op\": expected one of upload, mkdir, move, delete"));
}

namespace {

// False means the text could not be appended as it is; the caller then discards `out`, whatever it
// holds by that time.
bool append_text_or_null(std::string& out, const std::optional<std::string>& text) {
  if (!text) {
    out += "null";
    return true;
  }
  return util::append_json_string(out, *text);
}

}  // namespace

std::string RemoteEntry::serialize() const {
  // A round commits its pending entries by the thousand: written directly, the document only for
  // a text that needs repairing.
  std::string out;
  out.reserve(rel_path.size() + 160);
  out += R"({"rel_path":)";
  // Once `direct` is false, the && skips the later text appends and `out` may become malformed,
  // for example `"id":,`. That does no harm, because the buffer is returned only when `direct` is
  // still true.
  bool direct = util::append_json_string(out, rel_path);
  out += R"(,"id":)";
  direct = direct && append_text_or_null(out, id);
  out += is_folder ? R"(,"is_folder":true,"size":)" : R"(,"is_folder":false,"size":)";
  out += std::to_string(size);
  out += R"(,"sha256":)";
  direct = direct && append_text_or_null(out, sha256);
  out += R"(,"version":)";
  direct = direct && append_text_or_null(out, version);
  out += '}';
  if (direct) return out;

  // This form must keep the same members in the same order as the direct one above. A member added
  // to only one of them would make a row's shape depend on whether its text needed repair.
  ordered_json o = ordered_json::object();
  o["rel_path"] = rel_path;
  o["id"] = or_null(id);
  o["is_folder"] = is_folder;
  o["size"] = size;
  o["sha256"] = or_null(sha256);
  o["version"] = or_null(version);
  return util::write_compact(o);
}

// Entry members use snake_case while operations use camelCase. Both spellings are in stored rows,
// so neither can be changed to match the other.
Result<RemoteEntry> RemoteEntry::deserialize(std::string_view text) {
  const json o = TRY(object_of(text));
  RemoteEntry entry;
  entry.rel_path = TRY(util::require_string(o, "rel_path"));
  entry.id = TRY(util::get_string_or_null(o, "id"));
  entry.is_folder = TRY(util::require_bool(o, "is_folder"));
  entry.size = TRY(util::require_u64(o, "size"));
  entry.sha256 = TRY(util::get_string_or_null(o, "sha256"));
  entry.version = TRY(util::get_string_or_null(o, "version"));
  return entry;
}

std::string Rights::serialize() const {
  ordered_json o = ordered_json::object();
  o["view"] = view;
  o["upload"] = upload;
  o["delete"] = delete_;
  return util::write_compact(o);
}

// All three members are required: a row lacking one is an error and does not fall back to the
// false defaults.
Result<Rights> Rights::deserialize(std::string_view text) {
  const json o = TRY(object_of(text));
  Rights rights;
  rights.view = TRY(util::require_bool(o, "view"));
  rights.upload = TRY(util::require_bool(o, "upload"));
  rights.delete_ = TRY(util::require_bool(o, "delete"));
  return rights;
}

}  // namespace quelt::drive::remote
