// Drawing the conversation: one line per message, the live line under the question being answered,
// its one-second tick, and the live changes that rewrite it in place.
#include <spdlog/spdlog.h>

#include "ui/assistant/page.hpp"
#include "ui/brand.hpp"
#include "ui/compat/rows.hpp"
#include "ui/ctx.hpp"
#include "util/glib.hpp"

namespace quelt::ui::assistant {
namespace {

using compat::lock;
using model::assistant::AssistantAction;
using model::assistant::LiveChange;
using Clock = std::chrono::system_clock;

// How close to the end a reader counts as following the conversation.
constexpr double kFollowing = 80;

struct Tick {
  std::weak_ptr<AssistantPage> page;
  std::uint64_t generation;
};

struct ActionTarget {
  std::weak_ptr<AssistantPage> page;
  std::string id;
  AssistantAction action;
};

struct ProposalTarget {
  std::weak_ptr<AssistantPage> page;
  std::string id;
};

GtkWidget* wrapped_label(const std::string& text) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_wrap(GTK_LABEL(label), true);
  gtk_label_set_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  return label;
}

}  // namespace

void AssistantPage::render_with(const std::vector<ffi::AssistantMessage>& messages,
                                std::optional<ffi::AssistantLive> live) {
  GtkBox* box = GTK_BOX(m_list);
  while (GtkWidget* child = gtk_widget_get_first_child(m_list)) gtk_box_remove(box, child);

  const bool online = m_ctx->online.get();
  const auto key = model::assistant::live_key(messages, live, online);
  stop_tick();
  // The redraw scrolls to the end itself; the next live change says whether to follow.
  m_following = false;
  m_state.update([&](State& s) {
    s.live_row.reset();
    s.live = std::move(live);
    // The count survives redraws for as long as the same question is being answered.
    if (!key) {
      s.since.reset();
    } else if (!s.since || s.since->first != *key) {
      s.since.emplace(*key, Clock::now());
    }
  });

  gtk_stack_set_visible_child_name(m_stack, messages.empty() ? "empty" : "conversation");
  for (const auto& message : messages) {
    const bool is_live = key && *key == message.id;
    const auto row = model::assistant::assistant_row(message, online);
    gtk_box_append(box, line_widget(row, message.status == ffi::AssistantMessageState::Pending, is_live));
    if (is_live) gtk_box_append(box, live_widget(*key));
  }
  scroll_to_end();
}

GtkWidget* AssistantPage::line_widget(const model::assistant::AssistantRow& row, bool pending, bool live) {
  GtkWidget* bubble = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_widget_add_css_class(bubble, "quelt-bubble");
  if (row.mine) {
    gtk_widget_add_css_class(bubble, "quelt-mine");
    if (pending) gtk_widget_add_css_class(bubble, "quelt-pending");
  }
  // Questions and answers are shown as written, never read as markup.
  GtkWidget* body = wrapped_label(row.text);
  gtk_label_set_selectable(GTK_LABEL(body), true);
  gtk_label_set_max_width_chars(GTK_LABEL(body), 70);
  gtk_box_append(GTK_BOX(bubble), body);

  if (row.proposal) {
    GtkWidget* open = button("Voir la proposition", {"pill", "suggested-action"});
    gtk_widget_set_halign(open, GTK_ALIGN_START);
    gtk_widget_set_margin_top(open, 6);
    g_signal_connect_data(open, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                            const auto& target = util::GUserData<ProposalTarget>::of(data);
                            if (auto page = target.page.lock()) page->show_proposal(target.id);
                          }),
                          util::GUserData<ProposalTarget>::make(weak_from_this(), *row.proposal),
                          util::GUserData<ProposalTarget>::release_closure, GConnectFlags(0));
    gtk_box_append(GTK_BOX(bubble), open);
  }

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 3);
  gtk_box_append(GTK_BOX(column), bubble);
  // The live line says what the note would.
  if (row.note && !live) {
    GtkWidget* note = text(*row.note, {"caption", "dim-label"});
    gtk_widget_set_margin_start(note, 14);
    gtk_widget_set_margin_end(note, 14);
    if (row.mine) gtk_label_set_xalign(GTK_LABEL(note), 1);
    gtk_box_append(GTK_BOX(column), note);
  }
  if (!row.actions.empty()) {
    GtkWidget* actions = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    for (const auto action : row.actions) gtk_box_append(GTK_BOX(actions), action_button(row.id, action));
    gtk_widget_set_halign(actions, row.mine ? GTK_ALIGN_END : GTK_ALIGN_START);
    gtk_box_append(GTK_BOX(column), actions);
  }

  GtkWidget* line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  if (row.mine) {
    gtk_widget_set_halign(bubble, GTK_ALIGN_END);
    gtk_widget_set_halign(column, GTK_ALIGN_END);
    gtk_widget_set_halign(line, GTK_ALIGN_END);
    gtk_widget_set_margin_start(column, 48);
  } else {
    GtkWidget* brand = brand::brand_image(28);
    gtk_widget_set_valign(brand, GTK_ALIGN_START);
    gtk_widget_set_margin_top(brand, 4);
    gtk_box_append(GTK_BOX(line), brand);
    gtk_widget_set_halign(bubble, GTK_ALIGN_START);
    gtk_widget_set_margin_end(column, 48);
  }
  gtk_box_append(GTK_BOX(line), column);
  return line;
}

