// The conversation half of the page: opening a channel and reading its pages, drawing the messages
// with the states of the user's own sends, read marks, sending, retrying and discarding a refused
// send, and the channel's notification level. Reads run as tasks holding the page; a read that
// comes back after another channel was opened is dropped.
#include <adwaita.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model/chat_conversation.hpp"
#include "model/chat_page.hpp"
#include "ui/chat/near_view.hpp"
#include "ui/chat/page.hpp"
#include "ui/compat/banner.hpp"
#include "ui/confirm.hpp"
#include "ui/ctx.hpp"
#include "ui/kit.hpp"
#include "ui/launch.hpp"

namespace quelt::ui::chat {
namespace {

using compat::connect_weak;
using compat::lock;

// Links in bodies come from other people: only web addresses open, and GTK never opens one itself.
gboolean on_activate_link(GtkLabel* label, const char* uri, gpointer) {
  GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(label));
  open_uri(GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr, uri ? uri : "");
  return TRUE;
}

// What a message's widget was drawn from: the same message drawn the same way keeps its widget.
struct DrawnMessage {
  model::chat::MessageRow row;
  bool same = false;

  bool operator==(const DrawnMessage&) const = default;
};

// The children of a message's widget that change with the message. Two messages of one shape have
// widgets alike but for these, so a widget given over to another message is filled in place.
struct MessageParts {
  GtkWidget* line = nullptr;
  GtkWidget* avatar = nullptr;  // others' messages only
  GtkWidget* author = nullptr;  // at the head of others' groups only
  GtkWidget* body = nullptr;
  std::vector<GtkWidget*> attachments;
  GtkWidget* time = nullptr;     // a sent message with a date only
  GtkWidget* retry = nullptr;    // holds "quelt-action"
  GtkWidget* discard = nullptr;  // holds "quelt-key"
};

// A message widget's record: what it shows and where its changing children are.
struct MessageRecord {
  DrawnMessage drawn;
  MessageParts parts;
};

constexpr const char* kRecord = "quelt-message";

MessageRecord* record_of(GtkWidget* widget) {
  return static_cast<MessageRecord*>(g_object_get_data(G_OBJECT(widget), kRecord));
}

// What decides the children a message's widget has; everything else is filled in.
std::uint64_t shape_of(const DrawnMessage& d) {
  using Kind = model::chat::SendState::Kind;
  const auto& row = d.row;
  std::uint64_t shape = static_cast<std::uint64_t>(row.state.kind);
  shape |= std::uint64_t{row.mine} << 2;
  shape |= std::uint64_t{!d.same && !row.mine} << 3;  // the author label
  shape |= std::uint64_t{row.state.action.has_value()} << 4;
  shape |= std::uint64_t{row.state.kind == Kind::Sent && !row.time.empty()} << 5;
  shape |= static_cast<std::uint64_t>(row.attachments.size()) << 8;
  return shape;
}

// Whether the keyboard focus is in the widget: such a widget is never given to another message.
bool holds_focus(GtkWidget* widget) {
  GtkRoot* root = gtk_widget_get_root(widget);
  GtkWidget* focus = root ? gtk_root_get_focus(root) : nullptr;
  return focus && (focus == widget || gtk_widget_is_ancestor(focus, widget));
}

// The message widgets now in a box: by key those that may stay as they are, and by shape those that
// may be given over to another message. Every other child leaves the box.
struct HeldWidgets {
  std::unordered_map<std::string, GtkWidget*> by_key;
  std::unordered_map<std::uint64_t, std::vector<GtkWidget*>> by_shape;
};

HeldWidgets take_held(GtkBox* box) {
  HeldWidgets held;
  std::vector<GtkWidget*> gone;
  for (GtkWidget* c = gtk_widget_get_first_child(GTK_WIDGET(box)); c; c = gtk_widget_get_next_sibling(c)) {
    const MessageRecord* record = record_of(c);
    if (!record) {
      gone.push_back(c);
      continue;
    }
    if (!record->drawn.row.key.empty() && held.by_key.emplace(record->drawn.row.key, c).second) continue;
    if (holds_focus(c))
      gone.push_back(c);
    else
      held.by_shape[shape_of(record->drawn)].push_back(c);
  }
  for (GtkWidget* c : gone) gtk_box_remove(box, c);
  return held;
}

// Keyed widgets not kept as they are join the others of their shape, unless they hold the focus.
void release_keyed(GtkBox* box, HeldWidgets& held) {
  for (const auto& [key, widget] : held.by_key) {
    if (holds_focus(widget))
      gtk_box_remove(box, widget);
    else
      held.by_shape[shape_of(record_of(widget)->drawn)].push_back(widget);
  }
  held.by_key.clear();
}

// A widget of this shape to fill again, if one is free.
GtkWidget* take_shaped(HeldWidgets& held, std::uint64_t shape) {
  auto it = held.by_shape.find(shape);
  if (it == held.by_shape.end() || it->second.empty()) return nullptr;
  GtkWidget* widget = it->second.back();
  it->second.pop_back();
  return widget;
}

// Makes `box` hold `wanted` in order, moving only widgets out of place.
void place_in_order(GtkBox* box, const std::vector<GtkWidget*>& wanted) {
  GtkWidget* previous = nullptr;
  for (GtkWidget* w : wanted) {
    if (gtk_widget_get_parent(w) == nullptr)
      gtk_box_insert_child_after(box, w, previous);
    else if (gtk_widget_get_prev_sibling(w) != previous)
      gtk_box_reorder_child_after(box, w, previous);
    previous = w;
  }
}

// Sets a label's text and leaves no selection from the message it showed before.
void set_markup_fresh(GtkWidget* label, const std::string& markup) {
  gtk_label_set_markup(GTK_LABEL(label), markup.c_str());
  int start = 0, end = 0;
  if (gtk_label_get_selection_bounds(GTK_LABEL(label), &start, &end)) gtk_label_select_region(GTK_LABEL(label), 0, 0);
}

// Everything in a message's widget that its shape leaves open.
void fill_message(MessageRecord& record, DrawnMessage drawn) {
  const MessageParts& parts = record.parts;
  const auto& row = drawn.row;
  set_markup_fresh(parts.body, row.markup);
  for (std::size_t i = 0; i < parts.attachments.size(); ++i)
    gtk_label_set_text(GTK_LABEL(parts.attachments[i]), row.attachments[i].c_str());
  if (parts.time) gtk_label_set_text(GTK_LABEL(parts.time), row.time.c_str());
  if (parts.author) gtk_label_set_text(GTK_LABEL(parts.author), row.author.c_str());
  if (parts.avatar) {
    adw_avatar_set_text(ADW_AVATAR(parts.avatar), row.author.c_str());
    // It keeps its place so the bubbles of one author line up.
    gtk_widget_set_opacity(parts.avatar, drawn.same ? 0.0 : 1.0);
  }
  if (parts.retry && row.state.action)
    g_object_set_data_full(G_OBJECT(parts.retry), "quelt-action", new std::int64_t(*row.state.action),
                           [](gpointer p) { delete static_cast<std::int64_t*>(p); });
  if (parts.discard)
    g_object_set_data_full(G_OBJECT(parts.discard), "quelt-key", new std::string(row.key),
                           [](gpointer p) { delete static_cast<std::string*>(p); });
  gtk_widget_set_margin_top(parts.line, drawn.same ? 0 : 6);
  record.drawn = std::move(drawn);
}

}  // namespace

