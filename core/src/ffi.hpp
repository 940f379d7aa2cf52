// The core facade: the one object the desktop application holds. It owns the core's runtime (two
// worker threads "quelt-core" and a blocking pool), the listener thread, the options every
// signed-in state is built with, and at most one signed-in state with everything of the signed-in
// account: its session, offline queue, live event stream and background tasks.
//
//   auto facade = ffi::QueltDesktop::create(ffi::make_owned<Listener>(), main_thread);   // Outcome<QueltDesktop>
//   facade->restore(api_base, [](ffi::Outcome<ffi::AccountInfo> account) { ... });
//
// Methods are called from the interface's main thread. Asynchronous methods take a Reply that runs
// on that thread once (ffi/crossing.hpp); quick reads are synchronous.
//
// This is the facade's face: records, replies, errors and the object, in plain types only (times
// as integers, paths as strings) so that the desktop compiles little of the standard library
// through it. The listener and its events are in ffi/reports.hpp, the self-update check in
// ffi/update.hpp. The facade's state and the ways work crosses into the core are in
// ffi/facade.hpp, for its own sources (one per area, in core/src/ffi/) and its tests.
//
// Dropping the facade returns without waiting: the pending sign-in is aborted, the signed-in state
// let go, and the runtime shut down; a blocking job still inside a system call keeps what it uses
// alive by shared ownership and its reply is answered Internal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/assistant_records.hpp"
#include "ffi/chat_records.hpp"
#include "ffi/crossing.hpp"
#include "ffi/drive_everything_records.hpp"
#include "ffi/drive_records.hpp"
#include "ffi/owned.hpp"
#include "ffi/quelt_error.hpp"
#include "ffi/records.hpp"
#include "keychain/persistence.hpp"
#include "pause/choice.hpp"
#include "system_keychain/problem.hpp"

namespace quelt::session {
struct SessionConfig;
}
namespace quelt::support {
struct Request;  // support.hpp
}

namespace quelt::ffi {

// The service's API, used for the web address while nobody is signed in; the shell's default too.
inline constexpr std::string_view kDefaultApiBase = "https://api.quelt.fr";

using SessionPersistence = keychain::Persistence;

// What the interface implements to hear the core's reports (ffi/reports.hpp).
class QueltListener;
// Fixed at construction (ffi/facade.hpp).
struct Options;

namespace detail {
// The facade's runtime and shared state (ffi/facade.hpp).
struct Inside;
}

class QueltDesktop {
 public:
  // Options::defaults(). Internal when the runtime or the listener thread cannot start. Without a
  // listener nothing is reported.
  static Outcome<QueltDesktop> create(Owned<QueltListener> listener, MainThread main_thread);
  static Outcome<QueltDesktop> with_options(Options options, Owned<QueltListener> listener,
                                            MainThread main_thread);

  // A moved-from facade may only be dropped or assigned to.
  QueltDesktop(QueltDesktop&& other) noexcept;
  QueltDesktop& operator=(QueltDesktop&& other) noexcept;
  QueltDesktop(const QueltDesktop&) = delete;
  QueltDesktop& operator=(const QueltDesktop&) = delete;
  ~QueltDesktop();

  // For the facade's own sources and tests (ffi/facade.hpp).
  detail::Inside& inside() const { return *m_inside; }
  // A copy sharing its shared parts.
  session::SessionConfig session_config() const;

  // ---- Crossings (defined in ffi/facade.hpp) ----

  // `job(std::shared_ptr<Signed>)` gives an asio::awaitable<Result<T>> run as a task on the runtime.
  // It must not be a capturing lambda coroutine: let it call a coroutine function with parameters.
  // A Revoked failure is reported once to the listener before it is answered.
  template <class T, class Job>
  void on(Job job, Reply<T> reply) const;
  // `job(std::shared_ptr<Signed>)` gives Result<T>, run on the blocking pool.
  template <class T, class Job>
  void blocking(Job job, Reply<T> reply) const;

  // ---- Sign-in and lifecycle (ffi/facade.cpp) ----

  // The browser sign-in, then the start step. Cancels an earlier pending sign-in first (waiting at
  // most 2 s for it to end), which then answers Login "Connexion annulée.".
  void login(std::string api_base, Reply<AccountInfo> reply);
  // The session saved for that API base, then the start step; not cancelled by cancel_login.
  void restore(std::string api_base, Reply<AccountInfo> reply);
  // Stops the pending sign-in, waiting at most 2 s on this thread for its task to end.
  void cancel_login();
  // Ends the signed-in state and signs the account out; NotSignedIn without one.
  void logout(Reply<void> reply);

  // ---- Account (ffi/account.cpp) ----

  Outcome<AccountInfo> account() const;
  Outcome<std::string> device_name() const;
  void set_device_name(std::string name, Reply<void> reply);
  // The user's organisations, in the server's order.
  void organisations(Reply<std::vector<OrganisationInfo>> reply);

  // ---- Discussions (ffi/chat.cpp) ----

