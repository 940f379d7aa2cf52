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
#include "events.hpp"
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

// Opens in binary mode and replaces what was there, so bytes reach the disk unchanged. The upload
// check further down compares a file holding "\r\n" byte for byte with what the service received.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A file of `size` bytes without writing them (a sparse file).
void sized_file(const std::filesystem::path& path, std::uintmax_t size) {
  // resize_file needs an existing file, so an empty one is created first. The bytes added by the
  // resize read back as zeros.
  write_file(path, "");
  std::filesystem::resize_file(path, size);
}

// ---- Records ----

TEST(ChatRecords, MessagesAsTheViewerSeesThem) {
  // The base address ends with a slash, and the document link expected below has a single slash
  // after the host: joining the two must not double it.
  const Viewer viewer{"u1", "https://app.quelt.fr/"};
  // The record in the shape the service sends. The body holds two markers, #[d:invoice:i1] and
  // @[u:u2], whose readable texts are not in the body: they come from documentRefs and
  // mentionNames, matched by entity or user id.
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
  // The entry gives no content type, which becomes an empty string rather than a failure of the
  // whole message.
  EXPECT_EQ(message.attachments[0], (AttachmentInfo{"a1", "b.pdf", "", 5, std::nullopt}));
  EXPECT_EQ(message.attachments[1].name, "a.png");
  // The size field is unsigned. A size of -1 must be brought to 0, since a plain conversion would
  // wrap it to a huge number.
  EXPECT_EQ(message.attachments[1].size, 0u);
  // The body is cut at each marker, and the plain text between them keeps its spaces. The link is
  // built from the viewer's base address, the message's own organisation (o1), the plural of the
  // entity type (invoice gives invoices) and the entity id.
  const std::vector<BodySegment> expected = {
      BodySegment{BodySegment::Text{"Voir "}},
      BodySegment{BodySegment::Document{"Facture 12", "https://app.quelt.fr/organisations/o1/invoices/i1?from=chat"}},
      BodySegment{BodySegment::Text{" pour "}},
      BodySegment{BodySegment::Mention{"@Paul"}},
      BodySegment{BodySegment::Text{" <b>"}},  // as written: the interface escapes it
  };
  // Fatal on purpose: the loop below indexes both lists by the same i and would read past the end
  // of a shorter one.
  ASSERT_EQ(message.segments.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(message.segments[i], expected[i]) << i;

  // Someone else's; then without sender: not own.
  sent["senderId"] = "u2";
  EXPECT_FALSE(message_of(chat::sent_message(sent), viewer).own);
  // A missing sender must not pass for the viewer, otherwise someone else's message could be shown
  // as the viewer's own.
  sent.erase("senderId");
  EXPECT_FALSE(message_of(chat::sent_message(sent), viewer).own);

  // Deleted: the body stays, no segments.
  sent["deleted"] = true;
  auto deleted = message_of(chat::sent_message(sent), viewer);
  EXPECT_TRUE(deleted.deleted);
  // The body is compared with the original one, markers included: deletion empties the segments
  // alone, so whoever shows the message has to look at the deleted flag and not at the body.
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
    // The service gives out ids and dates, so an unsent message has neither. Its client key is
    // what identifies it until then, for instance when it is discarded.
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
  // The two counts are passed beside the JSON text, as they are kept apart from it in the cache.
  // Here the unread count is -3 and the mention count 2; the first must end as 0 in the unsigned
  // field, the second unchanged.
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

  // level_of is overloaded for both directions: from the cache's level to the interface's here,
  // and back in the next two checks, where level_text then gives the word that goes to the
  // service.
  EXPECT_EQ(level_of(chat::NotificationLevel::Mentions), ChannelNotificationLevel::Mentions);
  EXPECT_EQ(chat::level_text(level_of(ChannelNotificationLevel::Muted)), "MUTED");
  EXPECT_EQ(chat::level_text(level_of(ChannelNotificationLevel::All)), "ALL");
  // These pin the numeric values of the enumerators. Inserting or reordering one ahead of them
  // fails here even though code using the names still compiles.
  EXPECT_EQ(static_cast<int>(ChannelNotificationLevel::Muted), 2);
  EXPECT_EQ(static_cast<int>(MessageState::Blocked), 2);
}

TEST(ChatRecords, ContentTypes) {
  // The type follows from what comes after the last dot, in any case. "archive.tar.gz" is looked
  // up as "gz", which has no type of its own here, and "rapport." as an empty extension; both fall
  // back to the generic type. ".ogg" counts as having an extension, which
  // std::filesystem::path::extension() would deny, since it treats a leading dot as part of the
  // name.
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
  // Builds a path inside the temporary directory without creating anything, so it also serves for
  // files that are meant to be absent.
  const auto at = [&](const char* name) { return dir.path() / name; };
  write_file(at("note.txt"), "bonjour");
  // The link's name and its target's name have different extensions, to show which one decides:
  // name and content type come from the link, the bytes from the target.
  std::filesystem::create_symlink(at("note.txt"), at("lien.PDF"));
  // One file exactly at the limit and one a single byte above it: the first must be accepted and
  // the second refused, so an off-by-one in the comparison shows up.
  sized_file(at("exact.bin"), kAttachmentMax);
  sized_file(at("over.bin"), kAttachmentMax + 1);
  // Each of the three is below the limit for one file, but together they make 60,000,000 bytes,
  // above the total for one message. Two of them would make 40,000,000 and still fit.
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
  // No attachments is an ordinary message: the result is a success holding an empty list, not an
  // error.
  EXPECT_TRUE(attachments_of({})->empty());

  struct Case {
    std::vector<std::filesystem::path> paths;
    QueltError error;
  };
  // One bad path refuses the whole list, even after a good one such as note.txt. A missing file is
  // a Storage error, while a wrong kind of file, size or name is InvalidInput. The \xff name is
  // not valid UTF-8 and no such file exists, yet the answer is about its name: names are checked
  // before files are opened. The last path ends in a separator, so its file name is empty and
  // refused the same way.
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
  // Reading errors are built here from errno values, since a real EIO is hard to provoke. Access
  // denied gets its own text; the general one invites a retry.
  EXPECT_EQ(attachment_error(error::IoError::from_errno(EACCES), "x.pdf"),
            QueltError(ErrorKind::Storage, "Accès refusé à la pièce jointe x.pdf."));
  EXPECT_EQ(attachment_error(error::IoError::from_errno(EIO), "x.pdf"),
            QueltError(ErrorKind::Storage, "La pièce jointe x.pdf n'a pas pu être lue : réessayez."));
}

// ---- The signed-in facade ----

class ChatFacade : public ::testing::Test {
 protected:
  // Without the live flag the fixture has no event stream to follow. ChatLive passes true and has
  // to prepare the stream's route before this SetUp signs in.
  explicit ChatFacade(bool live = false) : world(live) {}
  // A fatal failure in SetUp makes GoogleTest skip the test body, so the helpers below can rely on
  // a signed-in facade.
  void SetUp() override {
    auto account = world.login();
    ASSERT_TRUE(account) << describe(account);
  }

  // The service's handlers use `service`: the service stops before it goes.
  void TearDown() override { world.service.stop(); }

  // Asks the facade again on each call instead of keeping the result, so it stays right after a
  // test replaces world.facade. It needs a signed-in facade.
  std::shared_ptr<Signed> state() { return signed_in(*world.facade).value(); }
  // The test's own connection to the account's state database.
  sqlite::Connection& db() {
    // Opened on first use, because the directory belongs to the session and is known once the
    // login is done. The connection then stays open for the rest of the test, even across a facade
    // restart, since the data root is the same.
    if (!m_db) m_db.emplace(datadir::open_state(state()->session().dir()).value());
    return *m_db;
  }

  // Returns once the facade has replied, which happens when the message is written locally: a
  // success says nothing about the service having it. Tests that need delivery wait for
  // service.created() or for the row's state. The paths become strings because that is what
  // chat_send takes.
  Outcome<ChatMessage> send(const std::string& channel, const std::string& text,
                            std::vector<std::filesystem::path> paths = {},
                            std::optional<std::string> reply = std::nullopt) {
    std::vector<std::string> texts(paths.begin(), paths.end());
    return world.call<ChatMessage>([&](auto r) {
      world.facade->chat_send(channel, text, std::move(texts), std::move(reply), std::move(r));
    });
  }
  // Takes the client key and not the service's id, as a message still to be settled has no id.
  Outcome<void> discard(const std::string& key) {
    return world.call<void>([&](auto r) { world.facade->chat_discard(key, std::move(r)); });
  }
  // Success means the marker is queued. It travels to the service later, in the same lane as the
  // channel's messages.
  Outcome<void> mark_read(const std::string& channel, const std::string& message) {
    return world.call<void>([&](auto r) { world.facade->chat_mark_read(channel, message, std::move(r)); });
  }
  Outcome<std::vector<ChannelInfo>> channels(const std::string& organisation) {
    return world.call<std::vector<ChannelInfo>>(
        [&](auto r) { world.facade->chat_channels(organisation, std::move(r)); });
  }
  // `before` is the `older` value of a page already read and asks for the messages preceding it.
  // Without it the newest page is read.
  Outcome<MessagePage> messages(const std::string& channel, std::optional<std::string> before = std::nullopt) {
    return world.call<MessagePage>(
        [&](auto r) { world.facade->chat_messages(channel, std::move(before), std::move(r)); });
  }
  Outcome<std::vector<FoundMessage>> search(const std::string& query) {
    return world.call<std::vector<FoundMessage>>([&](auto r) { world.facade->chat_search(query, std::move(r)); });
  }
  Outcome<UnreadSummary> unread() {
    return world.call<UnreadSummary>([&](auto r) { world.facade->chat_unread(std::move(r)); });
  }
  Outcome<void> level(const std::string& channel, ChannelNotificationLevel value) {
    return world.call<void>(
        [&](auto r) { world.facade->chat_set_notification_level(channel, value, std::move(r)); });
  }
  // Matches on the path without its query string, so requests with different parameters are
  // counted together. Compare `target` to check the parameters.
  std::size_t gets(std::string_view path) { return world.service.requests_to("GET", path).size(); }
  std::vector<ChatEvent> chats() { return world.calls->chats(); }
  // The first chat event of that kind, with its index among all listener calls.
  template <class V>
  std::optional<std::pair<V, std::size_t>> first(const std::function<bool(const V&)>& match = nullptr) {
    // The names are copied before the events, so a call arriving between the two copies adds an
    // event at the end and does not shift the pairing below.
    auto names = world.calls->get();
    auto events = chats();
    std::size_t chat_index = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] != "chat_event") continue;
      // chat_index counts the chat events alone, while i counts all calls. With the names
      // {queue_event, chat_event, chat_event}, the first event pairs with i = 1 and the second
      // with i = 2. The check stops the search at a name whose event is not in the copy, rather
      // than reading past its end.
      if (chat_index >= events.size()) break;
      const auto* v = std::get_if<V>(&events[chat_index++].value);
      // The event is copied out because `events` is local. The index refers to the full list of
      // calls, which lets a test compare its place with that of a queue event.
      if (v && (!match || match(*v))) return std::pair{*v, i};
    }
    return std::nullopt;
  }

  // The order of these members matters: `service` is built from world.service, so world comes
  // first. They are destroyed in reverse, which also closes m_db before the world goes.
  World world;
  FakeChat service{world.service};
  test::TempDir files;
  std::optional<sqlite::Connection> m_db;
};

