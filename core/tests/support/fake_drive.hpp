// The service's drive as the fake service serves it: one model that a test fills and inspects,
// answering every request of the two remote stores over real HTTP on the fake service.
//
//   FakeService service;
//   FakeDrive drive(service);                         // installs its routes on the service
//   drive.add_org("O", FakeDrive::Key::Yes);          // the top folder "root", a drive key
//   std::string compta = drive.add_folder("O", "root", "Compta");
//   for (int i = 0; i < 300; ++i) drive.add_file("O", compta, fmt::format("f{}.txt", i), "x");
//   drive.add_source("S");                            // a source attached to space S, its root "/"
//   drive.source_put("S", "/a/b.txt", "hello");      // parents made on the way
//   ... the stores run against service.base_url() ...
//   EXPECT_EQ(drive.org_tree("O"), (FakeDrive::Tree{{"/Compta", "/"}, ...}));
//   EXPECT_EQ(drive.source_tree("S"), (FakeDrive::Tree{{"/a", "/"}, {"/a/b.txt", "hello"}}));
//
// The drive answers as the service does: organisation drives by ids under
// "/v1/organisations/{org}/drive", sources by paths under "/v1/drive/spaces/{space}/source", the
// space rights at "/v1/drive/spaces/{space}", and the presigned storage addresses of encrypted
// uploads on its own FakeStore (under "/store/" of the same service): reservations hand out the
// store's addresses, signed with the header "x-quelt-storage: 1", and the received list and the
// completion read the parts and their ETags back from the store. Every change is logged in the drive's or source's change feed. A request that
// repeats an "idempotency-key" on the same method and path gets the first answer again and changes
// nothing. Every request is recorded by the service itself (FakeService::requests).
//
// Faults are asked per route (a method and a Match on the path) and taken one per request, first
// in first out, before the model answers.
//
// Threads: the model sits behind one mutex; the routes run on the service's connection threads and
// the test's calls may come from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drive/remote/records.hpp"
#include "support/fake_service.hpp"
#include "support/fake_store.hpp"

namespace quelt::test {

class FakeDrive {
 public:
  // path -> content, "/" standing for a folder.
  using Tree = std::map<std::string, std::string>;

  enum class Key { No, Yes };

  struct Version {
    std::string id;
    std::string bytes;
    std::string sha256;
  };
  // An item of an organisation drive.
  struct Node {
    std::string id;
    std::string parent;  // the folder's id; "" for the top folder "root"
    std::string name;
    bool is_folder = false;
    std::vector<Version> versions;  // files: the current one last
    bool deleted = false;
  };

  // What the next request of a route meets.
  struct Fault {
    enum class Kind {
      LoseAnswer,  // the change is made, then the connection drops inside the answer's body
      Status,      // answered `status` {"error": code} without a change; Retry-After when set
      Stall,       // the change is made; the answer's head goes out, then its body stalls
      Cut,         // the change is made; the body is cut after `after` bytes
      Reply,       // answered `reply` as it is, without a change
    };
    Kind kind = Kind::Status;
    int status = 500;
    std::string code{};
    std::optional<std::string> retry_after{};
    std::size_t after = 0;
    Response reply{};

    static Fault lose_answer() { return {Kind::LoseAnswer}; }
    static Fault refuse(int status, std::string code = {}, std::optional<std::string> retry_after = {}) {
      return {Kind::Status, status, std::move(code), std::move(retry_after)};
    }
    static Fault stall() { return {Kind::Stall}; }
    static Fault cut(std::size_t after) { return {Kind::Cut, 0, {}, std::nullopt, after}; }
    static Fault answer_with(Response reply) { return {Kind::Reply, 0, {}, std::nullopt, 0, std::move(reply)}; }
  };

  explicit FakeDrive(FakeService& service);
  ~FakeDrive();
  FakeDrive(const FakeDrive&) = delete;
  FakeDrive& operator=(const FakeDrive&) = delete;