GtkWidget* AssistantPage::action_button(const std::string& id, AssistantAction action) {
  GtkWidget* b = action == AssistantAction::Retry ? gtk_button_new_with_label("Reposer la question")
                                                  : gtk_button_new_with_label("Abandonner…");
  gtk_widget_add_css_class(b, "flat");
  gtk_widget_add_css_class(b, "pill");
  if (action == AssistantAction::Discard) gtk_widget_add_css_class(b, "error");
  gtk_widget_set_valign(b, GTK_ALIGN_CENTER);
  g_signal_connect_data(b, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                          const auto& target = util::GUserData<ActionTarget>::of(data);
                          if (auto page = target.page.lock()) page->act(target.id, target.action);
                        }),
                        util::GUserData<ActionTarget>::make(weak_from_this(), id, action),
                        util::GUserData<ActionTarget>::release_closure, GConnectFlags(0));
  return b;
}

// ---- The live line ----

GtkWidget* AssistantPage::live_widget(const std::string& key) {
  LiveRow row;
  row.key = key;
  GtkWidget* spinner = compat::spinner_new();
  gtk_widget_set_size_request(spinner, 16, 16);
  gtk_widget_set_valign(spinner, GTK_ALIGN_CENTER);

  row.head = wrapped_label("");
  gtk_widget_add_css_class(row.head, "quelt-live-step");
  row.detail = gtk_label_new("");
  gtk_widget_add_css_class(row.detail, "caption");
  gtk_widget_add_css_class(row.detail, "dim-label");
  row.elapsed = wrapped_label("");
  gtk_widget_add_css_class(row.elapsed, "caption");
  gtk_widget_add_css_class(row.elapsed, "dim-label");
  gtk_widget_add_css_class(row.elapsed, "numeric");

  GtkWidget* top = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_box_append(GTK_BOX(top), row.head);
  gtk_box_append(GTK_BOX(top), row.detail);
  GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  gtk_box_append(GTK_BOX(texts), top);
  gtk_box_append(GTK_BOX(texts), row.elapsed);

  row.line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
  gtk_widget_add_css_class(row.line, "quelt-live");
  gtk_box_append(GTK_BOX(row.line), spinner);
  gtk_box_append(GTK_BOX(row.line), texts);

  row.answer = wrapped_label("");
  gtk_label_set_max_width_chars(GTK_LABEL(row.answer), 70);
  row.bubble = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_widget_add_css_class(row.bubble, "quelt-bubble");
  gtk_widget_add_css_class(row.bubble, "quelt-streaming");
  gtk_widget_set_halign(row.bubble, GTK_ALIGN_START);
  gtk_box_append(GTK_BOX(row.bubble), row.answer);
  gtk_widget_set_visible(row.bubble, false);

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_box_append(GTK_BOX(column), row.line);
  gtk_box_append(GTK_BOX(column), row.bubble);
  gtk_widget_set_margin_end(column, 48);
  GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  GtkWidget* brand = brand::brand_image(28);
  gtk_widget_set_valign(brand, GTK_ALIGN_START);
  gtk_widget_set_margin_top(brand, 4);
  gtk_box_append(GTK_BOX(outer), brand);
  gtk_box_append(GTK_BOX(outer), column);
  row.root = compat::hold(outer);

  const auto live = m_state.read([](const State& s) { return s.live; });
  fill_live(row, live);
  const auto generation = m_state.update([&](State& s) {
    s.live_row = row;
    return ++s.generation;
  });
  start_tick(generation);
  return outer;
}

void AssistantPage::fill_live(const LiveWidgets& row, const std::optional<ffi::AssistantLive>& live) {
  const auto now = Clock::now();
  // Inside a change of the state the count falls back to now rather than reach it.
  auto start = now;
  if (!m_state.busy()) {
    start = m_state.read([&](const State& s) { return s.since ? s.since->second : now; });
  }
  const auto view = model::assistant::live_view(live, start, now);
  gtk_label_set_text(GTK_LABEL(row.head), view.head.c_str());
  gtk_label_set_text(GTK_LABEL(row.detail), view.detail.value_or("").c_str());
  gtk_widget_set_visible(row.detail, view.detail.has_value());
  gtk_label_set_text(GTK_LABEL(row.elapsed), view.elapsed.value_or("").c_str());
  gtk_widget_set_visible(row.elapsed, view.elapsed.has_value());
  gtk_widget_set_visible(row.line, !view.answer.has_value());
  gtk_widget_set_visible(row.bubble, view.answer.has_value());
  if (view.answer) gtk_label_set_text(GTK_LABEL(row.answer), view.answer->c_str());
}

