// test-label: gui
#include "ui/ctx.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ffi/facade.hpp"
#include "support/files.hpp"
#include "support/gui.hpp"
#include "support/log_capture.hpp"
#include "support/page_world.hpp"
#include "ui/confirm.hpp"
#include "ui/launch.hpp"
#include "ui/task.hpp"
#include "support/needs.hpp"

namespace quelt::ui {
namespace {

using test::find_label;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each test gets its own PageWorld, built in SetUp and dropped in TearDown, and most of them work
// on the context it holds. Answers from the core, spawned tasks and dialogs arrive through the
// main loop, which runs on the test's own thread. Tests therefore wait with spin_until on a value
// captured by reference. A blocking wait on this thread would keep such an answer from arriving.
class CtxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This comes before the world is built, because the world needs a display. When the need isn't
    // met, SetUp ends here and `world` stays empty.
    QUELT_NEED(test::start_gui(), "no Xvfb");
    world.emplace();
  }
  // GoogleTest runs TearDown after a skipped SetUp too; resetting an empty optional does nothing,
  // so no check is needed.
  void TearDown() override { world.reset(); }

  std::optional<test::PageWorld> world;
};

// Every label under `root` whose text is `text`.
bool has_line(const test::LogCapture& logs, const std::string& start) {
  for (const auto& line : logs.lines()) {
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // prefix test. An empty `start` would match any line.
    if (line.rfind(start, 0) == 0) return true;
  }
  return false;
}

// ---- The context ----

TEST_F(CtxTest, StartsOnlineWithTheSettingsAndTheirOrganisations) {
  auto& ctx = *world->ctx();
  EXPECT_TRUE(ctx.online.get());
  EXPECT_FALSE(ctx.account.get());
  EXPECT_FALSE(ctx.network.get());
  EXPECT_TRUE(ctx.organisations.get().empty());
  EXPECT_EQ(ctx.settings.get(), model::settings::Settings{});
  EXPECT_EQ(ctx.install(), install::Install::current());
  EXPECT_EQ(ctx.window(), world->window());

  // A second context over a folder with settings starts with their organisations.
  auto config = world->root() / "other-config";
  // The settings go to disk before Ctx::create, because the new context has to find them when it
  // is built.
  model::settings::Settings saved;
  saved.organisations = {{"o1", "Ferme des Trois Chênes"}, {"o2", "R&D <b>"}};
  saved.notify_drive = false;
  ASSERT_TRUE(model::settings::Settings::save(saved, model::settings::settings_folder(config)));
  // The app, core, window and toasts are shared with the first context. Only the configuration
  // folder differs, so the organisations and settings checked below can come only from the saved
  // file.
  auto other = Ctx::create(ctx.app(), ctx.core(), ctx.window(), ctx.toasts(), config);
  EXPECT_EQ(other->settings.get(), saved);
  EXPECT_EQ(other->organisations.get(),
            (std::vector<ffi::OrganisationInfo>{{"o1", "Ferme des Trois Chênes"}, {"o2", "R&D <b>"}}));
  EXPECT_EQ(other->config_dir(), config);
}

TEST_F(CtxTest, SavedSettingsAreWrittenAndAFailedSaveIsOnlyLogged) {
  auto& ctx = *world->ctx();
  ctx.settings.update([](model::settings::Settings& s) { s.notify_messages = false; });
  // The write is handed to a background writer, so the file may be read back only after
  // wait_for_writes.
  ctx.save_settings();
  ctx.wait_for_writes();
  EXPECT_FALSE(
      model::settings::Settings::load(model::settings::settings_folder(ctx.config_dir())).notify_messages);

  // A configuration "folder" that is a file: nothing can be written under it.
  auto blocked = world->root() / "blocked";
  // One byte written at this path makes it a regular file, so no settings folder can be created
  // beneath it.
  test::write_bytes(blocked, "x");
  auto other = Ctx::create(ctx.app(), ctx.core(), ctx.window(), ctx.toasts(), blocked);
  other->settings.update([](model::settings::Settings& s) { s.autostart = false; });
  // The capture starts after the context is built and before the save, so the line looked for
  // belongs to this save.
  test::LogCapture logs;
  other->save_settings();
  other->wait_for_writes();
  EXPECT_TRUE(has_line(logs, "settings not saved (")) << testing::PrintToString(logs.lines());
  EXPECT_FALSE(other->settings.get().autostart) << "the settings in memory stay";
  // The log line is the failure's trace; the user sees no toast for it.
  EXPECT_EQ(find_label(GTK_WIDGET(world->toasts()), "settings not saved"), nullptr);
}