TEST_F(ChatFacade, EveryMethodNeedsTheSignedInState) {
  // A second world without a login, beside the fixture's signed-in one. The key "k" and the
  // message "m1" exist nowhere, so getting NotSignedIn rather than an unknown-key or
  // unknown-message error shows that the sign-in check comes first.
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
  // All four sends run while this array is being built, before the first check. They cover a text
  // that is blank once trimmed, a slash in a channel id that would otherwise change the request's
  // path, a missing file, and bytes that are not UTF-8 and so cannot be written as JSON.
  const std::pair<Outcome<ChatMessage>, QueltError> cases[] = {
      {send("c1", "  \n "), {ErrorKind::InvalidInput, "Message vide."}},
      {send("c/1", "bonjour"), {ErrorKind::InvalidInput, "Identifiant invalide."}},
      {send("c1", "x", {files.path() / "absent.pdf"}), {ErrorKind::Storage, "Pièce jointe introuvable : absent.pdf."}},
      {send("c1", "\xff\xfe"), QueltError::from(error::Error(error::JsonError("x")))},
  };
  for (const auto& [got, expected] : cases) {
    ASSERT_FALSE(got);
    // Refusals with a fixed text are compared whole. The JSON one is expected by its kind, as its
    // detail "x" is a filler made up above and not the wording a real parser or serializer gives.
    if (expected.kind() == ErrorKind::InvalidInput || expected.kind() == ErrorKind::Storage) {
      EXPECT_EQ(got.error(), expected);
    } else {
      EXPECT_EQ(got.error().kind(), expected.kind()) << got.error().debug();
    }
  }
  // A message needs both a row and a queued action. Neither may be left behind: a row alone would
  // look pending forever, and an action alone would send something the cache does not show.
  auto& conn = db();
  EXPECT_EQ(conn.query_one<std::int64_t>("SELECT COUNT(*) FROM chat_message").value(), 0);
  EXPECT_EQ(conn.query_one<std::int64_t>("SELECT COUNT(*) FROM queue_action").value(), 0);

  // A well-formed key that matches nothing, so the refusal is about the missing row and not about
  // the key's shape.
  auto unknown = discard("00000000-0000-4000-8000-000000000000");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), QueltError(ErrorKind::InvalidInput, "Aucun envoi en attente de cette clé."));
  // A read marker is sent as the date of the message it reaches up to, so the message must already
  // be in the cache with the service's id. An unknown one is refused at once instead of being
  // queued.
  auto foreign = mark_read("c1", "m-nowhere");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(),
            QueltError(ErrorKind::InvalidInput, "Message inconnu : il n'est pas encore envoyé ni lu."));
}