  // Reads the attachments off this thread (each file checked before any is read), then queues
  // their uploads and the message; answers the message as the cache holds it, normally pending.
  // Paths are the file system's bytes.
  void chat_send(std::string channel_id, std::string text, std::vector<std::string> paths,
                 std::optional<std::string> reply_to, Reply<ChatMessage> reply);
  // Drops a refused send by its client key.
  void chat_discard(std::string client_key, Reply<void> reply);
  // Queues a read marker up to that sent message and clears the channel's counts.
  void chat_mark_read(std::string channel_id, std::string message_id, Reply<void> reply);
  // Online first; the cache when the server is out of reach (channels, pages, unread), else
  // Offline. A refused channel or organisation is forgotten from the cache.
  void chat_channels(std::string organisation_id, Reply<std::vector<ChannelInfo>> reply);
  void chat_archived_channels(std::string organisation_id, Reply<std::vector<ChannelInfo>> reply);
  // Three characters at least once trimmed; shorter gives an empty list without asking.
  void chat_search(std::string query, Reply<std::vector<FoundMessage>> reply);
  // The newest page without `before`; pending and blocked sends merged into it.
  void chat_messages(std::string channel_id, std::optional<std::string> before, Reply<MessagePage> reply);
  void chat_unread(Reply<UnreadSummary> reply);
  // Other members seen recently.
  void chat_presence(std::string organisation_id, Reply<std::uint32_t> reply);
  // Sent at once, not queued; the cached channel takes the level once the server agreed.
  void chat_set_notification_level(std::string channel_id, ChannelNotificationLevel level, Reply<void> reply);

  // ---- Offline queue (ffi/queue.cpp) ----

  void queue_blocked(Reply<std::vector<BlockedAction>> reply);
  void queue_pending_status(Reply<std::vector<PendingAction>> reply);
  void queue_retry(std::int64_t id, Reply<void> reply);
  void queue_discard(std::int64_t id, Reply<void> reply);
  // Does nothing while signed out.
  void network_back();

  // ---- Assistant (ffi/assistant.cpp) ----

  void assistant_conversation(Reply<std::vector<AssistantMessage>> reply);
  void assistant_ask(std::string question, std::vector<std::string> organisation_ids, Reply<AssistantMessage> reply);
  void assistant_retry(std::string client_key, Reply<void> reply);
  void assistant_discard(std::string client_key, Reply<void> reply);
  // The answer being streamed now; none when there is none or nobody is signed in.
  std::optional<AssistantLive> assistant_live() const;
  // The status from the server; the stored copy (offline set) when the server cannot be read.
  void assistant_status(Reply<AssistantStatus> reply);
  // Rewrites the stored conversation from the server's; the change is reported to the listener.
  void assistant_refresh(Reply<void> reply);
  // A proposal card; none when the server does not know it.
  void assistant_proposal(std::string id, Reply<std::optional<ProposalInfo>> reply);
  // Any HTTP status is a reply.
  void assistant_confirm(std::string id, std::int64_t version, Reply<ProposalReply> reply);
  void assistant_cancel(std::string id, Reply<ProposalReply> reply);

  // ---- Drive (ffi/drive.cpp) ----

  // No round runs on the link until it is resumed; a round in progress finishes. Kept in memory
  // only. InvalidInput "Liaison inconnue." for a link without a follow task.
  Outcome<void> drive_pause(const std::string& link_id) const;
  // Clears the pause and syncs the link at once.
  Outcome<void> drive_resume(const std::string& link_id) const;
  // Wakes that link, or every link and sync-everything; nothing for an unknown link or signed out.
  void drive_sync_now(const std::optional<std::string>& link_id) const;
  // One place of the organisation's remote drive for the folder-linking dialog: without a node its
  // top (every space's folders or scope roots, names told apart), with one that folder's child
  // folders. Server "Réponse inattendue du serveur : espaces du Drive : HTTP {}." or "… : dossier
  // du Drive : HTTP {}." when the service refuses.
  void drive_open(std::string organisation_id, std::optional<drive::DriveNode> node,
                  Reply<drive::DrivePlace> reply) const;

  // ---- Drive views and held work (ffi/drive_views.cpp): the blocking pool, no request ----

  // Every linked folder, in creation order, with its state, title and counts.
  void drive_links(Reply<std::vector<drive::DriveLinkInfo>> reply) const;
  // The sync issues of that link, or of every link; an unknown id answers an empty list.
  void drive_issues(std::optional<std::string> link_id,
                    Reply<std::vector<drive::DriveIssueInfo>> reply) const;
  // Transfers running and finished, queued drive operations with why they wait, the work left.
  void drive_activity(Reply<drive::DriveActivity> reply) const;
  // Each action wakes the link once its change is stored; a failed one wakes nothing.
  // The moves held after failing too often are tried again.
  void drive_retry_held(std::string link_id, Reply<void> reply) const;
  // A stopped link runs again, with a full listing of its remote folder.
  void drive_resume_link(std::string link_id, Reply<void> reply) const;
  // The held mass deletion is carried out at the link's next round.
  void drive_confirm_deletions(std::string link_id, Reply<void> reply) const;