std::string capitalised(const std::string& text) {
  if (text.empty()) return text;
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  const char* next = g_utf8_next_char(text.data());
  const auto first = static_cast<gssize>(next - text.data());
  char* upper = g_utf8_strup(text.data(), first);
  std::string out(upper);
  g_free(upper);
  out.append(text, static_cast<std::size_t>(first));
  return out;
}

// ---- Opening and reading ----

void ChatPage::open_channel(const std::string& id) {
  m_state.update([&](State& s) {
    if (s.open != id) {
      // The old rows stay on screen until the new channel's first page is drawn.
      s.messages.clear();
      s.older.reset();
      s.page.reset();
    }
    s.open = id;
  });
  set_title(id);
  gtk_stack_set_visible_child_name(m_stack, "open");
  gtk_widget_set_visible(m_composer_root, true);
  m_split->set_show_content(true);
  refresh_messages();
  gtk_widget_grab_focus(GTK_WIDGET(m_composer_view));
}

void ChatPage::refresh_messages() {
  const auto open = open_id();
  if (!open) return;
  spawn(run_messages(shared_from_this(), *open));
}

Task<void> ChatPage::run_messages(std::shared_ptr<ChatPage> self, std::string channel) {
  const auto core = self->m_ctx->core();
  auto page = co_await call(core, &ffi::QueltDesktop::chat_messages, channel, std::optional<std::string>{});
  if (!page) {
    self->m_ctx->error(page.error());
    co_return;
  }
  auto blocked_read = co_await call(core, &ffi::QueltDesktop::queue_blocked);
  // Without the blocked actions a refused send still shows, only without its retry.
  std::vector<ffi::BlockedAction> blocked;
  if (blocked_read) blocked = std::move(*blocked_read);
  if (self->open_id() != channel) co_return;

  if (gtk_widget_get_mapped(self->widget()) && gtk_window_is_active(self->m_ctx->window())) {
    if (auto mark = model::chat::last_read_mark(page->messages)) {
      auto marked = co_await call(core, &ffi::QueltDesktop::chat_mark_read, channel, *mark);
      if (!marked) spdlog::info("chat mark read: {}", marked.error().code());
    }
    // The mark was awaited: another channel may have been opened meanwhile.
    if (self->open_id() != channel) co_return;
  }

  self->m_state.update([&](State& s) {
    // With older pages loaded, the cursor keeps pointing before the oldest of them.
    if (s.messages.empty()) s.older = page->older;
    s.page = std::move(*page);
  });
  self->render_messages(blocked);
}

