// test-label: net
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "datadir.hpp"
#include "ffi/chat_convert.hpp"
#include "ffi/facade.hpp"
#include "support/facade_world.hpp"
#include "support/fake_chat.hpp"
#include "support/temp_dir.hpp"

namespace quelt::ffi {
namespace {

using namespace std::chrono_literals;
using namespace test_world;
using nlohmann::json;
using quelt::test::eventually;
using quelt::test::FakeChat;
using quelt::test::Response;

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A file of `size` bytes without writing them (a sparse file).
void sized_file(const std::filesystem::path& path, std::uintmax_t size) {
  write_file(path, "");
  std::filesystem::resize_file(path, size);
}

// ---- Records ----

TEST(ChatRecords, MessagesAsTheViewerSeesThem) {
  const Viewer viewer{"u1", "https://app.quelt.fr/"};
  json sent = {{"id", "m1"},
               {"channelId", "c1"},
               {"organisationId", "o1"},
               {"senderId", "user_U1"},
               {"senderName", "Jeanne"},
               {"creationDate", "2024-05-01T10:00:00Z"},
               {"editedDate", "2024-05-01T10:01:00Z"},
               {"body", "Voir #[d:invoice:i1] pour @[u:u2] <b>"},
               {"replyTo", {{"id", "m0"}}},
               {"mentionNames", json::array({{{"userId", "u2"}, {"name", "Paul"}}})},
               {"documentRefs", json::array({{{"entityType", "invoice"}, {"entityId", "i1"}, {"status", "ok"},
                                              {"title", "Facture 12"}}})},
               {"attachments", json::array({{{"id", "a1"}, {"filename", "b.pdf"}, {"size", 5}},
                                            {{"id", "a2"}, {"filename", "a.png"}, {"size", -1}}})}};
  auto message = message_of(chat::sent_message(sent), viewer);
  EXPECT_TRUE(message.own);  // "user_" and capitals
  EXPECT_EQ(message.state, MessageState::Sent);
  EXPECT_EQ(message.id, "m1");
  EXPECT_EQ(message.sender_name, "Jeanne");
  EXPECT_EQ(message.created_at, "2024-05-01T10:00:00Z");
  EXPECT_EQ(message.edited_at, "2024-05-01T10:01:00Z");
  EXPECT_EQ(message.reply_to, "m0");
  ASSERT_EQ(message.attachments.size(), 2u);
  EXPECT_EQ(message.attachments[0], (AttachmentInfo{"a1", "b.pdf", "", 5, std::nullopt}));
  EXPECT_EQ(message.attachments[1].name, "a.png");
  EXPECT_EQ(message.attachments[1].size, 0u);
  const std::vector<BodySegment> expected = {
      BodySegment{BodySegment::Text{"Voir "}},
      BodySegment{BodySegment::Document{"Facture 12", "https://app.quelt.fr/organisations/o1/invoices/i1?from=chat"}},
      BodySegment{BodySegment::Text{" pour "}},
      BodySegment{BodySegment::Mention{"@Paul"}},
      BodySegment{BodySegment::Text{" <b>"}},  // as written: the interface escapes it
  };
  ASSERT_EQ(message.segments.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(message.segments[i], expected[i]) << i;

  // Someone else's; then without sender: not own.
  sent["senderId"] = "u2";
  EXPECT_FALSE(message_of(chat::sent_message(sent), viewer).own);
  sent.erase("senderId");
  EXPECT_FALSE(message_of(chat::sent_message(sent), viewer).own);

  // Deleted: the body stays, no segments.
  sent["deleted"] = true;
  auto deleted = message_of(chat::sent_message(sent), viewer);
  EXPECT_TRUE(deleted.deleted);
  EXPECT_EQ(deleted.body, sent["body"]);
  EXPECT_TRUE(deleted.segments.empty());

  // Pending and blocked messages are own, whoever the channel's sender is.
  const json pending = {{"channelId", "c9"},           {"body", "hé"},       {"replyToMessageId", "m4"},
                        {"clientKey", "k1"},           {"senderId", "u7"},   {"attachments", json::array()},
                        {"uploadKeys", json::array()}};
  for (bool blocked : {false, true}) {
    auto mine = message_of(chat::pending_message(pending, blocked), viewer);
    EXPECT_TRUE(mine.own);
    EXPECT_EQ(mine.state, blocked ? MessageState::Blocked : MessageState::Pending);
    EXPECT_EQ(mine.client_key, "k1");
    EXPECT_EQ(mine.reply_to, "m4");
    EXPECT_FALSE(mine.id);
    EXPECT_FALSE(mine.created_at);
  }
}

TEST(ChatRecords, Channels) {
  json channel = {{"id", "c1"},
                  {"organisationId", "o1"},
                  {"name", "Général"},
                  {"isDefault", true},
                  {"isArchived", false},
                  {"visibility", "SECRET"},
                  {"memberRole", "OWNER"},
                  {"notificationLevel", "MUTED"},
                  {"lastMessageDate", "2024-05-01T10:00:00Z"}};
  auto cached = chat::cached_channel(channel.dump(), -3, 2).value();
  auto info = channel_of(std::move(cached));
  EXPECT_EQ(info.id, "c1");
  EXPECT_EQ(info.organisation_id, "o1");
  EXPECT_EQ(info.name, "Général");
  EXPECT_TRUE(info.is_default);
  EXPECT_TRUE(info.secret);
  EXPECT_TRUE(info.member);
  EXPECT_EQ(info.notification_level, ChannelNotificationLevel::Muted);
  EXPECT_EQ(info.unread_count, 0u);  // a negative cached count
  EXPECT_EQ(info.mention_count, 2u);
  EXPECT_EQ(info.last_message_date, "2024-05-01T10:00:00Z");

  EXPECT_EQ(level_of(chat::NotificationLevel::Mentions), ChannelNotificationLevel::Mentions);
  EXPECT_EQ(chat::level_text(level_of(ChannelNotificationLevel::Muted)), "MUTED");
  EXPECT_EQ(chat::level_text(level_of(ChannelNotificationLevel::All)), "ALL");
  EXPECT_EQ(static_cast<int>(ChannelNotificationLevel::Muted), 2);
  EXPECT_EQ(static_cast<int>(MessageState::Blocked), 2);
}

TEST(ChatRecords, ContentTypes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"photo.JPG", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"archive.tar.gz", "application/octet-stream"},
      {"rapport.", "application/octet-stream"},
      {"LISEZMOI", "application/octet-stream"},
      {".ogg", "audio/ogg"},
      {"x.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"x.XLSX", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"x.m4a", "audio/mp4"},
      {"x.mov", "video/quicktime"},
      {"x.csv", "text/csv"},
      {"x.heic", "image/heic"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(content_type_of(name), type) << name;
}

TEST(ChatRecords, Attachments) {
  test::TempDir dir;
  const auto at = [&](const char* name) { return dir.path() / name; };
  write_file(at("note.txt"), "bonjour");
  std::filesystem::create_symlink(at("note.txt"), at("lien.PDF"));
  sized_file(at("exact.bin"), kAttachmentMax);
  sized_file(at("over.bin"), kAttachmentMax + 1);
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) sized_file(at(name), 20'000'000);
  std::filesystem::create_directory(at("dossier"));

  auto read = attachments_of({at("note.txt"), at("lien.PDF")});
  ASSERT_TRUE(read) << read.error().debug();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].filename, "note.txt");
  EXPECT_EQ((*read)[0].content_type, "text/plain");
  EXPECT_EQ((*read)[0].content, "bonjour");
  EXPECT_EQ((*read)[1].filename, "lien.PDF");  // read through the link
  EXPECT_EQ((*read)[1].content_type, "application/pdf");
  EXPECT_EQ((*read)[1].content, "bonjour");