// Written offline, the facade dropped and restored on the same data root, then the network back.
TEST_F(ChatFacade, AMessageWithAnAttachmentWrittenOfflineGoesOnceAfterARestart) {
  service.set_offline(true);
  // The "\r\n" and the quotes would reveal any newline conversion or escaping of the content on
  // its way into the multipart body.
  write_file(files.path() / "devis.txt", "ligne 1\r\nligne \"2\"");
  // Offline, the send still succeeds: the message and its file are taken over locally and come
  // back as pending. The reply target is kept too and must be in the request after the restart.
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
  // Kept to show later that delivery updates this very row. Deleting it and inserting the
  // service's version would give another local_id.
  const auto local_id = db().query_one<std::int64_t>("SELECT local_id FROM chat_message WHERE client_key = ?1", key);
  ASSERT_TRUE(local_id);
  // The fake service records requests even while offline. Waiting for an upload attempt makes sure
  // the restart happens after a first try, so the later attempts are true repeats whose key must
  // have survived it.
  ASSERT_TRUE(world.service.wait_for_requests(1, 20s));
  ASSERT_TRUE(eventually([&] { return !world.service.requests_to("POST", "/v1/chat/channels/c1/attachments").empty(); }));

  // The old facade is destroyed before the new one is made. A plain assignment would build the new
  // one first, and two facades would be open on the same data root at once.
  world.facade.reset();
  world.facade = world.make_facade();
  auto restored = world.restore();
  ASSERT_TRUE(restored) << describe(restored);
  // The service is made reachable before the facade is told, so that the attempt this sets off can
  // succeed.
  service.set_offline(false);
  world.facade->network_back();

  ASSERT_TRUE(eventually([&] { return service.created().size() == 1; }));
  // The service has the message before its answer is applied here, so seeing it in created() is
  // not enough: the row's state needs its own wait. A failed query counts as "not yet" through
  // value_or.
  ASSERT_TRUE(eventually([&] {
    return db().query_one<std::string>("SELECT state FROM chat_message WHERE client_key = ?1", key).value_or("") ==
           "sent";
  }));
  EXPECT_EQ(db().query_one<std::int64_t>("SELECT local_id FROM chat_message WHERE client_key = ?1", key).value(),
            *local_id);
  EXPECT_EQ(db().query_one<std::int64_t>("SELECT COUNT(*) FROM chat_message").value(), 1);

  // One upload, then one message, every repeat with its first key.
  std::vector<test::RecordedRequest> posts;
  // Collects every attempt in the order of arrival, those made offline and before the restart
  // included.
  for (const auto& r : world.service.requests()) {
    if (r.method == "POST" && r.path.starts_with("/v1/chat/")) posts.push_back(r);
  }
  ASSERT_GE(posts.size(), 2u);
  // The size stands for "not found", which the assertion after the loop checks. The second half of
  // the condition keeps the first match when later attempts repeat it.
  std::size_t first_message = posts.size();
  for (std::size_t i = 0; i < posts.size(); ++i) {
    if (posts[i].path == "/v1/chat/channels/c1/messages" && first_message == posts.size()) first_message = i;
  }
  ASSERT_LT(first_message, posts.size());
  // Attempts before first_message must all be uploads and the rest all messages. With upload,
  // upload, message, first_message is 2: the keys of posts 0 and 1 are compared with post 0, and
  // post 2 with itself. An upload repeated under a new key could be stored twice.
  for (std::size_t i = 0; i < posts.size(); ++i) {
    EXPECT_EQ(posts[i].path, i < first_message ? "/v1/chat/channels/c1/attachments" : "/v1/chat/channels/c1/messages");
    EXPECT_EQ(posts[i].headers.get("idempotency-key"), posts[i < first_message ? 0 : first_message].headers.get("idempotency-key"));
  }
  // The message's idempotency key is its client key, the same value the body carries, so the key
  // survives a restart along with the row.
  EXPECT_EQ(posts[first_message].headers.get("idempotency-key"), key);
  ASSERT_EQ(service.uploads().size(), 1u);
  // This is the first attempt, made while offline, whereas the stored upload came from a later
  // one. Using this boundary to check the stored body therefore also requires that a repeat reuses
  // it: one key, one identical body.
  const auto type = posts[0].headers.get("content-type").value_or("");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=quelt-desktop-")) << type;
  // The boundary is what follows the first '=' of the header: the fixed prefix and 32 further
  // characters.
  const std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(boundary.size(), std::string("quelt-desktop-").size() + 32);
  // The whole body is compared: a part with the file name, a part with the file and its type, then
  // the closing delimiter with its two trailing dashes. The content sits between the blank line
  // and the next "\r\n", unchanged.
  EXPECT_EQ(service.uploads()[0],
            fmt::format("--{0}\r\nContent-Disposition: form-data; name=\"filename\"\r\n\r\ndevis.txt\r\n"
                        "--{0}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"devis.txt\"\r\n"
                        "Content-Type: text/plain\r\n\r\nligne 1\r\nligne \"2\"\r\n--{0}--\r\n",
                        boundary));
  const auto created = service.created()[0];
  // The id comes from the answer to the upload, which is why the message cannot go before its
  // attachment has been answered.
  EXPECT_EQ(created["attachmentIds"], json::array({"att-1"}));
  const auto body = json::parse(posts[first_message].body);
  EXPECT_EQ(body["clientKey"], key);
  EXPECT_EQ(body["replyToMessageId"], "m0");

  // The listener hears MessageSent before the queue's Done of that action.
  std::optional<std::pair<ChatEvent::MessageSent, std::size_t>> sent;
  // Waits for a call after MessageSent as well, because the last check reads the entry right
  // behind it. If the event is at index 3, the list must hold at least 5 entries.
  ASSERT_TRUE(eventually([&] {
    sent = first<ChatEvent::MessageSent>();
    return sent && world.calls->get().size() > sent->second + 1;
  }));
  EXPECT_EQ(sent->first, (ChatEvent::MessageSent{"c1", key, created["id"].get<std::string>()}));
  EXPECT_EQ(world.calls->get()[sent->second + 1], "queue_event");
}

TEST_F(ChatFacade, AResetAfterTheServiceStoredItLeavesOneMessage) {
  // The service stores the message but its answer is lost, so the sender cannot tell whether it
  // arrived and has to try again.
  service.drop_next_answer();
  auto pending = send("c1", "une fois");
  ASSERT_TRUE(pending) << describe(pending);
  ASSERT_TRUE(eventually([&] {
    return db().query_one<std::string>("SELECT state FROM chat_message WHERE client_key = ?1", *pending->client_key)
               .value_or("") == "sent";
  }, 30s));
  // Two or more requests, one stored message: the repeat carries the same idempotency key, by
  // which the service recognises it. A new key per attempt would make this 2.
  EXPECT_EQ(service.created().size(), 1u);
  EXPECT_GE(world.service.requests_to("POST", "/v1/chat/channels/c1/messages").size(), 2u);
}

