// The Discussions area: Discussions opened for a signed-in state, its records for the interface,
// sending (the attachments read off the interface's thread first, chat_attachments.cpp),
// discarding, read markers, and the online reads that fall back on the cache.
#include <utility>

#include "chat_body.hpp"
#include "ffi/chat_convert.hpp"
#include "ffi/facade.hpp"

namespace quelt::ffi {

// ---- Converters ----

namespace {

std::uint64_t unsigned_count(std::int64_t count) { return count < 0 ? 0 : static_cast<std::uint64_t>(count); }

MessageState state_of(chat::MessageState state) {
  switch (state) {
    case chat::MessageState::Pending: return MessageState::Pending;
    case chat::MessageState::Blocked: return MessageState::Blocked;
    case chat::MessageState::Sent: break;
  }
  return MessageState::Sent;
}

BodySegment segment_of(chat_body::Segment segment) {
  switch (segment.kind) {
    case chat_body::Segment::Kind::Mention: return BodySegment{BodySegment::Mention{std::move(segment.text)}};
    case chat_body::Segment::Kind::Document:
      return BodySegment{BodySegment::Document{std::move(segment.text), std::move(segment.link)}};
    case chat_body::Segment::Kind::Text: break;
  }
  return BodySegment{BodySegment::Text{std::move(segment.text)}};
}

}  // namespace

ChannelNotificationLevel level_of(chat::NotificationLevel level) {
  switch (level) {
    case chat::NotificationLevel::Mentions: return ChannelNotificationLevel::Mentions;
    case chat::NotificationLevel::Muted: return ChannelNotificationLevel::Muted;
    case chat::NotificationLevel::All: break;
  }
  return ChannelNotificationLevel::All;
}

chat::NotificationLevel level_of(ChannelNotificationLevel level) {
  switch (level) {
    case ChannelNotificationLevel::Mentions: return chat::NotificationLevel::Mentions;
    case ChannelNotificationLevel::Muted: return chat::NotificationLevel::Muted;
    case ChannelNotificationLevel::All: break;
  }
  return chat::NotificationLevel::All;
}

ChannelInfo channel_of(chat::Channel channel) {
  return ChannelInfo{
      .id = std::move(channel.id),
      .organisation_id = std::move(channel.organisation_id),
      .organisation_label = std::move(channel.organisation_label),
      .organisation_logo_url = std::move(channel.organisation_logo_url),
      .name = std::move(channel.name),
      .topic = std::move(channel.topic),
      .unread_count = unsigned_count(channel.unread_count),
      .mention_count = unsigned_count(channel.mention_count),
      .archived = channel.archived,
      .is_default = channel.is_default,
      .secret = channel.secret,
      .allow_external = channel.allow_external,
      .member = channel.member,
      .notification_level = level_of(channel.notification_level),
      .first_unread_mention_id = std::move(channel.first_unread_mention_id),
      .last_message_date = std::move(channel.last_message_date),
      .last_message_preview = std::move(channel.last_message_preview),
  };
}

ChatMessage message_of(chat::Message message, const Viewer& viewer) {
  ChatMessage out;
  out.own = message.state == chat::MessageState::Sent ? chat_body::is_own(message.sender_id, viewer.user_id) : true;
  if (!message.deleted) {
    auto segments = chat_body::segments(message.body, message.json, viewer.web_base);
    out.segments.reserve(segments.size());
    for (auto& segment : segments) out.segments.push_back(segment_of(std::move(segment)));
  }
  out.attachments.reserve(message.attachments.size());
  for (auto& a : message.attachments) {
    out.attachments.push_back(
        AttachmentInfo{std::move(a.id), std::move(a.filename), std::move(a.content_type), a.size, std::move(a.url)});
  }
  out.id = std::move(message.id);
  out.client_key = std::move(message.client_key);
  out.channel_id = std::move(message.channel_id);
  out.sender_id = std::move(message.sender_id);
  out.sender_name = std::move(message.sender_name);
  out.body = std::move(message.body);
  out.created_at = std::move(message.creation_date);
  out.edited_at = std::move(message.edited_date);
  out.deleted = message.deleted;
  out.reply_to = std::move(message.reply_to);
  out.state = state_of(message.state);
  return out;
}

MessagePage page_of(chat::Page page, const Viewer& viewer) {
  MessagePage out;
  out.messages.reserve(page.messages.size());
  for (auto& message : page.messages) out.messages.push_back(message_of(std::move(message), viewer));
  out.older = std::move(page.older);
  out.synced_until = std::move(page.synced_until);
  out.offline = page.offline;
  out.incomplete = page.incomplete;
  return out;
}

FoundMessage found_of(chat::Found found, const Viewer& viewer) {
  return FoundMessage{message_of(std::move(found.message), viewer), std::move(found.organisation_id)};
}

UnreadSummary unread_of(const chat::Unread& unread) {
  UnreadSummary out;
  for (const auto& [organisation, count] : unread.by_organisation)
    out.by_organisation.push_back(OrganisationUnread{organisation, unsigned_count(count)});
  out.total = unsigned_count(unread.total);
  out.mentions = unsigned_count(unread.mentions);
  out.from_cache = unread.from_cache;
  return out;
}

// ---- Live changes ----

ChatEvent chat_note(const chat::ChatChange& change) {
  if (!change.event) return ChatEvent{ChatEvent::Resync{}};
  const auto& event = *change.event;
  const auto& payload = event.payload;
  auto channel = chat::text_of(payload, "channelId");
  if (event.type == "chat-message-created")
    return ChatEvent{ChatEvent::MessageCreated{event.organisation_id, channel.value_or(""), chat::text_of(payload, "id")}};
  if (event.type == "chat-message-updated")
    return ChatEvent{ChatEvent::MessageChanged{event.organisation_id, std::move(channel), chat::text_of(payload, "id")}};
  if (event.type == "chat-reaction-changed") {
    return ChatEvent{
        ChatEvent::MessageChanged{event.organisation_id, std::move(channel), chat::text_of(payload, "messageId")}};
  }
  if (event.type == "chat-channel-read") return ChatEvent{ChatEvent::ChannelRead{channel.value_or("")}};
  if (!channel) channel = chat::text_of(payload, "id");
  return ChatEvent{ChatEvent::Other{event.type, event.organisation_id, std::move(channel)}};
}

namespace {

// Discussions' changes into chat notes; a lag into one resync.
asio::awaitable<void> chat_fan_in(rt::BroadcastReceiver<chat::ChatChange> changes, Notifier notifier) {
  for (;;) {
    auto got = co_await changes.recv();
    if (got) {
      notifier.send(Note{Note::Chat{chat_note(*got)}});
    } else if (got.error().is_lagged()) {
      notifier.send(Note::resync());
    } else {
      co_return;
    }
  }
}

}  // namespace

// ---- Opening ----

Result<Opened<chat::Chat>> open_chat(const StartContext& context, const queue::Queue& queue) {
  auto chat = TRY(chat::Chat::open(context.session, queue));
  Opened<chat::Chat> opened{std::move(chat), {}};
  opened.tasks.push_back(rt::spawn(context.executor, chat_fan_in(opened.handle.changes(), context.notifier)));
  return opened;
}

Viewer Signed::viewer() const { return Viewer{m_session.account().id, m_web_base}; }

// ---- Sending ----

namespace {

struct Outgoing {
  std::string channel;
  std::string text;
  std::optional<std::string> reply_to;
};

asio::awaitable<void> send_message(std::shared_ptr<detail::Shared> shared, Outgoing outgoing,
                                   std::vector<std::filesystem::path> paths, detail::Delivery<ChatMessage> delivery) {
  // The files are read on the blocking pool, with no account needed yet.
  auto read = [paths = std::move(paths)] { return attachments_of(paths); };
  auto joined = co_await rt::blocking(std::move(read));
  if (!joined) {
    delivery.deliver(std::unexpected(QueltError::internal()));
    co_return;
  }
  if (!*joined) {
    delivery.deliver(std::unexpected(std::move(*joined).error()));
    co_return;
  }
  auto state = shared->current();
  if (!state) {
    delivery.deliver(std::unexpected(QueltError::not_signed_in()));
    co_return;
  }
  auto job = [outgoing = std::move(outgoing), attachments = std::move(**joined)](
                 const std::shared_ptr<Signed>& signed_in) mutable -> Result<ChatMessage> {
    auto sent = TRY(signed_in->chat().send(outgoing.channel, std::move(outgoing.text), std::move(outgoing.reply_to),
                                           std::move(attachments)));
    return message_of(std::move(sent), signed_in->viewer());
  };
  co_await detail::run_blocking<ChatMessage>(std::move(job), std::move(state), std::move(delivery));
}

}  // namespace

void QueltDesktop::chat_send(std::string channel_id, std::string text, std::vector<std::string> paths,
                             std::optional<std::string> reply_to, Reply<ChatMessage> reply) {
  detail::Delivery<ChatMessage> delivery(m_inside->shared->main_thread, std::move(reply));
  if (!m_inside->shared->current()) return delivery.deliver(std::unexpected(QueltError::not_signed_in()));
  Outgoing outgoing{std::move(channel_id), std::move(text), std::move(reply_to)};
  std::vector<std::filesystem::path> files(paths.begin(), paths.end());
  rt::spawn_detached(m_inside->shared->executor,
                     send_message(m_inside->shared, std::move(outgoing), std::move(files), std::move(delivery)));
}

void QueltDesktop::chat_discard(std::string client_key, Reply<void> reply) {
  auto job = [key = std::move(client_key)](const std::shared_ptr<Signed>& state) { return state->chat().discard(key); };
  blocking<void>(std::move(job), std::move(reply));
}

void QueltDesktop::chat_mark_read(std::string channel_id, std::string message_id, Reply<void> reply) {
  auto job = [channel = std::move(channel_id), message = std::move(message_id)](const std::shared_ptr<Signed>& state) {
    return state->chat().mark_read(channel, message);
  };
  blocking<void>(std::move(job), std::move(reply));
}

// ---- Reading ----

namespace {

asio::awaitable<Result<std::vector<ChannelInfo>>> read_channels(std::shared_ptr<Signed> state, std::string organisation,
                                                               bool archived) {
  auto op = archived ? state->chat().archived_channels(std::move(organisation))
                     : state->chat().channels(std::move(organisation));
  CO_TRY(auto channels, co_await std::move(op));
  std::vector<ChannelInfo> out;
  out.reserve(channels.size());
  for (auto& channel : channels) out.push_back(channel_of(std::move(channel)));
  co_return out;
}

asio::awaitable<Result<std::vector<FoundMessage>>> read_search(std::shared_ptr<Signed> state, std::string query) {
  auto op = state->chat().search(std::move(query));
  CO_TRY(auto hits, co_await std::move(op));
  const Viewer viewer = state->viewer();
  std::vector<FoundMessage> out;
  out.reserve(hits.size());
  for (auto& hit : hits) out.push_back(found_of(std::move(hit), viewer));
  co_return out;
}

asio::awaitable<Result<MessagePage>> read_messages(std::shared_ptr<Signed> state, std::string channel,
                                                   std::optional<std::string> before) {
  auto op = state->chat().messages(std::move(channel), std::move(before));
  CO_TRY(auto page, co_await std::move(op));
  co_return page_of(std::move(page), state->viewer());
}

asio::awaitable<Result<UnreadSummary>> read_unread(std::shared_ptr<Signed> state) {
  auto op = state->chat().unread();
  CO_TRY(auto unread, co_await std::move(op));
  co_return unread_of(unread);
}

asio::awaitable<Result<std::uint32_t>> read_presence(std::shared_ptr<Signed> state, std::string organisation) {
  auto op = state->chat().presence(std::move(organisation));
  co_return co_await std::move(op);
}

asio::awaitable<Result<void>> write_level(std::shared_ptr<Signed> state, std::string channel,
                                          ChannelNotificationLevel level) {
  auto op = state->chat().set_notification_level(std::move(channel), level_of(level));
  co_return co_await std::move(op);
}

}  // namespace

void QueltDesktop::chat_channels(std::string organisation_id, Reply<std::vector<ChannelInfo>> reply) {
  auto job = [id = std::move(organisation_id)](std::shared_ptr<Signed> state) {
    return read_channels(std::move(state), id, false);
  };
  on<std::vector<ChannelInfo>>(std::move(job), std::move(reply));
}

void QueltDesktop::chat_archived_channels(std::string organisation_id, Reply<std::vector<ChannelInfo>> reply) {
  auto job = [id = std::move(organisation_id)](std::shared_ptr<Signed> state) {
    return read_channels(std::move(state), id, true);
  };
  on<std::vector<ChannelInfo>>(std::move(job), std::move(reply));
}

void QueltDesktop::chat_search(std::string query, Reply<std::vector<FoundMessage>> reply) {
  auto job = [query = std::move(query)](std::shared_ptr<Signed> state) { return read_search(std::move(state), query); };
  on<std::vector<FoundMessage>>(std::move(job), std::move(reply));
}

void QueltDesktop::chat_messages(std::string channel_id, std::optional<std::string> before, Reply<MessagePage> reply) {
  auto job = [channel = std::move(channel_id), before = std::move(before)](std::shared_ptr<Signed> state) {
    return read_messages(std::move(state), channel, before);
  };
  on<MessagePage>(std::move(job), std::move(reply));
}

void QueltDesktop::chat_unread(Reply<UnreadSummary> reply) {
  auto job = [](std::shared_ptr<Signed> state) { return read_unread(std::move(state)); };
  on<UnreadSummary>(std::move(job), std::move(reply));
}

void QueltDesktop::chat_presence(std::string organisation_id, Reply<std::uint32_t> reply) {
  auto job = [id = std::move(organisation_id)](std::shared_ptr<Signed> state) {
    return read_presence(std::move(state), id);
  };
  on<std::uint32_t>(std::move(job), std::move(reply));
}

void QueltDesktop::chat_set_notification_level(std::string channel_id, ChannelNotificationLevel level,
                                               Reply<void> reply) {
  auto job = [channel = std::move(channel_id), level](std::shared_ptr<Signed> state) {
    return write_level(std::move(state), channel, level);
  };
  on<void>(std::move(job), std::move(reply));
}

}  // namespace quelt::ffi