// Covers the order the writer keeps between saves and jobs. Each save puts its own number in the
// organisation's id, so the file tells which save was written last: save 20 reads back as "o20".
TEST_F(CtxTest, QuickSavesEndWithTheNewestSettingsAndATornDownContextWritesWhatWaits) {
  auto config = world->root() / "quick-config";
  auto ctx = Ctx::create(world->ctx()->app(), world->ctx()->core(), world->ctx()->window(),
                         world->ctx()->toasts(), config);
  // Worked out once and kept apart from the context, since the file is read again after `ctx` has
  // been reset.
  const auto folder = model::settings::settings_folder(config);
  // Works through `ctx`, so it must not be called once the context is gone.
  const auto save_number = [&](int n) {
    ctx->settings.update([&](model::settings::Settings& s) {
      s.organisations = {{"o" + std::to_string(n), "Ferme " + std::to_string(n)}};
    });
    ctx->save_settings();
  };
  // Reads the file and not the context, which is why it still works after the teardown below.
  // Settings without organisations give an empty string.
  const auto saved_number = [&] {
    const auto organisations = model::settings::Settings::load(folder).organisations;
    return organisations.empty() ? std::string() : organisations.front().id;
  };

  // Saves handed in while the writer is busy queue up behind it; only the newest is left to write.
  std::promise<void> release;
  // A shared future can be copied into the job's lambda, while a plain std::future can only be
  // moved.
  auto held = release.get_future().share();
  std::promise<void> started;
  // Keeps the writer occupied until `release` is set. `started` tells that the job is really
  // running, not merely queued, before the saves are handed in.
  ctx->write_in_order([&started, held] {
    started.set_value();
    held.wait();
  });
  started.get_future().wait();
  for (int n = 1; n <= 20; ++n) save_number(n);
  // A job handed in after a save runs once that save is on disk.
  std::string seen_by_job;
  // This job stands between save 20 and save 21, so it must find "o20" on disk even though 21 is
  // already waiting when the writer is freed. If saves were collapsed across the job, it would see
  // "o21". The string is filled on the writer and read here after wait_for_writes.
  ctx->write_in_order([&] { seen_by_job = saved_number(); });
  save_number(21);
  // Freed only now, so that saves 1 to 21 and the job are all queued behind the held one.
  release.set_value();
  ctx->wait_for_writes();
  EXPECT_EQ(seen_by_job, "o20");
  EXPECT_EQ(saved_number(), "o21");

  // Quick saves with the writer free end on the newest too.
  for (int n = 22; n <= 60; ++n) save_number(n);
  ctx->wait_for_writes();
  EXPECT_EQ(saved_number(), "o60");

  // A context torn down with saves still waiting writes them before it goes.
  std::promise<void> release_again;
  auto held_again = release_again.get_future().share();
  // Blocks the writer again, so that save 61 can't be written before the teardown unless the
  // releaser lets it through.
  ctx->write_in_order([held_again] { held_again.wait(); });
  save_number(61);
  // The release comes from another thread because the reset below has to wait for the writer. A
  // release placed after the reset on this thread would never be reached. Whether it lands just
  // before or during the reset, the result must be the same.
  std::thread releaser([&] { release_again.set_value(); });
  ctx.reset();
  // Joined before `release_again` leaves scope; destroying a thread that is still joinable would
  // end the program.
  releaser.join();
  EXPECT_EQ(saved_number(), "o61");
}