TEST_F(ChatFacade, ARefusedMessageBlocksItsLaneUntilDiscarded) {
  // Answers one matching request and is then used up, so the message sent after it gets the
  // service's normal answer.
  world.service.enqueue("POST", test::Match::pattern("/v1/chat/channels/{c}/messages"), Response::json(403, R"({"error":"FORBIDDEN"})"));
  // The send itself succeeds because it reports the local write. The refusal arrives later, as a
  // SendBlocked event.
  auto refused = send("c1", "premier");
  ASSERT_TRUE(refused) << describe(refused);
  std::optional<std::pair<ChatEvent::SendBlocked, std::size_t>> blocked;
  ASSERT_TRUE(eventually([&] { return (blocked = first<ChatEvent::SendBlocked>()).has_value(); }));
  EXPECT_EQ(blocked->first.channel_id, "c1");
  EXPECT_EQ(blocked->first.client_key, refused->client_key);

  // Same channel, hence the same lane: this one waits behind the refused message. It may not be
  // discarded, as it is not itself in need of settling, and the service must not have received it
  // yet.
  auto waiting = send("c1", "second");
  ASSERT_TRUE(waiting) << describe(waiting);
  auto still = discard(*waiting->client_key);  // only waiting, not refused
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error(),
            QueltError(ErrorKind::InvalidInput, "Envoi en cours : seul un envoi à régler peut être supprimé."));
  EXPECT_TRUE(service.created().empty());

  // Discarding the refused message removes its row and frees the lane, and the second then goes
  // without any further call.
  auto gone = discard(*refused->client_key);
  ASSERT_TRUE(gone) << describe(gone);
  ASSERT_TRUE(eventually([&] { return service.created().size() == 1; }));
  EXPECT_EQ(service.created()[0]["body"], "second");
  EXPECT_EQ(db().query_one<std::int64_t>("SELECT COUNT(*) FROM chat_message WHERE client_key = ?1",
                                         *refused->client_key).value(),
            0);

  // A refused read marker vanishes without blocking the lane.
  std::string sent_id;
  // Waits for the row rather than for created(), since mark_read needs the service's id and this
  // is written when the answer is applied. The column can be null, hence the two levels to unwrap.
  ASSERT_TRUE(eventually([&] {
    auto id = db().query_optional<std::string>("SELECT id FROM chat_message WHERE state = 'sent'");
    if (!id || !*id) return false;
    sent_id = **id;
    return true;
  }));
  world.service.enqueue("POST", test::Match::pattern("/v1/chat/channels/{c}/read"), Response::json(404, "{}"));
  // Succeeds even though the service will answer 404, because the marker is merely queued at this
  // point.
  ASSERT_TRUE(mark_read("c1", sent_id));
  // Queued behind the marker in the same lane, so its arrival proves that the refused marker no
  // longer holds the lane. By then the marker is settled, which makes the blocked list below safe
  // to read without waiting.
  auto after = send("c1", "troisième");
  ASSERT_TRUE(after);
  ASSERT_TRUE(eventually([&] { return service.created().size() == 2; }));
  auto blocked_now = world.call<std::vector<BlockedAction>>([&](auto r) { world.facade->queue_blocked(std::move(r)); });
  ASSERT_TRUE(blocked_now);
  EXPECT_TRUE(blocked_now->empty());
}


// ---- Reads ----

TEST_F(ChatFacade, ReadsNeedTheSignedInState) {
  World signed_out;
  auto got = signed_out.call<std::vector<ChannelInfo>>(
      [&](auto r) { signed_out.facade->chat_channels("o1", std::move(r)); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), QueltError::not_signed_in());
  auto count = signed_out.call<std::uint32_t>([&](auto r) { signed_out.facade->chat_presence("o1", std::move(r)); });
  EXPECT_EQ(count.error(), QueltError::not_signed_in());
}

TEST_F(ChatFacade, ChannelsOnlineThenFromTheCache) {
  // The unread count of c2 is not an integer. It must be read as 0, without losing the channel or
  // the whole list.
  service.set_channels("o1", json::array({{{"id", "c1"}, {"organisationId", "o1"}, {"name", "Général"},
                                           {"unreadCount", 4}, {"unreadMentionCount", 1}, {"isDefault", true},
                                           {"notificationLevel", "MENTIONS"}},
                                          {{"id", "c2"}, {"organisationId", "o1"}, {"unreadCount", 3.5}}}));
  service.set_channels("o2", json::array({{{"id", "d1"}, {"organisationId", "o2"}, {"unreadCount", 5}}}));
  auto online = channels("o1");
  ASSERT_TRUE(online) << describe(online);
  ASSERT_EQ(online->size(), 2u);
  EXPECT_EQ((*online)[0].name, "Général");
  EXPECT_EQ((*online)[0].unread_count, 4u);
  EXPECT_EQ((*online)[0].mention_count, 1u);
  EXPECT_TRUE((*online)[0].is_default);
  EXPECT_TRUE((*online)[0].member);  // no "visibility"
  EXPECT_EQ((*online)[0].notification_level, ChannelNotificationLevel::Mentions);
  EXPECT_EQ((*online)[1].unread_count, 0u);
  // Called for its effect: it puts d1 and its 5 unread messages into the cache, which the offline
  // sums below depend on.
  ASSERT_TRUE(channels("o2"));

  // Unread: the server's summary, then the cached sums.
  service.set_unread(json{{"byOrganisation", {{"o1", 4}, {"o2", "7"}}}, {"total", 4}, {"mentionTotal", 1}});
  auto summary = unread();
  ASSERT_TRUE(summary) << describe(summary);
  // The summary's own figures are used while online. The text "7" is not a number and becomes 0,
  // and the total stays the server's 4. The final false says that the figures do not come from the
  // cache.
  EXPECT_EQ(*summary, (UnreadSummary{{{"o1", 4}, {"o2", 0}}, 4, 1, false}));

  service.set_offline(true);
  auto cached = channels("o1");
  ASSERT_TRUE(cached) << describe(cached);
  EXPECT_EQ(*cached, *online);
  auto sums = unread();
  ASSERT_TRUE(sums) << describe(sums);
  // Now summed from the cached channels: o1 has 4 + 0, o2 has 5, so the total is 9. That o2
  // differs from the online summary is expected, as the two have different sources.
  EXPECT_EQ(*sums, (UnreadSummary{{{"o1", 4}, {"o2", 5}}, 9, 1, true}));
  // Archived channels, search and presence have no cached answer to fall back on, so each of them
  // reports being offline, unlike the channel list and the unread counts above.
  auto archived = world.call<std::vector<ChannelInfo>>(
      [&](auto r) { world.facade->chat_archived_channels("o1", std::move(r)); });
  ASSERT_FALSE(archived);
  EXPECT_EQ(archived.error(), QueltError(ErrorKind::Offline, "Hors ligne : disponible au retour du réseau."));
  auto found = search("devis");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), QueltError(ErrorKind::Offline, "Hors ligne : disponible au retour du réseau."));
  auto present = world.call<std::uint32_t>([&](auto r) { world.facade->chat_presence("o1", std::move(r)); });
  EXPECT_EQ(present.error(), QueltError(ErrorKind::Offline, "Hors ligne : disponible au retour du réseau."));

  // An invalid id is refused before any request.
  service.set_offline(false);
  // Taken after going back online, so an unchanged count shows that the id was refused by the
  // check and not by the lack of a network. With its "/../" the id would otherwise alter the
  // request's path.
  const auto before = world.service.request_count();
  auto invalid = channels("o1/../x");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), QueltError(ErrorKind::InvalidInput, "Identifiant invalide."));
  EXPECT_EQ(world.service.request_count(), before);
}

