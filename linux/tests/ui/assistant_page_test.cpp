// test-label: gui
#include "ui/assistant/page.hpp"

#include <adwaita.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <algorithm>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "ffi/unix_millis.hpp"
#include "support/fake_assistant.hpp"
#include "support/gui.hpp"
#include "support/log_capture.hpp"
#include "support/page_world.hpp"
#include "ui/compat/banner.hpp"
#include "ui/compat/dialog.hpp"
#include "ui/ctx.hpp"
#include "ui/task.hpp"
#include "support/needs.hpp"

namespace quelt::ui::assistant {
namespace {

using test::find_label;

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeAssistant;
using test::Response;

// ---- Reading the window ----

// The texts of the labels under `root` that show (they and their ancestors visible), depth first.
void visible_texts(GtkWidget* root, std::vector<std::string>& out) {
  // gtk_widget_get_visible reads the widget's own flag. Stopping here leaves out everything below
  // a hidden container, but hidden ancestors above the `root` first passed in go unnoticed.
  if (!gtk_widget_get_visible(root)) return;
  if (GTK_IS_LABEL(root)) out.emplace_back(gtk_label_get_text(GTK_LABEL(root)));
  for (GtkWidget* c = gtk_widget_get_first_child(root); c; c = gtk_widget_get_next_sibling(c)) visible_texts(c, out);
}
std::vector<std::string> visible_texts(GtkWidget* root) {
  std::vector<std::string> out;
  visible_texts(root, out);
  return out;
}

// Compares whole strings: a note that is part of a longer label does not count.
bool contains(const std::vector<std::string>& all, const std::string& one) {
  return std::find(all.begin(), all.end(), one) != all.end();
}

// The visible button labelled `label` under `root`.
GtkWidget* find_button(GtkWidget* root, const std::string& label) {
  if (!gtk_widget_get_visible(root)) return nullptr;
  if (GTK_IS_BUTTON(root)) {
    // The label is null for a button built around another child, such as an icon, so it is tested
    // before the comparison.
    const char* text = gtk_button_get_label(GTK_BUTTON(root));
    if (text && label == text) return root;
  }
  for (GtkWidget* c = gtk_widget_get_first_child(root); c; c = gtk_widget_get_next_sibling(c)) {
    if (GtkWidget* found = find_button(c, label)) return found;
  }
  return nullptr;
}

// The first widget under `root` (itself included) carrying the style class.
GtkWidget* with_class(GtkWidget* root, const char* css_class) {
  // Takes hidden widgets too, unlike find_button. The search is depth first and stops at the first
  // match.
  if (gtk_widget_has_css_class(root, css_class)) return root;
  for (GtkWidget* c = gtk_widget_get_first_child(root); c; c = gtk_widget_get_next_sibling(c)) {
    if (GtkWidget* found = with_class(c, css_class)) return found;
  }
  return nullptr;
}

// A snapshot of the direct children in display order. The pointers are borrowed, so a redraw that
// removes a line leaves its pointer stale: take the list again after one.
std::vector<GtkWidget*> children(GtkWidget* box) {
  std::vector<GtkWidget*> out;
  for (GtkWidget* c = gtk_widget_get_first_child(box); c; c = gtk_widget_get_next_sibling(c)) out.push_back(c);
  return out;
}

// The conversation line showing `text` in its bubble; null when none does.
GtkWidget* line_of(GtkWidget* list, const std::string& text) {
  for (GtkWidget* line : children(list)) {
    GtkWidget* bubble = with_class(line, "quelt-bubble");
    // The bubble of the live answer is passed over, so that text still being streamed is not taken
    // for a stored message. A test waiting for a line therefore waits for the conversation itself.
    if (bubble && !gtk_widget_has_css_class(bubble, "quelt-streaming") && find_label(bubble, text)) return line;
  }
  return nullptr;
}

// Returns `text` once a toast shows it, or an empty string after ten seconds, so the caller can
// compare it or test for emptiness. The wait's own result is dropped because `found` already tells
// the two apart.
std::string toast_text_shown(test::PageWorld& w, const std::string& text) {
  GtkWidget* found = nullptr;
  test::spin_until([&] { return (found = find_label(GTK_WIDGET(w.toasts()), text)) != nullptr; }, 10s);
  return found ? text : std::string();
}

// A button's click, at once: an activation only clicks 250 ms later, and not at all when a redraw
// has replaced the button meanwhile.
void click(GtkWidget* button) {
  // A fatal assertion returns from this function alone. The caller goes on with the failure
  // recorded.
  ASSERT_NE(button, nullptr);
  g_signal_emit_by_name(button, "clicked");
}

std::string draft(GtkTextView* view) {
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
  GtkTextIter a, b;
  gtk_text_buffer_get_bounds(buffer, &a, &b);
  char* t = gtk_text_buffer_get_text(buffer, &a, &b, false);
  // The text is copied because gtk_text_buffer_get_text returns a new string that must be freed.
  // Hidden text, the last argument, is left out.
  std::string out(t);
  g_free(t);
  return out;
}

// ---- The world ----

class AssistantPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUELT_NEED(test::start_gui(), "no Xvfb");
    world.emplace();
    fake.emplace(world->service());
    // The service's answers are set before the sign-in and before the page exists, so the first
    // reads already find one organisation and an empty conversation.
    fake->status(Response::json(200, FakeAssistant::status_json({{"o1", "Acme"}})));
    fake->page(json::array());
    // Questions stay pending until a test answers them.
    fake->answer(Response::json(503, R"({"error":"BUSY"})"));
    ASSERT_TRUE(world->sign_in());
    page = AssistantPage::create(world->ctx());
    world->show(page->widget());
    // As the shell does on the listener's reports.
    world->hooks().assistant_changed = [this] {
      // TearDown releases the page before the world that owns these hooks, so a report can arrive
      // when there is no page left.
      if (page) page->refresh_conversation();
    };
    world->hooks().assistant_live_changed = [this] {
      if (page) page->on_live();
    };
  }
  void TearDown() override {
    // Reverse order of creation: the page uses the world's context, and the fake was built on the
    // world's service.
    page.reset();
    fake.reset();
    world.reset();
  }