void ChatPage::load_older() {
  auto [open, older] = m_state.read([](const State& s) { return std::pair(s.open, s.older); });
  if (!open || !older) return;
  spawn(run_older(shared_from_this(), *open, *older));
}

Task<void> ChatPage::run_older(std::shared_ptr<ChatPage> self, std::string channel, std::string cursor) {
  const auto core = self->m_ctx->core();
  auto page = co_await call(core, &ffi::QueltDesktop::chat_messages, channel, std::optional<std::string>{cursor});
  if (!page) {
    self->m_ctx->error(page.error());
    co_return;
  }
  auto blocked_read = co_await call(core, &ffi::QueltDesktop::queue_blocked);
  std::vector<ffi::BlockedAction> blocked;
  if (blocked_read) blocked = std::move(*blocked_read);
  if (self->open_id() != channel) co_return;
  self->m_state.update([&](State& s) {
    std::vector<ffi::ChatMessage> all = std::move(page->messages);
    all.insert(all.end(), std::make_move_iterator(s.messages.begin()), std::make_move_iterator(s.messages.end()));
    s.messages = std::move(all);
    s.older = page->older;
  });
  self->render_messages(blocked);
}

void ChatPage::show_page(const std::string& id, ffi::MessagePage page, std::vector<ffi::BlockedAction> blocked) {
  m_state.update([&](State& s) {
    s.open = id;
    s.messages.clear();
    s.older = page.older;
    s.page = std::move(page);
  });
  set_title(id);
  gtk_stack_set_visible_child_name(m_stack, "open");
  gtk_widget_set_visible(m_composer_root, true);
  render_messages(blocked);
}

