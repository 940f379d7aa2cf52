#include "drive/remote/zovovu.hpp"

#include "drive/remote/helpers.hpp"
#include "url.hpp"
#include "util/json.hpp"

namespace quelt::drive::remote {
namespace {

using nlohmann::json;

// The requests of the organisation drive's waiting operations come with its back-end; until then
// they fail at once, sending nothing.
error::Error not_built() { return error::Error::invalid_input("opération du Drive Zadedo pas encore disponible"); }

error::Error no_id() { return error::Error::invalid_input("élément Zadedo sans id"); }

std::optional<std::string> text_member(const json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

std::shared_ptr<ZovovuRazed> ZovovuRazed::create(std::string org_id, std::string space_id, std::string folder_id,
                                                 std::string_view remote_path) {
  return std::make_shared<ZovovuRazed>(Token{}, std::move(org_id), std::move(space_id), std::move(folder_id),
                                       normalize_path(remote_path));
}

ZovovuRazed::ZovovuRazed(Token, std::string org_id, std::string space_id, std::string folder_id,
                         std::string root_path)
    : m_org_id(std::move(org_id)),
      m_space_id(std::move(space_id)),
      m_folder_id(std::move(folder_id)),
      m_root_path(std::move(root_path)) {}

std::string ZovovuRazed::base() const { return "/v1/organisations/" + m_org_id + "/drive"; }

std::string ZovovuRazed::job_path(std::string_view job_id) const {
  return base() + "/jobs/" + url::form_urlencode(job_id);
}

nlohmann::json ZovovuRazed::parent_json(const ParentRef& parent) const {
  if (std::holds_alternative<ParentRef::Root>(parent.value)) {
    return m_folder_id == "root" ? json(nullptr) : json(m_folder_id);
  }
  if (const auto* folder = std::get_if<ParentRef::Folder>(&parent.value)) return folder->id;
  return queue::result_of(std::get<ParentRef::After>(parent.value).key, "/id");
}

std::string ZovovuRazed::root_path() const {
  std::lock_guard lock(m_root_mutex);
  return m_root_path;
}

void ZovovuRazed::set_root_path(std::string_view path) {
  std::string normalized = normalize_path(path);
  std::lock_guard lock(m_root_mutex);
  m_root_path = std::move(normalized);
}

std::optional<std::string> ZovovuRazed::root_id() const {
  if (m_folder_id == "root") return std::nullopt;
  return m_folder_id;
}

asio::awaitable<Result<std::optional<std::string>>> ZovovuRazed::resolve_root_path(api::Api) {
  co_return std::unexpected(not_built());
}

asio::awaitable<Result<Access>> ZovovuRazed::rights(api::Api, bool) { co_return std::unexpected(not_built()); }

asio::awaitable<Result<std::vector<RemoteEntry>>> ZovovuRazed::walk(api::Api, std::string, ListedReporter) {
  co_return std::unexpected(not_built());
}

asio::awaitable<Result<Feed>> ZovovuRazed::changes(api::Api, std::optional<std::string>) {
  co_return std::unexpected(not_built());
}

asio::awaitable<Result<std::optional<std::uint16_t>>> ZovovuRazed::fetch_to(api::Api, RemoteEntry, Sink,
                                                                            api::Transfer) {
  co_return std::unexpected(not_built());
}

Result<queue::Action> ZovovuRazed::action(const Op& op, const Target& target) const {
  const std::string drive = base();
  auto item = [&](bool is_folder) -> Result<std::string> {
    if (!target.id) return std::unexpected(no_id());
    return drive + (is_folder ? "/folders/" : "/files/") + url::form_urlencode(*target.id);
  };

  queue::Action made;
  if (const auto* upload = op.get<Op::Upload>()) {
    json body = json::object();
    body["folderId"] = parent_json(target.parent);
    body["name"] = std::string(file_name(upload->rel_path));
    body["size"] = upload->size;
    body["contentType"] = "application/octet-stream";
    body["onConflict"] = "fail";
    if (upload->remote_id) body["fileId"] = *upload->remote_id;
    made = queue::Action::make(queue::Method::post(), drive + "/uploads", queue::Payload::json(std::move(body)));
  } else if (const auto* mkdir = op.get<Op::Mkdir>()) {
    json body = json::object();
    body["parentId"] = parent_json(target.parent);
    body["name"] = std::string(file_name(mkdir->rel_path));
    made = queue::Action::make(queue::Method::post(), drive + "/folders", queue::Payload::json(std::move(body)));
  } else if (const auto* move = op.get<Op::Move>()) {
    const std::string path = TRY(item(move->is_folder));
    json body = json::object();
    body["name"] = std::string(file_name(move->to));
    body[move->is_folder ? "parentId" : "folderId"] = parent_json(target.parent);
    made = queue::Action::make(queue::Method::patch(), path, queue::Payload::json(std::move(body)));
  } else {
    const auto& remove = std::get<Op::Delete>(op.value);
    const std::string path = TRY(item(remove.is_folder));
    made = queue::Action::make(queue::Method::del(), path, queue::Payload::none());
  }
  return queue::Action::handler_only(std::move(made));
}

asio::awaitable<Result<queue::Prepared>> ZovovuRazed::send(api::Api, queue::Action, Op, UploadStore,
                                                           api::Transfer) {
  co_return std::unexpected(not_built());
}

Answered ZovovuRazed::answered(const Op& op, std::string_view body) const {
  auto parsed = util::parse_strict(body);
  if (!parsed || !parsed->is_object()) return {};
  const auto file = parsed->find("file");
  const json& node = (file != parsed->end() && file->is_object()) ? *file : *parsed;
  Answered out;
  out.id = text_member(node, "id");
  const auto* move = op.get<Op::Move>();
  const bool folder_answer = op.get<Op::Mkdir>() != nullptr || (move != nullptr && move->is_folder);
  if (!folder_answer) out.version = text_member(node, "currentVersionId");
  return out;
}

asio::awaitable<std::optional<std::string>> ZovovuRazed::upload_route(api::Api) { co_return std::nullopt; }

}  // namespace quelt::drive::remote