  // The status as the core reads it from the service now.
  ffi::AssistantStatus read_status() {
    // Two levels: an empty optional means no answer yet, and an Outcome that tests false means the
    // core answered with an error. The callback runs while spin_until turns the main loop.
    std::optional<ffi::Outcome<ffi::AssistantStatus>> out;
    world->ctx()->core()->assistant_status([&](ffi::Outcome<ffi::AssistantStatus> got) { out = std::move(got); });
    EXPECT_TRUE(test::spin_until([&] { return out.has_value(); }));
    EXPECT_TRUE(out && *out) << (out && !*out ? out->error().debug() : "");
    // The first star opens the optional, the second the outcome. After an error, already recorded
    // above, a default status lets the caller go on.
    return out && *out ? **out : ffi::AssistantStatus{};
  }
  // The body goes through the service and the core before it reaches the page, so the tests cover
  // the reading of the JSON as well as its display.
  void apply_status(const std::string& body) {
    fake->status(Response::json(200, body));
    page->render_status(read_status());
  }
  // What the core holds, which can be ahead of what the page shows. Tests wait on this to know
  // that a change is stored, then on the lines to know that it is drawn.
  std::vector<ffi::AssistantMessage> conversation() {
    std::optional<ffi::Outcome<std::vector<ffi::AssistantMessage>>> out;
    world->ctx()->core()->assistant_conversation(
        [&](ffi::Outcome<std::vector<ffi::AssistantMessage>> got) { out = std::move(got); });
    EXPECT_TRUE(test::spin_until([&] { return out.has_value(); }));
    return out && *out ? **out : std::vector<ffi::AssistantMessage>{};
  }
  // Types `text` into the composer and presses Return as the user would, through the X server. A
  // full stop typed after it shows that Return was handled; it is then taken away again.
  void send_text(const std::string& text) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(page->view());
    gtk_text_buffer_set_text(buffer, text.c_str(), -1);
    gtk_widget_grab_focus(GTK_WIDGET(page->view()));
    ASSERT_TRUE(test::type_keys(world->window(), {GDK_KEY_Return, GDK_KEY_period}));
    // `text` must not itself end with a full stop, or this wait would end before the keys were
    // handled. When Return sends "Quota ?", the draft becomes empty, then "."; when sending is
    // disabled it becomes "Quota ?.". Removing the last character leaves "" or the untouched text.
    ASSERT_TRUE(test::spin_until([&] { return draft(page->view()).ends_with("."); }));
    GtkTextIter end, before;
    gtk_text_buffer_get_end_iter(buffer, &end);
    // A copy of the end moved back by one gives the range of exactly one character, the full stop.
    before = end;
    gtk_text_iter_backward_char(&before);
    gtk_text_buffer_delete(buffer, &before, &end);
  }

  // The marker "(hidden)" lets a test table state the banner's text and its absence in the same
  // column.
  std::string banner() const { return page->banner()->revealed() ? page->banner()->title() : "(hidden)"; }
  std::string shown() const { return gtk_stack_get_visible_child_name(page->stack()); }
  // Counts the live line as well as the messages: two questions with the first being answered make
  // three.
  std::size_t line_count() const { return children(page->list()).size(); }
  // The organisations of the index-th question the service received.
  json organisations_sent(std::size_t index) {
    // `at` throws when that question has not arrived, so wait for the count in questions() first.
    return json::parse(fake->questions().at(index).body).at("organisationIds");
  }
  void wait_for_line(const std::string& text) {
    ASSERT_TRUE(test::spin_until([&] { return line_of(page->list(), text) != nullptr; })) << text;
  }

  std::optional<test::PageWorld> world;
  std::optional<FakeAssistant> fake;
  std::shared_ptr<AssistantPage> page;
};

TEST_F(AssistantPageTest, WelcomeFirstThenEveryStatusShapeFromTheService) {
  // Before any status: the banner and the picker hidden, sending possible; the welcome page even
  // with a live answer, and no live line.
  EXPECT_EQ(shown(), "empty");
  EXPECT_EQ(banner(), "(hidden)");
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(page->picker())));
  EXPECT_TRUE(gtk_widget_get_sensitive(page->send()));
  ffi::AssistantLive live;
  // This key matches no message, the conversation being empty. A live answer alone must not
  // replace the welcome page.
  live.question_key = "k1";
  page->render_with({}, live);
  EXPECT_EQ(shown(), "empty");
  EXPECT_FALSE(page->state().live_row);
  EXPECT_EQ(line_count(), 0u);
  world->shot("assistant-welcome");

  const std::vector<std::pair<std::string, std::string>> one = {{"o1", "Acme"}};
  // The second name holds markup characters and quotes; the end of this test checks that the
  // picker keeps them.
  const std::vector<std::pair<std::string, std::string>> two = {{"o1", "Acme"}, {"o2", "Ferme <du> Pré & \"fils\""}};
  struct Case {
    std::string shot;
    std::string body;
    bool offline_copy;  // the service then fails, and the stored copy is read
    std::string banner;
    bool sensitive;
    bool picker;
  };
  const std::string offline = "Hors ligne : vos questions partiront au retour du réseau, une seule fois.";
  // After the organisations, status_json takes the questions left and two flags: the first one
  // false gives the "pas disponible" banner, the second one false the "momentanément indisponible"
  // banner. The counts sit on the limits: 0 stops sending, 1 gives the singular, 5 still shows a
  // banner and 6 shows none.
  const std::vector<Case> cases = {
      {"assistant-disabled", FakeAssistant::status_json(one, 10, false), false,
       "QueltAI n'est pas disponible pour votre compte.", false, false},
      {"assistant-unhealthy", FakeAssistant::status_json(one, 10, true, false), false,
       "QueltAI est momentanément indisponible : votre question attendra.", true, false},
      {"assistant-none-left", FakeAssistant::status_json(one, 0), false, "Plus de questions disponibles aujourd'hui.",
       false, false},
      // The stored copy keeps sending possible whatever its count, and says offline while online.
      {"assistant-offline-copy", FakeAssistant::status_json(two, 0), true, offline, true, true},
      {"", FakeAssistant::status_json(one, 1), false, "Encore 1 question aujourd'hui.", true, false},
      {"assistant-five-left", FakeAssistant::status_json(two, 5), false, "Encore 5 questions aujourd'hui.", true, true},
      {"", FakeAssistant::status_json(two, 6), false, "(hidden)", true, true},
  };
  for (const auto& c : cases) {
    fake->status(Response::json(200, c.body));
    auto status = read_status();
    // The successful read just above leaves a copy in the core. The 500 then makes the second read
    // return that copy with `offline` set, so the two reads must come in this order.
    if (c.offline_copy) {
      fake->status(Response::json(500, "{}"));
      status = read_status();
      ASSERT_TRUE(status.offline);
    }
    page->render_status(status);
    EXPECT_TRUE(world->ctx()->online.get());
    EXPECT_EQ(banner(), c.banner) << c.body;
    EXPECT_EQ(gtk_widget_get_sensitive(page->send()), c.sensitive) << c.body;
    EXPECT_EQ(gtk_widget_get_visible(GTK_WIDGET(page->picker())), c.picker) << c.body;
    // The first organisation is chosen in each case, including those with a hidden picker, so a
    // question has somewhere to go without a choice by the user.
    EXPECT_EQ(page->state().organisation, "o1") << c.body;
    if (!c.shot.empty()) {
      test::spin_frames(20);  // the banner's reveal
      world->shot(c.shot);
    }
  }
  // Names from data show as written in the picker.
  GListModel* names = gtk_drop_down_get_model(page->picker());
  // Two names because the last row of the table had two organisations; the picker still holds that
  // status.
  ASSERT_EQ(g_list_model_get_n_items(names), 2u);
  EXPECT_STREQ(gtk_string_list_get_string(GTK_STRING_LIST(names), 1), "Ferme <du> Pré & \"fils\"");
}