  auto exact = attachments_of({at("exact.bin")});
  ASSERT_TRUE(exact);
  EXPECT_EQ((*exact)[0].content.size(), kAttachmentMax);
  EXPECT_TRUE(attachments_of({})->empty());

  struct Case {
    std::vector<std::filesystem::path> paths;
    QueltError error;
  };
  const Case refusals[] = {
      {{at("over.bin")}, {ErrorKind::InvalidInput, "Pièce jointe over.bin trop lourde (25 Mo au plus)."}},
      {{at("a.bin"), at("b.bin"), at("c.bin")},
       {ErrorKind::InvalidInput, "Pièces jointes trop lourdes : 50 Mo au plus par message."}},
      {{at("note.txt"), at("dossier")}, {ErrorKind::InvalidInput, "La pièce jointe dossier n'est pas un fichier."}},
      {{at("note.txt"), at("absent.txt")}, {ErrorKind::Storage, "Pièce jointe introuvable : absent.txt."}},
      {{at("bad\xff.txt")}, {ErrorKind::InvalidInput, "Pièce jointe : nom de fichier illisible."}},
      {{dir.path() / ""}, {ErrorKind::InvalidInput, "Pièce jointe : nom de fichier illisible."}},
  };
  for (const auto& c : refusals) {
    auto got = attachments_of(c.paths);
    ASSERT_FALSE(got) << c.error.message();
    EXPECT_EQ(got.error(), c.error);
  }
  EXPECT_EQ(attachment_error(error::IoError::from_errno(EACCES), "x.pdf"),
            QueltError(ErrorKind::Storage, "Accès refusé à la pièce jointe x.pdf."));
  EXPECT_EQ(attachment_error(error::IoError::from_errno(EIO), "x.pdf"),
            QueltError(ErrorKind::Storage, "La pièce jointe x.pdf n'a pas pu être lue : réessayez."));
}

// ---- The signed-in facade ----

class ChatFacade : public ::testing::Test {
 protected:
  void SetUp() override {
    auto account = world.login();
    ASSERT_TRUE(account) << describe(account);
  }