TEST_F(ChatFacade, SearchFromThreeCharactersAndNoQueryInTheLog) {
  // Started before the first search and at the lowest level, so that any line mentioning the query
  // would be caught.
  test::LogCapture logs(1024, spdlog::level::trace);
  // The second hit has no id. It is left out of the results instead of failing the search, hence
  // one hit below.
  service.set_search(json::array({{{"id", "m1"}, {"channelId", "c1"}, {"organisationId", "o1"}, {"senderId", "u1"},
                                   {"body", "le devis"}},
                                  {{"channelId", "c1"}, {"body", "sans id"}}}));
  // Trimmed, this is a single character, too short to search for. The result is an empty success
  // and no request is made.
  auto none = search("  d \n");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(gets("/v1/me/chat/messages/search"), 0u);

  auto hits = search(" secret devis ");
  ASSERT_TRUE(hits) << describe(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].organisation_id, "o1");
  EXPECT_EQ((*hits)[0].message.id, "m1");
  EXPECT_TRUE((*hits)[0].message.own);
  const auto sent = world.service.requests_to("GET", "/v1/me/chat/messages/search");
  ASSERT_EQ(sent.size(), 1u);
  // The query is trimmed before it is encoded, and the inner space becomes "+".
  EXPECT_EQ(sent[0].target, "/v1/me/chat/messages/search?q=secret+devis&limit=20");

  // Search has no cache, so a 503 ends as an Offline error. It also triggers a log line about the
  // request, which must name the path without the query string.
  world.service.enqueue("GET", test::Match::exact("/v1/me/chat/messages/search"), Response::json(503, "{}"));
  auto unusable = search("secret devis");
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error().kind(), ErrorKind::Offline);
  const std::string text = logs.text();
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_NE(text.find("chat: GET /v1/me/chat/messages/search answered 503, serving the cache\n"), std::string::npos)
      << text;
}

TEST_F(ChatFacade, MessagePagesOnlineOfflineAndRefused) {
  service.set_channels("o1", json::array({{{"id", "c1"}, {"organisationId", "o1"}}, {{"id", "c2"}, {"organisationId", "o1"}}}));
  ASSERT_TRUE(channels("o1"));
  // Messages m0 to m98, one second apart, are one short of two full pages of 50. c2 gets 49, one
  // short of a single page.
  service.add_many("c1", "m", 99, 0);
  service.add_many("c2", "n", 49, 0);

  auto full = messages("c1");
  ASSERT_TRUE(full) << describe(full);
  // A page holds the newest 50 messages, oldest first: m49 to m98. `older` is the date of its
  // first message and is passed back as `before` for the next page.
  ASSERT_EQ(full->messages.size(), 50u);
  EXPECT_EQ(full->messages.front().id, "m49");
  EXPECT_EQ(full->messages.back().id, "m98");
  EXPECT_EQ(full->older, FakeChat::date(49));
  EXPECT_FALSE(full->offline);
  EXPECT_FALSE(full->messages.front().own);  // the service's messages are u2's

  auto older = messages("c1", full->older);
  ASSERT_TRUE(older) << describe(older);
  // Before m49 come m0 to m48, 49 messages. A page that is not full means nothing older is left,
  // so there is no cursor. The same rule applies to c2 below.
  EXPECT_EQ(older->messages.size(), 49u);
  EXPECT_FALSE(older->older);
  auto asked = world.service.requests_to("GET", "/v1/chat/channels/c1/messages");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].target, "/v1/chat/channels/c1/messages?limit=50&before=2099-05-01T00%3A00%3A49.000Z");

  auto short_page = messages("c2");
  ASSERT_TRUE(short_page);
  EXPECT_EQ(short_page->messages.size(), 49u);
  EXPECT_FALSE(short_page->older);

  // A message written here joins the newest page, pending.
  service.set_offline(true);
  auto pending = send("c1", "pas encore parti");
  ASSERT_TRUE(pending);
  // Refused when it is tried next: it stays unsent, whatever the timing.
  world.service.enqueue("POST", test::Match::pattern("/v1/chat/channels/{c}/messages"), Response::json(403, "{}"));
  auto cached = messages("c1");
  ASSERT_TRUE(cached) << describe(cached);
  EXPECT_TRUE(cached->offline);
  EXPECT_FALSE(cached->incomplete);
  // The 50 sent messages plus the unsent one: messages still to be sent come on top of the page
  // size and take no sent message's place.
  ASSERT_EQ(cached->messages.size(), 51u);
  // Compared with "not Sent" rather than with Pending, because the refusal prepared above may
  // already have turned it into a blocked one.
  EXPECT_NE(cached->messages.back().state, MessageState::Sent);
  EXPECT_EQ(cached->messages.back().client_key, pending->client_key);
  EXPECT_EQ(cached->older, FakeChat::date(49));  // older sent messages are cached

  // A 502 serves the cache too.
  service.set_offline(false);
  world.service.enqueue("GET", test::Match::pattern("/v1/chat/channels/{c}/messages"), Response::json(502, "{}"));
  auto served = messages("c2");
  ASSERT_TRUE(served);
  EXPECT_TRUE(served->offline);
  EXPECT_EQ(served->messages.size(), 49u);

  // A 404 forgets the channel and its sent messages.
  world.service.enqueue("GET", test::Match::pattern("/v1/chat/channels/{c}/messages"), Response::json(404, "{}"));
  // A 404 is handled differently from the 502 above: the service is reachable and says the channel
  // is not accessible, so serving the cache would show content the account may no longer read.
  auto refused = messages("c1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            QueltError(ErrorKind::Server, "Réponse inattendue du serveur : discussion inaccessible (HTTP 404)."));
  auto& conn = db();
  EXPECT_EQ(conn.query_one<std::int64_t>("SELECT COUNT(*) FROM chat_channel WHERE id = 'c1'").value(), 0);
  EXPECT_EQ(conn.query_one<std::int64_t>("SELECT COUNT(*) FROM chat_message WHERE channel_id = 'c1' AND state = 'sent'").value(), 0);
  // What the user wrote is kept even though the channel is forgotten. The column is expected to
  // read 'pending' whether or not the service has already refused the message.
  EXPECT_EQ(conn.query_one<std::int64_t>("SELECT COUNT(*) FROM chat_message WHERE channel_id = 'c1' AND state = 'pending'").value(), 1);
}

