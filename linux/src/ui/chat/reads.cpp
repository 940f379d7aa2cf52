// The list's reads: channels and presence per organisation, and the server's message search. Each
// runs as a main-context task holding the page, and touches the state only between its waits.
#include <spdlog/spdlog.h>

#include "model/chat_page.hpp"
#include "ui/chat/page.hpp"
#include "ui/ctx.hpp"

namespace quelt::ui::chat {

void ChatPage::refresh_channels() {
  std::vector<std::string> ids;
  m_state.read([&](const State& s) {
    for (const auto& o : s.organisations) ids.push_back(o.id);
  });
  if (ids.empty()) return;
  spawn(run_refresh(shared_from_this(), std::move(ids)));
}

Task<void> ChatPage::run_refresh(std::shared_ptr<ChatPage> self, std::vector<std::string> ids) {
  const auto core = self->m_ctx->core();
  // One organisation after the other: the server sees one read at a time from this page.
  std::map<std::string, std::vector<ffi::ChannelInfo>> read;
  for (const auto& id : ids) {
    auto channels = co_await call(core, &ffi::QueltDesktop::chat_channels, id);
    if (channels) {
      read[id] = std::move(*channels);
    } else {
      spdlog::info("chat channels: {}", channels.error().code());
    }
  }

  std::optional<std::map<std::string, std::uint32_t>> presence;
  const bool due =
      model::chat::presence_due(self->m_state.read([](const State& s) { return s.presence_at; }),
                                 std::chrono::steady_clock::now());
  if (due && self->m_ctx->online.get()) {
    presence.emplace();
    for (const auto& id : ids) {
      auto count = co_await call(core, &ffi::QueltDesktop::chat_presence, id);
      if (count) (*presence)[id] = *count;
    }
  }

  self->m_state.update([&](State& s) {
    for (auto& [id, channels] : read) s.channels[id] = std::move(channels);
    if (presence) {
      s.presence = std::move(*presence);
      s.presence_at = std::chrono::steady_clock::now();
    }
  });
  self->render_list();
}

void ChatPage::search_changed(const std::string& text) {
  const bool same = m_state.update([&](State& s) {
    if (s.query == text) return true;
    s.query = text;
    s.found.clear();
    return false;
  });
  if (same) return;
  render_list();
  if (!model::chat::searches_messages(text)) return;
  spawn(run_search(shared_from_this(), text));
}

Task<void> ChatPage::run_search(std::shared_ptr<ChatPage> self, std::string text) {
  // Sent as typed: the core decides what it trims.
  auto found = co_await call(self->m_ctx->core(), &ffi::QueltDesktop::chat_search, text);
  const bool current = self->m_state.update([&](State& s) {
    if (s.query != text) return false;
    if (found) s.found = std::move(*found);
    return true;
  });
  if (!current) {
    // The user typed on: this answer is for a text no longer shown.
    spdlog::debug("chat search: an answer for an earlier text dropped");
    co_return;
  }
  if (!found) {
    spdlog::info("chat search: {}", found.error().code());
    co_return;
  }
  self->render_list();
}

}  // namespace quelt::ui::chat