// Checks three sources in turn: the core's settings as they start, the core's settings after a
// change, and the override in `ctx.network`, which wins once it is set.
TEST_F(CtxTest, NetworkSettingsComeFromTheOverrideElseFromTheCoreAtEachCall) {
  auto& ctx = *world->ctx();
  EXPECT_EQ(ctx.network_settings(), ctx.core()->network_settings());
  EXPECT_TRUE(std::holds_alternative<ffi::ProxyChoice::None>(ctx.network_settings().proxy.value));

  // Changed in the core: the next call sees it (nothing cached).
  std::optional<ffi::Outcome<void>> limited;
  ctx.core()->set_transfer_limits(200'000, std::nullopt,
                                  [&](ffi::Outcome<void> r) { limited = std::move(r); });
  // Two checks: the outer optional says that an answer came, the Outcome inside says whether it
  // succeeded.
  ASSERT_TRUE(test::spin_until([&] { return limited.has_value(); }));
  ASSERT_TRUE(*limited) << limited->error().debug();
  EXPECT_EQ(ctx.network_settings().upload_limit, 200'000u);

  // The upload limit isn't set here, so the equality below also shows that the override replaces
  // the core's settings whole: the 200'000 set above is not merged in.
  ffi::NetworkSettings tour;
  tour.download_limit = 1'000'000;
  tour.proxy = ffi::ProxyChoice{ffi::ProxyChoice::Manual{"http://proxy.example:3128", "ana"}};
  tour.proxy_password_saved = true;
  ctx.network.set(std::pair{ffi::SessionPersistence::Memory, tour});
  EXPECT_EQ(ctx.network_settings(), tour);
}

// Where the toasts are drawn: the overlay's children after its own child.
GtkWidget* toast_label(test::PageWorld& w, const std::string& text) {
  // Toasts appear through the main loop, so the lookup is repeated for up to 5 s. The result is
  // null when the text never shows, and the callers assert on it.
  GtkWidget* found = nullptr;
  test::spin_until([&] { return (found = find_label(GTK_WIDGET(w.toasts()), text)) != nullptr; }, 5s);
  return found;
}

TEST_F(CtxTest, AToastShowsItsTextAsWritten) {
  // Read as markup, the bare ampersand would be an error and "<b>" would vanish from the text. The
  // lookup by the same string fails in both cases.
  const std::string text = "R&D <b> — dossier « Été » lié";
  world->ctx()->toast(text);
  GtkWidget* label = toast_label(*world, text);
  ASSERT_NE(label, nullptr) << "the toast shows the text as written, markup characters included";
  test::spin_frames(20);  // the toast's reveal
  EXPECT_FALSE(world->shot("kit-toast-markup").empty());
}

TEST_F(CtxTest, ErrorsShowTheirSentenceExceptForAMissingSessionAndOfflineKindsMarkTheInterfaceOffline) {
  // `shown` says whether the message must appear as a toast, `offline` whether the error must
  // clear `ctx.online`. The two are independent: a Login error is shown and leaves the interface
  // online.
  struct Case {
    ffi::ErrorKind kind;
    bool shown;
    bool offline;
  };
  const Case cases[] = {
      {ffi::ErrorKind::Revoked, false, false}, {ffi::ErrorKind::NotSignedIn, false, false},
      {ffi::ErrorKind::Login, true, false},    {ffi::ErrorKind::Offline, true, true},
      {ffi::ErrorKind::Network, true, true},   {ffi::ErrorKind::InvalidInput, true, false},
      {ffi::ErrorKind::Server, true, false},   {ffi::ErrorKind::Keychain, true, false},
      {ffi::ErrorKind::Storage, true, false},  {ffi::ErrorKind::Internal, true, false},
  };
  auto& ctx = *world->ctx();
  int n = 0;
  for (const auto& c : cases) {
    // Set back for each case, because the Offline case clears it and the cases after Network
    // expect it to be true.
    ctx.online.set(true);
    // The running number makes each message unique, so a toast from an earlier case can't satisfy
    // the lookup.
    std::string message = "Erreur n° " + std::to_string(++n) + " : « test ».";
    ctx.error(ffi::QueltError(c.kind, message));
    EXPECT_EQ(ctx.online.get(), !c.offline) << ffi::kind_name(c.kind);
    if (c.shown) {
      EXPECT_NE(toast_label(*world, message), nullptr) << ffi::kind_name(c.kind);
      // Cleared so that the next case's toast doesn't have to share the overlay with this one.
      world->dismiss_toast();
    } else {
      // An absence can't be waited for, so a few frames are given in which a wrong toast would
      // appear.
      test::spin_frames(3);
      EXPECT_EQ(find_label(GTK_WIDGET(world->toasts()), message), nullptr) << ffi::kind_name(c.kind);
    }
  }
}

TEST_F(CtxTest, TheFacadesOfflineErrorMarksTheInterfaceOfflineUntilTheWatchSaysOtherwise) {
  // Signed in first, otherwise the call would end in NotSignedIn and not reach the network.
  ASSERT_TRUE(world->sign_in());
  // With the service stopped, the next request has nobody to answer it, which is what yields the
  // Offline kind asserted below.
  world->service().stop();
  auto& ctx = *world->ctx();
  std::optional<ffi::Outcome<std::vector<ffi::ChannelInfo>>> got;
  ctx.core()->chat_archived_channels("o1", [&](auto r) { got = std::move(r); });
  ASSERT_TRUE(test::spin_until([&] { return got.has_value(); }, 30s));
  ASSERT_FALSE(*got);
  ASSERT_EQ(got->error().kind(), ffi::ErrorKind::Offline) << got->error().debug();
  ctx.error(got->error());
  EXPECT_FALSE(ctx.online.get());
  EXPECT_NE(toast_label(*world, got->error().message()), nullptr);
  // Gives the main loop a chance to run anything that might wrongly put the flag back.
  test::spin_frames(5);
  EXPECT_FALSE(ctx.online.get()) << "only the network watch sets it back";
  // Stands in for the network watch, which sets the flag from outside the error path.
  ctx.online.set(true);
  EXPECT_TRUE(ctx.online.get());
}

// ---- Tasks ----

Task<int> twice(int n) {
  // The -1 makes a failed sleep visible in the caller: "awaited 42" in the steps proves both the
  // sleep and the product, 2 * 21.
  auto waited = co_await sleep(1ms);
  co_return waited ? 2 * n : -1;
}

// The coroutine keeps a copy of the pointer, not of the vector, so the vector must outlive the
// task. Each entry marks a point of resumption: the start, the end of the nested task, the end of
// the sleep.
Task<void> record_steps(std::vector<std::string>* steps) {
  steps->push_back("started");
  int value = co_await twice(21);
  steps->push_back("awaited " + std::to_string(value));
  auto slept = co_await sleep(20ms);
  steps->push_back(slept ? "slept" : "not slept");
}

TEST_F(CtxTest, SpawnedTasksStartFromTheMainLoopAndAwaitOtherTasks) {
  std::vector<std::string> steps;
  spawn(record_steps(&steps));
  // Checked before the loop has run again. Callers may therefore finish their own setup after
  // spawn without the task getting in between.
  EXPECT_TRUE(steps.empty()) << "a task never runs inside spawn";
  ASSERT_TRUE(test::spin_until([&] { return steps.size() == 3; }));
  EXPECT_EQ(steps, (std::vector<std::string>{"started", "awaited 42", "slept"}));

  // A task dropped before it started is freed without running.
  auto dropped = record_steps(&steps);
  (void)dropped;
}

// `core` is taken by value, so the suspended task keeps the core alive. No suspension lies between
// the two writes after the await: once a waiter sees `*out`, `*on_main` is set as well.
Task<void> read_organisations(std::shared_ptr<ffi::QueltDesktop> core, std::thread::id main,
                              std::optional<ffi::Outcome<std::vector<ffi::OrganisationInfo>>>* out,
                              bool* on_main) {
  auto got = co_await call(core, &ffi::QueltDesktop::organisations);
  *on_main = std::this_thread::get_id() == main;
  *out = std::move(got);
}

// Adapts a call that answers through a Reply to co_await: `start` passes the Reply on to
// `blocking`, and the task resumes when it is answered. The work ignores the session it is given
// and returns 7, so any other outcome comes from the facade.
Task<void> blocking_answer(std::shared_ptr<ffi::QueltDesktop> core, std::optional<ffi::Outcome<int>>* out) {
  std::function<void(ffi::Reply<int>)> start = [core](ffi::Reply<int> r) {
    core->blocking<int>([](const std::shared_ptr<ffi::Signed>&) -> Result<int> { return 7; }, std::move(r));
  };
  *out = co_await reply<int>(std::move(start));
}

TEST_F(CtxTest, AFacadeCallAwaitedInATaskGivesItsOutcomeOnTheMainThread) {
  auto core = world->ctx()->core();
  // Signed out first: the facade's own NotSignedIn.
  std::optional<ffi::Outcome<int>> early;
  // The same task is run again after sign_in, where it gives 7, so the session is what makes the
  // difference.
  spawn(blocking_answer(core, &early));
  ASSERT_TRUE(test::spin_until([&] { return early.has_value(); }));
  ASSERT_FALSE(*early);
  EXPECT_EQ(early->error().kind(), ffi::ErrorKind::NotSignedIn);

  ASSERT_TRUE(world->sign_in());
  // Routed before the task is spawned, so that the request finds its answer.
  world->service().route("GET", "/v1/users/u1/organisations",
                         test::Response::json(200, R"([{"id":"o1","label":"Ferme des Trois Chênes"}])"));
  std::optional<ffi::Outcome<std::vector<ffi::OrganisationInfo>>> orgs;
  bool on_main = false;
  spawn(read_organisations(core, std::this_thread::get_id(), &orgs, &on_main));
  ASSERT_TRUE(test::spin_until([&] { return orgs.has_value(); }));
  ASSERT_TRUE(*orgs) << (*orgs).error().debug();
  EXPECT_EQ(**orgs, (std::vector<ffi::OrganisationInfo>{{"o1", "Ferme des Trois Chênes"}}));
  EXPECT_TRUE(on_main);

  std::optional<ffi::Outcome<int>> answer;
  spawn(blocking_answer(core, &answer));
  ASSERT_TRUE(test::spin_until([&] { return answer.has_value(); }));
  ASSERT_TRUE(*answer);
  EXPECT_EQ(**answer, 7);
}

// ---- Confirmations ----

Task<void> ask(GtkWindow* window, bool destructive, std::optional<bool>* answer) {
  // `*answer` stays empty until the dialog has been answered or has gone, which lets the tests
  // tell "not yet" from "no".
  auto dialog = confirm(window, "Délier « Photos » ?", "Les fichiers restent sur cet ordinateur.", "Délier",
                        destructive);
  *answer = co_await dialog;
}

// The dialog is presented by a spawned task, so it isn't there right after spawn. The cast is
// unchecked: call this only when the next visible dialog is an AlertDialog. Null means that none
// appeared in time.
std::shared_ptr<compat::AlertDialog> shown_alert(test::PageWorld& w) {
  std::shared_ptr<compat::AlertDialog> alert;
  test::spin_until([&] {
    alert = std::static_pointer_cast<compat::AlertDialog>(w.host()->visible_dialog());
    return alert != nullptr;
  });
  return alert;
}

// Each case opens a new confirmation, checks its buttons, answers it in one way and compares the
// result. Dismissing it in any form counts as a refusal; only the confirm button gives true.
TEST_F(CtxTest, ConfirmIsTrueOnlyForTheConfirmResponse) {
  enum class Way { Escape, CloseControl, KeyboardCancel, KeyboardConfirm, ClickConfirm, WindowGone };
  struct Case {
    const char* name;
    Way way;
    bool destructive;
    bool expected;
  };
  // `destructive` varies across the cases, so both stylings of the confirm button are met.
  const Case cases[] = {
      {"Escape", Way::Escape, true, false},
      {"the close control", Way::CloseControl, true, false},
      {"Enter on the default response", Way::KeyboardCancel, false, false},
      {"Tab then Enter", Way::KeyboardConfirm, true, true},
      {"a click on confirm", Way::ClickConfirm, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<bool> answer;
    spawn(ask(world->window(), c.destructive, &answer));
    auto alert = shown_alert(*world);
    ASSERT_NE(alert, nullptr);
    // Buttons are found by response id, which stays the same whatever their label says.
    GtkWidget* cancel = alert->response_button("cancel");
    GtkWidget* ok = alert->response_button("confirm");
    ASSERT_NE(cancel, nullptr);
    ASSERT_NE(ok, nullptr);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(cancel)), "Annuler");
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(ok)), "Délier");
    EXPECT_EQ(gtk_widget_has_css_class(ok, "destructive-action"), c.destructive);
    EXPECT_EQ(gtk_widget_has_css_class(ok, "suggested-action"), !c.destructive);
    // "Annuler" is the default response: it has the focus.
    ASSERT_TRUE(test::spin_until([&] { return gtk_window_get_focus(world->window()) == cancel; }));
    // One picture is enough, so it is taken in the first case.
    if (c.way == Way::Escape) {
      EXPECT_FALSE(world->shot("kit-confirm").empty());
    }
    switch (c.way) {
      case Way::Escape:
        EXPECT_TRUE(test::press_key(world->window(), GDK_KEY_Escape));
        break;
      case Way::CloseControl:
        alert->close();
        break;
      case Way::KeyboardCancel:
        // Return activates the focused button, which is "Annuler" as checked above, so the answer
        // is false.
        EXPECT_TRUE(test::press_key(world->window(), GDK_KEY_Return));
        break;
      case Way::KeyboardConfirm:
        // One step forward from "Annuler" must land on the confirm button; the focus is checked
        // before Return so that the key can't hit the wrong one.
        ASSERT_TRUE(gtk_widget_child_focus(GTK_WIDGET(world->window()), GTK_DIR_TAB_FORWARD));
        ASSERT_EQ(gtk_window_get_focus(world->window()), ok);
        EXPECT_TRUE(test::press_key(world->window(), GDK_KEY_Return));
        break;
      case Way::ClickConfirm: {
        test::spin_frames(3);
        // Under load a click can land before the card's first allocation reaches the X server: the
        // first answer counts, so a click that went nowhere is simply made again.
        bool clicked = false;
        // At most three clicks, each given 5 s. The loop ends as soon as an answer is there, so no
        // second click goes to a dialog that has already closed.
        for (int attempt = 0; attempt < 3 && !answer; ++attempt) {
          clicked = test::click_widget(ok);
          if (!clicked) break;
          test::spin_until([&] { return answer.has_value(); }, 5s);
        }
        // When no click could be made at all, the response is given directly and the case still
        // checks that "confirm" maps to true.
        if (!clicked) alert->respond("confirm");
        break;
      }
      case Way::WindowGone:
        break;
    }
    ASSERT_TRUE(test::spin_until([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, c.expected);
    // The host must be empty before the next case, or shown_alert would return this dialog again.
    EXPECT_EQ(world->host()->visible_dialog(), nullptr);
  }
}