// ---- Drawing ----

void ChatPage::render_messages(const std::vector<ffi::BlockedAction>& blocked) {
  struct Drawn {
    std::vector<model::chat::MessageRow> rows;
    model::chat::PageMarkers markers;
    bool older = false;
  };
  std::optional<Drawn> d = m_state.update([&](const State& s) -> std::optional<Drawn> {
    if (!s.page) return std::nullopt;
    ffi::MessagePage all;
    all.messages = model::chat::merged(s.messages, s.page->messages);
    all.synced_until = s.page->synced_until;
    all.offline = s.page->offline;
    all.incomplete = s.page->incomplete;
    Drawn out;
    out.markers = model::chat::page_markers(all);
    out.older = s.older.has_value();
    out.rows.reserve(all.messages.size());
    for (const auto& m : all.messages) out.rows.push_back(model::chat::message_row(m, blocked));
    return out;
  });
  if (!d) return;

  if (auto banner = model::chat::banner_text(d->markers)) {
    m_banner->set_title(*banner);
    m_banner->set_revealed(true);
  } else {
    m_banner->set_title("");
    m_banner->set_revealed(false);
  }

  // A message drawn the same way as before keeps its widget, another message of the same shape is
  // filled into a widget no longer needed, and only the rest are made; markers are made again.
  GtkBox* box = GTK_BOX(m_message_box);
  HeldWidgets held = take_held(box);
  struct Slot {
    GtkWidget* widget = nullptr;
    std::optional<DrawnMessage> message;  // to fill in or make, when no widget is kept
  };
  std::vector<Slot> slots;
  slots.reserve(d->rows.size() + 2);
  if (d->older) {
    GtkWidget* more = button("Messages plus anciens", {"flat", "pill", "caption"});
    gtk_widget_set_halign(more, GTK_ALIGN_CENTER);
    connect_weak(more, "clicked", shared_from_this(), [](GtkButton*, gpointer data) {
      if (auto page = lock<ChatPage>(data)) page->load_older();
    });
    slots.push_back({more, std::nullopt});
  }
  if (d->rows.empty()) {
    GtkWidget* none = text("Aucun message pour l'instant.", {"dim-label"});
    gtk_widget_set_halign(none, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_top(none, 24);
    slots.push_back({none, std::nullopt});
  }
  std::vector<bool> same(d->rows.size(), false);
  for (std::size_t i = 1; i < d->rows.size(); ++i)
    same[i] = d->markers.gap != i && d->rows[i - 1].author == d->rows[i].author;
  for (std::size_t i = 0; i < d->rows.size(); ++i) {
    if (d->markers.gap == i) {
      GtkWidget* gap = text("Messages manquants : ils s'afficheront au retour du réseau.",
                            {"quelt-marker", "caption", "dim-label"});
      gtk_widget_set_halign(gap, GTK_ALIGN_CENTER);
      gtk_label_set_justify(GTK_LABEL(gap), GTK_JUSTIFY_CENTER);
      slots.push_back({gap, std::nullopt});
    }
    DrawnMessage drawn{std::move(d->rows[i]), same[i]};
    if (auto it = held.by_key.find(drawn.row.key); it != held.by_key.end() && record_of(it->second)->drawn == drawn) {
      slots.push_back({it->second, std::nullopt});
      held.by_key.erase(it);
    } else {
      slots.push_back({nullptr, std::move(drawn)});
    }
  }
  release_keyed(box, held);
  std::vector<GtkWidget*> wanted;
  wanted.reserve(slots.size());
  for (auto& slot : slots) {
    if (!slot.widget) {
      if (GtkWidget* free = take_shaped(held, shape_of(*slot.message))) {
        fill_message(*record_of(free), std::move(*slot.message));
        slot.widget = free;
      } else {
        slot.widget = message_widget(slot.message->row, slot.message->same);
      }
    }
    wanted.push_back(slot.widget);
  }
  for (const auto& [shape, widgets] : held.by_shape) {
    for (GtkWidget* widget : widgets) gtk_box_remove(box, widget);
  }
  place_in_order(box, wanted);
  // Lines given over or moved may have been far from the view: all are drawn until laid out.
  map_all(m_message_box);

  // Once laid out, the view ends at the newest message.
  GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(m_scroller));
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        auto* adj = GTK_ADJUSTMENT(data);
        gtk_adjustment_set_value(adj, gtk_adjustment_get_upper(adj));
        return G_SOURCE_REMOVE;
      },
      g_object_ref(adjustment), g_object_unref);
}

