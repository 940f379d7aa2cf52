#include "drive/remote/source.hpp"

#include "drive/remote/helpers.hpp"
#include "url.hpp"
#include "util/json.hpp"

namespace quelt::drive::remote {
namespace {

using nlohmann::json;

// The requests of the source's waiting operations come with its back-end; until then they fail at
// once, sending nothing.
error::Error not_built() { return error::Error::invalid_input("opération de la source pas encore disponible"); }

std::string_view parent_of(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

}  // namespace

std::shared_ptr<SourceDrive> SourceDrive::create(std::string space_id, std::string_view root_path) {
  return std::make_shared<SourceDrive>(Token{}, std::move(space_id), normalize_path(root_path));
}

SourceDrive::SourceDrive(Token, std::string space_id, std::string root_path)
    : m_space_id(std::move(space_id)), m_root_path(std::move(root_path)) {}

std::string SourceDrive::base() const { return "/v1/drive/spaces/" + m_space_id + "/source"; }

std::string SourceDrive::full(std::string_view rel) const {
  std::string root = root_path();
  if (rel.empty()) return root;
  if (root == "/") return "/" + std::string(rel);
  return root + "/" + std::string(rel);
}

std::string SourceDrive::root_path() const {
  std::lock_guard lock(m_root_mutex);
  return m_root_path;
}

void SourceDrive::set_root_path(std::string_view path) {
  std::string normalized = normalize_path(path);
  std::lock_guard lock(m_root_mutex);
  m_root_path = std::move(normalized);
}

std::optional<std::string> SourceDrive::root_id() const { return std::nullopt; }

asio::awaitable<Result<std::optional<std::string>>> SourceDrive::resolve_root_path(api::Api) {
  co_return std::unexpected(not_built());
}

asio::awaitable<Result<Access>> SourceDrive::rights(api::Api, bool) { co_return std::unexpected(not_built()); }

asio::awaitable<Result<std::vector<RemoteEntry>>> SourceDrive::walk(api::Api, std::string, ListedReporter) {
  co_return std::unexpected(not_built());
}

asio::awaitable<Result<Feed>> SourceDrive::changes(api::Api, std::optional<std::string>) {
  co_return std::unexpected(not_built());
}

asio::awaitable<Result<std::optional<std::uint16_t>>> SourceDrive::fetch_to(api::Api, RemoteEntry, Sink,
                                                                            api::Transfer) {
  co_return std::unexpected(not_built());
}

Result<queue::Action> SourceDrive::action(const Op& op, const Target&) const {
  const std::string source = base();
  queue::Action made;
  if (const auto* upload = op.get<Op::Upload>()) {
    std::string path = source + "/files?path=" + url::form_urlencode(full(upload->rel_path));
    if (upload->base) {
      path += "&onConflict=replace&etag=" + url::form_urlencode(*upload->base);
    } else {
      path += "&onConflict=fail";
    }
    made = queue::Action::make(queue::Method::put(), std::move(path), queue::Payload::none());
  } else if (const auto* mkdir = op.get<Op::Mkdir>()) {
    json body = json::object();
    body["path"] = full(mkdir->rel_path);
    made = queue::Action::make(queue::Method::post(), source + "/mkdir", queue::Payload::json(std::move(body)));
  } else if (const auto* move = op.get<Op::Move>()) {
    json body = json::object();
    std::string path;
    if (parent_of(move->from) == parent_of(move->to)) {
      body["path"] = full(move->from);
      body["name"] = std::string(file_name(move->to));
      path = source + "/rename";
    } else {
      body["from"] = full(move->from);
      body["to"] = full(move->to);
      path = source + "/move";
    }
    made = queue::Action::make(queue::Method::post(), std::move(path), queue::Payload::json(std::move(body)));
  } else {
    const auto& remove = std::get<Op::Delete>(op.value);
    json body = json::object();
    body["paths"] = json::array({full(remove.rel_path)});
    made = queue::Action::make(queue::Method::post(), source + "/delete", queue::Payload::json(std::move(body)));
  }
  return queue::Action::handler_only(std::move(made));
}

asio::awaitable<Result<queue::Prepared>> SourceDrive::send(api::Api, queue::Action, Op, UploadStore,
                                                           api::Transfer) {
  co_return std::unexpected(not_built());
}

Answered SourceDrive::answered(const Op& op, std::string_view body) const {
  const auto* move = op.get<Op::Move>();
  const bool versioned = op.get<Op::Upload>() != nullptr || (move != nullptr && !move->is_folder);
  if (!versioned) return {};
  auto parsed = util::parse_strict(body);
  if (!parsed || !parsed->is_object()) return {};
  const auto etag = parsed->find("etag");
  if (etag == parsed->end() || !etag->is_string()) return {};
  return Answered{std::nullopt, etag->get<std::string>()};
}

asio::awaitable<std::optional<std::string>> SourceDrive::upload_route(api::Api) {
  co_return std::string(kRouteSource);
}

}  // namespace quelt::drive::remote