void AssistantPage::start_tick(std::uint64_t generation) {
  stop_tick();
  GSource* source = g_timeout_source_new(1000);
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        const auto& tick = util::GUserData<Tick>::of(data);
        auto page = tick.page.lock();
        if (!page) return G_SOURCE_REMOVE;
        auto [row, live] = page->m_state.read([&](const State& s) {
          std::optional<LiveRow> current;
          if (s.live_row && s.generation == tick.generation) current = s.live_row;
          return std::pair(std::move(current), s.live);
        });
        if (!row) {
          if (page->m_tick == g_source_get_id(g_main_current_source())) page->m_tick = 0;
          return G_SOURCE_REMOVE;
        }
        page->fill_live(*row, live);
        return G_SOURCE_CONTINUE;
      },
      util::GUserData<Tick>::make(weak_from_this(), generation), util::GUserData<Tick>::release);
  GMainContext* context = g_main_context_ref_thread_default();
  m_tick = g_source_attach(source, context);
  g_main_context_unref(context);
  g_source_unref(source);
}

void AssistantPage::stop_tick() {
  // A retired tick would only find out at its next second; without a live line nothing wakes.
  if (m_tick == 0) return;
  GMainContext* context = g_main_context_ref_thread_default();
  if (GSource* source = g_main_context_find_source_by_id(context, m_tick)) g_source_destroy(source);
  g_main_context_unref(context);
  m_tick = 0;
}

void AssistantPage::on_live() {
  auto live = m_ctx->core()->assistant_live();
  // Only the row's widgets are taken, and only when the answer is its own: a live change comes
  // with every streamed word.
  struct Target {
    LiveWidgets widgets;
    LiveChange change;
  };
  const auto target = m_state.read([&](const State& s) -> std::optional<Target> {
    if (!s.live_row || !live || live->question_key != s.live_row->key) return std::nullopt;
    return Target{s.live_row->widgets(), model::assistant::live_change(s.live, *live)};
  });
  if (!target) {
    refresh_conversation();
    return;
  }
  if (target->change == LiveChange::Nothing) return;
  // A streamed word rewrites the answer alone; the tick keeps the rest of the line current.
  if (target->change == LiveChange::Answer) {
    gtk_label_set_text(GTK_LABEL(target->widgets.answer), live->text.c_str());
  } else {
    fill_live(target->widgets, live);
  }
  // Stored once drawn: drawing reads only the state's start time.
  m_state.update([&](State& s) { s.live = std::move(live); });
  // A reader higher up stays where they are; at the end, the view follows the line once it has its
  // new size, and only if that size changed.
  m_following = near_end();
}

bool AssistantPage::near_end() const {
  GtkAdjustment* adj = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(m_scroller));
  const double end = gtk_adjustment_get_upper(adj) - kFollowing;
  return gtk_adjustment_get_value(adj) + gtk_adjustment_get_page_size(adj) >= end;
}

void AssistantPage::follow_growth() {
  const auto self = shared_from_this();
  GtkAdjustment* adj = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(m_scroller));
  // Told while the view is laid out: no source waits for it, and the end shows in the same frame.
  compat::connect_weak(adj, "notify::upper", self, [](GObject* adj, GParamSpec*, gpointer data) {
    auto page = lock<AssistantPage>(data);
    if (page && page->m_following) {
      gtk_adjustment_set_value(GTK_ADJUSTMENT(adj), gtk_adjustment_get_upper(GTK_ADJUSTMENT(adj)));
    }
  });
  compat::connect_weak(adj, "value-changed", self, [](GtkAdjustment*, gpointer data) {
    auto page = lock<AssistantPage>(data);
    if (page && page->m_following && !page->near_end()) page->m_following = false;
  });
}

void AssistantPage::scroll_to_end() {
  // The one already waiting reads the upper bound when it runs: another redraw meanwhile needs no
  // source of its own.
  if (m_scroll_pending) return;
  m_scroll_pending = true;
  // Once laid out: the idle source runs after the new lines have their size.
  using Weak = std::weak_ptr<AssistantPage>;
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        if (auto page = util::GUserData<Weak>::of(data).lock()) {
          page->m_scroll_pending = false;
          GtkAdjustment* adj = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(page->m_scroller));
          gtk_adjustment_set_value(adj, gtk_adjustment_get_upper(adj));
        }
        return G_SOURCE_REMOVE;
      },
      util::GUserData<Weak>::make(weak_from_this()), util::GUserData<Weak>::release);
}

}  // namespace quelt::ui::assistant