// The page is read while a message is on its way: the service answers the page without it, and the
// message's answer is applied here before the page comes back. It is on the page once, sent, whether
// it was written before the read began or while it ran; one still unanswered is on it, pending.
TEST_F(ChatFacade, AMessageSentWhileThePageIsReadIsOnThatPage) {
  service.set_channels("o1", json::array({{{"id", "c1"}, {"organisationId", "o1"}}}));
  ASSERT_TRUE(channels("o1"));
  service.add_many("c1", "m", 3, 0);
  auto& conn = db();
  auto state_of = [&](const std::string& key) {
    return conn.query_one<std::string>("SELECT state FROM chat_message WHERE client_key = ?1", key).value_or("");
  };

  // The values are also used as numbers: each round leaves one more message behind, so the pages
  // hold 3 + 1, 3 + 2 and 3 + 3 messages. Changing the order breaks that count.
  enum class When { BeforeTheRead, DuringTheRead, Unanswered };
  for (const When when : {When::BeforeTheRead, When::DuringTheRead, When::Unanswered}) {
    const std::string body = fmt::format("envoi {}", static_cast<int>(when));
    SCOPED_TRACE(body);
    // Left empty until the message is written, which tells the later step whether this round still
    // has to send it.
    std::optional<Outcome<ChatMessage>> sent;
    const auto before = service.created().size();
    if (when == When::BeforeTheRead) {
      // Written, and on its way to the service when the read begins.
      service.hold_posts(true);
      // Counted before the send, so that the wait sees this round's request and not one from an
      // earlier round. The service now has the request and holds back its answer.
      const auto posts = world.service.requests_to("POST", "/v1/chat/channels/c1/messages").size();
      sent = send("c1", body);
      ASSERT_TRUE(*sent) << describe(*sent);
      ASSERT_TRUE(eventually(
          [&] { return world.service.requests_to("POST", "/v1/chat/channels/c1/messages").size() == posts + 1; }));
    }
    // The page request will be held by the service until it is released, which gives the steps
    // below a fixed place inside the read.
    service.hold_messages("c1");
    Pending<MessagePage> read;
    // Started without waiting, unlike the fixture's messages(): waiting here would never end,
    // since the service holds the answer until further down.
    world.facade->chat_messages("c1", std::nullopt, read.reply(world.loop));
    ASSERT_TRUE(eventually([&] { return service.held_messages() == 1; }));
    // Set once the page request has arrived, so the message alone is affected and the held page
    // can still be answered.
    if (when == When::Unanswered) service.set_offline(true);
    if (!sent) {
      sent = send("c1", body);
      ASSERT_TRUE(*sent) << describe(*sent);
    }
    const auto key = *(*sent)->client_key;
    if (when != When::Unanswered) {
      service.hold_posts(false);
      // Both the service and the local row must be done before the page is released. Otherwise the
      // page could come back first, and the case under test would not occur.
      ASSERT_TRUE(eventually([&] { return service.created().size() == before + 1 && state_of(key) == "sent"; }));
    }
    service.release_messages();
    auto page = read.get();
    ASSERT_TRUE(page) << describe(page);
    std::vector<const ChatMessage*> shown;
    for (const auto& m : page->messages) {
      if (m.body == body) shown.push_back(&m);
    }
    // Exactly one: none would mean that the page's answer hid the message, two that the local row
    // and the service's version were not recognised as the same.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]->client_key, key);
    if (when == When::Unanswered) {
      EXPECT_EQ(shown[0]->state, MessageState::Pending);
      EXPECT_TRUE(shown[0]->own);
    } else {
      EXPECT_EQ(shown[0]->state, MessageState::Sent);
      EXPECT_TRUE(shown[0]->id.has_value());
      // Compares addresses, so it checks that this very entry is the last of the page.
      EXPECT_EQ(&page->messages.back(), shown[0]) << "the newest";
    }
    // The service's three, one per earlier round, this one.
    EXPECT_EQ(page->messages.size(), 4u + static_cast<std::size_t>(when));
    EXPECT_FALSE(page->older);
  }
  service.set_offline(false);
}

TEST_F(ChatFacade, AChannelNeverCaughtUpIsIncompleteOffline) {
  service.set_channels("o1", json::array({{{"id", "c1"}, {"organisationId", "o1"}}, {{"id", "c2"}, {"organisationId", "o1"}}}));
  ASSERT_TRUE(channels("o1"));
  {
    // Puts a message into the cache directly, as a live event might, without reading a page. The
    // channel then has a message but no point up to which it is known to be complete. The block
    // ends the use of this connection before the facade reads again.
    auto conn = state()->chat().inner()->conn();
    ASSERT_TRUE(chat::upsert(*conn, json{{"id", "l1"}, {"channelId", "c1"}, {"creationDate", FakeChat::date(3)}}));
  }
  service.set_offline(true);
  auto live = messages("c1");
  ASSERT_TRUE(live) << describe(live);
  // A lone cached message in a channel that was not caught up may have unknown neighbours, so the
  // page says so. c2 was not caught up either, but with nothing cached it is simply empty.
  EXPECT_TRUE(live->incomplete);
  EXPECT_EQ(live->messages.size(), 1u);
  auto empty = messages("c2");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->incomplete);
  EXPECT_TRUE(empty->messages.empty());
}

TEST_F(ChatFacade, PresenceCountsOthersSeenLately) {
  const std::string now = "2024-05-01T10:00:00Z";
  // Ages are measured from serverTime, not from the local clock. u1 is the viewer and is left out;
  // u2 is exactly 90 s old and counts; u3 is 90.5 s old and does not; u4 is not visible; u5 is in
  // a state that does not count; u6 has no date and counts.
  service.set_presence("o1", json{{"serverTime", now},
                                  {"entries", json::array({
                                                  {{"userId", "u1"}, {"state", "ACTIVE"}, {"lastSeenAt", now}},
                                                  {{"userId", "u2"}, {"state", "ACTIVE"}, {"lastSeenAt", "2024-05-01T09:58:30Z"}},
                                                  {{"userId", "u3"}, {"state", "IDLE"}, {"lastSeenAt", "2024-05-01T09:58:29.5Z"}},
                                                  {{"userId", "u4"}, {"state", "ACTIVE"}, {"visible", false}},
                                                  {{"userId", "u5"}, {"state", "AWAY"}, {"lastSeenAt", now}},
                                                  {{"userId", "u6"}, {"state", "IDLE"}},
                                              })}});
  auto count = world.call<std::uint32_t>([&](auto r) { world.facade->chat_presence("o1", std::move(r)); });
  ASSERT_TRUE(count) << describe(count);
  EXPECT_EQ(*count, 2u);  // u2 seen 90 s ago, u6 without a date
}

TEST_F(ChatFacade, NotificationLevel) {
  service.set_channels("o1", json::array({{{"id", "c1"}, {"organisationId", "o1"}, {"name", "Général"}, {"unreadCount", 2}}}));
  ASSERT_TRUE(channels("o1"));
  const auto stored = [&] {
    return json::parse(db().query_one<std::string>("SELECT json FROM chat_channel WHERE id = 'c1'").value());
  };
  const json original = stored();

  service.set_offline(true);
  // Unlike a message, a level change is not queued for later: offline it fails at once and the
  // cached channel keeps its old level.
  auto offline = level("c1", ChannelNotificationLevel::Muted);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error(), QueltError(ErrorKind::Offline, "Hors ligne : réessayez au retour du réseau."));
  EXPECT_EQ(stored(), original);
  service.set_offline(false);

  world.service.enqueue("POST", test::Match::pattern("/v1/chat/channels/{c}/notificationLevel"), Response::json(500, "{}"));
  // A 500 is treated like an absent network, a 409 as a definite refusal by the service with its
  // code in the text. Neither may touch the cached record.
  EXPECT_EQ(level("c1", ChannelNotificationLevel::Muted).error().kind(), ErrorKind::Offline);
  world.service.enqueue("POST", test::Match::pattern("/v1/chat/channels/{c}/notificationLevel"), Response::json(409, "{}"));
  EXPECT_EQ(level("c1", ChannelNotificationLevel::Muted).error(),
            QueltError(ErrorKind::Server, "Réponse inattendue du serveur : niveau de notification refusé (HTTP 409)."));
  EXPECT_EQ(stored(), original);

  ASSERT_TRUE(level("c1", ChannelNotificationLevel::Muted));
  json expected = original;
  expected["notificationLevel"] = "MUTED";
  // Comparing the whole record shows that a single key changed and that the rest of the cached
  // JSON was kept.
  EXPECT_EQ(stored(), expected);
  EXPECT_EQ(service.levels().back(), (json{{"level", "MUTED"}}));
  auto listed = channels("o1");
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0].unread_count, 2u);
}