TEST_F(AssistantPageTest, TheStatusReadByRefreshOrItsFailureOnlyLogged) {
  // After a sign-in: the server's conversation, the status, then the stored conversation.
  fake->status(Response::json(200, FakeAssistant::status_json({{"o1", "Acme"}}, 5)));
  fake->page(json::array({FakeAssistant::message("m1", "assistant", "Bonjour")}));
  page->reread();
  wait_for_line("Bonjour");
  // The line may be drawn before the status has arrived, so the status gets a wait of its own
  // before the banner is read.
  ASSERT_TRUE(test::spin_until([&] { return page->state().status.has_value(); }));
  EXPECT_EQ(banner(), "Encore 5 questions aujourd'hui.");
  EXPECT_EQ(shown(), "conversation");

  // A refused status read: one log line and nothing shown; the last status, banner and choice stay,
  // and the conversation is still read (here a question the core stored without a report).
  world->hooks().assistant_changed = nullptr;
  // With the hook removed, no report draws this question. When it appears further down, it was the
  // refresh that read the conversation, in spite of the refused status.
  std::optional<ffi::Outcome<ffi::AssistantMessage>> asked;
  world->ctx()->core()->assistant_ask("Encore là ?", {"o1"},
                                      [&](ffi::Outcome<ffi::AssistantMessage> r) { asked = std::move(r); });
  ASSERT_TRUE(test::spin_until([&] { return asked.has_value(); }));
  ASSERT_TRUE(*asked);
  test::LogCapture logs;
  // A 403 reaches the page as an error. A 500, as the previous test shows, would have returned the
  // stored copy marked offline instead.
  fake->status(Response::json(403, R"({"error":"NOPE"})"));
  page->refresh();
  std::string logged;
  ASSERT_TRUE(test::spin_until([&] {
    for (const auto& line : logs.lines()) {
      if (line.starts_with("assistant status: ")) logged = line;
    }
    return !logged.empty();
  }));
  wait_for_line("Encore là ?");
  EXPECT_EQ(banner(), "Encore 5 questions aujourd'hui.");
  EXPECT_EQ(page->state().status->remaining_today, 5);
  EXPECT_EQ(page->state().organisation, "o1");
  EXPECT_TRUE(world->ctx()->online.get());
  // Gives a toast the frames it would need to appear, so that its absence means something.
  test::spin_frames(5);
  EXPECT_EQ(find_label(GTK_WIDGET(world->toasts()), logged), nullptr);
}

TEST_F(AssistantPageTest, TheOrganisationChoiceGoesWithTheQuestion) {
  // Every question is answered at once, so that each one reaches the service.
  fake->answer(Response::text(200, FakeAssistant::event("done", R"({"answer":"Vu."})"), "text/event-stream"));

  // Before any status: every organisation the context knows.
  world->ctx()->organisations.set({{"o7", "Sept"}, {"o8", "Huit"}});
  send_text("Première ?");
  ASSERT_TRUE(test::spin_until([&] { return fake->questions().size() == 1; }));
  // Without a status no single organisation is chosen, so both identifiers go with the question,
  // in the order the context lists them.
  EXPECT_EQ(organisations_sent(0), json::array({"o7", "o8"}));

  // Two organisations: the picker shows, the first is chosen, the user picks the second.
  apply_status(FakeAssistant::status_json({{"o1", "Acme"}, {"o2", "Ferme du Pré"}}));
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(page->picker())));
  EXPECT_EQ(page->state().organisation, "o1");
  EXPECT_EQ(gtk_drop_down_get_selected(page->picker()), 0u);
  // Setting the selection in code sends the same change notification as a choice made in the list,
  // and the page must store "o2" from it.
  gtk_drop_down_set_selected(page->picker(), 1);
  EXPECT_EQ(page->state().organisation, "o2");
  world->shot("assistant-two-organisations");
  // The next status keeps a choice it still lists.
  apply_status(FakeAssistant::status_json({{"o1", "Acme"}, {"o2", "Ferme du Pré"}}, 3));
  EXPECT_EQ(page->state().organisation, "o2");
  EXPECT_EQ(gtk_drop_down_get_selected(page->picker()), 1u);
  send_text("Deuxième ?");
  // Sending is asynchronous: the question goes through the core before it reaches the service, so
  // the count is awaited before its body is read.
  ASSERT_TRUE(test::spin_until([&] { return fake->questions().size() == 2; }));
  EXPECT_EQ(organisations_sent(1), json::array({"o2"}));

  // A stored choice no longer listed falls back to the first organisation.
  apply_status(FakeAssistant::status_json({{"o1", "Acme"}, {"o3", "Trois"}}));
  EXPECT_EQ(page->state().organisation, "o1");
  EXPECT_EQ(gtk_drop_down_get_selected(page->picker()), 0u);
  // One organisation: the picker hides and questions go to it.
  apply_status(FakeAssistant::status_json({{"o1", "Acme"}}));
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(page->picker())));
  EXPECT_EQ(page->state().organisation, "o1");
  send_text("Troisième ?");
  ASSERT_TRUE(test::spin_until([&] { return fake->questions().size() == 3; }));
  EXPECT_EQ(organisations_sent(2), json::array({"o1"}));

  // None: an empty list, the core's refusal as a toast, and the question back in the composer.
  apply_status(FakeAssistant::status_json({}));
  EXPECT_EQ(page->state().organisation, std::nullopt);
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(page->picker())));
  // The text is set and ask() called directly, without send_text, whose added full stop would get
  // in the way of the two draft checks that follow.
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(page->view()), "  Sans organisation <b>?</b>\n", -1);
  page->ask();
  // The composer is emptied as soon as the question is handed over, before the core has answered.
  EXPECT_EQ(draft(page->view()), "");
  EXPECT_EQ(toast_text_shown(*world, "QueltAI : choisissez au moins une organisation."),
            "QueltAI : choisissez au moins une organisation.");
  // The question comes back as it was sent, trimmed: the two leading spaces and the line break are
  // gone, and the markup characters remain.
  EXPECT_EQ(draft(page->view()), "Sans organisation <b>?</b>");
  test::spin_frames(20);
  world->shot("assistant-no-organisation");
  // Still the three questions sent above; the refused one stopped in the core.
  EXPECT_EQ(fake->questions().size(), 3u);
}

