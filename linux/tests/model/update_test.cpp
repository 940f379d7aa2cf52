// test-label: unit
#include "model/update.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quelt::model::update {
namespace {

using install::Install;

// The largest 64-bit count, with which the percentage test pushes a multiplication by 100 past the
// end of the type.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The escaped bytes are the UTF-8 form of a single angle quotation mark. The sentence is kept here
// because two tests need it: as what a network failure says, and as the text a failed state
// carries into the view.
const std::string kNetwork =
    "Impossible de joindre le serveur des mises à jour : vérifiez la connexion, ou le proxy dans "
    "Préférences \xE2\x80\xBA Synchronisation et réseau.";

// Sentences are compared whole, so any change of wording must be made here too. Only the HTTP
// failure has a variable part: its status code is put into the text, as 503 here.
TEST(UpdateModelTest, FailureSentences) {
  EXPECT_EQ(Failure(Failure::Network{}).sentence(), kNetwork);
  EXPECT_EQ(Failure(Failure::Http{503}).sentence(),
            "Le serveur des mises à jour ne répond pas (HTTP 503) : réessayez plus tard.");
  EXPECT_EQ(Failure(Failure::Invalid{}).sentence(),
            "La mise à jour reçue n'est pas valide : elle a été écartée, réessayez plus tard.");
  EXPECT_EQ(Failure(Failure::NotSaved{}).sentence(),
            "La mise à jour n'a pas pu être enregistrée à côté de l'AppImage.");
}

// For these four kinds the state plays no part in the view: each is crossed with seven states, 28
// checks, and has to give its own title with no note, no button and a false flag.
TEST(UpdateModelTest, OtherInstallKindsShowTheirSentenceWhateverTheState) {
  const std::vector<std::pair<Install, std::string>> kinds = {
      {Install::Deb, "Mises à jour par votre gestionnaire de paquets (apt), pas automatiques."},
      {Install::Aur, "Mises à jour par pacman ou votre assistant AUR."},
      {Install::Flatpak, "Mises à jour par Flatpak (flatpak update)."},
      {Install::Dev, "Version de développement : pas de mise à jour automatique."},
  };
  // One value for each state the tests use, running and finished ones alike, so that a state
  // leaking into the view of another install kind shows up.
  const std::vector<UpdateState> states = {
      Idle{},        Checking{},     Downloading{"0.2.0", 40}, UpToDate{"0.1.3"},
      Failed{"non"}, Ready{"0.2.0"}, Blocked{"bloqué"}};
  for (const auto& [kind, title] : kinds) {
    for (const auto& state : states) {
      EXPECT_EQ(view(kind, state), (UpdateView{title, std::nullopt, std::nullopt, false})) << title;
    }
  }
}

// For an AppImage the view does follow the state. The last flag is true only in the Checking and
// Downloading rows. A button appears when there is something to do: Check from Idle and Failed,
// Restart from Ready. The UpToDate and Blocked rows offer none.
TEST(UpdateModelTest, AppImageBlockByState) {
  const std::string at_quit = "Installée quand vous quittez Quelt Desktop, ou en redémarrant.";
  const std::string now = "Installée quand vous quittez Quelt Desktop, ou maintenant en redémarrant.";
  const std::string move =
      "Déplacez l'AppImage dans un dossier à vous (~/Applications) pour recevoir les mises à jour.";
  struct Row {
    UpdateState state;
    UpdateView view;
  };
  // The note under the title changes with the state: the at_quit text while downloading, the one
  // that also offers an immediate restart once ready, and the advice to move the AppImage when
  // blocked. The reason held by Failed and Blocked becomes the title unchanged.
  const std::vector<Row> rows = {
      {Idle{},
       {std::nullopt, std::nullopt, UpdateButton{"Rechercher les mises à jour", UpdateAction::Check}, false}},
      {Checking{}, {"Recherche des mises à jour\xE2\x80\xA6", std::nullopt, std::nullopt, true}},
      {Downloading{"0.2.0", 7},
       {"Téléchargement de la version 0.2.0\xE2\x80\xA6 7 %", at_quit, std::nullopt, true}},
      {Downloading{"0.2.0", 100},
       {"Téléchargement de la version 0.2.0\xE2\x80\xA6 100 %", at_quit, std::nullopt, true}},
      {UpToDate{"0.1.3"}, {"Vous avez la dernière version (0.1.3)", std::nullopt, std::nullopt, false}},
      {Failed{kNetwork}, {kNetwork, std::nullopt, UpdateButton{"Réessayer", UpdateAction::Check}, false}},
      {Ready{"0.2.0-rc.1"},
       {"Version 0.2.0-rc.1 prête", now,
        UpdateButton{"Redémarrer pour mettre à jour (0.2.0-rc.1)", UpdateAction::Restart}, false}},
      {Blocked{"Mise à jour impossible : le dossier de l'application n'est pas modifiable"},
       {"Mise à jour impossible : le dossier de l'application n'est pas modifiable", move, std::nullopt,
        false}},
  };
  for (const auto& row : rows) {
    // The printed index is the state's position in the variant. The two Downloading rows share
    // one, so a failure there is told apart by its percentage.
    EXPECT_EQ(view(Install::AppImage, row.state), row.view) << row.state.index();
  }
}

// The label is the same text as the Ready button in the view test, with the version in brackets.
// In the other six states there is no label at all, rather than an empty one.
TEST(UpdateModelTest, RestartLabelOnlyWhileReady) {
  EXPECT_EQ(restart_label(Ready{"0.2.0"}), "Redémarrer pour mettre à jour (0.2.0)");
  for (const UpdateState& state : std::vector<UpdateState>{Idle{}, Checking{}, Downloading{"0.2.0", 1},
                                                           UpToDate{"0.1.3"}, Failed{"x"}, Blocked{"y"}}) {
    EXPECT_EQ(restart_label(state), std::nullopt) << state.index();
  }
}

// Puts a Checks straight into a given situation by overwriting its fields after create(), so a
// test need not reach it through ask() or automatic(). This also allows combinations such as asked
// but not running. The current version is 0.1.3 throughout, which is why the expected UpToDate
// states carry that number.
Checks with(UpdateState shown, bool running, bool asked) {
  auto checks = Checks::create("0.1.3");
  checks.shown = std::move(shown);
  checks.running = running;
  checks.asked = asked;
  return checks;
}

TEST(UpdateModelTest, ANewBookkeepingShowsIdle) {
  const auto checks = Checks::create("0.1.3");
  EXPECT_EQ(checks.current, "0.1.3");
  EXPECT_EQ(checks.shown, UpdateState(Idle{}));
  EXPECT_FALSE(checks.running);
  EXPECT_FALSE(checks.asked);
}

// The value returned by ask() tells whether a new check has to be started. That is so only when
// none is running and the state is neither Ready nor Blocked; those two stay as they are and do
// not record the question. When an unasked check is already running, asking adopts it: Idle turns
// to Checking and asked becomes true, but nothing is started twice.
TEST(UpdateModelTest, UserAsks) {
  struct Row {
    Checks before;
    bool starts;
    UpdateState shown;
    bool asked;
  };
  const std::vector<Row> rows = {
      {with(Idle{}, false, false), true, Checking{}, true},
      {with(UpToDate{"0.1.3"}, false, false), true, Checking{}, true},
      {with(Failed{"x"}, false, false), true, Checking{}, true},
      {with(Checking{}, true, true), false, Checking{}, true},  // a second ask starts nothing
      {with(Idle{}, true, false), false, Checking{}, true},     // during an automatic check
      {with(Downloading{"0.2.0", 30}, true, true), false, Downloading{"0.2.0", 30}, true},
      {with(Ready{"0.2.0"}, false, false), false, Ready{"0.2.0"}, false},
      {with(Ready{"0.2.0"}, true, false), false, Ready{"0.2.0"}, false},
      {with(Blocked{"b"}, false, false), false, Blocked{"b"}, false},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto checks = rows[i].before;
    // Read before ask(), which may set the flag itself. Afterwards running must be true if it was
    // so already or if this call started a check, and false otherwise.
    const bool was_running = checks.running;
    EXPECT_EQ(checks.ask(), rows[i].starts) << i;
    EXPECT_EQ(checks.shown, rows[i].shown) << i;
    EXPECT_EQ(checks.asked, rows[i].asked) << i;
    EXPECT_EQ(checks.running, was_running || rows[i].starts) << i;
  }
}

// An automatic check differs from ask() in two ways: it leaves the shown state alone, and it may
// start while an update is Ready. A running check or a Blocked state still refuses it.
TEST(UpdateModelTest, TimerTurns) {
  const std::vector<std::pair<Checks, bool>> rows = {
      {with(Idle{}, false, false), true},      {with(UpToDate{"0.1.3"}, false, false), true},
      {with(Failed{"x"}, false, false), true}, {with(Ready{"0.2.0"}, false, false), true},
      {with(Idle{}, true, false), false},      {with(Checking{}, true, true), false},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto checks = rows[i].first;
    const auto shown = checks.shown;
    EXPECT_EQ(checks.automatic(), rows[i].second) << i;
    EXPECT_EQ(checks.shown, shown) << i;
    // True in both kinds of row: either the call has just started a check, or it was refused
    // because one was running.
    EXPECT_TRUE(checks.running) << i;
  }
  // Kept out of the table because here the refusal leaves running false, which the loop's last
  // expectation would reject.
  auto blocked = with(Blocked{"b"}, false, false);
  EXPECT_FALSE(blocked.automatic());
  EXPECT_FALSE(blocked.running);
}

// The percentage is received times 100, divided by the total and rounded down, so 999 of 1000
// gives 99. It stops at 100 when more arrives than announced (5000 of 1000), and an unknown total
// of 0 gives 0 instead of a division by zero.
TEST(UpdateModelTest, DownloadPercentage) {
  struct Row {
    std::uint64_t received;
    std::uint64_t total;
    int percent;
  };
  // The large rows sit on both sides of the overflow. kMax / 100 times 100 is kMax - 15, still
  // below the total, hence 0. One more makes the product exceed kMax, so it is held at kMax and
  // gives 1; wrapped round it would be 84 and give 0. With a total of 1, the held product is cut
  // to 100.
  const std::vector<Row> rows = {
      {0, 0, 0},
      {500, 0, 0},
      {0, 1000, 0},
      {9, 1000, 0},
      {10, 1000, 1},
      {999, 1000, 99},
      {1000, 1000, 100},
      {5000, 1000, 100},
      {kMax / 100, kMax, 0},
      // The product saturates: a huge reading of a huge total is a small percentage, never a wrap.
      {kMax, kMax, 1},
      {kMax / 100 + 1, kMax, 1},
      {kMax, 1, 100},
  };
  for (const auto& row : rows) {
    auto checks = with(Checking{}, true, true);
    checks.downloading("0.2.0", row.received, row.total);
    // The cast is needed because the row holds an int, and braces refuse to narrow it silently.
    EXPECT_EQ(checks.shown, UpdateState(Downloading{"0.2.0", static_cast<std::uint8_t>(row.percent)}))
        << row.received << "/" << row.total;
  }
  // Only a running, asked check shows its progress.
  for (auto checks :
       {with(Idle{}, true, false), with(Checking{}, false, true), with(Ready{"0.2.0"}, true, false)}) {
    // One byte of two would show as 50 % if it were accepted, so an unchanged state proves that
    // the progress was ignored.
    const auto shown = checks.shown;
    checks.downloading("0.2.0", 1, 2);
    EXPECT_EQ(checks.shown, shown);
  }
}

// What finished() shows depends on the outcome and on whether the user asked. Ready and Blocked
// outcomes replace the state in either case. UpToDate and Failed are shown only to a user who
// asked; otherwise Checking and Downloading fall back to Idle and the other states stay, so a
// background check that finds nothing disturbs nothing.
TEST(UpdateModelTest, EndOfACheck) {
  const Outcome ready = outcome::Ready{"0.2.0"};
  const Outcome blocked = outcome::Blocked{"bloqué"};
  // This outcome carries no version. The 0.1.3 in the expected states is the current version given
  // to create().
  const Outcome none = outcome::UpToDate{};
  const Outcome failed = outcome::Failed{Failure::Http{502}};
  // The outcome holds a Failure while the state holds text, so finished() has to make the
  // sentence, with the code 502 in it.
  const std::string http = "Le serveur des mises à jour ne répond pas (HTTP 502) : réessayez plus tard.";
  struct Row {
    UpdateState before;
    bool asked;
    Outcome outcome;
    UpdateState after;
  };
  const std::vector<Row> rows = {
      {Idle{}, false, ready, Ready{"0.2.0"}},
      {Downloading{"0.2.0", 90}, true, ready, Ready{"0.2.0"}},
      {Blocked{"x"}, false, ready, Ready{"0.2.0"}},
      {Idle{}, false, blocked, Blocked{"bloqué"}},
      {Checking{}, true, blocked, Blocked{"bloqué"}},
      {Checking{}, true, none, UpToDate{"0.1.3"}},
      {Ready{"0.2.0"}, true, none, UpToDate{"0.1.3"}},
      {Downloading{"0.2.0", 3}, true, failed, Failed{http}},
      {Checking{}, false, none, Idle{}},
      {Downloading{"0.2.0", 3}, false, failed, Idle{}},
      {Idle{}, false, none, Idle{}},
      {Idle{}, false, failed, Idle{}},
      {Ready{"0.2.0"}, false, none, Ready{"0.2.0"}},  // the staged file is gone, the line stays
      {UpToDate{"0.1.3"}, false, failed, UpToDate{"0.1.3"}},
      {Failed{"old"}, false, none, Failed{"old"}},
      {Blocked{"x"}, false, failed, Blocked{"x"}},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Every row begins with a running check, as finished() ends one. Both flags must be false
    // afterwards whatever the outcome, or the next ask() would start nothing.
    auto checks = with(rows[i].before, true, rows[i].asked);
    checks.finished(rows[i].outcome);
    EXPECT_EQ(checks.shown, rows[i].after) << i;
    EXPECT_FALSE(checks.running) << i;
    EXPECT_FALSE(checks.asked) << i;
  }
}

// forget() withdraws the user's question: passing states return to Idle, while Ready and Blocked
// stay because they still matter without it. The check itself is not stopped.
TEST(UpdateModelTest, ForgetAndFailedInstall) {
  const std::vector<std::pair<UpdateState, UpdateState>> rows = {
      {Idle{}, Idle{}},
      {Checking{}, Idle{}},
      {Downloading{"0.2.0", 5}, Idle{}},
      {UpToDate{"0.1.3"}, Idle{}},
      {Failed{"x"}, Idle{}},
      {Ready{"0.2.0"}, Ready{"0.2.0"}},
      {Blocked{"b"}, Blocked{"b"}},
  };
  for (const auto& [before, after] : rows) {
    auto checks = with(before, true, true);
    checks.forget();
    EXPECT_EQ(checks.shown, after) << before.index();
    EXPECT_FALSE(checks.asked);
    EXPECT_TRUE(checks.running);  // a running check goes on, now unasked
    // The check ends after the question was withdrawn. With asked now false, the UpToDate outcome
    // must not surface, so a state that was reset to Idle remains Idle.
    checks.finished(outcome::UpToDate{});
    if (!std::holds_alternative<Ready>(after) && !std::holds_alternative<Blocked>(after)) {
      EXPECT_EQ(checks.shown, UpdateState(Idle{}));
    }
  }
  auto checks = with(Ready{"0.2.0"}, false, false);
  // A restart that could not install leaves Ready in one of two ways: a reason gives Blocked with
  // that text, no reason gives Idle. The second call starts from the Blocked state left by the
  // first, so it also shows that Idle replaces Blocked.
  checks.not_applied("bloqué");
  EXPECT_EQ(checks.shown, UpdateState(Blocked{"bloqué"}));
  checks.not_applied(std::nullopt);
  EXPECT_EQ(checks.shown, UpdateState(Idle{}));
}

TEST(UpdateModelTest, RestartArgumentsFollowTheWindow) {
  EXPECT_EQ(restart_args(true), std::vector<std::string>{});
  EXPECT_EQ(restart_args(false), std::vector<std::string>{"--background"});
}

// The result lists only what must change, in the order of the input: a value replaces the
// variable, an empty optional removes it. HOME and EMPTY are untouched and therefore absent.
TEST(UpdateModelTest, RestartEnvironment) {
  using Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;
  const std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", "/home/a"},
      {"APPIMAGE", "/home/a/Quelt.AppImage"},
      {"PATH", "/tmp/.mount_x/usr/bin:/usr/bin"},
      {"OWD", "/home/a"},
      {"LD_LIBRARY_PATH", "/tmp/.mount_x/usr/lib:/tmp/.mount_x/lib"},
      {"XDG_DATA_DIRS", "/tmp/.mount_x/usr/share::/usr/share"},
      {"ARGV0", "Quelt.AppImage"},
      {"GSETTINGS", "/tmp/.mount_x/usr/share/glib"},
      {"APPDIR", "/tmp/.mount_x"},
      {"EMPTY", ""},
  };
  // Path lists lose the entries under the mount directory. PATH keeps /usr/bin; LD_LIBRARY_PATH
  // loses both its entries and is removed rather than left empty. In XDG_DATA_DIRS the empty entry
  // between the two colons survives, which gives ":/usr/share".
  EXPECT_EQ(restart_env(env, std::string("/tmp/.mount_x")),
            (Changes{{"APPIMAGE", std::nullopt},
                     {"PATH", "/usr/bin"},
                     {"OWD", std::nullopt},
                     {"LD_LIBRARY_PATH", std::nullopt},
                     {"XDG_DATA_DIRS", ":/usr/share"},
                     {"ARGV0", std::nullopt},
                     {"GSETTINGS", std::nullopt},
                     {"APPDIR", std::nullopt}}));
  // Without a mount directory, absent or empty, no path can be recognised as belonging to it, so
  // only the four variables removed by name remain.
  const Changes four = {{"APPIMAGE", std::nullopt}, {"OWD", std::nullopt}, {"ARGV0", std::nullopt},
                        {"APPDIR", std::nullopt}};
  EXPECT_EQ(restart_env(env, std::nullopt), four);
  EXPECT_EQ(restart_env(env, std::string()), four);
  // Names that are not in the environment produce no removal, and a PATH without mounted entries
  // produces no change.
  EXPECT_EQ(restart_env({{"PATH", "/usr/bin:/bin"}}, std::string("/tmp/.mount_x")), Changes{});
}

// The text has the layout of a Linux process stat line, where the name in brackets may itself hold
// brackets and spaces. Searching from the last closing one makes "123 (a) b) S" read as S, still
// alive. Z and X count as exited, and so does text that is missing, has no bracket or has nothing
// after it.
TEST(UpdateModelTest, ExitedReadsTheStateAfterTheLastParenthesis) {
  const struct {
    std::optional<std::string> stat;
    bool exited;
  } cases[] = {
      {std::nullopt, true},
      {"123 (a) b) S 1 123 123 0", false},
      {"123 (sleep) R 1", false},
      {"123 (x) D 1", false},
      {"123 (x) Z 1 0", true},
      {"123 (x) X", true},
      {"123 (x)", true},
      {"123 (x)   \n", true},
      {"no parenthesis S", true},
      {"", true},
      {"1 (S) Z (y) S 1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(exited(c.stat), c.exited) << c.stat.value_or("(none)");
}

}  // namespace
}  // namespace quelt::model::update
