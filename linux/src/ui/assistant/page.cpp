// The page's frame and composer, the status it applies, and the reads that redraw it.
#include "ui/assistant/page.hpp"

#include <spdlog/spdlog.h>

#include "ui/brand.hpp"
#include "ui/compat/banner.hpp"
#include "ui/compat/toolbar_view.hpp"
#include "ui/composer.hpp"
#include "ui/ctx.hpp"
#include "ui/kit.hpp"

namespace quelt::ui::assistant {
namespace {

using compat::connect_weak;
using compat::lock;

}  // namespace

// Built in two steps: build calls shared_from_this, which works only once a shared_ptr owns the
// page, so the constructor cannot do it. The Private tag leaves the constructor open to
// make_shared while other code cannot name it.
std::shared_ptr<AssistantPage> AssistantPage::create(std::shared_ptr<Ctx> ctx) {
  auto page = std::make_shared<AssistantPage>(Private{}, std::move(ctx));
  page->build();
  return page;
}

AssistantPage::AssistantPage(Private, std::shared_ptr<Ctx> ctx) : m_ctx(std::move(ctx)) {}

// The tick's source belongs to the main context, not to the page, so it is removed here rather
// than left to wake once more and find the page gone.
AssistantPage::~AssistantPage() { stop_tick(); }

void AssistantPage::build() {
  const auto self = shared_from_this();

  m_banner = compat::Banner::create("");
  m_banner->set_revealed(false);

  m_list = gtk_box_new(GTK_ORIENTATION_VERTICAL, 18);
  set_margins(m_list, 18, 18, 12, 12);
  GtkWidget* clamp = adw_clamp_new();
  // Up to 600 wide the conversation fills the window; beyond that it widens more slowly, and it
  // stops at 820.
  adw_clamp_set_maximum_size(ADW_CLAMP(clamp), 820);
  adw_clamp_set_tightening_threshold(ADW_CLAMP(clamp), 600);
  adw_clamp_set_child(ADW_CLAMP(clamp), m_list);
  m_scroller = gtk_scrolled_window_new();
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(m_scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_widget_set_vexpand(m_scroller, true);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(m_scroller), clamp);

  GtkWidget* welcome = adw_status_page_new();
  brand::BrandMark* mark = brand::brand_mark_new(96);
  adw_status_page_set_paintable(ADW_STATUS_PAGE(welcome), GDK_PAINTABLE(mark));
  g_object_unref(mark);
  adw_status_page_set_title(ADW_STATUS_PAGE(welcome), "Posez une question à QueltAI");
  adw_status_page_set_description(ADW_STATUS_PAGE(welcome),
                                  "Sur vos factures, vos clients, vos cultures… Hors ligne, la question attend le "
                                  "réseau, et QueltAI n'y répond qu'une fois.");
  gtk_widget_add_css_class(welcome, "compact");
  gtk_widget_set_vexpand(welcome, true);

  m_stack = GTK_STACK(gtk_stack_new());
  // render_with switches the stack by these two names, so they must match the ones it uses.
  gtk_stack_add_named(m_stack, welcome, "empty");
  gtk_stack_add_named(m_stack, m_scroller, "conversation");

  GtkStringList* names = gtk_string_list_new(nullptr);
  // The drop-down takes over the reference to the list, so names is not released here; set_model
  // in render_status takes its own, which is why that list is released.
  m_picker = GTK_DROP_DOWN(gtk_drop_down_new(G_LIST_MODEL(names), nullptr));
  gtk_widget_set_visible(GTK_WIDGET(m_picker), false);
  gtk_widget_add_css_class(GTK_WIDGET(m_picker), "flat");
  gtk_widget_set_tooltip_text(GTK_WIDGET(m_picker), "L'organisation de la question");

  // The send button and Return reach the page weakly: the composer lives inside it.
  std::weak_ptr<AssistantPage> weak = self;
  Composer composer = ui::composer("Votre question", "Demander (Entrée)", GTK_WIDGET(m_picker), [weak] {
    if (auto page = weak.lock()) page->ask();
  });
  m_view = composer.view;
  m_send = composer.send;

  GtkWidget* title = adw_window_title_new("QueltAI", "");
  m_frame = page(*m_ctx, title, GTK_WIDGET(m_stack));
  // Under the session and offline banners.
  m_frame.view.add_top_bar(m_banner->widget());
  m_frame.view.add_bottom_bar(composer.root);
  m_frame.view.set_flat_bottom(true);

  // The user's choice and the ones render_status makes both come through here.
  follow_growth();

  connect_weak(m_picker, "notify::selected", self, [](GObject* picker, GParamSpec*, gpointer data) {
    auto page = lock<AssistantPage>(data);
    if (!page) return;
    page->picked(gtk_drop_down_get_selected(GTK_DROP_DOWN(picker)));
  });
}

void AssistantPage::picked(guint position) {
  // A change set off while the state is being written is dropped: render_status sets it again.
  if (m_state.busy()) return;
  // No status yet, or a position past the list, such as GTK_INVALID_LIST_POSITION when nothing is
  // selected, clears the choice. The id is stored, not the position, because a later status may
  // order the organisations differently.
  const auto choice = m_state.read([&](const State& s) -> std::optional<std::string> {
    if (s.status && position < s.status->organisations.size()) return s.status->organisations[position].id;
    return std::nullopt;
  });
  if (m_state.busy()) return;
  m_state.update([&](State& s) { s.organisation = choice; });
}

// ---- The status ----

void AssistantPage::render_status(const ffi::AssistantStatus& status) {
  const auto text = model::assistant::availability(status, m_ctx->online.get());
  m_banner->set_title(text.value_or(""));
  m_banner->set_revealed(text.has_value());
  // can_ask is given the status alone: the online flag goes to the banner's text, not to the
  // button.
  gtk_widget_set_sensitive(m_send, model::assistant::can_ask(status));

  std::vector<const char*> names;
  names.reserve(status.organisations.size() + 1);
  for (const auto& org : status.organisations) names.push_back(org.name.c_str());
  // The list reads up to this null, hence the extra slot. The other pointers borrow from status,
  // and gtk_string_list_new copies the strings. With no organisations the list is empty.
  names.push_back(nullptr);

  // Written before any widget moves: the picker's handler reads it.
  const auto choice = m_state.update([&](State& s) {
    std::optional<std::string> chosen;
    std::optional<guint> position;
    // The choice is matched by id and its place found anew: with c chosen, a new list c, a gives
    // position 0, while a list a, b falls back to a, also 0. An empty list leaves both unset.
    for (guint i = 0; i < status.organisations.size(); ++i) {
      if (s.organisation && status.organisations[i].id == *s.organisation) {
        chosen = s.organisation;
        position = i;
      }
    }
    if (!chosen && !status.organisations.empty()) {
      chosen = status.organisations.front().id;
      position = 0;
    }
    s.status = status;
    s.organisation = chosen;
    return position;
  });

  GtkStringList* model = gtk_string_list_new(names.data());
  gtk_drop_down_set_model(m_picker, G_LIST_MODEL(model));
  g_object_unref(model);
  gtk_widget_set_visible(GTK_WIDGET(m_picker), status.organisations.size() > 1);
  // A new model starts on its first row, so the choice must be set after it. With position 2, the
  // model's arrival may make picked store the first organisation; this selection then makes it
  // store the third.
  if (choice) gtk_drop_down_set_selected(m_picker, *choice);
}

// ---- Reads ----

void AssistantPage::render_conversation(const std::vector<ffi::AssistantMessage>& messages) {
  // Asked for at drawing time, after the wait for the messages in run_conversation, so the live
  // line starts from the newest answer.
  render_with(messages, m_ctx->core()->assistant_live());
}

void AssistantPage::refresh_conversation() { spawn(run_conversation(shared_from_this())); }

// The page is passed as a parameter because a coroutine keeps its parameters across the wait. On
// failure the lines already drawn stay.
Task<void> AssistantPage::run_conversation(std::shared_ptr<AssistantPage> self) {
  auto messages = co_await call(self->m_ctx->core(), &ffi::QueltDesktop::assistant_conversation);
  if (!messages) {
    self->m_ctx->error(messages.error());
    co_return;
  }
  self->render_conversation(*messages);
}

void AssistantPage::refresh() { spawn(run_refresh(shared_from_this())); }

Task<void> AssistantPage::run_refresh(std::shared_ptr<AssistantPage> self) {
  auto status = co_await call(self->m_ctx->core(), &ffi::QueltDesktop::assistant_status);
  if (status) {
    self->render_status(*status);
  } else {
    // The last status, banner and choice stay.
    spdlog::info("assistant status: {}", status.error().code());
  }
  // Runs after a failed status too, and is not waited for: it starts a task of its own.
  self->refresh_conversation();
}

void AssistantPage::reread() { spawn(run_reread(shared_from_this())); }

Task<void> AssistantPage::run_reread(std::shared_ptr<AssistantPage> self) {
  // The stored conversation is shown either way: a failed server read changes nothing to say.
  [[maybe_unused]] auto refreshed = co_await call(self->m_ctx->core(), &ffi::QueltDesktop::assistant_refresh);
  self->refresh();
}

}  // namespace quelt::ui::assistant
