/*
 * Builds the records shown to the interface from the engine's links and issues, keeping no state
 * of its own. The caller gathers the title, status and counts, and link_info joins them with the
 * link, choosing the target by the link's kind and clamping the counts. Inputs come by value so
 * that their strings can be moved into the record.
 */
#include "ffi/drive/views.hpp"

#include <limits>
#include <utility>
#include <variant>

#include "util/utf8.hpp"

namespace quelt::ffi::drive {

namespace engine = quelt::drive::engine;
namespace link = quelt::drive::link;

namespace {

DriveTarget target_of(link::LinkKind kind) {
  // A kind that is not Zadedo is taken to be Source, and std::get throws on anything else; a third
  // kind needs its own branch before that line.
  if (auto* zadedo = std::get_if<link::Zadedo>(&kind))
    return DriveTarget{DriveTarget::Zadedo{std::move(zadedo->folder_id)}};
  auto& source = std::get<link::Source>(kind);
  return DriveTarget{DriveTarget::Source{std::move(source.source_id), std::move(source.source_path)}};
}

}  // namespace

// 5,000,000,000 gives 4,294,967,295; smaller values within range pass unchanged.
std::uint32_t saturated_u32(std::uint64_t count) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(count > kMax ? kMax : count);
}

bool needs_attention(engine::IssueKind kind) {
  // Written as exclusions, so a kind added later needs attention unless it is named here.
  return kind != engine::IssueKind::DeleteRestored && kind != engine::IssueKind::ConflictKept;
}

DriveLinkInfo link_info(link::Link link, std::string drive_name, LinkStatus status, std::uint64_t pending,
                        std::uint64_t issues) {
  return DriveLinkInfo{
      .id = std::move(link.id),
      .org_id = std::move(link.org_id),
      .space_id = std::move(link.space_id),
      .target = target_of(std::move(link.kind)),
      .local_root = util::to_valid_utf8(link.local_root.native()),
      .remote_path = std::move(link.remote_path),
      .drive_name = std::move(drive_name),
      .state = std::move(status.state),
      .synced_at = status.synced_at,
      .pending = saturated_u32(pending),
      .issues = saturated_u32(issues),
      .paused = status.paused,
      .receive_suspended = status.receive_suspended,
  };
}

DriveIssueInfo issue_info(engine::Issue issue) {
  return DriveIssueInfo{
      .link_id = std::move(issue.link_id),
      .path = std::move(issue.rel_path),
      .kind = issue.kind,
      .detail = std::move(issue.detail),
      .action_id = issue.action_id,
  };
}

}  // namespace quelt::ffi::drive