TEST_F(ChatFacade, TwoMessagesAndAReadMarkerWrittenOfflineGoInOrder) {
  service.set_channels("o1", json::array({{{"id", "c1"}, {"organisationId", "o1"}}}));
  service.add_many("c1", "m", 3, 0);
  ASSERT_TRUE(channels("o1"));
  // Needed before mark_read("c1", "m2"): the message must be cached, because the marker is built
  // from its date.
  ASSERT_TRUE(messages("c1"));
  service.set_offline(true);
  ASSERT_TRUE(send("c1", "un"));
  ASSERT_TRUE(send("c1", "deux"));
  ASSERT_TRUE(mark_read("c1", "m2"));
  service.set_offline(false);
  world.facade->network_back();
  // The marker was written last and the lane keeps its order, so once it has arrived both messages
  // must be there too and can be checked without waiting.
  ASSERT_TRUE(eventually([&] { return service.read_markers().size() == 1; }));
  ASSERT_EQ(service.created().size(), 2u);
  EXPECT_EQ(service.created()[0]["body"], "un");
  EXPECT_EQ(service.created()[1]["body"], "deux");
  EXPECT_EQ(service.read_markers()[0], (json{{"upTo", FakeChat::date(2)}}));
  std::vector<std::string> order;
  for (const auto& r : world.service.requests()) {
    if (r.method == "POST" && r.path.starts_with("/v1/chat/")) order.push_back(r.path);
  }
  // Attempts while offline repeat the first message.
  std::vector<std::string> answered;
  for (const auto& path : order) {
    // Keeps a path when it differs from the previous one, so repeats and the two messages in a row
    // become a single entry. For example messages, messages, messages, read becomes messages,
    // read; a marker sent between the messages would give three entries or more.
    if (answered.empty() || answered.back() != path) answered.push_back(path);
  }
  EXPECT_EQ(answered, (std::vector<std::string>{"/v1/chat/channels/c1/messages", "/v1/chat/channels/c1/read"}));
}


// ---- Live changes ----

TEST(ChatNotes, FromTheChangesOfTheCache) {
  // The organisation is always o1 here and travels with the event, not in its payload.
  const auto note = [](std::string type, json payload) {
    return chat_note(chat::ChatChange{events::UserEvent{std::move(type), "o1", std::move(payload)}});
  };
  EXPECT_EQ(chat_note(chat::ChatChange::resync()), ChatEvent{ChatEvent::Resync{}});
  EXPECT_EQ(note("chat-message-created", {{"id", "m1"}, {"channelId", "c1"}}),
            (ChatEvent{ChatEvent::MessageCreated{"o1", "c1", "m1"}}));
  // An id that is not a string is treated as missing. The message id can be absent, while a
  // missing channel becomes an empty string, as that field is not optional.
  EXPECT_EQ(note("chat-message-created", {{"id", 7}}), (ChatEvent{ChatEvent::MessageCreated{"o1", "", std::nullopt}}));
  EXPECT_EQ(note("chat-message-updated", {{"id", "m1"}, {"channelId", "c1"}}),
            (ChatEvent{ChatEvent::MessageChanged{"o1", "c1", "m1"}}));
  // The payload's own id is the reaction's. The event must name the message it belongs to, taken
  // from messageId.
  EXPECT_EQ(note("chat-reaction-changed", {{"id", "r1"}, {"messageId", "m1"}, {"channelId", "c1"}}),
            (ChatEvent{ChatEvent::MessageChanged{"o1", "c1", "m1"}}));
  EXPECT_EQ(note("chat-channel-read", json::object()), (ChatEvent{ChatEvent::ChannelRead{""}}));
  // An event about a channel may carry it as plain "id". This is the fallback, and channelId wins
  // when both are present, as the next check shows.
  EXPECT_EQ(note("chat-channel-updated", {{"id", "c2"}}), (ChatEvent{ChatEvent::Other{"chat-channel-updated", "o1", "c2"}}));
  EXPECT_EQ(note("chat-channel-updated", {{"id", "c2"}, {"channelId", "c3"}}),
            (ChatEvent{ChatEvent::Other{"chat-channel-updated", "o1", "c3"}}));
  // Types are matched with their exact case, so this one is passed on as an unrecognised type. A
  // null payload is accepted and gives no channel.
  EXPECT_EQ(note("Chat-Message-Created", nullptr), (ChatEvent{ChatEvent::Other{"Chat-Message-Created", "o1", std::nullopt}}));
}

// Signed in with the live stream on; the service's stream is pushed by the test.
class ChatLive : public ChatFacade {
 protected:
  ChatLive() : ChatFacade(/*live=*/true) {}
  void SetUp() override {
    // The route has to exist before the base SetUp signs in, because signing in is what makes the
    // facade open the stream.
    world.service.route("GET", "/v1/me/events", Response::event_stream());
    ChatFacade::SetUp();
    stream = world.service.wait_for_stream(0, 20s);
    ASSERT_TRUE(stream);
    // Events come after the catch-ups of the start and of the opening: once this one is heard,
    // no catch-up runs until the stream opens again.
    push("x-ready", json::object());
    ASSERT_TRUE(eventually([&] { return count_of<ChatEvent::Other>() == 1; }));
    // A type the facade does not know is still reported, which is what makes it usable as a signal
    // that the stream is being followed.
    EXPECT_EQ(chats().back(), (ChatEvent{ChatEvent::Other{"x-ready", "o1", std::nullopt}}));
    service.set_channels("o1", json::array({{{"id", "c1"}, {"organisationId", "o1"}}}));
    // Caches c1, so that unread_of finds a row and a later catch-up has a channel to work on.
    ASSERT_TRUE(channels("o1"));
  }

  void push(const std::string& type, const json& payload) {
    stream->send_event(json{{"type", type}, {"organisationId", "o1"}, {"payload", payload}}.dump());
  }
  std::int64_t unread_of(const std::string& channel) {
    return db().query_one<std::int64_t>("SELECT unread_count FROM chat_channel WHERE id = ?1", channel).value();
  }
  template <class V>
  std::size_t count_of() {
    std::size_t n = 0;
    for (const auto& e : chats()) n += std::holds_alternative<V>(e.value) ? 1 : 0;
    return n;
  }
  // A Resync heard after the first `from` chat events.
  bool resync_after(std::size_t from) {
    // Pass the number of events heard before the action under test, so that a Resync from an
    // earlier catch-up is not taken for the new one.
    return eventually([&] {
      auto events = chats();
      for (std::size_t i = from; i < events.size(); ++i) {
        if (std::holds_alternative<ChatEvent::Resync>(events[i].value)) return true;
      }
      return false;
    }, 90s);
  }
  std::vector<std::string> catch_up_targets() {
    std::vector<std::string> out;
    for (const auto& r : world.service.requests_to("GET", "/v1/chat/channels/c1/messages")) {
      // Catch-up asks for 100 messages at a time and an ordinary page for 50, which is what tells
      // the two apart on the same path.
      if (r.target.find("limit=100") != std::string::npos) out.push_back(r.target);
    }
    return out;
  }
  // Drops the open stream and waits for the next one (the follow task catches up when it opens).
  void reconnect() {
    // Read before the drop: streams are numbered from 0, so with one opened so far the next has
    // index 1. Read afterwards, the count could already include the new stream and the wait would
    // be for one too many.
    const std::size_t next = world.service.stream_count();
    stream->drop();
    stream = world.service.wait_for_stream(next, 60s);
    ASSERT_TRUE(stream);
  }

  std::shared_ptr<test::BodyStream> stream;
};