TEST_F(AssistantPageTest, TheComposerSendsTrimmedAndKeepsWhatItCannotSend) {
  apply_status(FakeAssistant::status_json({{"o1", "Acme"}}));
  // Spaces and line breaks only: emptied, nothing sent.
  send_text("  \n \t\n ");
  EXPECT_EQ(draft(page->view()), "");
  // Leaves a few frames in which a question sent by mistake could reach the core, before checking
  // that there is none.
  test::spin_frames(5);
  EXPECT_TRUE(conversation().empty());

  // Disabled: Return does nothing and the text stays.
  apply_status(FakeAssistant::status_json({{"o1", "Acme"}}, 10, false));
  send_text("Où en est le devis ?");
  EXPECT_EQ(draft(page->view()), "Où en est le devis ?");
  test::spin_frames(5);
  EXPECT_TRUE(conversation().empty());

  // Two questions, the first refused for now: the live line under the first (no note), the note
  // under the second; markup characters as written.
  apply_status(FakeAssistant::status_json({{"o1", "Acme"}}));
  send_text("  Le devis <b>Acme</b> & \"co\" ?\n");
  EXPECT_EQ(draft(page->view()), "");
  // The first question must be in the list before the second is sent, since the positions checked
  // below depend on their order.
  wait_for_line("Le devis <b>Acme</b> & \"co\" ?");
  send_text("Et les factures ?");
  wait_for_line("Et les factures ?");
  ASSERT_TRUE(test::spin_until([&] { return !fake->questions().empty(); }));
  EXPECT_EQ(organisations_sent(0), json::array({"o1"}));

  GtkWidget* first = line_of(page->list(), "Le devis <b>Acme</b> & \"co\" ?");
  GtkWidget* second = line_of(page->list(), "Et les factures ?");
  auto lines = children(page->list());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], first);
  // The question being answered shows its progress in the live line and carries no note. The one
  // behind it has no live line and so needs the note "QueltAI réfléchit…".
  const auto live = page->state().live_row;
  ASSERT_TRUE(live);
  EXPECT_EQ(lines[1], live->root.get()) << "the live line right under its question";
  EXPECT_EQ(lines[2], second);
  EXPECT_EQ(gtk_label_get_text(GTK_LABEL(live->head)), std::string("QueltAI cherche dans vos données…"));
  // The detail line stays hidden until the service has named a step.
  EXPECT_FALSE(gtk_widget_get_visible(live->detail));
  EXPECT_FALSE(contains(visible_texts(first), "QueltAI réfléchit…"));
  EXPECT_TRUE(contains(visible_texts(second), "QueltAI réfléchit…"));
  for (GtkWidget* line : {first, second}) {
    GtkWidget* bubble = with_class(line, "quelt-bubble");
    EXPECT_TRUE(gtk_widget_has_css_class(bubble, "quelt-mine"));
    EXPECT_TRUE(gtk_widget_has_css_class(bubble, "quelt-pending"));
    // The user's own messages are set to the end side of the list.
    EXPECT_EQ(gtk_widget_get_halign(line), GTK_ALIGN_END);
  }
  world->shot("assistant-two-pending");

  // Offline: no live line, each pending question with its note.
  world->ctx()->online.set(false);
  page->render_with(conversation(), std::nullopt);
  EXPECT_FALSE(page->state().live_row);
  EXPECT_EQ(line_count(), 2u);
  for (const auto& text : {"Le devis <b>Acme</b> & \"co\" ?", "Et les factures ?"}) {
    EXPECT_TRUE(
        contains(visible_texts(line_of(page->list(), text)), "En attente du réseau : la réponse viendra ensuite."))
        << text;
  }
  world->shot("assistant-offline-pending");
}

// Starts with a space because it is appended directly to the text already streamed, and is long
// enough to need more lines in the bubble.
constexpr const char* kWrapping =
    " Deux chez Acme, pour un total de 1 200 €, et une chez Dupont, de 90 €, échue depuis le 3 octobre.";