  // ---- Linked folders: adding and removing (ffi/drive_links.cpp) ----

  // Links the local folder to the remote folder of the space, which syncs from then on; answers the
  // link as Waiting with zero counts. InvalidInput when refused: "Ce dossier du Drive n'est pas
  // dans vos accès.", "Ce dossier du Drive est introuvable.", or the local folder's refusal
  // (already linked, inside or around a link, another link's marker, not a folder).
  // `local_root` is the file system's bytes.
  void drive_add_link(std::string organisation_id, std::string space_id, drive::DriveTarget target,
                      std::string local_root, Reply<drive::DriveLinkInfo> reply) const;
  // Unlinks the folder: its syncing stops and the link is forgotten with everything recorded of
  // it; no file is deleted, here or on the service, but the folder's marker. An unknown id succeeds.
  void drive_remove_link(std::string link_id, Reply<void> reply) const;

  // ---- Sync-everything (ffi/drive_everything.cpp): the blocking pool, no request ----

  // The mode, base, organisations and room check of sync-everything.
  void drive_everything(Reply<drive::everything::DriveEverythingInfo> reply) const;
  // Every organisation's drives synced under `base` (trimmed, made, resolved). InvalidInput "Choisissez
  // un dossier de cet ordinateur." for a relative path; refused when it lies inside a folder the user
  // linked, or holds one.
  void drive_everything_start(std::string base, Reply<void> reply) const;
  // Back to the folders chosen one by one: the managed links are retired, their files kept.
  void drive_everything_choose_folders(Reply<void> reply) const;
  // InvalidInput "Organisation inconnue." for an organisation sync-everything never met.
  void drive_everything_include(std::string organisation_id, bool include, Reply<void> reply) const;
  // The organisations gone so far have been shown to the user.
  void drive_everything_told(Reply<void> reply) const;

  // ---- Settings (ffi/settings.cpp) ----

  NetworkSettings network_settings() const;
  void set_proxy(ProxyChoice choice, std::optional<std::string> password, Reply<void> reply);
  void set_transfer_limits(std::optional<std::uint64_t> upload, std::optional<std::uint64_t> download,
                           Reply<void> reply);

  // ---- Where the session is kept and the system keychain (ffi/keychain.cpp) ----

  SessionPersistence session_persistence() const;
  bool session_unsaved() const;
  bool session_file_offered() const;
  void set_session_file(bool keep_in_file, Reply<void> reply);

  // The queries never fail.
  void keychain_status(Reply<system_keychain::KeychainState> reply);
  void detect_keychain_service(Reply<system_keychain::KeychainService> reply);
  void diagnosed(system_keychain::KeychainProblem problem, Reply<system_keychain::KeychainProblem> reply);
  // `window` names the window the keychain's prompt belongs to.
  void keychain_create(std::string window, Reply<system_keychain::KeychainState> reply);
  void keychain_unlock(std::string window, Reply<system_keychain::KeychainState> reply);
  std::optional<system_keychain::KeychainProblem> keychain_last_problem() const;
  void set_keychain_problem(std::optional<system_keychain::KeychainProblem> problem);

  // ---- Notification pause and web addresses (ffi/settings.cpp) ----

  // These write the core's settings file on the calling thread.
  Outcome<NotificationPause> notifications_pause(pause::PauseChoice choice);
  std::optional<NotificationPause> notifications_paused();
  Outcome<void> notifications_resume();
  std::string web_base() const;
  std::optional<std::string> notification_settings_url() const;

  // ---- Account notifications (ffi/notifications.cpp) ----

  // A page of 50 from the offset: the server's, stored, or the local copy when it is out of reach.
  void notifications(std::uint32_t offset, Reply<NotificationPage> reply);
  void notification_count(Reply<NotificationCount> reply);
  // A local mark at once, sent to the server through the offline queue.
  void notification_view(std::string id, Reply<void> reply);
  void notification_view_all(Reply<void> reply);

  // The support page address and the French summary of this installation; never fails.
  void support_contact(std::string platform, Reply<support::Request> reply);

 private:
  enum class SignIn { Login, Restore };
  void sign_in(SignIn kind, std::string api_base, Reply<AccountInfo> reply);
  // `work()` gives its own Outcome<T>, run on the blocking pool without an account; `unfinished`
  // answers a job that did not finish.
  template <class T, class Work>
  void unsigned_blocking(Work work, Outcome<T> unfinished, Reply<T> reply) const;

  explicit QueltDesktop(detail::Inside* inside) : m_inside(inside) {}

  detail::Inside* m_inside;  // owned; null once moved from
};

// ---- Free functions (ffi/settings.cpp) ----

// None for an acceptable manual proxy address; otherwise the refusal as a French sentence.
std::optional<std::string> proxy_url_problem(std::string_view address);
// "desktop/0.1.3 (<12 hex digits>)".
std::string core_version();
void crash_reports_set_enabled(bool enabled);
// Hands the URL to the sign-in waiting for it; false when none waits.
bool deliver_deep_link(std::string_view url);

}  // namespace quelt::ffi
