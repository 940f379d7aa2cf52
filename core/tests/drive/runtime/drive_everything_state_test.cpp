// test-label: net
// Sync-everything's start guard and state: a signed-in drive whose receive gate measures a disk the
// test sets, managed links written into the real state database, their counts published through
// the real gate and transfer accounting. The guard and the state run on a second shared state over
// the same engine, gate and accounting, so that the drive's own runner never tells its events.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "drive/runtime/everything/all.hpp"
#include "drive/runtime/everything.hpp"
#include "support/eventually.hpp"
#include "support/facade_world.hpp"

namespace quelt::drive::runtime::everything {
namespace {

namespace fs = std::filesystem;
namespace store = quelt::drive::everything;
using namespace std::chrono_literals;
using quelt::drive::link::Link;

// The fields are atomic because the drive's own runner may measure the disk from another thread
// while a test changes the figures. The default of a terabyte leaves 950 GB after the reserve of 5
// %, so tests that set no size are not short of room.
struct Disk {
  std::atomic<std::uint64_t> free{1'000'000'000'000};
  std::atomic<std::uint64_t> total{1'000'000'000'000};
  std::atomic<bool> fails{false};
  std::atomic<bool> real{false};  // the volume itself, measured as the drive measures it
};

// Units go by thousands. Below ten one decimal is kept and a zero decimal dropped; from ten up the
// figure is whole. The unit is chosen before rounding, so 999,999 bytes give "1000 ko" and not "1
// Mo", and 9,950 bytes round up to "10 ko". Terabytes are not carried over into a larger unit.
TEST(SizeFr, FrenchSizes) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 o"},          {999, "999 o"},          {1000, "1 ko"},
      {1234567, "1,2 Mo"}, {2'000'000'000, "2 Go"}, {38'000'000'000, "38 Go"},
      {999999, "1000 ko"}, {9950, "10 ko"},         {1'900'000'000, "1,9 Go"},
      {15'500'000, "16 Mo"}, {5'000'000'000'000'000, "5000 To"},
  };
  for (const auto& c : cases) EXPECT_EQ(size_fr(c.bytes), c.text) << c.bytes;
}

// The first character may take several bytes, as "é" does in UTF-8, so changing the first byte
// alone would not do. Empty text and text starting with a digit come back unchanged.
TEST(Capitalized, FirstCharacterOnly) {
  EXPECT_EQ(capitalized(""), "");
  EXPECT_EQ(capitalized("38 Go"), "38 Go");
  EXPECT_EQ(capitalized("élan vital"), "Élan vital");
  EXPECT_EQ(capitalized("ßa"), "SSa") << "a full mapping may give several characters";
}

// The two rules meet at a 40 GB disk, where 5 % is exactly 2 GB. Below that the floor applies: 5 %
// of 20 GB would be 1 GB. A size of zero gives the floor too, which is also the reserve reported
// for a disk that cannot be measured.
TEST(ReserveOf, FivePercentAtLeastTwoGigabytes) {
  EXPECT_EQ(reserve_of(100'000'000'000), 5'000'000'000u);
  EXPECT_EQ(reserve_of(20'000'000'000), 2'000'000'000u) << "not 1,000,000,000";
  EXPECT_EQ(reserve_of(0), 2'000'000'000u);
}

class EverythingStateTest : public ::testing::Test {
 protected:
  EverythingStateTest() {
    world.drive_options.watch = false;
    world.drive_options.follow_interval = 1h;
    // The hook changes the engine's configuration, so it must be in place before the facade opens.
    // It holds its own share of the disk figures, which therefore live as long as the gate that
    // reads them.
    world.drive_options.engine_hook =
        std::make_shared<const EngineHook>([disk = disk](quelt::drive::engine::EngineConfig& config) {
          config.gate = quelt::drive::gate::ReceiveGate::measured_by(
              [disk](const fs::path& path) -> Result<quelt::drive::disk::Room> {
                // A failure comes before the real volume, and the real volume before the set
                // figures. A test can thus make the measurement fail without resetting anything
                // else.
                if (disk->fails) return std::unexpected(error::Error::io("disque illisible"));
                if (disk->real) return quelt::drive::disk::room_of(path);
                return quelt::drive::disk::Room{disk->free, disk->total};
              });
        });
    world.open_facade(false);
    auto account = world.login();
    if (!account) throw std::runtime_error(ffi::test_world::describe(account));
    const auto& drive = (*signed_in(*world.facade))->drive().shared();
    // The drive's runner first reads an undecided mode and retires every managed link it finds: the
    // test writes its links after that pass.
    if (!quelt::test::eventually([&] { return drive->everything().passes() >= 1; }, 40s))
      throw std::runtime_error("the runner made no first pass");
    // This second state shares the engine, activity and gate with the drive, so both see the same
    // links and counts. Its notifier leads to the fixture's own mailbox, and notes found there
    // come only from calls the test makes on it.
    quiet = std::make_shared<Shared>(drive->engine(), drive->session(), drive->user_id(), drive->queue(),
                                     ffi::Notifier(feed), std::make_shared<std::atomic<bool>>(false),
                                     DriveOptions{}, drive->activity(), drive->throttle(), drive->gate(),
                                     drive->executor());
    base = world.temp.path() / "Quelt";
    fs::create_directories(base);
  }

  void sql(const std::string& text) {
    auto db = quiet->engine()->state();
    ASSERT_TRUE(db->exec(text)) << text;
  }
  // The mode and base are stored first and the started mark after them. Calling this again with
  // true moves a waiting test to the started state without going through the start guard.
  void everything(bool started = false) {
    {
      auto db = quiet->engine()->state();
      ASSERT_TRUE(store::set_everything(*db, base));
      if (started) {
        ASSERT_TRUE(store::set_started(*db));
      }
    }
  }
  // A managed link of the organisation, its folder under the base.
  std::string managed(const std::string& org, const std::string& folder, bool retiring = false) {
    // The folder is created on disk as well as named in the link. The link is then marked as
    // managed by a direct update, since its creation takes no such setting. The returned id is the
    // key for the gate, the activity and the counts. Failures throw because a function returning a
    // value cannot use fatal assertions.
    fs::create_directories(base / folder);
    auto db = quiet->engine()->state();
    auto made = Link::create(*db,
                             quelt::drive::link::NewLink{org, "S", base / folder,
                                                         quelt::drive::link::Source{"src", "/" + folder}},
                             "/" + folder);
    if (!made) throw std::runtime_error(made.error().debug());
    if (!db->execute("UPDATE drive_link SET managed = ?2, managed_retiring = ?3 WHERE id = ?1", made->id,
                     org + "|S|" + folder, retiring))
      throw std::runtime_error("managed");
    return made->id;
  }
  // The folder is given the same text as the name, so a managed link of the organisation must use
  // that text too for the reported path to match.
  void org(const std::string& id, const std::string& name, bool excluded = false) {
    sql("INSERT INTO drive_everything_org (org_id, name, folder, excluded, gone_told) VALUES ('" + id + "', '" +
        name + "', '" + name + "', " + (excluded ? "1" : "0") + ", 0)");
  }
  // A finished round's figures: `bytes` held back in one download.
  void counted(const std::string& id, std::uint64_t bytes) {
    const auto& gate = quiet->gate();
    // The earlier state is remembered and restored at the end, so that a test which closed the
    // gate itself can still see whether the start opened it.
    const bool closed = gate.is_closed(id);
    gate.begin(id);
    gate.close(id);
    // The gate is closed at this point, so the download is refused and its bytes are counted as
    // held back. The admission result is dropped because the count is what the test wants. With
    // zero bytes the round still ends, which means counted with nothing to receive.
    if (bytes > 0) (void)gate.admit(id, base, bytes);
    gate.end(id);
    if (!closed) gate.open(id);
  }
  // The mark is read back from the database, so a test sees what the guard has stored and not just
  // what it answered.
  bool started() {
    auto db = quiet->engine()->state();
    return store::settings(*db)->started;
  }
  // Everything notes sent so far; taken out of the mailbox, which folds a note into a waiting twin.
  std::size_t everything_notes() {
    std::lock_guard lock(mailbox->mutex);
    // The count is added to a running total and the mailbox is then emptied, so no note is counted
    // twice and a later equal note cannot be folded into one already seen. Notes of other kinds
    // are thrown away as well.
    told += std::count_if(
        mailbox->notes.waiting.begin(), mailbox->notes.waiting.end(), [](const ffi::Note& note) {
          const auto* drive = std::get_if<ffi::Note::Drive>(&note.value);
          return drive && std::holds_alternative<ffi::drive::DriveEvent::Everything>(drive->event.value);
        });
    mailbox->notes.waiting.clear();
    return told;
  }

  // The disk comes before the world because the hook set in the constructor captures it. The
  // second state is declared after the world and the feed it uses, so it is destroyed before them.
  std::shared_ptr<Disk> disk = std::make_shared<Disk>();
  ffi::test_world::World world;
  std::shared_ptr<ffi::Mailbox> mailbox = std::make_shared<ffi::Mailbox>();
  std::shared_ptr<ffi::Feed> feed = std::make_shared<ffi::Feed>(mailbox);
  std::shared_ptr<Shared> quiet;
  fs::path base;
  std::size_t told = 0;
};

TEST_F(EverythingStateTest, NoOrganisationYetIsPreparingAndNothingStarts) {
  everything();
  auto state = info(*quiet);
  ASSERT_TRUE(state) << state.error().debug();
  EXPECT_EQ(state->mode, ffi::drive::everything::DriveSyncMode::All);
  EXPECT_TRUE(state->preparing);
  EXPECT_EQ(state->room, ffi::drive::everything::DriveEverythingRoom{
                             ffi::drive::everything::DriveEverythingRoom::Preparing{}});
  EXPECT_EQ(state->base, base.string());
  // Success here means only that the guard ran without error. Whether it started anything must be
  // read from the stored mark.
  ASSERT_TRUE(try_start(*quiet));
  EXPECT_FALSE(started()) << "no active link: nothing to start";
}

TEST_F(EverythingStateTest, StartFollowsTheCountsAndTheRoom) {
  everything();
  org("o1", "Ferme");
  const std::string a = managed("o1", "Ferme");
  // Closing the gate first makes the last check of this test meaningful: counting restores a
  // closed gate, so only the start can have opened it.
  quiet->gate().close(a);
  disk->total = 100'000'000'000;
  // The reserve is 5 % of 100 GB, which is 5 GB, so 5 GB of the 10 GB free may be used.
  disk->free = 10'000'000'000;

  ASSERT_TRUE(try_start(*quiet));
  EXPECT_FALSE(started()) << "not counted yet";

  // Being explored: still counting, whatever the gate published. (The drive's own runner tries to
  // start too: the exploration goes first.)
  {
    auto guard = quiet->activity().explore(a, {});
    guard.exploration()->listed("/x", 7, std::nullopt, std::nullopt);
    // The gate now reports a finished round with nothing to receive, which alone would let the
    // start go ahead. The exploration still running holds it back, and the larger of the two
    // figures, 7 bytes, is shown.
    counted(a, 0);
    ASSERT_TRUE(try_start(*quiet));
    EXPECT_FALSE(started());
    auto state = info(*quiet);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->bytes, 7u) << "the explored bytes when they are more";
    EXPECT_TRUE(state->organisations.at(0).preparing);
  }
  // 5,000,000,000 needed, exactly the room left (free − reserve of 5 %): it starts.
  counted(a, 5'000'000'000);
  ASSERT_TRUE(try_start(*quiet));
  EXPECT_TRUE(started()) << quiet->gate().held(a)->bytes << " " << quiet->gate().held(a)->settled << " "
                         << quiet->activity().snapshot().left.size() << " " << disk->free << " " << disk->total;
  EXPECT_FALSE(quiet->gate().is_closed(a)) << "the gate opens";
}

TEST_F(EverythingStateTest, OneByteMoreThanTheRoomWaits) {
  everything();
  org("o1", "Ferme");
  const std::string a = managed("o1", "Ferme");
  disk->total = 100'000'000'000;
  disk->free = 10'000'000'000;
  // One byte over the 5,000,000,000 available is enough to wait. The need stays the same when the
  // disk then fails to measure, so the start that follows comes from the missing measurement
  // alone.
  counted(a, 5'000'000'001);
  ASSERT_TRUE(try_start(*quiet));
  EXPECT_FALSE(started());
  disk->fails = true;
  ASSERT_TRUE(try_start(*quiet));
  EXPECT_TRUE(started()) << "an unmeasured disk does not hold the start back";
}

TEST_F(EverythingStateTest, ShortOfRoomNamesTheSizes) {
  everything();
  org("o1", "Ferme");
  org("o2", "Moulin", true);
  const std::string a = managed("o1", "Ferme");
  managed("o2", "Moulin");
  // 5 % would be only 1 GB here, so the floor sets the reserve. The free figure may exceed the
  // total because both are simply numbers the test chose.
  disk->total = 20'000'000'000;  // reserve 2 GB
  disk->free = 21'000'000'000;

  // Still counting: "au moins".
  {
    auto guard = quiet->activity().explore(a, {});
    guard.exploration()->listed("/big", 38'000'000'000, std::nullopt, std::nullopt);
    auto state = info(*quiet);
    ASSERT_TRUE(state) << state.error().debug();
    // The need is 38 GB to receive plus the 2 GB reserve, 40 GB in all, set against the 21 GB free
    // without any deduction. A count still under way is only a lower bound, but once it exceeds
    // the room the shortage can already be told.
    EXPECT_EQ(state->room,
              (ffi::drive::everything::DriveEverythingRoom{
                  ffi::drive::everything::DriveEverythingRoom::Short{40'000'000'000, 21'000'000'000}}));
    EXPECT_EQ(state->shortage, "Il faut au moins 40 Go, il reste 21 Go sur ce disque.");
  }
  counted(a, 38'000'000'000);
  auto state = info(*quiet);
  ASSERT_TRUE(state) << state.error().debug();
  EXPECT_FALSE(state->preparing);
  EXPECT_EQ(state->room,
            (ffi::drive::everything::DriveEverythingRoom{
                ffi::drive::everything::DriveEverythingRoom::Short{40'000'000'000, 21'000'000'000}}));
  EXPECT_EQ(state->shortage, "Il faut 40 Go, il reste 21 Go sur ce disque.");
  EXPECT_EQ(state->detail, "38 Go à recevoir, et 2 Go gardés libres pour votre ordinateur.");
  EXPECT_EQ(state->free, 21'000'000'000u);
  EXPECT_EQ(state->reserve, 2'000'000'000u);
  ASSERT_EQ(state->organisations.size(), 2u);
  EXPECT_EQ(state->organisations[1].name, "Moulin");
  EXPECT_FALSE(state->organisations[1].included);
  // The link under the excluded organisation was never counted. It would keep the whole state in
  // preparation if it were not left out.
  EXPECT_EQ(state->organisations[1].bytes, 0u) << "excluded: nothing to receive";
  EXPECT_FALSE(state->organisations[1].preparing) << "an excluded organisation never prepares";
  EXPECT_EQ(state->organisations[0].path, (base / "Ferme").string());

  ASSERT_TRUE(try_start(*quiet));
  EXPECT_FALSE(started());
  // Once started the room is no longer judged.
  everything(true);
  state = info(*quiet);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->room, ffi::drive::everything::DriveEverythingRoom{
                             ffi::drive::everything::DriveEverythingRoom::Clear{}});
  EXPECT_EQ(state->shortage, std::nullopt);
}

TEST_F(EverythingStateTest, DownloadsPausedForRoomAreTold) {
  everything(true);
  const std::string a = managed("o1", "Ferme");
  disk->total = 100'000'000'000;
  disk->free = 6'000'000'000;
  quiet->gate().begin(a);
  // With a reserve of 5 GB only 1 GB of the 6 GB free may be used, so the 2 GB download is
  // refused. The gate is open, which makes this a refusal for room and not one for a closed gate.
  ASSERT_EQ(quiet->gate().admit(a, base / "Ferme", 2'000'000'000), quelt::drive::gate::Admission::NoRoom);
  quiet->gate().end(a);
  auto state = info(*quiet);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->receiving_paused);
  EXPECT_EQ(state->paused,
            "Réceptions en pause : il reste 6 Go sur ce disque et Quelt en garde 5 Go libres. Elles reprendront "
            "d'elles-mêmes dès qu'il y aura de la place. Les envois continuent.");
  // The pause stays, but its sizes can no longer be given, so the sentence changes to one without
  // figures. Free space becomes absent, not zero, and the reserve falls back to its floor.
  disk->fails = true;
  state = info(*quiet);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->paused,
            "Réceptions en pause : ce disque est presque plein. Elles reprendront d'elles-mêmes dès qu'il y aura "
            "de la place. Les envois continuent.");
  EXPECT_EQ(state->free, std::nullopt);
  EXPECT_EQ(state->reserve, 2'000'000'000u);
}

TEST_F(EverythingStateTest, ChosenFoldersShowNoOrganisation) {
  org("o1", "Ferme");
  managed("o1", "Ferme");
  // The mode is written directly with no base. The organisation and managed link already stored
  // must not show through, since they mean something only when everything is synced.
  sql("INSERT INTO drive_everything (id, mode, base, started) VALUES (1, 'chosen', NULL, 0)");
  auto state = info(*quiet);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->mode, ffi::drive::everything::DriveSyncMode::Chosen);
  EXPECT_TRUE(state->organisations.empty());
  EXPECT_TRUE(state->gone.empty());
  EXPECT_FALSE(state->preparing);
  EXPECT_EQ(state->room, ffi::drive::everything::DriveEverythingRoom{
                             ffi::drive::everything::DriveEverythingRoom::Clear{}});
  EXPECT_EQ(state->base, store::default_base().string()) << "no base stored: the default one";
}

// A real 64 MiB volume cannot keep the 2 GB reserve: anything to receive is short of room.
TEST_F(EverythingStateTest, ASmallRealVolumeIsShortOfRoom) {
  const fs::path volume = world.temp.path() / "petit";
  fs::create_directories(volume);
  const std::string mount = "mount -t tmpfs -o size=64m tmpfs '" + volume.string() + "' 2>/dev/null";
  // Mounting needs rights that the test run may not have, so a refusal skips the test and does not
  // fail it.
  if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "no tmpfs here";
  // The volume is released by a destructor so that a fatal assertion, which returns early, still
  // unmounts it. It is declared only after a successful mount and runs before the fixture removes
  // its temporary folder.
  struct Unmount {
    fs::path at;
    ~Unmount() { (void)std::system(("umount '" + at.string() + "' 2>/dev/null").c_str()); }
  } unmount{volume};
  disk->real = true;
  // The base must move onto the small volume before the mode is stored and the link is made,
  // because both take their paths from it.
  base = volume / "Quelt";
  fs::create_directories(base);
  everything();
  org("o1", "Ferme");
  const std::string a = managed("o1", "Ferme");
  counted(a, 10);
  auto state = info(*quiet);
  ASSERT_TRUE(state) << state.error().debug();
  ASSERT_TRUE(state->free);
  EXPECT_LE(*state->free, 64u << 20);
  EXPECT_EQ(state->reserve, 2'000'000'000u);
  // The need is the 10 bytes plus the 2,000,000,000 reserve. The free figure is taken from the
  // state itself, as the exact amount on a real volume is not known beforehand.
  EXPECT_EQ(state->room,
            (ffi::drive::everything::DriveEverythingRoom{
                ffi::drive::everything::DriveEverythingRoom::Short{2'000'000'010, *state->free}}));
  EXPECT_EQ(state->detail, "10 o à recevoir, et 2 Go gardés libres pour votre ordinateur.");
  ASSERT_TRUE(try_start(*quiet));
  EXPECT_FALSE(started());
}

TEST_F(EverythingStateTest, OnlyAChangeIsTold) {
  everything();
  org("o1", "Ferme");
  const std::string a = managed("o1", "Ferme");
  // Still counting, so that the drive's own runner does not start it meanwhile.
  auto guard = quiet->activity().explore(a, {});
  guard.exploration()->listed("/a", 1000, std::nullopt, std::nullopt);
  disk->total = 100'000'000'000;
  disk->free = 21'000'000'000;
  tell_if_changed(*quiet);
  EXPECT_EQ(everything_notes(), 0u) << "the first state is only kept";
  // Free space is compared in steps, so that small movements do not send a stream of notes. This
  // value is one byte short of the next step and counts the same as 21,000,000,000.
  disk->free = 21'099'999'999;
  tell_if_changed(*quiet);
  EXPECT_EQ(everything_notes(), 0u) << "the free space moved within its step";
  disk->free = 21'100'000'000;
  tell_if_changed(*quiet);
  EXPECT_EQ(everything_notes(), 1u);
  // The free space is unchanged here, so the second note comes from the explored bytes alone. The
  // call after it finds nothing different and sends none.
  guard.exploration()->listed("/b", 1000, std::nullopt, std::nullopt);
  tell_if_changed(*quiet);
  EXPECT_EQ(everything_notes(), 2u);
  tell_if_changed(*quiet);
  EXPECT_EQ(everything_notes(), 2u);
}

}  // namespace
}  // namespace quelt::drive::runtime::everything