  // ---- Organisation drives ----
  // A drive with its top folder "root"; with a key, uploads are encrypted to presigned addresses.
  void add_org(std::string org, Key key = Key::No);
  // New ids; names kept as given (a decomposed name stays decomposed). Logged in the feed.
  std::string add_folder(std::string_view org, std::string_view parent_id, std::string_view name);
  std::string add_file(std::string_view org, std::string_view folder_id, std::string_view name, std::string bytes);
  // A new current version of the file; its id.
  std::string put_version(std::string_view org, std::string_view file_id, std::string bytes);
  // Deletes an item (a folder with everything below it), as another device would.
  void remove(std::string_view org, std::string_view id);
  // Moves or renames an item, as another device would.
  void move(std::string_view org, std::string_view id, std::string_view parent_id, std::string_view name);
  std::optional<Node> node(std::string_view org, std::string_view id) const;
  // The live item at an absolute path ("/Compta/a.txt"); "root" for "/".
  std::optional<std::string> id_at(std::string_view org, std::string_view path) const;
  // The key as the service hands it out (standard base64 of 32 bytes); empty without one.
  std::string key_base64(std::string_view org) const;
  // Every live item by absolute path.
  Tree org_tree(std::string_view org) const;
  // File records answered bare instead of inside "file".
  void set_bare_records(bool bare);
  // Reservations answered with parts of `part_plain_bytes` (0: one "putUrl", the default); the
  // first `listed` part addresses come with the reservation, the others through the parts query.
  void set_upload_parts(std::uint64_t part_plain_bytes, std::size_t listed = SIZE_MAX);
  // The reservation `id` expires: every request about it is answered 404, and the keys of the
  // requests that answered with it are forgotten.
  void expire_upload(std::string_view id);
  // Storage addresses handed out from now on are valid for that long (negative: already expired).
  void set_address_validity(std::chrono::seconds valid_for);
  // The object store behind the presigned addresses; part n of reservation U is the object "U/n",
  // a whole file "U/whole".
  FakeStore& store();
  // Upload reservations in progress, by id.
  std::vector<std::string> uploads() const;
  // The resumable upload in progress to that source path, if any.
  std::optional<std::string> upload_at(std::string_view space, std::string_view path) const;

  // ---- Moves and renames through server jobs (both kinds of drive) ----
  // Moves are answered 202 with a job, applied at once; the job answers "RUNNING" `running_polls`
  // times, then `final_status`.
  void set_moves_through_jobs(bool on, int running_polls = 1, std::string final_status = "SUCCEEDED");

  // ---- Sources ----
  // A source attached to the space, its root "/" an empty folder.
  void add_source(std::string space);
  // Writes a file (parents made on the way); its new etag.
  std::string source_put(std::string_view space, std::string_view path, std::string bytes);
  void source_mkdir(std::string_view space, std::string_view path);
  void source_remove(std::string_view space, std::string_view path);
  // The etag of the file at the path; none for a folder or nothing.
  std::optional<std::string> source_etag(std::string_view space, std::string_view path) const;
  Tree source_tree(std::string_view space) const;

  // ---- Spaces ----
  // The space's answer (its "rights" and "scope"); all three rights and no scope until set. With
  // `folder_access_only`, a request without "folderAccess=1" is answered 403.
  void set_space(std::string space, nlohmann::json answer, bool folder_access_only = false);

  // The organisation's spaces list, answered to GET "/v1/organisations/{org}/drive/spaces" (its
  // query aside) as given; 404 "NOT_FOUND" until set.
  void set_spaces_list(std::string org, nlohmann::json answer);
  // The organisation's spaces list refused with `status` {"error": "REFUSED"} until cleared (none).
  void set_spaces_status(std::string org, std::optional<int> status);

  // ---- The user's organisations ----
  // GET "/v1/users/{user}/organisations" answered 200 with `answer` (faults apply).
  void set_organisations(std::string user, nlohmann::json answer);

  // ---- Change feeds (the organisation's id, or the source's space id) ----
  // A change that asks the client to list `path` again.
  void push_walk(std::string_view feed, std::string_view path, bool is_folder = true);
  // The "scope" of every page from now on; none when empty.
  void set_feed_scope(std::string_view feed, std::string scope);
  // Cursors given out so far are forgotten: they are answered 410.
  void forget_cursors(std::string_view feed);
  // The feed answers 409 "CHANGES_NOT_TRACKED".
  void set_feed_untracked(std::string_view feed, bool untracked);

  // The resumable source upload's record says `status` from now on ("FAILED", "REAPING",
  // "NAME_TAKEN", ...).
  void set_upload_status(std::string_view id, std::string status);
  // Upload jobs of the source answer "RUNNING" `running_polls` times, then `final_status` (the
  // file is written only when it is "SUCCEEDED").
  void set_upload_jobs(int running_polls, std::string final_status = "SUCCEEDED");

  // ---- Faults ----
  void fault(std::string method, Match path, Fault fault);
  // Forgets the faults no request has taken yet.
  void clear_faults();

  // ---- In process (the scripted remote drive serves from these) ----
  // One request answered as over HTTP, without faults and unrecorded: the status and the body.
  std::pair<int, std::string> answer(std::string method, std::string target, std::string body = {},
                                     Headers headers = {});
  // Every live item below the folder, breadth first, by path relative to it (names in NFC).
  std::vector<drive::remote::RemoteEntry> org_entries(std::string_view org, std::string_view folder_id) const;
  // Every item below the source's folder `root`, breadth first, by relative path.
  std::vector<drive::remote::RemoteEntry> source_entries(std::string_view space, std::string_view root) const;
  // A file's content (the current version, or the one named); none when there is no such file.
  std::optional<std::string> org_content(std::string_view org, std::string_view file_id,
                                         std::optional<std::string_view> version = std::nullopt) const;
  std::optional<std::string> source_content(std::string_view space, std::string_view path) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> m_impl;
};

}  // namespace quelt::test