TEST_F(AssistantPageTest, TheLiveLineFollowsTheStreamThenTheStoredAnswer) {
  apply_status(FakeAssistant::status_json({{"o1", "Acme"}}));
  // Enough stored messages for the view to scroll.
  json stored = json::array();
  // Twelve pairs, numbered 0 to 11. The wait for "Réponse n°11" below therefore means that the
  // last message has been drawn.
  for (int i = 0; i < 12; ++i) {
    stored.push_back(FakeAssistant::message("u" + std::to_string(i), "user", "Question n°" + std::to_string(i)));
    stored.push_back(FakeAssistant::message(
        "a" + std::to_string(i), "assistant",
        "Réponse n°" + std::to_string(i) + " : vos ventes de la semaine sont en hausse, surtout les légumes."));
  }
  fake->page(stored);
  // The test tells the page of each change itself, once the core holds it, so that no read still on
  // its way redraws the conversation behind its back.
  world->hooks() = test::PageWorldHooks{};
  std::optional<ffi::Outcome<void>> refreshed;
  // Brings the service's page into the core's store. The page is told afterwards, by
  // refresh_conversation, because the hooks that would do it were just removed.
  world->ctx()->core()->assistant_refresh([&](ffi::Outcome<void> r) { refreshed = std::move(r); });
  ASSERT_TRUE(test::spin_until([&] { return refreshed.has_value(); }));
  ASSERT_TRUE(*refreshed);
  page->refresh_conversation();
  wait_for_line("Réponse n°11 : vos ventes de la semaine sont en hausse, surtout les légumes.");
  // An answer carries the brand image and neither "quelt-mine" nor "quelt-pending".
  GtkWidget* answer_line =
      line_of(page->list(), "Réponse n°0 : vos ventes de la semaine sont en hausse, surtout les légumes.");
  EXPECT_FALSE(gtk_widget_has_css_class(with_class(answer_line, "quelt-bubble"), "quelt-mine"));
  EXPECT_TRUE(GTK_IS_IMAGE(gtk_widget_get_first_child(answer_line)));

  // An open response body that the test feeds one event at a time, so each stage of an answer can
  // be checked before the next one exists.
  auto stream = std::make_shared<test::BodyStream>();
  // Serves one question. The second one meets the standing 503 from SetUp and so stays pending
  // behind the first.
  fake->answer_once(Response::event_stream(stream));
  for (const char* question : {"Combien de factures impayées ?", "Et les devis ?"}) {
    std::optional<ffi::Outcome<ffi::AssistantMessage>> asked;
    world->ctx()->core()->assistant_ask(question, {"o1"},
                                        [&](ffi::Outcome<ffi::AssistantMessage> r) { asked = std::move(r); });
    // Each question is accepted by the core before the next is asked, which fixes which of the two
    // gets the stream.
    ASSERT_TRUE(test::spin_until([&] { return asked.has_value(); }));
    ASSERT_TRUE(*asked);
  }
  // Both are needed: the service has begun to answer, and the core has made a live answer of it
  // that the page can read.
  ASSERT_TRUE(test::spin_until([&] { return stream->is_open() && world->ctx()->core()->assistant_live(); }));
  page->on_live();  // no live line yet: the conversation is read again
  ASSERT_TRUE(test::spin_until([&] { return page->state().live_row.has_value(); }));

  // The live answer of the first question, drawn under it; the second waits with its note.
  auto s = page->state();
  // A copy kept for the whole test. Its widgets are compared with the page's later ones to show
  // that the line is rewritten and not built again.
  const LiveRow row = *s.live_row;
  EXPECT_EQ(row.key, s.live->question_key);
  auto lines = children(page->list());
  auto at = std::find(lines.begin(), lines.end(), row.root.get());
  ASSERT_NE(at, lines.end());
  EXPECT_EQ(*(at - 1), line_of(page->list(), "Combien de factures impayées ?"));
  EXPECT_EQ(*(at + 1), line_of(page->list(), "Et les devis ?"));
  EXPECT_TRUE(contains(visible_texts(*(at + 1)), "QueltAI réfléchit…"));
  EXPECT_FALSE(contains(visible_texts(*(at - 1)), "QueltAI réfléchit…"));
  EXPECT_EQ(gtk_label_get_text(GTK_LABEL(row.head)), std::string("QueltAI cherche dans vos données…"));
  EXPECT_FALSE(gtk_widget_get_visible(row.detail));
  // Checked just while the answer is under two seconds old. The count begins at 3 s, and on a slow
  // machine it could already be showing by the time this line runs.
  if (std::chrono::system_clock::now() - ffi::wall_time(s.live->started) < 2s) {
    EXPECT_FALSE(gtk_widget_get_visible(row.elapsed));
  }
  // Then the count, from the tick.
  ASSERT_TRUE(test::spin_until([&] { return gtk_widget_get_visible(row.elapsed); }));
  const std::string elapsed = gtk_label_get_text(GTK_LABEL(row.elapsed));
  // regex_match needs the whole text. "7 s" passes and so does "12 s" followed by the long note,
  // but "2 s" and a bare "12 s" fail: the note has to come with the second digit.
  EXPECT_TRUE(std::regex_match(elapsed, std::regex("[3-9] s|[1-9][0-9]+ s · plusieurs lectures, encore quelques secondes")))
      << elapsed;
  world->shot("assistant-live-searching");

  // Each change of the live answer, once the core holds it, rewrites the line in place.
  const auto live_when = [&](const std::function<bool(const ffi::AssistantLive&)>& done) {
    return test::spin_until([&] {
      auto live = world->ctx()->core()->assistant_live();
      return live && done(*live);
    });
  };
  stream->send(FakeAssistant::event(
      "status", R"({"phase":"tool","label":"Recherche","detail":"Factures d'Acme & <co>","organisation":"Acme","step":1,"of":2})"));
  ASSERT_TRUE(live_when([](const ffi::AssistantLive& l) { return l.caption.has_value(); }));
  page->on_live();
  // The event's "detail" takes the place of the searching text in the head. Its step, total and
  // organisation make the smaller line: 1, 2 and "Acme" give "étape 1 sur 2 · Acme".
  EXPECT_EQ(gtk_label_get_text(GTK_LABEL(row.head)), std::string("Factures d'Acme & <co>"));
  EXPECT_EQ(gtk_label_get_text(GTK_LABEL(row.detail)), std::string("étape 1 sur 2 · Acme"));
  EXPECT_TRUE(gtk_widget_get_visible(row.detail));
  EXPECT_TRUE(gtk_widget_get_visible(row.elapsed));
  EXPECT_EQ(page->state().live_row->root.get(), row.root.get()) << "no line rebuilt";
  test::spin_frames(5);
  world->shot("assistant-live-step");

  // A reader more than 80 pixels above the end stays there.
  GtkAdjustment* adj = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(page->scroller()));
  // The position chosen next is 200 above the end. More than 300 of scrolling room keeps it clear
  // of the top as well.
  ASSERT_GT(gtk_adjustment_get_upper(adj) - gtk_adjustment_get_page_size(adj), 300.0);
  // The furthest scroll value is upper minus page size. With an upper of 1000 and a page of 600
  // that is 400, and `up` is 200, beyond the 80 pixels within which the view would follow.
  const double up = gtk_adjustment_get_upper(adj) - gtk_adjustment_get_page_size(adj) - 200;
  gtk_adjustment_set_value(adj, up);
  stream->send(FakeAssistant::event("delta", R"({"text":"Vous avez <3> "})"));
  ASSERT_TRUE(live_when([](const ffi::AssistantLive& l) { return !l.text.empty(); }));
  page->on_live();
  EXPECT_TRUE(gtk_widget_get_visible(row.bubble));
  EXPECT_EQ(gtk_label_get_text(GTK_LABEL(row.answer)), std::string("Vous avez <3> "));
  EXPECT_FALSE(gtk_widget_get_visible(row.line)) << "the streaming bubble replaces the spinner line";
  test::spin_frames(10);
  // Exact equality is meant: the new text must not move this reader at all.
  EXPECT_EQ(gtk_adjustment_get_value(adj), up);

  // At the end, the view follows.
  gtk_adjustment_set_value(adj, gtk_adjustment_get_upper(adj) - gtk_adjustment_get_page_size(adj));
  stream->send(FakeAssistant::event("delta", R"({"text":"factures & avoirs."})"));
  ASSERT_TRUE(live_when([](const ffi::AssistantLive& l) { return l.text == "Vous avez <3> factures & avoirs."; }));
  page->on_live();
  EXPECT_EQ(gtk_label_get_text(GTK_LABEL(row.answer)), std::string("Vous avez <3> factures & avoirs."));
  // The bubble gets its new height in a later layout, so the end is awaited, with one pixel of
  // tolerance for rounding.
  ASSERT_TRUE(test::spin_until([&] {
    return gtk_adjustment_get_value(adj) + gtk_adjustment_get_page_size(adj) >= gtk_adjustment_get_upper(adj) - 1;
  }));
  EXPECT_EQ(page->state().live_row->root.get(), row.root.get()) << "no line rebuilt";
  world->shot("assistant-live-writing");
  // A word that wraps the answer onto more lines: the view follows the line as it grows.
  const double upper = gtk_adjustment_get_upper(adj);
  stream->send(FakeAssistant::event("delta", json{{"text", kWrapping}}.dump()));
  ASSERT_TRUE(live_when([](const ffi::AssistantLive& l) { return l.text.ends_with(kWrapping); }));
  page->on_live();
  ASSERT_TRUE(test::spin_until([&] {
    return gtk_adjustment_get_upper(adj) > upper &&
           gtk_adjustment_get_value(adj) + gtk_adjustment_get_page_size(adj) >= gtk_adjustment_get_upper(adj) - 1;
  }));

  // Done: the stored answer; the second question becomes the one being answered.
  stream->send(FakeAssistant::event(
      "done", R"({"userMessageId":"u99","assistantMessageId":"a99","answer":"Vous avez 3 factures & avoirs."})"));
  stream->finish();
  // Waits until the core has stored the answer under the identifier given in the event; telling
  // the page earlier could make it read a conversation without it.
  ASSERT_TRUE(test::spin_until([&] {
    for (const auto& m : conversation()) {
      if (m.id == "a99") return true;
    }
    return false;
  }));
  page->on_live();  // no live answer for that question: the conversation is read again
  wait_for_line("Vous avez 3 factures & avoirs.");
  ASSERT_TRUE(page->state().live_row);
  // The live line has passed to the second question, so its key has changed. The first question's
  // streamed text must be gone, replaced by the stored answer, which reads "3" where the stream
  // had "<3>".
  EXPECT_NE(page->state().live_row->key, row.key);
  EXPECT_EQ(find_label(page->list(), std::string("Vous avez <3> factures & avoirs.") + kWrapping), nullptr);
  lines = children(page->list());
  // "Et les devis ?" is now the question being answered, so the list ends with it and, right under
  // it, the live line.
  EXPECT_EQ(lines.back(), page->state().live_row->root.get());
  EXPECT_EQ(*(lines.end() - 2), line_of(page->list(), "Et les devis ?"));
  world->shot("assistant-answered");
}

TEST_F(AssistantPageTest, ARedrawKeepsTheCountOfTheSameQuestion) {
  // A pending question of the user. Its identifier is what a live answer's question_key is matched
  // against and what the page remembers in `since`.
  auto question = [](std::string id) {
    return ffi::AssistantMessage{std::move(id), "Q", std::nullopt, std::nullopt, ffi::AssistantRole::User,
                                 ffi::AssistantMessageState::Pending};
  };
  // With no live answer given, the first pending question is taken as the one being answered and
  // its moment is recorded.
  page->render_with({question("k1"), question("k2")}, std::nullopt);
  const auto first = page->state();
  ASSERT_TRUE(first.since);
  EXPECT_EQ(first.since->first, "k1");
  EXPECT_EQ(first.generation, 1u);
  page->render_with({question("k1"), question("k2")}, std::nullopt);
  // The whole pair is compared, question and moment: a redraw must not start the elapsed count
  // again from zero.
  EXPECT_EQ(page->state().since, first.since);
  EXPECT_EQ(page->state().generation, 2u);
  // Another question live: the count starts again.
  ffi::AssistantLive live;
  live.question_key = "k2";
  live.started = ffi::unix_millis(std::chrono::system_clock::now());
  page->render_with({question("k1"), question("k2")}, live);
  ASSERT_TRUE(page->state().since);
  EXPECT_EQ(page->state().since->first, "k2");
  // "At least" and not "later": both moments may fall on the same reading of the clock.
  EXPECT_GE(page->state().since->second, first.since->second);
  EXPECT_EQ(page->state().live_row->key, "k2");
  // A live key that matches no message draws no line; none clears the moment.
  live.question_key = "k9";
  page->render_with({question("k1")}, live);
  EXPECT_FALSE(page->state().live_row);
  // Still 3 after four redraws, the last of which drew no live line: the number is not a plain
  // count of calls to render_with.
  EXPECT_EQ(page->state().generation, 3u);
  // Offline, no question is being answered, so the redraw below has no moment to keep.
  world->ctx()->online.set(false);
  page->render_with({question("k1")}, std::nullopt);
  EXPECT_FALSE(page->state().since);
}

TEST_F(AssistantPageTest, FailedAndBlockedQuestionsOfferTheirActions) {
  apply_status(FakeAssistant::status_json({{"o1", "Acme"}}));
  // Two answers used in the order given. The first is an error inside a stream opened with 200 and
  // makes its question Failed; the second is a plain 403 and makes its question Blocked.
  fake->answer_once(Response::text(200, FakeAssistant::event("error", R"({"error":"ASSISTANT_QUOTA_EXCEEDED"})"),
                                   "text/event-stream"));
  fake->answer_once(Response::json(403, R"({"error":"ASSISTANT_FORBIDDEN"})"));
  send_text("Quota ?");
  // The first question must have taken its answer before the second is asked, or the two answers
  // could be swapped.
  ASSERT_TRUE(test::spin_until([&] {
    auto all = conversation();
    return all.size() == 1 && all[0].status == ffi::AssistantMessageState::Failed;
  }));
  send_text("Refusée ?");
  ASSERT_TRUE(test::spin_until([&] {
    auto all = conversation();
    return all.size() == 2 && all[1].status == ffi::AssistantMessageState::Blocked;
  }));
  page->refresh_conversation();
  // The page reads the conversation asynchronously. The button of the blocked question appearing
  // shows that the new state is drawn, and the lines are then looked up afresh.
  ASSERT_TRUE(test::spin_until([&] {
    GtkWidget* blocked = line_of(page->list(), "Refusée ?");
    return blocked && find_button(blocked, "Abandonner…");
  }));
  GtkWidget* failed = line_of(page->list(), "Quota ?");
  GtkWidget* blocked = line_of(page->list(), "Refusée ?");
  EXPECT_TRUE(contains(visible_texts(failed), "Plus de questions disponibles aujourd'hui."));
  EXPECT_NE(find_button(failed, "Reposer la question"), nullptr);
  EXPECT_NE(find_button(failed, "Abandonner…"), nullptr);
  EXPECT_TRUE(contains(visible_texts(blocked), "Question refusée par Quelt (à régler)."));
  // A question refused for good can just be abandoned, while a failed one can also be asked again.
  EXPECT_EQ(find_button(blocked, "Reposer la question"), nullptr);
  EXPECT_TRUE(gtk_widget_has_css_class(find_button(blocked, "Abandonner…"), "error"));
  EXPECT_FALSE(gtk_widget_has_css_class(with_class(failed, "quelt-bubble"), "quelt-pending"));
  EXPECT_FALSE(page->state().live_row) << "no question pending";
  world->shot("assistant-failed-and-blocked");

  // Abandoning asks first; declined, nothing changes.
  click(find_button(line_of(page->list(), "Refusée ?"), "Abandonner…"));
  std::shared_ptr<compat::AlertDialog> dialog;
  ASSERT_TRUE(test::spin_until([&] {
    // visible_dialog returns a base pointer. The cast is unchecked and relies on this confirmation
    // being the one dialog open; a null pointer stays null and the wait goes on.
    return (dialog = std::static_pointer_cast<compat::AlertDialog>(world->host()->visible_dialog())) != nullptr;
  }));
  EXPECT_EQ(dialog->heading(), "Abandonner cette question ?");
  EXPECT_NE(find_label(dialog->widget(), "Elle ne sera pas posée à QueltAI. Copiez-la avant si vous voulez la garder."),
            nullptr);
  EXPECT_TRUE(gtk_widget_has_css_class(dialog->response_button("confirm"), "destructive-action"));
  world->shot("assistant-discard-confirm");
  dialog->respond("cancel");
  // Time for a removal to take effect if declining had started one; the conversation must still
  // hold both questions.
  test::spin_frames(5);
  EXPECT_EQ(conversation().size(), 2u);

  // Confirmed: gone.
  click(find_button(line_of(page->list(), "Refusée ?"), "Abandonner…"));
  ASSERT_TRUE(test::spin_until([&] {
    // `dialog` still holds the declined dialog here. Assigning it at each turn, null included,
    // makes the wait end on the new one.
    return (dialog = std::static_pointer_cast<compat::AlertDialog>(world->host()->visible_dialog())) != nullptr;
  }));
  dialog->respond("confirm");
  ASSERT_TRUE(test::spin_until([&] { return line_of(page->list(), "Refusée ?") == nullptr; }));
  EXPECT_EQ(conversation().size(), 1u);

  // Asked again: pending under a new key, sent to the service again.
  const auto sent = fake->questions().size();
  click(find_button(line_of(page->list(), "Quota ?"), "Reposer la question"));
  ASSERT_TRUE(test::spin_until([&] {
    GtkWidget* line = line_of(page->list(), "Quota ?");
    return line && find_button(line, "Reposer la question") == nullptr;
  }));
  auto all = conversation();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].status, ffi::AssistantMessageState::Pending);
  ASSERT_TRUE(test::spin_until([&] { return fake->questions().size() > sent; }));
}

