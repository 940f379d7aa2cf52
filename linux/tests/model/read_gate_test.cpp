// test-label: unit
#include "model/read_gate.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quelt::model::read_gate {
namespace {

// A page's reads played through the gate: every read started is recorded, full or not.
struct Reader {
  // Each test drives one gate by hand; nothing runs by itself, so a read stays running until
  // end_one ends it.
  Gate gate;
  std::vector<Read> started;

  // An empty result from the gate means the request was absorbed by the running read, so nothing
  // is recorded for it.
  void ask(Read read) {
    if (auto now = gate.ask(read)) started.push_back(*now);
  }
  // The running read sees the requests `during` arrive, then ends.
  void end_one(const std::vector<Read>& during = {}) {
    // ASSERT leaves only this helper on failure, not the calling test.
    ASSERT_TRUE(gate.reading());
    for (Read r : during) ask(r);
    // The read handed back by end() is already running, which is why end_all can loop on reading()
    // and a second end_one can follow the first.
    if (auto next = gate.end()) started.push_back(*next);
  }
  void end_all() {
    while (gate.reading()) end_one();
  }
};

TEST(ReadGateTest, ARequestWithNothingRunningStartsAReadOfItsKind) {
  for (Read read : {Read::Plain, Read::Full}) {
    Reader reader;
    reader.ask(read);
    EXPECT_EQ(reader.started, std::vector<Read>{read});
    EXPECT_TRUE(reader.gate.reading());
    // The flag tells of a full read still owed, so starting a full read must clear it, or a second
    // one would follow for no request.
    EXPECT_FALSE(reader.gate.full()) << "the read took the flag";
    reader.end_all();
    EXPECT_EQ(reader.started.size(), 1u);
    EXPECT_FALSE(reader.gate.reading());
    EXPECT_FALSE(reader.gate.again());
  }
}

TEST(ReadGateTest, RequestsDuringAReadGiveExactlyOneMoreFullWhenAnyWas) {
  struct Case {
    std::string name;
    Read first;
    std::vector<Read> during;
    std::vector<Read> started;
  };
  // Requests merge instead of queuing: plain, plain, full, plain during one read leave a single
  // full read, and ten plain ones leave a single plain read.
  const std::vector<Case> cases = {
      {"nothing more", Read::Full, {}, {Read::Full}},
      {"nine full after a full one", Read::Full, std::vector<Read>(9, Read::Full), {Read::Full, Read::Full}},
      {"ten plain", Read::Full, std::vector<Read>(10, Read::Plain), {Read::Full, Read::Plain}},
      {"one full among plain",
       Read::Plain,
       {Read::Plain, Read::Plain, Read::Full, Read::Plain},
       {Read::Plain, Read::Full}},
      {"one plain", Read::Plain, {Read::Plain}, {Read::Plain, Read::Plain}},
  };
  for (const auto& c : cases) {
    Reader reader;
    reader.ask(c.first);
    reader.end_one(c.during);
    reader.end_all();
    EXPECT_EQ(reader.started, c.started) << c.name;
  }
}

TEST(ReadGateTest, AFullRequestDuringTheQueuedReadWaitsForTheNextOne) {
  Reader reader;
  reader.ask(Read::Plain);
  reader.end_one({Read::Plain});
  // The full request arrives while the second plain read runs. It can't upgrade a read already
  // started, so a third one follows.
  reader.end_one({Read::Full});
  reader.end_all();
  EXPECT_EQ(reader.started, (std::vector<Read>{Read::Plain, Read::Plain, Read::Full}));
  EXPECT_FALSE(reader.gate.reading());
  EXPECT_FALSE(reader.gate.full());
}

}  // namespace
}  // namespace quelt::model::read_gate
