// A remote store served in process, for the engine's tests before (and beside) the real back-ends:
// every call is recorded, and the test scripts what the reads answer (feed pages, walks, root
// answers, rights, file contents) and what each send gives. `action` and `answered` are the real
// stores' own (the organisation drive's or the source's, as the fake was made).
//
// Bound to a FakeDrive model (`serve`), what is not scripted comes from the model: the walk lists
// the model's tree under the link root, the feed pages are the model's change feed, contents are
// the model's, and a send without a scripted outcome is answered by the model in process as the
// service would answer the store's request (an upload as one form or one guarded put), a refusal
// settled as the stores settle it. The model then shows the final state of the remote side.
//
//   auto remote = test::FakeRemoteDrive::zadedo("ORG", "SP", "root", "/");
//   remote->push_feed(remote::Feed{remote::Feed::Gone{}});
//   remote->set_content("f1", "hello");             // by id, or by rel_path for a source
//   ... engine round ...
//   EXPECT_EQ(remote->calls(), (std::vector<std::string>{"rights", "changes", "fetch_to f1"}));
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "drive/remote/contract.hpp"

namespace quelt::test {

class FakeDrive;

class FakeRemoteDrive final : public drive::remote::RemoteDrive {
  struct Token {};

 public:
  static std::shared_ptr<FakeRemoteDrive> zadedo(std::string org_id, std::string space_id, std::string folder_id,
                                                 std::string_view root_path);
  static std::shared_ptr<FakeRemoteDrive> source(std::string space_id, std::string_view root_path);
  FakeRemoteDrive(Token, std::shared_ptr<drive::remote::RemoteDrive> real);

  // ---- Scripting (any thread) ----
  // Serves from the model's drive of this store (the organisation, or the source's space); the
  // model outlives this object.
  void serve(FakeDrive& model);
  // Answers of resolve_root_path, in order; the last one repeats. None scripted: the root path.
  void push_root_answer(Result<std::optional<std::string>> answer);
  // The rights answer; all rights true and no roots until set.
  void set_rights(Result<drive::remote::Access> access);
  // The whole remote tree, as walk lists it (filtered by `under`, files reported to the reporter).
  void set_tree(std::vector<drive::remote::RemoteEntry> entries);
  // A walk that fails with this error, once.
  void fail_next_walk(error::Error error);
  // Feed answers, in order; when none is left, an empty page with no more changes.
  void push_feed(Result<drive::remote::Feed> feed);
  // Contents by key: the entry's id when it has one, else its rel_path.
  void set_content(std::string key, std::string bytes);
  // fetch_to of that key answers this status (the sink is not called).
  void refuse_content(std::string key, std::uint16_t status);
  // Send outcomes, in order; when none is left, a 200 answer {} for the queue to classify.
  void push_send(Result<queue::Prepared> outcome);
  // The route upload_route answers; the real store's answer's kind until set.
  void set_upload_route(std::optional<std::string> route);

  // ---- Inspection ----
  // "root_path", "set_root_path /x", "resolve_root_path", "rights 0|1", "walk <under>",
  // "changes <cursor or ->", "fetch_to <key>", "action <op kind>", "send <op kind> <action key>",
  // "answered <op kind>", "upload_route".
  std::vector<std::string> calls() const;
  // The (action, op) pairs handed to send, in order.
  std::vector<std::pair<queue::Action, drive::remote::Op>> sent() const;

  std::string root_path() const override;
  void set_root_path(std::string_view path) override;
  std::optional<std::string> root_id() const override;
  asio::awaitable<Result<std::optional<std::string>>> resolve_root_path(api::Api api) override;
  asio::awaitable<Result<drive::remote::Access>> rights(api::Api api, bool folder_access) override;
  asio::awaitable<Result<std::vector<drive::remote::RemoteEntry>>> walk(api::Api api, std::string under,
                                                                        drive::remote::ListedReporter listed) override;
  asio::awaitable<Result<drive::remote::Feed>> changes(api::Api api, std::optional<std::string> cursor) override;
  asio::awaitable<Result<std::optional<std::uint16_t>>> fetch_to(api::Api api, drive::remote::RemoteEntry entry,
                                                                 drive::remote::Sink sink,
                                                                 api::Transfer transfer) override;
  Result<queue::Action> action(const drive::remote::Op& op, const drive::remote::Target& target) const override;
  asio::awaitable<Result<queue::Prepared>> send(api::Api api, queue::Action action, drive::remote::Op op,
                                                drive::remote::UploadStore uploads, api::Transfer transfer) override;
  drive::remote::Answered answered(const drive::remote::Op& op, std::string_view body) const override;
  asio::awaitable<std::optional<std::string>> upload_route(api::Api api) override;

 private:
  void record(std::string call) const;
  Result<drive::remote::Feed> model_feed(const std::optional<std::string>& cursor);
  Result<queue::Prepared> model_send(const queue::Action& action, const drive::remote::Op& op);

  std::shared_ptr<drive::remote::RemoteDrive> m_real;
  bool m_zadedo;  // the organisation drive's rules, else the source's
  mutable std::mutex m_mutex;
  mutable std::vector<std::string> m_calls;
  std::deque<Result<std::optional<std::string>>> m_root_answers;
  Result<drive::remote::Access> m_rights;
  FakeDrive* m_model = nullptr;
  bool m_tree_set = false;
  std::vector<drive::remote::RemoteEntry> m_tree;
  std::optional<error::Error> m_walk_failure;
  std::deque<Result<drive::remote::Feed>> m_feeds;
  std::map<std::string, std::string> m_contents;
  std::map<std::string, std::uint16_t> m_refusals;
  std::deque<Result<queue::Prepared>> m_sends;
  std::vector<std::pair<queue::Action, drive::remote::Op>> m_sent;
  std::optional<std::optional<std::string>> m_route;
};

}  // namespace quelt::test