  std::shared_ptr<Signed> state() { return world.facade->signed_in().value(); }
  sqlite::Connection db() { return datadir::open_state(state()->session().dir()).value(); }

  Outcome<ChatMessage> send(const std::string& channel, const std::string& text,
                            std::vector<std::filesystem::path> paths = {},
                            std::optional<std::string> reply = std::nullopt) {
    return world.call<ChatMessage>([&](auto r) {
      world.facade->chat_send(channel, text, std::move(paths), std::move(reply), std::move(r));
    });
  }
  Outcome<void> discard(const std::string& key) {
    return world.call<void>([&](auto r) { world.facade->chat_discard(key, std::move(r)); });
  }
  Outcome<void> mark_read(const std::string& channel, const std::string& message) {
    return world.call<void>([&](auto r) { world.facade->chat_mark_read(channel, message, std::move(r)); });
  }
  std::vector<ChatEvent> chats() { return world.calls->chats(); }
  // The first chat event of that kind, with its index among all listener calls.
  template <class V>
  std::optional<std::pair<V, std::size_t>> first(const std::function<bool(const V&)>& match = nullptr) {
    auto names = world.calls->get();
    auto events = chats();
    std::size_t chat_index = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] != "chat_event") continue;
      if (chat_index >= events.size()) break;
      const auto* v = std::get_if<V>(&events[chat_index++].value);
      if (v && (!match || match(*v))) return std::pair{*v, i};
    }
    return std::nullopt;
  }

  World world;
  FakeChat service{world.service};
  test::TempDir files;
};

TEST_F(ChatFacade, EveryMethodNeedsTheSignedInState) {
  World signed_out;
  auto sent = signed_out.call<ChatMessage>(
      [&](auto r) { signed_out.facade->chat_send("c1", "x", {}, std::nullopt, std::move(r)); });
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), ErrorKind::NotSignedIn);
  auto gone = signed_out.call<void>([&](auto r) { signed_out.facade->chat_discard("k", std::move(r)); });
  EXPECT_EQ(gone.error().kind(), ErrorKind::NotSignedIn);
  auto read = signed_out.call<void>([&](auto r) { signed_out.facade->chat_mark_read("c1", "m1", std::move(r)); });
  EXPECT_EQ(read.error().kind(), ErrorKind::NotSignedIn);
}