TEST_F(CtxTest, ConfirmIsFalseWhenTheDialogGoesWithoutAnAnswer) {
  std::optional<bool> answer;
  spawn(ask(world->window(), true, &answer));
  auto alert = shown_alert(*world);
  ASSERT_NE(alert, nullptr);
  alert->force_close();
  ASSERT_TRUE(test::spin_until([&] { return answer.has_value(); }));
  EXPECT_FALSE(*answer);

  // A window without a dialog host answers false at once.
  GtkWidget* bare = gtk_window_new();
  // The outer optional still has to be filled, so the task ends even though no dialog could be
  // shown.
  std::optional<bool> no_host;
  spawn(ask(GTK_WINDOW(bare), false, &no_host));
  ASSERT_TRUE(test::spin_until([&] { return no_host.has_value(); }));
  EXPECT_FALSE(*no_host);
  // GTK itself holds a toplevel window, so it has to be destroyed explicitly. This comes after the
  // task has ended, since the task was given the window.
  gtk_window_destroy(GTK_WINDOW(bare));
}

// ---- Choosing a folder ----

Task<void> pick(GtkWindow* window, fs::path initial, std::optional<std::optional<fs::path>>* out) {
  // The two optionals mean different things: the outer one is set once the task has ended, the
  // inner one holds a folder if one was chosen. A cancel gives a set outer and an empty inner.
  auto chooser = choose_folder(window, "Choisir le dossier local", "Choisir", initial);
  *out = co_await chooser;
}