// ---- The proposal dialog ----

class ProposalTest : public AssistantPageTest {
 protected:
  void SetUp() override {
    AssistantPageTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone, so it has to
    // be tested here before the page is used.
    if (IsSkipped() || HasFatalFailure()) return;
    fake->page(json::array({FakeAssistant::message("u1", "user", "Fais le devis d'Acme"),
                            FakeAssistant::message("a1", "assistant", "Voici un devis <brouillon> & prêt.", "p1")}));
    page->reread();
    wait_for_line("Voici un devis <brouillon> & prêt.");
  }

  // Looked up again at each use, because a redraw of the conversation replaces the line and its
  // button.
  GtkWidget* open_button() { return find_button(line_of(page->list(), "Voici un devis <brouillon> & prêt."), "Voir la proposition"); }

  // Clicks "Voir la proposition" and waits for the dialog.
  std::shared_ptr<compat::AlertDialog> open() {
    EXPECT_EQ(world->host()->visible_dialog(), nullptr);
    click(open_button());
    std::shared_ptr<compat::AlertDialog> dialog;
    // The page can hold the dialog before it is on screen, so both are awaited. If neither happens
    // in time the result may be null, which callers test.
    test::spin_until([&] { return (dialog = page->proposal_dialog()) != nullptr && dialog->shown(); });
    test::spin_frames(5);
    return dialog;
  }
  // The labels of the dialog's responses, in order, that exist.
  std::vector<std::string> responses(const compat::AlertDialog& dialog) {
    std::vector<std::string> out;
    for (const char* id : {"close", "cancel-proposal", "confirm"}) {
      // A response the dialog was not given has no button, and leaves no entry in the result.
      if (GtkWidget* b = dialog.response_button(id)) out.emplace_back(gtk_button_get_label(GTK_BUTTON(b)));
    }
    return out;
  }
  // Adds up confirmations and refusals, so a single zero shows that the user's answer was not sent
  // in either form.
  std::size_t answers_sent() {
    return world->service().requests_to("POST", "/v1/me/assistant/proposals/p1/confirm").size() +
           world->service().requests_to("POST", "/v1/me/assistant/proposals/p1/cancel").size();
  }
};

