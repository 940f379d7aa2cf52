// test-label: unit
#include "model/assistant.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ffi/unix_millis.hpp"

namespace quelt::model::assistant {
namespace {

using namespace std::chrono_literals;
using ffi::AssistantMessage;
using ffi::AssistantMessageState;
using ffi::AssistantRole;
using ffi::AssistantStatus;
using enum AssistantAction;

// The defaults describe a working service, so each case spells out only what departs from it. The
// two organisations and their order are what QuestionOrganisations expects back.
AssistantStatus status(std::int64_t remaining, bool enabled = true, bool healthy = true, bool offline = false) {
  AssistantStatus s;
  s.enabled = enabled;
  s.healthy = healthy;
  s.remaining_today = remaining;
  s.offline = offline;
  s.organisations = {{"o1", "Acme"}, {"o2", "Ferme du Pré"}};
  return s;
}

const std::optional<std::string> kNone;

// The texts have a strict order: disabled, then offline, then unhealthy, then no questions left,
// then the low count from 1 to 5. From 6 on there is nothing to say. A negative count reads like
// 0.
TEST(AssistantModel, AvailabilityAndSending) {
  const std::string offline = "Hors ligne : vos questions partiront au retour du réseau, une seule fois.";
  const std::string none_left = "Plus de questions disponibles aujourd'hui.";
  struct Case {
    AssistantStatus status;
    bool online;
    std::optional<std::string> text;
    bool can_ask;
  };
  // can_ask looks at the stored status alone and not at the network flag, so text and permission
  // can differ: with 0 questions left and the network gone, the text is the offline one, yet
  // asking is refused because the stored copy does not say offline. An unhealthy service still
  // accepts a question, but not at a count of 0.
  const std::vector<Case> cases = {
      {status(10, false), true, "QueltAI n'est pas disponible pour votre compte.", false},
      // Disabled wins over everything, the offline copy included.
      {status(10, false, false, true), false, "QueltAI n'est pas disponible pour votre compte.", false},
      {status(10), false, offline, true},
      // The stored copy says offline even while the network is believed there, and sends whatever its count.
      {status(0, true, true, true), true, offline, true},
      {status(-3, true, false, true), true, offline, true},
      {status(10, true, false), true, "QueltAI est momentanément indisponible : votre question attendra.", true},
      {status(0, true, false), true, "QueltAI est momentanément indisponible : votre question attendra.", false},
      {status(0), true, none_left, false},
      {status(-1), true, none_left, false},
      {status(0), false, offline, false},
      {status(1), true, "Encore 1 question aujourd'hui.", true},
      {status(2), true, "Encore 2 questions aujourd'hui.", true},
      {status(5), true, "Encore 5 questions aujourd'hui.", true},
      {status(6), true, kNone, true},
      {status(1'000'000), true, kNone, true},
  };
  for (const auto& c : cases) {
    // The streaming operator returns a reference; plain auto copies the message, so it outlives
    // the temporary and serves both checks below.
    const auto where = ::testing::Message() << "remaining " << c.status.remaining_today << " enabled "
                                            << c.status.enabled << " healthy " << c.status.healthy << " offline "
                                            << c.status.offline << " online " << c.online;
    EXPECT_EQ(availability(c.status, c.online), c.text) << where;
    EXPECT_EQ(can_ask(c.status), c.can_ask) << where;
  }
  // With no status known yet, asking is allowed.
  EXPECT_TRUE(can_ask(std::nullopt));
}

// The state decides the actions and the code decides only the wording. Failed offers both retry
// and discard for any code, known or not, while Blocked offers discard alone. The network flag
// changes the note of a pending question but not that of a finished or failed one.
TEST(AssistantModel, RowsByStateAndCode) {
  const std::string other = "QueltAI n'a pas pu répondre à cette question.";
  struct Case {
    AssistantMessageState state;
    std::optional<std::string> error;
    bool online;
    std::optional<std::string> note;
    std::vector<AssistantAction> actions;
  };
  const std::vector<Case> cases = {
      {AssistantMessageState::Pending, kNone, true, "QueltAI réfléchit…", {}},
      {AssistantMessageState::Pending, kNone, false, "En attente du réseau : la réponse viendra ensuite.", {}},
      {AssistantMessageState::Done, kNone, true, kNone, {}},
      {AssistantMessageState::Done, kNone, false, kNone, {}},
      {AssistantMessageState::Failed, "QUOTA_EXCEEDED", true, "Plus de questions disponibles aujourd'hui.", {Retry, Discard}},
      {AssistantMessageState::Failed, "ASSISTANT_QUOTA_EXCEEDED", false, "Plus de questions disponibles aujourd'hui.",
       {Retry, Discard}},
      {AssistantMessageState::Failed, "ASSISTANT_UNAVAILABLE", true,
       "QueltAI était indisponible : la question n'a pas eu de réponse.", {Retry, Discard}},
      // Whole codes, case included.
      {AssistantMessageState::Failed, "assistant_unavailable", true, other, {Retry, Discard}},
      {AssistantMessageState::Failed, "ASSISTANT_QUOTA_EXCEEDED ", true, other, {Retry, Discard}},
      {AssistantMessageState::Failed, "ASSISTANT_STREAM_INCOMPLETE", true, other, {Retry, Discard}},
      {AssistantMessageState::Failed, kNone, true, other, {Retry, Discard}},
      {AssistantMessageState::Blocked, "ASSISTANT_FORBIDDEN", true, "Question refusée par Quelt (à régler).", {Discard}},
  };
  for (const auto& c : cases) {
    // The text carries angle brackets, an ampersand and quotes on purpose: the row must return it
    // unchanged, without escaping.
    const AssistantMessage m{"k1", "Où en est <le> devis & \"co\" ?", std::nullopt, c.error, AssistantRole::User,
                             c.state};
    const auto row = assistant_row(m, c.online);
    const auto where = ::testing::Message() << static_cast<int>(c.state) << " " << c.error.value_or("-");
    EXPECT_EQ(row.note, c.note) << where;
    EXPECT_EQ(row.actions, c.actions) << where;
    EXPECT_EQ(row.id, "k1");
    EXPECT_EQ(row.text, "Où en est <le> devis & \"co\" ?");
    EXPECT_TRUE(row.mine);
    EXPECT_FALSE(row.proposal);
  }
  // An answer differs from a question in two fields: mine is false because of the role, and the
  // proposal id is passed on. Comparing the whole row also pins that it has no actions and no
  // note.
  const AssistantMessage answer{"a1", "Voici", "p1", std::nullopt, AssistantRole::Assistant, AssistantMessageState::Done};
  EXPECT_EQ(assistant_row(answer, true), (AssistantRow{"a1", "Voici", {}, kNone, "p1", false}));
}

// A known id narrows the question to that organisation. An unknown id or none falls back to all of
// them, in the order of the status.
TEST(AssistantModel, QuestionOrganisations) {
  AssistantStatus s = status(10);
  EXPECT_EQ(question_organisations(s, "o2"), (std::vector<std::string>{"o2"}));
  EXPECT_EQ(question_organisations(s, "o9"), (std::vector<std::string>{"o1", "o2"}));
  EXPECT_EQ(question_organisations(s, std::nullopt), (std::vector<std::string>{"o1", "o2"}));
  // The requested id must be found in the status: with the list cleared, even "o1" gives nothing.
  s.organisations.clear();
  EXPECT_TRUE(question_organisations(s, "o1").empty());
}

// The list is laid out so that wrong picks show: a0 is pending but is an answer, k1 is a question
// but failed, and k3 is pending but comes after k2.
TEST(AssistantModel, LiveKey) {
  const std::vector<AssistantMessage> messages = {
      {"a0", "Réponse", std::nullopt, std::nullopt, AssistantRole::Assistant, AssistantMessageState::Pending},
      {"k1", "Q1", std::nullopt, "X", AssistantRole::User, AssistantMessageState::Failed},
      {"k2", "Q2", std::nullopt, std::nullopt, AssistantRole::User, AssistantMessageState::Pending},
      {"k3", "Q3", std::nullopt, std::nullopt, AssistantRole::User, AssistantMessageState::Pending},
  };
  ffi::AssistantLive live;
  live.question_key = "k3";
  // The key of the live answer wins over the first pending question, k2, and does so even with the
  // last argument false.
  EXPECT_EQ(live_key(messages, live, false), "k3");
  // Without a live answer the flag allows the fallback to the first pending question; with the
  // flag false, or with no messages, there is no key.
  EXPECT_EQ(live_key(messages, std::nullopt, true), "k2");
  EXPECT_EQ(live_key(messages, std::nullopt, false), kNone);
  EXPECT_EQ(live_key({}, std::nullopt, true), kNone);
}

TEST(AssistantModel, LiveView) {
  const Instant start = Instant{} + 1'800'000'000s;
  const std::string searching = "QueltAI cherche dans vos données…";
  // From 10 s the seconds get an explanation appended. They are not turned into minutes, as the
  // 125 s case shows.
  const auto slow = [](int s) { return std::to_string(s) + " s · plusieurs lectures, encore quelques secondes"; };

  struct Elapsed {
    std::chrono::milliseconds after;
    std::optional<std::string> text;
  };
  // Elapsed time is hidden below 3 s and cut down to whole seconds, so 2999 ms shows nothing and
  // 9999 ms shows "9 s". A start that lies in the future, -5 s, shows nothing either.
  const std::vector<Elapsed> elapsed = {
      {-5s, kNone}, {0s, kNone}, {2999ms, kNone}, {3s, "3 s"}, {9999ms, "9 s"}, {10s, slow(10)}, {12s, slow(12)},
      {125s, slow(125)},
  };
  for (const auto& e : elapsed) {
    EXPECT_EQ(live_view(std::nullopt, start, start + e.after), (LiveView{searching, kNone, e.text, kNone}))
        << e.after.count();
  }

  ffi::AssistantLive live;
  live.question_key = "k1";
  live.started = ffi::unix_millis(start - 4s);  // the live answer's start wins over the page's
  // The page's start equals the present here and would give no time at all, so "4 s" can only come
  // from the live answer.
  EXPECT_EQ(live_view(live, start, start), (LiveView{searching, kNone, "4 s", kNone}));

  struct Case {
    std::optional<std::string> caption;
    std::optional<std::uint32_t> step;
    std::optional<std::uint32_t> of;
    std::optional<std::string> organisation;
    ffi::LivePhase phase;
    std::string text;
    LiveView view;
  };
  // The view holds the caption, the detail line, the elapsed time and the answer text. A step
  // shows only with its total, so step 1 without one leaves just the organisation. Once text is
  // written in the writing phase it replaces the elapsed time.
  const std::vector<Case> cases = {
      // Without a caption, neither step nor organisation shows.
      {kNone, 1, 2, "Acme", ffi::LivePhase::Tool, "", {searching, kNone, "4 s", kNone}},
      {"Recherche <factures> & co", 1, 2, "Acme", ffi::LivePhase::Tool, "",
       {"Recherche <factures> & co", "étape 1 sur 2 · Acme", "4 s", kNone}},
      {"Recherche", 1, std::nullopt, "Acme", ffi::LivePhase::Tool, "", {"Recherche", "Acme", "4 s", kNone}},
      {"Recherche", 2, 3, std::nullopt, ffi::LivePhase::Working, "", {"Recherche", "étape 2 sur 3", "4 s", kNone}},
      {"Recherche", std::nullopt, std::nullopt, std::nullopt, ffi::LivePhase::Working, "",
       {"Recherche", kNone, "4 s", kNone}},
      // Writing without text yet still shows the spinner line.
      {"Rédaction", 1, std::nullopt, std::nullopt,
       ffi::LivePhase::Writing, "", {"Rédaction", kNone, "4 s", kNone}},
      {kNone, std::nullopt, std::nullopt, std::nullopt, ffi::LivePhase::Writing, "Bonjour <b>",
       {searching, kNone, kNone, "Bonjour <b>"}},
      // Text outside the writing phase is not shown yet.
      {kNone, std::nullopt, std::nullopt, std::nullopt, ffi::LivePhase::Tool, "Bon", {searching, kNone, "4 s", kNone}},
  };
  // One live answer is reused, which works because each pass sets all six varying fields again.
  // The question key and the start stay, hence "4 s" throughout.
  for (const auto& c : cases) {
    live.caption = c.caption;
    live.step = c.step;
    live.of = c.of;
    live.organisation = c.organisation;
    live.phase = c.phase;
    live.text = c.text;
    EXPECT_EQ(live_view(live, start, start), c.view) << c.caption.value_or("-") << " " << c.text;
  }
}

// Three outcomes are told apart: Nothing for equal answers, Line when something the status line
// depends on changed, and Answer for the remaining differences, such as more text.
TEST(AssistantModel, LiveChange) {
  ffi::AssistantLive writing;
  writing.question_key = "k1";
  writing.caption = "Rédaction";
  writing.step = 2;
  writing.of = 3;
  writing.organisation = "Acme";
  writing.phase = ffi::LivePhase::Writing;
  writing.text = "Vous avez";
  using Edit = void (*)(ffi::AssistantLive&);
  struct Case {
    const char* what;
    Edit before;
    Edit after;
    LiveChange change;
  };
  // The first words count as Line although only the text changed, because, as LiveView shows, they
  // make the elapsed time give way to the answer. Further words leave that line as it is and give
  // Answer.
  const std::vector<Case> cases = {
      {"same", [](ffi::AssistantLive&) {}, [](ffi::AssistantLive&) {}, LiveChange::Nothing},
      {"a word more", [](ffi::AssistantLive&) {}, [](ffi::AssistantLive& l) { l.text += " 3"; }, LiveChange::Answer},
      {"a count the line does not show", [](ffi::AssistantLive&) {}, [](ffi::AssistantLive& l) { l.tools = 4; },
       LiveChange::Answer},
      {"the first words", [](ffi::AssistantLive& l) { l.text.clear(); }, [](ffi::AssistantLive&) {}, LiveChange::Line},
      {"out of the writing phase", [](ffi::AssistantLive&) {},
       [](ffi::AssistantLive& l) { l.phase = ffi::LivePhase::Tool; }, LiveChange::Line},
      {"another caption", [](ffi::AssistantLive&) {}, [](ffi::AssistantLive& l) { l.caption = "Recherche"; },
       LiveChange::Line},
      {"another step", [](ffi::AssistantLive&) {}, [](ffi::AssistantLive& l) { l.step = 3; }, LiveChange::Line},
      {"another organisation", [](ffi::AssistantLive&) {}, [](ffi::AssistantLive& l) { l.organisation.reset(); },
       LiveChange::Line},
      {"another question", [](ffi::AssistantLive&) {}, [](ffi::AssistantLive& l) { l.question_key = "k2"; },
       LiveChange::Line},
  };
  for (const auto& c : cases) {
    // Both sides start as fresh copies of the same answer, so the edits of one case cannot leak
    // into the next and the edit is the sole difference.
    auto before = writing;
    auto after = writing;
    c.before(before);
    c.after(after);
    EXPECT_EQ(live_change(before, after), c.change) << c.what;
  }
  EXPECT_EQ(live_change(std::nullopt, writing), LiveChange::Line) << "nothing drawn yet";
}

// States are compared exactly, case and trailing space included: "ready" and "READY " fall into
// "Plus disponible" with the unknown ones. Acting needs READY and the network together. The
// offline note goes with READY alone, so a confirmed proposal reads "Fait" with or without
// network.
TEST(AssistantModel, ProposalView) {
  struct Case {
    std::string state;
    bool online;
    std::optional<std::string> state_text;
    std::optional<std::string> offline_note;
    bool can_act;
  };
  const std::string later = "Hors ligne : à confirmer au retour du réseau.";
  const std::vector<Case> cases = {
      {"READY", true, kNone, kNone, true},
      {"READY", false, kNone, later, false},
      {"DONE", true, "Fait", kNone, false},
      {"CREATED", true, "Fait", kNone, false},
      {"CONFIRMED", false, "Fait", kNone, false},
      {"EXPIRED", true, "Expirée", kNone, false},
      {"CANCELLED", true, "Annulée", kNone, false},
      {"ready", true, "Plus disponible", kNone, false},
      {"READY ", true, "Plus disponible", kNone, false},
      {"", true, "Plus disponible", kNone, false},
      {"REJECTED", false, "Plus disponible", kNone, false},
  };
  for (const auto& c : cases) {
    ffi::ProposalInfo p;
    p.id = "p1";
    p.state = c.state;
    p.title = "Devis <Acme> & \"co\"";
    EXPECT_EQ(proposal_view(p, c.online),
              (ProposalView{"Devis <Acme> & \"co\"", c.state_text, c.offline_note, c.can_act}))
        << c.state << " " << c.online;
  }
  // The title is left at its default here, and the view then supplies a general one. In the cases
  // above a given title passes through unescaped.
  ffi::ProposalInfo untitled;
  untitled.state = "READY";
  EXPECT_EQ(proposal_view(untitled, true).title, "Proposition de QueltAI");
}

}  // namespace
}  // namespace quelt::model::assistant
