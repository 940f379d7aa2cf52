/*
 * Joins the engine's link rows with the offline queue, the in-memory statuses and the drive titles
 * into one record per link, and turns engine issues into interface records. links() reads the
 * shared sources first and then joins them by link id; a link absent from one of them still gets
 * its record, with a zero count, a default status or an empty title. The free functions take their
 * arguments by value and move the texts out, so callers give up what they pass. A failed TRY ends
 * the whole read: no partial list is returned.
 */
#include "drive/runtime/views.hpp"

#include <limits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "drive/runtime/runtime.hpp"
#include "ffi/drive_convert.hpp"
#include "ffi/unix_millis.hpp"
#include "util/utf8.hpp"

namespace quelt::drive::runtime {

namespace engine = quelt::drive::engine;
namespace link = quelt::drive::link;

namespace {

// A third alternative in LinkKind would still compile here, but std::get would throw
// std::bad_variant_access for it.
ffi::drive::DriveTarget target_of(link::LinkKind kind) {
  if (auto* zadedo = std::get_if<link::Zadedo>(&kind))
    return ffi::drive::DriveTarget{ffi::drive::DriveTarget::Zadedo{std::move(zadedo->folder_id)}};
  auto& source = std::get<link::Source>(kind);
  return ffi::drive::DriveTarget{
      ffi::drive::DriveTarget::Source{std::move(source.source_id), std::move(source.source_path)}};
}

}  // namespace

// 4,294,967,296 becomes 4,294,967,295, where a bare cast would wrap to 0.
std::uint32_t saturated_u32(std::uint64_t count) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(count > kMax ? kMax : count);
}

// The exceptions are listed, not the counted kinds, so a newly added kind counts until it is named
// here.
bool needs_attention(engine::IssueKind kind) {
  return kind != engine::IssueKind::DeleteRestored && kind != engine::IssueKind::ConflictKept;
}

ffi::drive::DriveLinkInfo link_info(link::Link link, std::string drive_name, LinkStatus status,
                                    std::uint64_t pending, std::uint64_t issues) {
  return ffi::drive::DriveLinkInfo{
      .id = std::move(link.id),
      .org_id = std::move(link.org_id),
      .space_id = std::move(link.space_id),
      .target = target_of(std::move(link.kind)),
      .local_root = util::to_valid_utf8(link.local_root.native()),
      .remote_path = std::move(link.remote_path),
      .drive_name = std::move(drive_name),
      .state = std::move(status.state),
      .synced_at = ffi::unix_millis(status.synced_at),
      .pending = saturated_u32(pending),
      .issues = saturated_u32(issues),
      .paused = status.paused,
      .receive_suspended = status.receive_suspended,
  };
}

ffi::drive::DriveIssueInfo issue_info(engine::Issue issue) {
  return ffi::drive::DriveIssueInfo{
      .link_id = std::move(issue.link_id),
      .path = std::move(issue.rel_path),
      .kind = ffi::drive::issue_kind_of(issue.kind),
      .detail = std::move(issue.detail),
      .action_id = issue.action_id,
  };
}

Result<std::vector<ffi::drive::DriveLinkInfo>> Runtime::links() const {
  const auto& engine = m_shared->engine();
  auto links = TRY(engine->links());
  auto rows = TRY(m_shared->queue().pending_rows());
  std::unordered_map<std::string, std::uint64_t, TextHash, std::equal_to<>> pending;
  // Three queued rows on one link's lane give 3. Lanes of other kinds are skipped, as their ids
  // are not link ids.
  for (const auto& row : rows)
    if (row.lane.kind() == queue::Lane::Kind::Drive) ++pending[row.lane.id()];
  // Rounds that end from here on are not waited for.
  const auto statuses = m_shared->statuses();
  // Needs the whole link rows, so it runs before the loop below moves them away.
  auto titles = m_shared->drive_names(links);

  std::vector<ffi::drive::DriveLinkInfo> out;
  out.reserve(links.size());
  for (auto& link : links) {
    std::uint64_t count = 0;
    if (auto it = pending.find(link.id); it != pending.end()) count = it->second;
    std::uint64_t open = 0;
    for (const auto& issue : TRY(engine->issues(link.id)))
      if (needs_attention(issue.kind)) ++open;
    std::string title;
    if (auto it = titles.find(link.id); it != titles.end()) title = std::move(it->second);
    auto status = statuses.find(link.id);
    LinkStatus shown = status != statuses.end() ? status->second : LinkStatus{};
    // The lookups above use link.id, so the link is moved only after the last of them.
    out.push_back(link_info(std::move(link), std::move(title), std::move(shown), count, open));
  }
  return out;
}

Result<std::vector<ffi::drive::DriveIssueInfo>> Runtime::issues(
    std::optional<std::string_view> link_id) const {
  const auto& engine = m_shared->engine();
  std::vector<std::string> ids;
  if (link_id) {
    ids.emplace_back(*link_id);
  } else {
    for (auto& link : TRY(engine->links())) ids.push_back(std::move(link.id));
  }
  std::vector<ffi::drive::DriveIssueInfo> out;
  // No filter by needs_attention here: a link with one ConflictKept and one counted issue shows a
  // count of 1 in links() but yields two records.
  for (const auto& id : ids)
    for (auto& issue : TRY(engine->issues(id))) out.push_back(issue_info(std::move(issue)));
  return out;
}

}  // namespace quelt::drive::runtime