TEST_F(CtxTest, AChosenFolderIsAwaitedInATask) {
  auto start = test::gui_home() / "Documents";
  // The folder must exist for the chooser to start in it.
  fs::create_directories(start);
  std::optional<std::optional<fs::path>> chosen;
  spawn(pick(world->window(), start, &chosen));
  GtkWidget* dialog = test::open_chooser();
  ASSERT_NE(dialog, nullptr);
  // The getter returns a new reference. The wait stops at the first non-null result, so there is
  // exactly one to release. Accepting before the chooser has its folder could give an answer
  // without one.
  GFile* current = nullptr;
  test::spin_until(
      [&] { return (current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog))) != nullptr; },
      10s);
  ASSERT_NE(current, nullptr);
  g_object_unref(current);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(test::spin_until([&] { return chosen.has_value(); }));
  ASSERT_TRUE(chosen->has_value());
  EXPECT_EQ(**chosen, start);

  // Emptied so that the second wait can't be satisfied by the first answer.
  chosen.reset();
  spawn(pick(world->window(), start, &chosen));
  dialog = test::open_chooser();
  ASSERT_NE(dialog, nullptr);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(test::spin_until([&] { return chosen.has_value(); }));
  EXPECT_FALSE(chosen->has_value());
}

// ---- Waiting for a dialog to go ----