TEST_F(ProposalTest, EachStateOfACardAndClosingCallsNothing) {
  GtkWidget* button = open_button();
  ASSERT_NE(button, nullptr);
  EXPECT_TRUE(gtk_widget_has_css_class(button, "suggested-action"));
  EXPECT_TRUE(gtk_widget_has_css_class(button, "pill"));
  world->shot("assistant-proposal-answer");

  struct Case {
    std::string shot;
    std::string state;
    std::string title;
    bool online;
    std::string heading;
    std::string body;
    std::vector<std::string> responses;
  };
  const std::vector<std::string> closing = {"Fermer"};
  // READY offers an answer while online; the other rows can just be closed. An empty title gives
  // the general heading. States are matched exactly: "ready" in lower case is treated like the
  // unknown "ARCHIVED" and reads "Plus disponible".
  const std::vector<Case> cases = {
      {"assistant-proposal-ready", "READY", "Devis <Acme> & \"fils\"", true, "Devis <Acme> & \"fils\"",
       "QueltAI propose de le créer pour vous.", {"Fermer", "Refuser", "Confirmer"}},
      {"assistant-proposal-offline", "READY", "Devis Acme", false, "Devis Acme",
       "Hors ligne : à confirmer au retour du réseau.", closing},
      {"assistant-proposal-done", "CONFIRMED", "", true, "Proposition de QueltAI", "État : Fait.", closing},
      {"", "EXPIRED", "Devis Acme", true, "Devis Acme", "État : Expirée.", closing},
      {"", "CANCELLED", "Devis Acme", true, "Devis Acme", "État : Annulée.", closing},
      {"", "ready", "Devis Acme", true, "Devis Acme", "État : Plus disponible.", closing},
      {"", "ARCHIVED", "Devis Acme", true, "Devis Acme", "État : Plus disponible.", closing},
  };
  for (const auto& c : cases) {
    fake->card("p1", "", "GET", Response::json(200, FakeAssistant::card_json("p1", c.state, 3, c.title)));
    // Set before the dialog opens, since its text and its buttons depend on it.
    world->ctx()->online.set(c.online);
    auto dialog = open();
    ASSERT_TRUE(dialog) << c.state;
    EXPECT_EQ(dialog->heading(), c.heading) << c.state;
    EXPECT_NE(find_label(dialog->widget(), c.body), nullptr) << c.state << " " << c.body;
    EXPECT_EQ(responses(*dialog), c.responses) << c.state;
    if (c.responses.size() == 3) {
      EXPECT_TRUE(gtk_widget_has_css_class(dialog->response_button("cancel-proposal"), "destructive-action"));
      EXPECT_TRUE(gtk_widget_has_css_class(dialog->response_button("confirm"), "suggested-action"));
    }
    if (!c.shot.empty()) world->shot(c.shot);
    // Escape chooses "close": nothing is called, nothing read again.
    const auto reads = fake->page_reads().size();
    dialog->close();
    // The test's own hold on the dialog goes first, so that it cannot be what keeps
    // proposal_dialog() from becoming null.
    dialog.reset();
    // The dialog's task has ended.
    ASSERT_TRUE(test::spin_until([&] { return page->proposal_dialog() == nullptr; }));
    test::spin_frames(5);
    EXPECT_EQ(answers_sent(), 0u);
    EXPECT_EQ(fake->page_reads().size(), reads);
  }
}