GtkWidget* ChatPage::message_widget(const model::chat::MessageRow& row, bool same) {
  using Kind = model::chat::SendState::Kind;
  const GtkAlign align = row.mine ? GTK_ALIGN_END : GTK_ALIGN_START;
  // Made empty here; `fill_message` writes the texts, as it does into a widget given over.
  auto record = std::make_unique<MessageRecord>();
  MessageParts& parts = record->parts;

  GtkWidget* bubble = gtk_box_new(GTK_ORIENTATION_VERTICAL, 3);
  gtk_widget_add_css_class(bubble, "quelt-bubble");
  if (row.mine) {
    gtk_widget_add_css_class(bubble, "quelt-mine");
    if (row.state.kind == Kind::Pending) gtk_widget_add_css_class(bubble, "quelt-pending");
    if (row.state.kind == Kind::Refused) gtk_widget_add_css_class(bubble, "quelt-refused");
  }
  parts.body = gtk_label_new(nullptr);
  gtk_label_set_wrap(GTK_LABEL(parts.body), true);
  gtk_label_set_wrap_mode(GTK_LABEL(parts.body), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_xalign(GTK_LABEL(parts.body), 0);
  gtk_label_set_selectable(GTK_LABEL(parts.body), true);
  gtk_label_set_max_width_chars(GTK_LABEL(parts.body), 60);
  g_signal_connect(parts.body, "activate-link", G_CALLBACK(on_activate_link), nullptr);
  gtk_box_append(GTK_BOX(bubble), parts.body);
  for (std::size_t i = 0; i < row.attachments.size(); ++i) {
    GtkWidget* line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_box_append(GTK_BOX(line), gtk_image_new_from_icon_name("mail-attachment-symbolic"));
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_label_set_wrap(GTK_LABEL(label), true);
    gtk_label_set_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_widget_add_css_class(label, "quelt-attachment");
    gtk_box_append(GTK_BOX(line), label);
    gtk_box_append(GTK_BOX(bubble), line);
    parts.attachments.push_back(label);
  }
  gtk_widget_set_halign(bubble, align);

  // The status line: the send state's icon and label, or the time alone, a label needing no box
  // around it; an empty box when there is neither, as it still takes its place in the column.
  GtkWidget* status = nullptr;
  if (auto label = model::chat::label(row.state)) {
    status = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    GtkWidget* icon = gtk_image_new_from_icon_name(label->icon.c_str());
    gtk_widget_add_css_class(icon, label->css_class.c_str());
    gtk_image_set_pixel_size(GTK_IMAGE(icon), 12);
    gtk_box_append(GTK_BOX(status), icon);
    gtk_box_append(GTK_BOX(status), text(capitalised(label->text), {"caption", label->css_class}));
  } else if (!row.time.empty()) {
    status = parts.time = text("", {"caption", "dim-label", "numeric"});
  }
  const bool shows_status = status != nullptr;
  if (!status) status = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_widget_set_halign(status, align);

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 3);
  if (!same && !row.mine) {
    parts.author = text("", {"caption-heading"});
    gtk_widget_set_margin_start(parts.author, 14);
    gtk_box_append(GTK_BOX(column), parts.author);
  }
  gtk_box_append(GTK_BOX(column), bubble);
  if (shows_status) {
    gtk_widget_set_margin_start(status, 14);
    gtk_widget_set_margin_end(status, 14);
  }
  gtk_box_append(GTK_BOX(column), status);

  // Only a refused send, or one not recorded here, has buttons under it.
  GtkWidget* actions = nullptr;
  if (row.state.kind == Kind::Refused || (row.state.kind == Kind::NotRecorded && row.state.action)) {
    actions = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_widget_set_halign(actions, GTK_ALIGN_END);
  }
  if (row.state.action && actions) {
    parts.retry = retry_button(*row.state.action);
    gtk_box_append(GTK_BOX(actions), parts.retry);
  }
  if (row.state.kind == Kind::Refused) {
    parts.discard = button("Abandonner…", {"flat", "error"});
    // Buttons inside the conversation hold the page: a click outlives no redraw anyway.
    connect_weak(parts.discard, "clicked", shared_from_this(), [](GtkButton* button, gpointer data) {
      auto page = lock<ChatPage>(data);
      if (!page) return;
      const auto* key = static_cast<const std::string*>(g_object_get_data(G_OBJECT(button), "quelt-key"));
      page->ask_discard(key ? *key : std::string());
    });
    gtk_box_append(GTK_BOX(actions), parts.discard);
  }
  if (actions) gtk_box_append(GTK_BOX(column), actions);

  // A grid rather than a horizontal box: GTK's box asks a wrapped body for its width at many
  // heights before it knows the line's height, some twenty layouts of the text per message.
  parts.line = gtk_grid_new();
  gtk_grid_set_column_spacing(GTK_GRID(parts.line), 12);
  if (row.mine) {
    gtk_widget_set_halign(column, GTK_ALIGN_END);
    gtk_widget_set_margin_start(column, 48);
    gtk_widget_set_halign(parts.line, GTK_ALIGN_END);
  } else {
    parts.avatar = adw_avatar_new(32, nullptr, true);
    gtk_widget_set_valign(parts.avatar, GTK_ALIGN_START);
    gtk_widget_set_margin_top(parts.avatar, 18);
    gtk_grid_attach(GTK_GRID(parts.line), parts.avatar, 0, 0, 1, 1);
    gtk_widget_set_margin_end(column, 48);
  }
  gtk_grid_attach(GTK_GRID(parts.line), column, row.mine ? 0 : 1, 0, 1, 1);

  GtkWidget* line = parts.line;
  fill_message(*record, DrawnMessage{row, same});
  g_object_set_data_full(G_OBJECT(line), kRecord, record.release(),
                         [](gpointer p) { delete static_cast<MessageRecord*>(p); });
  return line;
}