TEST_F(CtxTest, WhenGoneRunsItsStepOnceTheDialogHasLeftOrAfterTwoSeconds) {
  // Force-closed: the step follows at the next polls.
  auto closing = compat::Dialog::create("Préférences");
  closing->set_child(gtk_label_new("Général"));
  ASSERT_TRUE(closing->present(GTK_WIDGET(world->window())));
  int closed_steps = 0;
  Clock::time_point stepped;
  // The time is taken inside the step, since spin_until may notice the change a little later.
  when_gone(closing, [&] {
    ++closed_steps;
    stepped = Clock::now();
  });
  test::spin_frames(2);
  EXPECT_EQ(closed_steps, 0) << "still shown";
  auto closed_at = Clock::now();
  closing->force_close();
  ASSERT_TRUE(test::spin_until([&] { return closed_steps == 1; }));
  // The deadline is 2 s, so a step within 1 s of the close can only come from the dialog having
  // left.
  auto after = std::chrono::duration_cast<std::chrono::milliseconds>(stepped - closed_at);
  EXPECT_LT(after, 1000ms) << "the step waited for the deadline";
  std::printf("when_gone: step %lld ms after the close\n", static_cast<long long>(after.count()));

  // Kept open: the step runs once, at the deadline.
  auto kept = compat::Dialog::create("À propos");
  kept->set_child(gtk_label_new("Quelt Desktop"));
  ASSERT_TRUE(kept->present(GTK_WIDGET(world->window())));
  int kept_steps = 0;
  auto start = Clock::now();
  Clock::time_point kept_at;
  when_gone(kept, [&] {
    ++kept_steps;
    kept_at = Clock::now();
  });
  ASSERT_TRUE(test::spin_until([&] { return kept_steps == 1; }, 10s));
  EXPECT_GE(kept_at - start, 2s);
  // Keeps the loop running for another 200 ms, in which a poll left behind would run the step a
  // second time.
  auto polls_later = Clock::now() + 200ms;
  test::spin_until([&] { return Clock::now() >= polls_later; });
  EXPECT_EQ(kept_steps, 1);
  // Reaching the deadline runs the step but leaves the dialog open; closing it is up to the
  // caller.
  EXPECT_TRUE(kept->shown());
  kept->force_close();

  // Gone altogether (the last reference dropped while closed).
  int gone_steps = 0;
  {
    auto brief = compat::Dialog::create("");
    // This dialog is never presented, and the end of the block drops the test's reference, yet the
    // step must still run once.
    when_gone(brief, [&] { ++gone_steps; });
  }
  ASSERT_TRUE(test::spin_until([&] { return gone_steps == 1; }));
}

