// test-label: unit
#include "model/activity.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ffi/unix_millis.hpp"

namespace quelt::model::activity {
namespace {

using namespace ffi::drive;
using Direction = quelt::ffi::drive::DriveDirection;

// The largest 64-bit value is fed to the formatters to pin their top end: any rounding or addition
// done in 64 bits before the division could wrap and yield a tiny number instead of the expected
// text.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// A macro rather than a constant, because adjacent string literals are joined only when they are
// literals. The split also matters: written in one literal, the last hex escape would go on to
// swallow the digits that follow it, as in "000".
#define NNBSP "\xE2\x80\xAF"

// A fixed present, handed to finished_row and page, so that texts such as "il y a 2 min" do not
// depend on the clock of the machine running the tests.
const time::Instant kNow{std::chrono::seconds{1'750'000'000}};

// Digits are grouped in threes from the right, with a separator only between groups: 999 has none,
// 1000 is the first value with one, and 12345 splits as 12 and 345. kMax covers seven groups.
TEST(ActivityTextTest, Counts) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0"},
      {7, "7"},
      {100, "100"},
      {999, "999"},
      {1000, "1" NNBSP "000"},
      {1234, "1" NNBSP "234"},
      {12345, "12" NNBSP "345"},
      {123456, "123" NNBSP "456"},
      {1234567, "1" NNBSP "234" NNBSP "567"},
      {kMax, "18" NNBSP "446" NNBSP "744" NNBSP "073" NNBSP "709" NNBSP "551" NNBSP "615"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(count(n), text) << n;
}

// Units step by 1000 and show one rounded decimal, dropped when it is zero: 1049 is 1,049 and
// gives "1 Ko", 1060 gives "1,1 Ko". The unit is settled after rounding, so 999'949 stays at
// "999,9 Ko" while 999'950 would read 1000,0 Ko and becomes "1 Mo". "To" is the last unit, so
// larger sizes just grow in front of it, without digit grouping.
TEST(ActivityTextTest, Sizes) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 o"},
      {1, "1 o"},
      {999, "999 o"},
      {1000, "1 Ko"},
      {1049, "1 Ko"},
      {1060, "1,1 Ko"},
      {1500, "1,5 Ko"},
      {999'949, "999,9 Ko"},
      {999'950, "1 Mo"},
      {1'000'000, "1 Mo"},
      {1'500'000, "1,5 Mo"},
      {999'949'999, "999,9 Mo"},
      {999'950'000, "1 Go"},
      {2'500'000'000, "2,5 Go"},
      {999'950'000'000, "1 To"},
      {1'000'000'000'000'000, "1000 To"},
      {999'950'000'000'000'000, "999950 To"},
      {kMax, "18446744,1 To"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(bytes(n), text) << n;
}

// The plural follows the number as displayed, not the raw bytes, and starts at 2. 1'999'949 rounds
// to "2 Mo" and takes "restants", while 1'949'999 shows as 1,9 and stays singular, as does 0.
TEST(ActivityTextTest, SizesLeft) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 o restant"},
      {1, "1 o restant"},
      {2, "2 o restants"},
      {1'500'000, "1,5 Mo restant"},
      {1'999'949, "2 Mo restants"},
      {1'949'999, "1,9 Mo restant"},
      {2'000, "2 Ko restants"},
      {2'000'000, "2 Mo restants"},
      {kMax, "18446744,1 To restants"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(bytes_left(n), text) << n;
}

// Three ranges with different rounding. Below 60 s the seconds are shown, at least 1. Below an
// hour the minutes go to the nearest: 89 s is 1 min, 90 s is 2 min, and 3'570 s is 59,5 and reads
// "60 min", not "1 h". From 3'600 s the minutes are cut down, so 3'659 s is still "1 h", and they
// take two digits when not zero. There is no unit above hours; kMax leaves 15 s over its whole
// hours, hence no minutes part.
TEST(ActivityTextTest, Durations) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "1 s"},
      {1, "1 s"},
      {59, "59 s"},
      {60, "1 min"},
      {89, "1 min"},
      {90, "2 min"},
      {3'569, "59 min"},
      {3'570, "60 min"},
      {3'599, "60 min"},
      {3'600, "1 h"},
      {3'659, "1 h"},
      {3'660, "1 h 01"},
      {3'661, "1 h 01"},
      {3'900, "1 h 05"},
      {7'200, "2 h"},
      {86'399, "23 h 59"},
      {kMax, "5124095576030431 h"},
  };
  for (const auto& [s, text] : cases) EXPECT_EQ(duration(s), text) << s;
}

// Seconds are first rounded to minutes, then the step widens with the length: single minutes up to
// 10, steps of 5 up to an hour, steps of 10 up to ten hours, then hours and days. 569 s is 9,48
// min and gives 9, 570 s is 9,5 and gives 10. The cases sit on both sides of these borders, since
// rounding can carry a value into the next range.
TEST(ActivityTextTest, RoughEstimates) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "moins d'une minute"}, {59, "moins d'une minute"},   {60, "environ 1 min"},
      {89, "environ 1 min"},     {90, "environ 2 min"},        {569, "environ 9 min"},
      {570, "environ 10 min"},   {3'300, "environ 55 min"},    {3'449, "environ 55 min"},
      {3'450, "environ 1 h"},  // 57.5 min rounds to 58, then to 60 in steps of 5
      {4'800, "environ 1 h 20"}, {5'100, "environ 1 h 30"},  // 85 min, to the nearest 10: 90
      {7'200, "environ 2 h"},    {35'700, "environ 10 h"},  // 595 min: 600 in steps of 10, still below 600 in
                                                            // steps of 5
      {36'000, "environ 10 h"},  {172'800, "environ 2 jours"}, {kMax, "environ 213503982334601 jours"},
  };
  for (const auto& [s, text] : cases) EXPECT_EQ(roughly(s), text) << s;
  // 2850 min is 47.5 h: 48 h, which is two days.
  EXPECT_EQ(roughly(171'000), "environ 2 jours");
  // 2820 min is exactly 47 h and stays in hours, so together with the line above this places the
  // switch to days at 48 rounded hours.
  EXPECT_EQ(roughly(169'200), "environ 47 h");
}

// These labels are parts of longer lines. A missing value comes back as an empty optional rather
// than an empty text, which lets the caller leave out the part together with its separator.
TEST(ActivityTextTest, EstimatesLimitsAndReasons) {
  EXPECT_EQ(estimate_label(std::nullopt), std::nullopt);
  // An estimate that is present but unknown must look the same as no estimate at all.
  EXPECT_EQ(estimate_label(DriveEstimate{DriveEstimate::Unknown{}}), std::nullopt);
  // The seconds go through the same wording as roughly: 4'800 s is 80 min, hence 1 h 20.
  EXPECT_EQ(estimate_label(DriveEstimate{DriveEstimate::Seconds{4'800}}), "environ 1 h 20");
  EXPECT_EQ(estimate_label(DriveEstimate{DriveEstimate::Offline{}}), "en attente du réseau");
  EXPECT_EQ(estimate_label(DriveEstimate{DriveEstimate::Paused{}}), "en pause");

  EXPECT_EQ(limit_label(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(limit_label(500'000, std::nullopt), "envoi limité à 500 Ko/s");
  EXPECT_EQ(limit_label(std::nullopt, 1'500'000), "réception limitée à 1,5 Mo/s");
  // Two equal limits merge into one phrase that names no direction; different ones, as below, are
  // listed with sending first.
  EXPECT_EQ(limit_label(500'000, 500'000), "limité à 500 Ko/s");
  EXPECT_EQ(limit_label(500'000, 2'000'000), "envoi limité à 500 Ko/s · réception limitée à 2 Mo/s");

  // Retry codes are sorted by their text. HTTP_5 matches as a beginning, so the bare "HTTP_5"
  // reads like HTTP_503, but 429 and 408 must match whole: "HTTP_4290" drops to the general retry
  // text, as does 404. Queued and Handler deliberately share one wording here, so a change to
  // either shows up in this table.
  const std::vector<std::pair<DriveWaitReason, std::string>> reasons = {
      {{DriveWaitReason::Queued{}}, "En attente"},
      {{DriveWaitReason::Handler{}}, "En attente"},
      {{DriveWaitReason::Network{}}, "En attente du réseau"},
      {{DriveWaitReason::Retry{"DRIVE_TRANSFER_IN_PROGRESS"}},
       "Un déplacement est en cours dans le Drive : nouvel essai bientôt"},
      {{DriveWaitReason::Retry{"HTTP_503"}}, "Quelt est momentanément indisponible : nouvel essai bientôt"},
      {{DriveWaitReason::Retry{"HTTP_5"}}, "Quelt est momentanément indisponible : nouvel essai bientôt"},
      {{DriveWaitReason::Retry{"HTTP_429"}}, "Quelt est momentanément indisponible : nouvel essai bientôt"},
      {{DriveWaitReason::Retry{"HTTP_408"}}, "Quelt est momentanément indisponible : nouvel essai bientôt"},
      {{DriveWaitReason::Retry{"HTTP_404"}}, "Nouvel essai bientôt"},
      {{DriveWaitReason::Retry{"HTTP_4290"}}, "Nouvel essai bientôt"},
      {{DriveWaitReason::Retry{""}}, "Nouvel essai bientôt"},
      {{DriveWaitReason::Conflict{}}, "Conflit : les deux versions sont gardées, puis il part"},
      {{DriveWaitReason::Blocked{}}, "Attend un envoi à régler"},
  };
  for (const auto& [reason, text] : reasons) EXPECT_EQ(reason_label(reason), text) << text;
}

// Builds a transfer with a fixed id and link. The row key "t42" in TransferRows comes from that
// id, and LinkProgressLines counts on "link_a" when it adds up speeds, so changing either constant
// breaks those expectations.
DriveTransferInfo transfer(std::string path, std::uint64_t size, std::uint64_t done, std::uint64_t speed,
                           Direction direction = Direction::Upload) {
  return {.id = 42,
          .link_id = "link_a",
          .path = std::move(path),
          .size = size,
          .done = done,
          .speed = speed,
          .direction = direction};
}

// The subtitle is assembled from parts that drop out one by one: the amount done when it is 0, the
// rate when it is 0, the wait when there is no rate or nothing left, the folder when the path has
// none. In the first case 1'500'000 bytes are left at 100'000 per second, giving 15 s, and 500'000
// of 2'000'000 gives a progress of 0,25. An empty file reports progress 0, which avoids dividing 0
// by 0.
TEST(ActivityTextTest, TransferRows) {
  struct Case {
    DriveTransferInfo transfer;
    std::string title;
    std::string subtitle;
    double progress;
  };
  const std::vector<Case> cases = {
      {transfer("Factures/2025/mars.pdf", 2'000'000, 500'000, 100'000), "mars.pdf",
       "Envoi · 500 Ko sur 2 Mo · 100 Ko/s · encore 15 s · Factures/2025", 0.25},
      {transfer("a.txt", 1'000, 0, 0, Direction::Download), "a.txt", "Réception · 1 Ko", 0},
      // Nothing moved yet, a rate, an odd remainder: the wait is rounded up.
      {transfer("/a.txt", 1'001, 0, 1'000), "a.txt", "Envoi · 1 Ko · 1 Ko/s · encore 2 s", 0},
      {transfer("d/e.txt", 10, 10, 5), "e.txt", "Envoi · 10 o sur 10 o · 5 o/s · d", 1},
      {transfer("vide.txt", 0, 0, 0), "vide.txt", "Envoi · 0 o", 0},
      {transfer("vide.txt", 0, 0, 100), "vide.txt", "Envoi · 0 o · 100 o/s", 0},
      {transfer("", 5, 0, 0), "", "Envoi · 5 o", 0},
      {transfer("x/y/", 5, 0, 0), "y", "Envoi · 5 o · x/y", 0},
      {transfer("big.iso", kMax, 1, 1), "big.iso",
       "Envoi · 1 o sur 18446744,1 To · 1 o/s · encore 5124095576030431 h", 1.0 / static_cast<double>(kMax)},
  };
  for (const Case& c : cases) {
    const Row row = transfer_row(c.transfer);
    EXPECT_EQ(row.title, c.title) << c.transfer.path;
    EXPECT_EQ(row.subtitle, c.subtitle) << c.transfer.path;
    // ASSERT rather than EXPECT, because the next line dereferences the optional. Progress is
    // present even at 0, unlike in queued rows.
    ASSERT_TRUE(row.progress) << c.transfer.path;
    EXPECT_DOUBLE_EQ(*row.progress, c.progress) << c.transfer.path;
    // The key is "t" followed by the transfer id, not the path, so two transfers of the same path
    // keep distinct keys.
    EXPECT_EQ(row.key, "t42");
    EXPECT_EQ(row.icon, c.transfer.direction == Direction::Upload ? "go-up-symbolic" : "go-down-symbolic");
    EXPECT_EQ(row.tone, "accent");
  }
}

// The default id yields the key "q7" expected by QueuedRows. The id is signed, and tests that need
// several rows or a negative id pass their own.
DriveQueuedInfo queued(DriveQueuedKind kind, std::string path, std::optional<std::uint64_t> size,
                       DriveWaitReason reason, std::int64_t id = 7) {
  return {.action_id = id,
          .link_id = "link_a",
          .kind = kind,
          .path = std::move(path),
          .size = size,
          .reason = std::move(reason)};
}

// The icon comes from the kind of action unless the reason overrides it: a deletion waiting for
// the network shows the offline icon, and Blocked and Conflict show the warning icon with the
// warning tone whatever the kind. A size of 0 is still written as "0 o"; only a missing size drops
// the part.
TEST(ActivityTextTest, QueuedRows) {
  struct Case {
    DriveQueuedInfo queued;
    std::string subtitle;
    std::string_view icon;
    std::optional<std::string_view> tone;
  };
  const std::vector<Case> cases = {
      {queued(DriveQueuedKind::Upload, "a/b", 1'500, {DriveWaitReason::Queued{}}),
       "Envoi · 1,5 Ko · En attente", "go-up-symbolic", std::nullopt},
      {queued(DriveQueuedKind::Mkdir, "a/b", std::nullopt, {DriveWaitReason::Handler{}}),
       "Dossier à créer · En attente", "folder-new-symbolic", std::nullopt},
      {queued(DriveQueuedKind::Move, "a/b", std::nullopt, {DriveWaitReason::Retry{"HTTP_500"}}),
       "Déplacement · Quelt est momentanément indisponible : nouvel essai bientôt", "go-next-symbolic",
       std::nullopt},
      {queued(DriveQueuedKind::Delete, "a/b", std::nullopt, {DriveWaitReason::Network{}}),
       "Suppression · En attente du réseau", "network-offline-symbolic", std::nullopt},
      {queued(DriveQueuedKind::Upload, "a/b", 0, {DriveWaitReason::Blocked{}}),
       "Envoi · 0 o · Attend un envoi à régler", "dialog-warning-symbolic", "warning"},
      {queued(DriveQueuedKind::Mkdir, "a/b", std::nullopt, {DriveWaitReason::Conflict{}}),
       "Dossier à créer · Conflit : les deux versions sont gardées, puis il part", "dialog-warning-symbolic",
       "warning"},
  };
  for (const Case& c : cases) {
    const Row row = queued_row(c.queued);
    EXPECT_EQ(row.title, "b");
    EXPECT_EQ(row.subtitle, c.subtitle);
    EXPECT_EQ(row.icon, c.icon) << c.subtitle;
    EXPECT_EQ(row.tone, c.tone) << c.subtitle;
    // Waiting work has no progress at all, which differs from a running transfer at 0.
    EXPECT_EQ(row.progress, std::nullopt);
    EXPECT_EQ(row.key, "q7");
  }
  // A negative id keeps its sign in the key, so it cannot collide with the positive id of the same
  // digits.
  EXPECT_EQ(queued_row(queued(DriveQueuedKind::Upload, "x", 1, {DriveWaitReason::Queued{}}, -3)).key, "q-3");
}

TEST(ActivityTextTest, FinishedRows) {
  const DriveFinishedInfo sent{.link_id = "link_a",
                               .path = "Docs/devis.pdf",
                               .finished_at = ffi::unix_millis(kNow - std::chrono::seconds(120)),
                               .size = 2'500'000,
                               .direction = Direction::Upload};
  // The position passed in goes into the key next to the path, "f3-Docs/devis.pdf", so the same
  // file finished twice in one list still gets two keys. The 120 s between finished_at and kNow
  // become "2 min".
  const Row row = finished_row(sent, 3, kNow);
  EXPECT_EQ(row, (Row{std::nullopt, "f3-Docs/devis.pdf", "devis.pdf", "Envoyé · 2,5 Mo · il y a 2 min",
                      "object-select-symbolic", "success"}));
  // The copy differs only in direction and time. An age of zero reads "à l'instant" instead of
  // going through the duration text, whose smallest value is "1 s".
  DriveFinishedInfo received = sent;
  received.direction = Direction::Download;
  received.finished_at = ffi::unix_millis(kNow);
  EXPECT_EQ(finished_row(received, 0, kNow).subtitle, "Reçu · 2,5 Mo · à l'instant");
}

// Rates and bytes alone do not make a card; the cases of SummaryCards show what does: files left,
// queued changes or an exploration under way.
TEST(ActivityTextTest, NoCardWithoutWork) {
  EXPECT_EQ(summary(DriveActivity{}), std::nullopt);
  DriveActivity rates_only;
  rates_only.upload_speed = 5;
  rates_only.bytes_left = 10;
  EXPECT_EQ(summary(rates_only), std::nullopt);
}

// The card has three forms, tried in this order: exploring, then files left, then queued changes
// alone. Its fields are the title, the subtitle, the rates, the progress and a flag that is true
// only while exploring.
TEST(ActivityTextTest, SummaryCards) {
  struct Case {
    const char* name;
    DriveActivity activity;
    Summary card;
  };
  // Lets each table entry start from a default activity and set just the fields it is about, so
  // that unset fields are known to hold their defaults.
  auto with = [](auto edit) {
    DriveActivity a;
    edit(a);
    return a;
  };
  const std::vector<Case> cases = {
      {"only queued folder creations",
       with([](DriveActivity& a) {
         for (int i = 0; i < 3; ++i)
           a.queued.push_back(queued(DriveQueuedKind::Mkdir, "d", std::nullopt, {}));
         a.queued_total = 3;
       }),
       {"En attente d'envoi", "3 changements en attente", std::nullopt, 0, false}},
      {"one change beyond the listed uploads",
       with([](DriveActivity& a) {
         a.queued.push_back(queued(DriveQueuedKind::Upload, "u", 1, {}));
         // The listed upload is taken off the total, 2 - 1 = 1, because it is a file and not a
         // change. The folder creations of the case above are not taken off and all 3 count.
         a.queued_total = 2;
       }),
       {"En attente d'envoi", "1 changement en attente", std::nullopt, 0, false}},
      {"uploads and downloads",
       with([](DriveActivity& a) {
         a.uploads_left = 1'200;
         a.downloads_left = 34;
         a.files_left = 1'234;
         a.bytes_left = 3'000'000;
         // Progress is done over done plus left: 1'000'000 of 4'000'000 is 0,25. With both
         // directions present the title speaks of synchronising rather than sending or receiving.
         a.bytes_done = 1'000'000;
         a.upload_speed = 250'000;
         a.download_speed = 1'500'000;
         a.estimate = DriveEstimate{DriveEstimate::Seconds{4'800}};
         a.queued_total = 500;  // files are counted: no changes part
       }),
       {"Synchronisation de 1" NNBSP "234 fichiers", "3 Mo restants · environ 1 h 20",
        "↑ 250 Ko/s · ↓ 1,5 Mo/s", 0.25, false}},
      {"one upload",
       with([](DriveActivity& a) {
         a.uploads_left = 1;
         a.files_left = 1;
         a.bytes_left = 1'000;
         a.estimate = DriveEstimate{DriveEstimate::Offline{}};
       }),
       {"Envoi de 1 fichier", "1 Ko restant · en attente du réseau", std::nullopt, 0, false}},
      {"downloads only",
       with([](DriveActivity& a) {
         a.downloads_left = 2;
         a.files_left = 2;
         a.download_speed = 1;
         // With no bytes left and no known estimate both parts of the subtitle vanish, which
         // leaves an empty text, whereas absent rates are an empty optional.
         a.estimate = DriveEstimate{DriveEstimate::Unknown{}};
       }),
       {"Réception de 2 fichiers", "", "↓ 1 o/s", 0, false}},
      {"the largest counts saturate",
       with([](DriveActivity& a) {
         a.uploads_left = UINT32_MAX;
         a.downloads_left = UINT32_MAX;
         // The title must show 4 294 967 295. Adding the two directions in 32 bits would wrap to a
         // number one lower, and a wider sum would show about twice as much.
         a.files_left = UINT32_MAX;
       }),
       {"Synchronisation de 4" NNBSP "294" NNBSP "967" NNBSP "295 fichiers", "", std::nullopt, 0, false}},
      {"exploring",
       with([](DriveActivity& a) {
         // While exploring, the total is still growing, so progress stays at 0 although half of
         // the known bytes are done, and the estimate of 60 s is left out. The amount is 2 Ko, not
         // the 4 Ko that left and done would add up to.
         a.exploring = true;
         a.files_left = 1;
         a.bytes_left = 2'000;
         a.bytes_done = 2'000;
         a.uploads_left = 1;
         a.estimate = DriveEstimate{DriveEstimate::Seconds{60}};
       }),
       {"Exploration du Drive…", "au moins 1 fichier · 2 Ko", std::nullopt, 0, true}},
      {"exploring, nothing found yet",
       with([](DriveActivity& a) { a.exploring = true; }),
       {"Exploration du Drive…", "au moins 0 fichier", std::nullopt, 0, true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(summary(c.activity), c.card) << c.name;
  }
}

// Checks how page puts the row functions together and where it cuts and counts.
TEST(ActivityTextTest, PageSections) {
  DriveActivity a;
  // Two more entries than the page keeps. The first ten stay in their order, so the last key is
  // "f9-f9", and the summary counts the ten rows kept, not the twelve given.
  for (int i = 0; i < 12; ++i) {
    a.finished.push_back({.link_id = "link_a",
                          .path = "f" + std::to_string(i),
                          .finished_at = ffi::unix_millis(kNow),
                          .size = 1,
                          .direction = Direction::Download});
  }
  a.transfers.push_back(transfer("t.bin", 10, 5, 0));
  for (int i = 0; i < 3; ++i) a.queued.push_back(queued(DriveQueuedKind::Upload, "q", 1, {}, i));
  // The total exceeds the three listed entries, which leaves 5 - 3 = 2 for the "autres" line.
  // Unlike the card, this summary does not take uploads off.
  a.queued_total = 5;
  a.files_left = 4;
  a.uploads_left = 4;
  const Page p = page(a, kNow);
  // The size is asserted before indexing; a shorter list would otherwise be read past its end.
  ASSERT_EQ(p.finished.size(), 10u);
  EXPECT_EQ(p.finished[9].key, "f9-f9");
  EXPECT_EQ(p.finished_summary, "10 fichiers");
  ASSERT_EQ(p.running.size(), 1u);
  EXPECT_EQ(p.running[0], transfer_row(a.transfers[0]));
  ASSERT_EQ(p.queued.size(), 3u);
  EXPECT_EQ(p.queued[2].key, "q2");
  EXPECT_EQ(p.queued_summary, "5 changements");
  EXPECT_EQ(p.queued_more, "et 2 autres en attente");
  EXPECT_EQ(p.card, summary(a));

  DriveActivity one;
  one.queued.push_back(queued(DriveQueuedKind::Move, "m", std::nullopt, {}));
  // One listed of two leaves a remainder of 1, which takes the singular "autre".
  one.queued_total = 2;
  one.finished.push_back(a.finished[0]);
  const Page q = page(one, kNow);
  EXPECT_EQ(q.queued_summary, "2 changements");
  EXPECT_EQ(q.queued_more, "et 1 autre en attente");
  EXPECT_EQ(q.finished_summary, "1 fichier");

  // On an empty page the counters are still written, with 0 in the singular, while the card and
  // the remainder line are absent.
  const Page empty = page(DriveActivity{}, kNow);
  EXPECT_EQ(empty.queued_summary, "0 changement");
  EXPECT_EQ(empty.finished_summary, "0 fichier");
  EXPECT_EQ(empty.queued_more, std::nullopt);
  EXPECT_EQ(empty.card, std::nullopt);

  // The listed entries count when the total says fewer.
  DriveActivity listed;
  listed.queued.push_back(queued(DriveQueuedKind::Delete, "d", std::nullopt, {}));
  listed.queued.push_back(queued(DriveQueuedKind::Delete, "e", std::nullopt, {}));
  EXPECT_EQ(page(listed, kNow).queued_summary, "2 changements");
  // The total is 0 here and two are listed, so the remainder must be absent rather than a negative
  // or wrapped number.
  EXPECT_EQ(page(listed, kNow).queued_more, std::nullopt);
}

// Sets what link_progress is tested on: the id, which selects the progress entry and the
// transfers, and the pause flag, which changes the wording.
DriveLinkInfo link(std::string id, bool paused = false) {
  DriveLinkInfo l;
  l.id = std::move(id);
  l.paused = paused;
  return l;
}

// The entries cover a link with everything set, one without bytes, one without files, two still
// exploring, and an id that has no entry.
TEST(ActivityTextTest, LinkProgressLines) {
  DriveActivity a;
  auto progress = [](std::string id, std::uint32_t files, std::uint64_t left, std::uint64_t done,
                     bool exploring, std::optional<DriveEstimate> estimate = std::nullopt) {
    DriveLinkProgress p;
    p.link_id = std::move(id);
    p.files_left = files;
    p.bytes_left = left;
    p.bytes_done = done;
    p.exploring = exploring;
    p.estimate = std::move(estimate);
    return p;
  };
  a.links.push_back(
      progress("link_a", 1'234, 3'000'000, 1'000'000, false, DriveEstimate{DriveEstimate::Seconds{600}}));
  a.links.push_back(progress("link_b", 1, 0, 0, false));
  // Bytes without files, and no exploration: link_c must give no line at all.
  a.links.push_back(progress("link_c", 0, 5, 0, false));
  a.links.push_back(progress("link_d", 1, 2'500, 7, true));
  a.links.push_back(progress("link_e", 0, 0, 0, true));
  // The rate of a link is the sum over its own transfers: 100'000 + 50'000 gives "150 Ko/s". The
  // transfer of link_b has to stay out of that sum, and its own speed of 0 adds no rate to its
  // line.
  a.transfers.push_back(transfer("x", 10, 0, 100'000));
  a.transfers.push_back(transfer("y", 10, 0, 50'000));
  a.transfers.push_back({.id = 1, .link_id = "link_b", .path = "z", .size = 1, .done = 0, .speed = 0});

  EXPECT_EQ(
      link_progress(link("link_a"), a),
      (LinkProgress{"1" NNBSP "234 fichiers · 3 Mo restants · 150 Ko/s · environ 10 min", 0.25, false}));
  // A pause adds a prefix and removes the estimate, but keeps the amounts, the current rate and
  // the progress.
  EXPECT_EQ(link_progress(link("link_a", true), a),
            (LinkProgress{"En pause · 1" NNBSP "234 fichiers · 3 Mo restants · 150 Ko/s", 0.25, false}));
  // Nothing done and nothing left gives progress 0, not 0 divided by 0.
  EXPECT_EQ(link_progress(link("link_b"), a), (LinkProgress{"1 fichier · 0 o restant", 0, false}));
  EXPECT_EQ(link_progress(link("link_c"), a), std::nullopt);
  EXPECT_EQ(link_progress(link("link_d"), a),
            (LinkProgress{"Exploration… au moins 1 fichier · 2,5 Ko", 0, true}));
  EXPECT_EQ(link_progress(link("link_d", true), a),
            (LinkProgress{"En pause · Exploration… au moins 1 fichier · 2,5 Ko", 0, true}));
  EXPECT_EQ(link_progress(link("link_e"), a), (LinkProgress{"Exploration… au moins 0 fichier", 0, true}));
  EXPECT_EQ(link_progress(link("link_z"), a), std::nullopt);
}

}  // namespace
}  // namespace quelt::model::activity