GtkWidget* ChatPage::retry_button(std::int64_t id) {
  GtkWidget* retry = button("Réessayer", {"flat"});
  g_object_set_data_full(G_OBJECT(retry), "quelt-action", new std::int64_t(id),
                         [](gpointer p) { delete static_cast<std::int64_t*>(p); });
  connect_weak(retry, "clicked", shared_from_this(), [](GtkButton* button, gpointer data) {
    auto page = lock<ChatPage>(data);
    if (!page) return;
    const auto* id = static_cast<const std::int64_t*>(g_object_get_data(G_OBJECT(button), "quelt-action"));
    if (id) spawn(run_retry(page, *id));
  });
  return retry;
}

// ---- Sending, retrying, discarding ----

void ChatPage::send() {
  const auto open = open_id();
  if (!open) return;  // the draft stays in the composer
  const std::string text = take_text(m_composer_view);
  auto body = model::chat::outgoing(text);
  if (!body) return;
  spawn(run_send(shared_from_this(), *open, std::move(*body)));
}

Task<void> ChatPage::run_send(std::shared_ptr<ChatPage> self, std::string channel, std::string body) {
  auto sent = co_await call(self->m_ctx->core(), &ffi::QueltDesktop::chat_send, channel, body,
                            std::vector<std::string>{}, std::optional<std::string>{});
  if (sent) {
    self->refresh_messages();
    co_return;
  }
  // The draft comes back, even over what was typed since, so nothing written is lost unseen.
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(self->m_composer_view), body.c_str(),
                           static_cast<int>(body.size()));
  self->m_ctx->error(sent.error());
}