TEST_F(ChatFacade, RefusalsLeaveNoActionAndNoRow) {
  write_file(files.path() / "a.txt", "x");
  const std::pair<Outcome<ChatMessage>, QueltError> cases[] = {
      {send("c1", "  \n "), {ErrorKind::InvalidInput, "Message vide."}},
      {send("c/1", "bonjour"), {ErrorKind::InvalidInput, "Identifiant invalide."}},
      {send("c1", "x", {files.path() / "absent.pdf"}), {ErrorKind::Storage, "Pièce jointe introuvable : absent.pdf."}},
      {send("c1", "\xff\xfe"), QueltError::from(error::Error(error::JsonError("x")))},
  };
  for (const auto& [got, expected] : cases) {
    ASSERT_FALSE(got);
    if (expected.kind() == ErrorKind::InvalidInput || expected.kind() == ErrorKind::Storage) {
      EXPECT_EQ(got.error(), expected);
    } else {
      EXPECT_EQ(got.error().kind(), expected.kind()) << got.error().debug();
    }
  }
  auto conn = db();
  EXPECT_EQ(conn.query_one<std::int64_t>("SELECT COUNT(*) FROM chat_message").value(), 0);
  EXPECT_EQ(conn.query_one<std::int64_t>("SELECT COUNT(*) FROM queue_action").value(), 0);

  auto unknown = discard("00000000-0000-4000-8000-000000000000");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), QueltError(ErrorKind::InvalidInput, "Aucun envoi en attente de cette clé."));
  auto foreign = mark_read("c1", "m-nowhere");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(),
            QueltError(ErrorKind::InvalidInput, "Message inconnu : il n'est pas encore envoyé ni lu."));
}

// Written offline, the facade dropped and restored on the same data root, then the network back.
TEST_F(ChatFacade, AMessageWithAnAttachmentWrittenOfflineGoesOnceAfterARestart) {
  service.set_offline(true);
  write_file(files.path() / "devis.txt", "ligne 1\r\nligne \"2\"");
  auto pending = send("c1", "Voici le devis", {files.path() / "devis.txt"}, "m0");
  ASSERT_TRUE(pending) << describe(pending);
  EXPECT_EQ(pending->state, MessageState::Pending);
  EXPECT_TRUE(pending->own);
  EXPECT_EQ(pending->reply_to, "m0");
  EXPECT_EQ(pending->body, "Voici le devis");
  ASSERT_EQ(pending->attachments.size(), 1u);
  EXPECT_EQ(pending->attachments[0].name, "devis.txt");
  EXPECT_EQ(pending->attachments[0].content_type, "text/plain");
  ASSERT_TRUE(pending->client_key);
  const std::string key = *pending->client_key;
  const auto local_id = db().query_one<std::int64_t>("SELECT local_id FROM chat_message WHERE client_key = ?1", key);
  ASSERT_TRUE(local_id);
  ASSERT_TRUE(world.service.wait_for_requests(1, 20s));
  ASSERT_TRUE(eventually([&] { return !world.service.requests_to("POST", "/v1/chat/channels/c1/attachments").empty(); }));

  world.facade.reset();
  world.facade = world.make_facade();
  auto restored = world.restore();
  ASSERT_TRUE(restored) << describe(restored);
  service.set_offline(false);
  world.facade->network_back();

  ASSERT_TRUE(eventually([&] { return service.created().size() == 1; }));
  ASSERT_TRUE(eventually([&] {
    return db().query_one<std::string>("SELECT state FROM chat_message WHERE client_key = ?1", key).value_or("") ==
           "sent";
  }));
  EXPECT_EQ(db().query_one<std::int64_t>("SELECT local_id FROM chat_message WHERE client_key = ?1", key).value(),
            *local_id);
  EXPECT_EQ(db().query_one<std::int64_t>("SELECT COUNT(*) FROM chat_message").value(), 1);

  // One upload, then one message, every repeat with its first key.
  std::vector<test::RecordedRequest> posts;
  for (const auto& r : world.service.requests()) {
    if (r.method == "POST" && r.path.starts_with("/v1/chat/")) posts.push_back(r);
  }
  ASSERT_GE(posts.size(), 2u);
  std::size_t first_message = posts.size();
  for (std::size_t i = 0; i < posts.size(); ++i) {
    if (posts[i].path == "/v1/chat/channels/c1/messages" && first_message == posts.size()) first_message = i;
  }
  ASSERT_LT(first_message, posts.size());
  for (std::size_t i = 0; i < posts.size(); ++i) {
    EXPECT_EQ(posts[i].path, i < first_message ? "/v1/chat/channels/c1/attachments" : "/v1/chat/channels/c1/messages");
    EXPECT_EQ(posts[i].headers.get("idempotency-key"), posts[i < first_message ? 0 : first_message].headers.get("idempotency-key"));
  }
  EXPECT_EQ(posts[first_message].headers.get("idempotency-key"), key);
  ASSERT_EQ(service.uploads().size(), 1u);
  const auto type = posts[0].headers.get("content-type").value_or("");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=quelt-desktop-")) << type;
  const std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(boundary.size(), std::string("quelt-desktop-").size() + 32);
  EXPECT_EQ(service.uploads()[0],
            fmt::format("--{0}\r\nContent-Disposition: form-data; name=\"filename\"\r\n\r\ndevis.txt\r\n"
                        "--{0}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"devis.txt\"\r\n"
                        "Content-Type: text/plain\r\n\r\nligne 1\r\nligne \"2\"\r\n--{0}--\r\n",
                        boundary));
  const auto created = service.created()[0];
  EXPECT_EQ(created["attachmentIds"], json::array({"att-1"}));
  const auto body = json::parse(posts[first_message].body);
  EXPECT_EQ(body["clientKey"], key);
  EXPECT_EQ(body["replyToMessageId"], "m0");

  // The listener hears MessageSent before the queue's Done of that action.
  std::optional<std::pair<ChatEvent::MessageSent, std::size_t>> sent;
  ASSERT_TRUE(eventually([&] {
    sent = first<ChatEvent::MessageSent>();
    return sent && world.calls->get().size() > sent->second + 1;
  }));
  EXPECT_EQ(sent->first, (ChatEvent::MessageSent{"c1", key, created["id"].get<std::string>()}));
  EXPECT_EQ(world.calls->get()[sent->second + 1], "queue_event");
}