TEST_F(ChatLive, NewMessagesRaiseTheUnreadCountOnce) {
  const json other = {{"id", "m1"}, {"channelId", "c1"}, {"senderId", "u2"}, {"creationDate", FakeChat::date(1)},
                      {"body", "salut"}};
  push("chat-message-created", other);
  ASSERT_TRUE(eventually([&] { return count_of<ChatEvent::MessageCreated>() == 1; }));
  // Read without waiting: the cache must be updated before the listener hears of the message, so
  // that a reader reacting to the event finds the new count.
  EXPECT_EQ(unread_of("c1"), 1);
  push("chat-message-created", other);  // now cached: no raise, still reported
  json own = other;
  own["id"] = "m2";
  // The account's own id in another form, with spaces, prefix and a capital. It must be
  // recognised, or the user's own message would count as unread.
  own["senderId"] = " user_U1 ";
  push("chat-message-created", own);
  json system = other;
  system["id"] = "m3";
  system["systemEvent"] = {{"kind", "JOINED"}};
  push("chat-message-created", system);
  // Waits for all four events before checking that the count did not move. Checked earlier, it
  // would pass simply because the later events had not been handled.
  ASSERT_TRUE(eventually([&] { return count_of<ChatEvent::MessageCreated>() == 4; }));
  EXPECT_EQ(unread_of("c1"), 1);
  EXPECT_EQ(db().query_one<std::int64_t>("SELECT COUNT(*) FROM chat_message WHERE channel_id = 'c1'").value(), 3);
  bool found = false;
  for (const auto& e : chats()) {
    if (const auto* created = std::get_if<ChatEvent::MessageCreated>(&e.value)) {
      EXPECT_EQ(created->organisation_id, "o1");
      EXPECT_EQ(created->channel_id, "c1");
      found = found || created->message_id == "m3";
    }
  }
  EXPECT_TRUE(found);

  push("chat-channel-read", {{"channelId", "c1"}});
  ASSERT_TRUE(eventually([&] { return count_of<ChatEvent::ChannelRead>() == 1; }));
  EXPECT_EQ(unread_of("c1"), 0);
}

TEST_F(ChatLive, AMessageAnnouncedBeforeTheLanesAnswerEndsAsOneRow) {
  // Being offline affects the requests; the open stream still delivers the event pushed below.
  service.set_offline(true);
  auto pending = send("c1", "bonjour");
  ASSERT_TRUE(pending) << describe(pending);
  const std::string key = *pending->client_key;
  // The service numbers its first message "srv-1", dated 100,001 s after its base date.
  push("chat-message-created", {{"id", "srv-1"}, {"channelId", "c1"}, {"senderId", "u2"},
                                {"creationDate", FakeChat::date(100'001)}, {"clientKey", key}, {"body", "bonjour"}});
  ASSERT_TRUE(eventually([&] { return count_of<ChatEvent::MessageCreated>() == 1; }));
  service.set_offline(false);
  world.facade->network_back();
  // The message was already announced through the stream, but the lane still finishes its action
  // and reports it as sent.
  ASSERT_TRUE(eventually([&] { return first<ChatEvent::MessageSent>().has_value(); }));
  ASSERT_EQ(service.created().size(), 1u);
  // Checks the id assumed in the pushed event. If the service numbered its messages differently,
  // the single row below would prove nothing.
  EXPECT_EQ(service.created()[0]["id"], "srv-1");
  auto rows = db().query_all<std::string, std::string, std::string>(
      "SELECT id, state, client_key FROM chat_message WHERE channel_id = 'c1'");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0], std::make_tuple(std::string("srv-1"), std::string("sent"), key));
}

TEST_F(ChatLive, CatchUpAfterTheStreamCameBack) {
  service.add_many("c1", "old", 10, 0);
  ASSERT_TRUE(messages("c1"));  // the watermark: the tenth message
  // The date up to which the cached channel is known to be complete. The column can be null, so a
  // channel without one and a failed query both give no value.
  const auto mark = [&] {
    return db()
        .query_one<std::optional<std::string>>("SELECT synced_until FROM chat_channel WHERE id = 'c1'")
        .value_or(std::nullopt);
  };
  ASSERT_EQ(mark(), FakeChat::date(9));

  // 250 new while the stream is away: three pages, the last reaching back to the watermark.
  service.add_many("c1", "new", 250, 100);
  auto before = catch_up_targets();
  const std::size_t heard = chats().size();
  reconnect();
  ASSERT_TRUE(eventually([&] { return mark() == FakeChat::date(349); }, 90s));
  ASSERT_TRUE(resync_after(heard));
  auto targets = catch_up_targets();
  // Drops the requests made before this reconnection, so that the positions below start at its
  // first page.
  std::vector<std::string> added(targets.begin() + long(before.size()), targets.end());
  ASSERT_EQ(added.size(), 3u);
  EXPECT_EQ(added[0], "/v1/chat/channels/c1/messages?limit=100");
  EXPECT_EQ(added[1], "/v1/chat/channels/c1/messages?limit=100&before=2099-05-01T00%3A04%3A10.000Z");
  EXPECT_EQ(added[2], "/v1/chat/channels/c1/messages?limit=100&before=2099-05-01T00%3A02%3A30.000Z");
  EXPECT_EQ(db().query_one<std::int64_t>("SELECT COUNT(*) FROM chat_message WHERE channel_id = 'c1'").value(), 260);

  // Over a thousand new: ten pages, the older cache dropped.
  test::LogCapture logs(1024, spdlog::level::trace);
  // Dates run from 1000 to 2099 s. Ten pages of 100 reach back to 1100 s, still short of the
  // watermark at 349 s, so 100 messages remain unread in between. Keeping the older rows would
  // hide that hole, so they are dropped and 1000 rows remain.
  service.add_many("c1", "more", 1100, 1000);
  before = catch_up_targets();
  reconnect();
  ASSERT_TRUE(eventually([&] { return mark() == FakeChat::date(2099); }, 90s));
  EXPECT_EQ(catch_up_targets().size() - before.size(), 10u);
  EXPECT_EQ(db().query_one<std::int64_t>("SELECT COUNT(*) FROM chat_message WHERE channel_id = 'c1'").value(), 1000);
  EXPECT_EQ(db().query_one<std::int64_t>(
                "SELECT COUNT(*) FROM chat_message WHERE channel_id = 'c1' AND id NOT LIKE 'more%'").value(),
            0);
  EXPECT_NE(logs.text().find("chat: channel c1: gap too long, older cache dropped\n"), std::string::npos);

  // Out of reach during the organisations step: no channel request, a resync all the same.
  service.set_offline(true);
  // These counts are taken before the stream is dropped, so the checks below see what this one
  // reconnection asked for.
  const auto channel_gets = world.service.requests_to("GET", "/v1/chat/channels/c1/messages").size();
  const auto lists = world.service.requests_to("GET", "/v1/organisations/o1/chat/channels").size();
  const std::size_t heard_offline = chats().size();
  reconnect();
  ASSERT_TRUE(eventually(
      [&] { return world.service.requests_to("GET", "/v1/organisations/o1/chat/channels").size() > lists; }, 60s));
  // The Resync marks the end of the attempt, even a failed one. Waiting for it first gives meaning
  // to the next check, as a channel request would have been made by then.
  ASSERT_TRUE(resync_after(heard_offline));
  EXPECT_EQ(world.service.requests_to("GET", "/v1/chat/channels/c1/messages").size(), channel_gets);
}

}  // namespace
}  // namespace quelt::ffi