TEST_F(ProposalTest, ConfirmRefusedThenRefusedDoneThenGone) {
  fake->card("p1", "", "GET", Response::json(200, FakeAssistant::card_json("p1", "READY", 7, "Devis Acme")));
  // Confirming and refusing have separate addresses and separate answers here, so each path
  // through the dialog can be told from the other by its requests.
  fake->card("p1", "/confirm", "POST", Response::json(409, R"({"error":"VERSION_CONFLICT"})"));
  fake->card("p1", "/cancel", "POST", Response::json(200, "{}"));

  // Confirmed, answered 409: its toast, then one conversation re-read at the service.
  auto dialog = open();
  ASSERT_TRUE(dialog);
  auto reads = fake->page_reads().size();
  dialog->respond("confirm");
  dialog.reset();
  EXPECT_FALSE(toast_text_shown(*world, "La proposition a changé ou n'est plus valable : rouvrez-la.").empty());
  // One read more than before the answer: even a refused confirmation makes the page fetch the
  // conversation again, since the proposal has changed on the server.
  ASSERT_TRUE(test::spin_until([&] { return fake->page_reads().size() == reads + 1; }));
  const auto confirms = world->service().requests_to("POST", "/v1/me/assistant/proposals/p1/confirm");
  ASSERT_EQ(confirms.size(), 1u);
  // The version sent back is the 7 of the card that was shown, which lets the server notice that
  // the proposal changed in the meantime.
  EXPECT_EQ(confirms[0].body, R"({"version":7})");
  test::spin_frames(20);
  world->shot("assistant-proposal-conflict");
  // Clears the message so that the next search among the toasts cannot find this one.
  world->dismiss_toast();

  // Refused: done.
  dialog = open();
  ASSERT_TRUE(dialog);
  // A new starting point, because the confirmation above has already added a read.
  reads = fake->page_reads().size();
  dialog->respond("cancel-proposal");
  dialog.reset();
  EXPECT_FALSE(toast_text_shown(*world, "C'est fait.").empty());
  ASSERT_TRUE(test::spin_until([&] { return fake->page_reads().size() == reads + 1; }));
  EXPECT_EQ(world->service().requests_to("POST", "/v1/me/assistant/proposals/p1/cancel").size(), 1u);
  world->dismiss_toast();

  // Unknown to the server: its toast, no dialog.
  fake->card("p1", "", "GET", Response::json(404, "{}"));
  const auto before = world->service().requests_to("GET", "/v1/me/assistant/proposals/p1").size();
  // Clicks directly and does not use open(), which would wait for a dialog that is not expected
  // here.
  click(open_button());
  EXPECT_FALSE(toast_text_shown(*world, "Cette proposition n'existe plus.").empty());
  // The card is asked for exactly once: a 404 is final and is not tried again.
  EXPECT_EQ(world->service().requests_to("GET", "/v1/me/assistant/proposals/p1").size(), before + 1);
  EXPECT_EQ(world->host()->visible_dialog(), nullptr);
  test::spin_frames(20);
  world->shot("assistant-proposal-gone");
}

}  // namespace
}  // namespace quelt::ui::assistant