TEST_F(ChatFacade, AResetAfterTheServiceStoredItLeavesOneMessage) {
  service.drop_next_answer();
  auto pending = send("c1", "une fois");
  ASSERT_TRUE(pending) << describe(pending);
  ASSERT_TRUE(eventually([&] {
    return db().query_one<std::string>("SELECT state FROM chat_message WHERE client_key = ?1", *pending->client_key)
               .value_or("") == "sent";
  }, 30s));
  EXPECT_EQ(service.created().size(), 1u);
  EXPECT_GE(world.service.requests_to("POST", "/v1/chat/channels/c1/messages").size(), 2u);
}

TEST_F(ChatFacade, ARefusedMessageBlocksItsLaneUntilDiscarded) {
  world.service.enqueue("POST", test::Match::pattern("/v1/chat/channels/{c}/messages"), Response::json(403, R"({"error":"FORBIDDEN"})"));
  auto refused = send("c1", "premier");
  ASSERT_TRUE(refused) << describe(refused);
  std::optional<std::pair<ChatEvent::SendBlocked, std::size_t>> blocked;
  ASSERT_TRUE(eventually([&] { return (blocked = first<ChatEvent::SendBlocked>()).has_value(); }));
  EXPECT_EQ(blocked->first.channel_id, "c1");
  EXPECT_EQ(blocked->first.client_key, refused->client_key);

  auto waiting = send("c1", "second");
  ASSERT_TRUE(waiting) << describe(waiting);
  auto still = discard(*waiting->client_key);  // only waiting, not refused
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error(),
            QueltError(ErrorKind::InvalidInput, "Envoi en cours : seul un envoi à régler peut être supprimé."));
  EXPECT_TRUE(service.created().empty());

  auto gone = discard(*refused->client_key);
  ASSERT_TRUE(gone) << describe(gone);
  ASSERT_TRUE(eventually([&] { return service.created().size() == 1; }));
  EXPECT_EQ(service.created()[0]["body"], "second");
  EXPECT_EQ(db().query_one<std::int64_t>("SELECT COUNT(*) FROM chat_message WHERE client_key = ?1",
                                         *refused->client_key).value(),
            0);

  // A refused read marker vanishes without blocking the lane.
  std::string sent_id;
  ASSERT_TRUE(eventually([&] {
    auto id = db().query_optional<std::string>("SELECT id FROM chat_message WHERE state = 'sent'");
    if (!id || !*id) return false;
    sent_id = **id;
    return true;
  }));
  world.service.enqueue("POST", test::Match::pattern("/v1/chat/channels/{c}/read"), Response::json(404, "{}"));
  ASSERT_TRUE(mark_read("c1", sent_id));
  auto after = send("c1", "troisième");
  ASSERT_TRUE(after);
  ASSERT_TRUE(eventually([&] { return service.created().size() == 2; }));
  auto blocked_now = world.call<std::vector<BlockedAction>>([&](auto r) { world.facade->queue_blocked(std::move(r)); });
  ASSERT_TRUE(blocked_now);
  EXPECT_TRUE(blocked_now->empty());
}

}  // namespace
}  // namespace quelt::ffi