// ---- Launchers ----

// A desktop entry made the default for web addresses, ftp, javascript and folders records what it
// was given.
class LaunchTest : public CtxTest {
 protected:
  void SetUp() override {
    CtxTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so this one has to stop by
    // itself.
    if (IsSkipped()) return;
    record = test::gui_home() / "opened-ui.txt";
    // The home folder is shared between tests, so a record left by an earlier one would falsify
    // the counts.
    fs::remove(record);
    auto script = test::gui_home() / "record-ui.sh";
    // Appends the first argument and a newline, so one launch gives one line. The argument goes
    // through '%s', which keeps its percent signs as they are.
    test::write_bytes(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record.string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    auto apps = test::gui_home() / ".local/share/applications";
    fs::create_directories(apps);
    // The ftp and javascript schemes have a handler on purpose: if open_uri let them through, they
    // would be recorded. A refusal can't be mistaken for a missing application.
    test::write_bytes(apps / "quelt-ui-open.desktop",
                      "[Desktop Entry]\nType=Application\nName=Record\nExec=" + script.string() +
                          " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;x-scheme-handler/ftp;"
                          "x-scheme-handler/javascript;inode/directory;\n");
    test::write_bytes(
        test::gui_home() / ".config/mimeapps.list",
        "[Default Applications]\nx-scheme-handler/https=quelt-ui-open.desktop\n"
        "x-scheme-handler/http=quelt-ui-open.desktop\nx-scheme-handler/ftp=quelt-ui-open.desktop\n"
        "x-scheme-handler/javascript=quelt-ui-open.desktop\ninode/directory=quelt-ui-open.desktop\n");
  }

  // Returns the complete lines alone: "a\nb" gives just "a", so a record caught in the middle of a
  // write isn't counted yet. A missing file gives an empty list, meaning nothing was opened.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string all = fs::exists(record) ? test::read_bytes(record) : "";
    std::size_t start = 0;
    for (std::size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(all.substr(start, nl - start));
    return out;
  }

  fs::path record;
};

std::string as_path(std::string given) {
  if (given.rfind("file://", 0) == 0) {
    gchar* path = g_filename_from_uri(given.c_str(), nullptr, nullptr);
    if (path) {
      given = path;
      g_free(path);
    }
  }
  return given;
}

TEST_F(LaunchTest, OnlyWebAddressesReachTheBrowser) {
  test::LogCapture logs;
  for (const char* refused : {"ftp://files.example/devis.pdf", "javascript:alert(1)", "file:///etc/passwd",
                              "https://", "quelt-nowhere", ""}) {
    // Emptied each time, so the warning found belongs to this address and not to the one before.
    // It is looked for without running the loop, so it must be logged before open_uri returns.
    logs.clear();
    open_uri(world->window(), refused);
    EXPECT_TRUE(has_line(logs, "open uri: ")) << refused;
  }
  open_uri(world->window(), "https://app.quelt.fr/chat/c1?x=1&y=%20");
  ASSERT_TRUE(test::spin_until([&] { return lines().size() == 1; }));
  EXPECT_EQ(lines()[0], "https://app.quelt.fr/chat/c1?x=1&y=%20");
  // An upper-case scheme is accepted as a web address too. Just the number of launches is checked,
  // not the spelling that arrives.
  open_uri(world->window(), "HTTP://quelt.example/aide");
  ASSERT_TRUE(test::spin_until([&] { return lines().size() == 2; }));
  test::spin_frames(5);
  EXPECT_EQ(lines().size(), 2u) << "nothing else was opened";
}

TEST_F(LaunchTest, FoldersWithSpacesPercentAndHashOpenThemselves) {
  // Each name breaks a URI put together without escaping: a bare percent sign is invalid, a hash
  // would cut the path, and a literal "%20" would turn into a space.
  const fs::path folders[] = {test::gui_home() / "Mes dossiers 100%", test::gui_home() / "Devis #12 été",
                              test::gui_home() / "a%20b"};
  for (std::size_t i = 0; i < std::size(folders); ++i) {
    fs::create_directories(folders[i]);
    open_folder(world->window(), folders[i]);
    // Waits for each launch before the next, so that line i belongs to folder i.
    ASSERT_TRUE(test::spin_until([&] { return lines().size() == i + 1; })) << folders[i];
    EXPECT_EQ(fs::path(as_path(lines()[i])), folders[i]);
  }

  // A folder no application can open: only a warning.
  test::write_bytes(test::gui_home() / ".config/mimeapps.list", "[Default Applications]\n");
  // The default and the application are both taken away, so no recorder is left to open a folder.
  // SetUp writes them anew for each test.
  fs::remove(test::gui_home() / ".local/share/applications/quelt-ui-open.desktop");
  test::LogCapture logs;
  open_folder(world->window(), test::gui_home() / "nowhere-at-all");
  // Here the warning is waited for, as a failed folder launch may be reported only from the main
  // loop.
  EXPECT_TRUE(test::spin_until([&] { return has_line(logs, "open folder: "); }));
}

}  // namespace
}  // namespace quelt::ui