Task<void> ChatPage::run_retry(std::shared_ptr<ChatPage> self, std::int64_t id) {
  auto done = co_await call(self->m_ctx->core(), &ffi::QueltDesktop::queue_retry, id);
  if (!done) self->m_ctx->error(done.error());
  self->refresh_messages();
}

void ChatPage::ask_discard(const std::string& key) { spawn(run_discard(shared_from_this(), key)); }

Task<void> ChatPage::run_discard(std::shared_ptr<ChatPage> self, std::string key) {
  const bool yes = co_await confirm(
      self->m_ctx->window(), "Abandonner ce message ?",
      "Il ne sera pas envoyé, et ses pièces jointes non plus. Copiez son texte avant si vous voulez le garder.",
      "Abandonner", true);
  if (!yes) co_return;
  auto done = co_await call(self->m_ctx->core(), &ffi::QueltDesktop::chat_discard, key);
  if (!done) self->m_ctx->error(done.error());
  self->refresh_messages();
}

// ---- Title and notification level ----

void ChatPage::set_title(const std::string& id) {
  const auto [title, subtitle] = m_state.read([&](const State& s) {
    const ffi::ChannelInfo* found = model::chat::find_channel(s.channels, id);
    std::string label;
    if (found && s.organisations.size() >= 2) {
      std::span<const ffi::ChannelInfo> channels;
      if (auto it = s.channels.find(found->organisation_id); it != s.channels.end()) channels = it->second;
      label = model::chat::organisation_label(found->organisation_id, channels, s.organisations);
    }
    return std::pair(found ? found->name : std::string("Discussion"), std::move(label));
  });
  m_content->set_title(title);
  adw_window_title_set_title(m_title, title.c_str());
  adw_window_title_set_subtitle(m_title, subtitle.c_str());
  update_level(id);
}

void ChatPage::update_level(const std::string& id) {
  const auto found = channel(id);
  const auto level = found ? found->notification_level : ffi::ChannelNotificationLevel::All;
  // The check buttons' handlers see this and start no change.
  m_updating_levels.set(true);
  for (const auto& [each, check] : m_levels) gtk_check_button_set_active(GTK_CHECK_BUTTON(check), each == level);
  m_updating_levels.set(false);
  gtk_menu_button_set_icon_name(GTK_MENU_BUTTON(m_level_button),
                                level == ffi::ChannelNotificationLevel::Muted
                                    ? "notifications-disabled-symbolic"
                                    : "preferences-system-notifications-symbolic");
  gtk_widget_set_visible(m_level_button, true);
}

void ChatPage::set_level(ffi::ChannelNotificationLevel level) {
  const auto open = open_id();
  if (!open) return;
  const auto found = channel(*open);
  const auto current = found ? found->notification_level : ffi::ChannelNotificationLevel::All;
  if (level == current) return;
  spawn(run_level(shared_from_this(), *open, level));
}

Task<void> ChatPage::run_level(std::shared_ptr<ChatPage> self, std::string channel,
                               ffi::ChannelNotificationLevel level) {
  auto done = co_await call(self->m_ctx->core(), &ffi::QueltDesktop::chat_set_notification_level, channel, level);
  if (done) {
    // The cache took the level; the list's re-read brings the same.
    self->m_state.update([&](State& s) {
      for (auto& [org, channels] : s.channels) {
        for (auto& c : channels) {
          if (c.id == channel) c.notification_level = level;
        }
      }
    });
  } else {
    self->m_ctx->error(done.error());
  }
  self->refresh_channels();
  self->update_level(channel);
}

}  // namespace quelt::ui::chat
