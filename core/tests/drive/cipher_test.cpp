// The chunk cipher of encrypted drive uploads: known records, the key and prefix texts, whole-file
// cutting, and a check by an independent decryptor (Debian's python3-cryptography).
#include "drive/cipher.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/session_world.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"

namespace quelt::drive::cipher {
namespace {

// Checks the sealed form of drive chunks against fixed bytes, against itself and against another
// AES-GCM implementation. A record is a 12-byte nonce (the 8-byte prefix, then the chunk index),
// the ciphertext at the length of the plain text, and a 16-byte tag, so it is 28 bytes longer than
// its chunk. encrypt_chunk makes one record, encrypt_chunk_into makes it in a buffer the caller
// keeps, and encrypt_all cuts a file and joins the records. The tests tie the last two back to the
// first.
constexpr std::string_view kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr std::string_view kPrefix = "AQEBAQEBAQE=";

std::string hex(std::string_view bytes) {
  std::string out;
  // Reading as unsigned char keeps bytes from 0x80 up positive, so each gives exactly two digits.
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

DriveKey test_key() {
  return *DriveKey::from_base64(kKey);
}
NoncePrefix test_prefix() {
  return *prefix_from_base64(kPrefix);
}

// Bytes that differ from chunk to chunk, so a record encrypted at the wrong offset shows.
std::string patterned(std::size_t n) {
  std::string out(n, '\0');
  // A 32-bit xorshift generator with a fixed seed: the same length gives the same bytes, and a
  // shorter text is the start of a longer one. The seed must not be zero, as zero would stay zero
  // at every step.
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

TEST(ChunkCipher, KnownRecords) {
  const DriveKey key = test_key();
  const NoncePrefix prefix = test_prefix();
  auto empty = encrypt_chunk(key, prefix, "v1", 0, "");
  ASSERT_TRUE(empty) << empty.error().debug();
  // An empty chunk still gives a record: 12 bytes of nonce and 16 of tag, with nothing between
  // them.
  EXPECT_EQ(hex(*empty), "010101010101010100000000351a886f74c4ed0d63fd56c8250757ae");

  auto hello = encrypt_chunk(key, prefix, "v1", 1, "hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ(hex(*hello), "01010101010101010000000119849e5e7267ee68fe75746bb28679042b478895d9");

  // Another version only changes the associated data: same nonce and ciphertext, another tag.
  auto other = encrypt_chunk(key, prefix, "v2", 1, "hello");
  ASSERT_TRUE(other);
  // The first 17 bytes are the nonce (12) and the ciphertext of "hello" (5); the tag starts at
  // offset 17.
  EXPECT_EQ(hex(other->substr(0, 17)), hex(hello->substr(0, 17)));
  EXPECT_EQ(hex(other->substr(12, 5)), "19849e5e72");
  EXPECT_NE(other->substr(17), hello->substr(17));

  // The index goes in big-endian after the prefix.
  auto far = encrypt_chunk(key, prefix, "v1", 0x01020304, "x");
  ASSERT_TRUE(far);
  EXPECT_EQ(hex(far->substr(0, 12)), "010101010101010101020304");
  // 12 bytes of nonce, 1 of ciphertext and 16 of tag.
  EXPECT_EQ(far->size(), 29u);
}

TEST(ChunkCipher, KeyTexts) {
  struct Case {
    std::string text;
    std::string expected;  // "ok" or the error's text
  };
  // Keys of 31, 32 and 33 bytes all give 44 base64 characters, so the length of the text cannot
  // tell them apart and the decoded bytes have to be counted.
  const std::string base64_31 = util::base64_encode(std::string(31, 'k'));
  const std::string base64_33 = util::base64_encode(std::string(33, 'k'));
  // Blanks around the text are dropped, but one inside is an error, as are missing padding and the
  // "-" of the URL alphabet. The empty text is valid base64 for zero bytes, so it fails on the
  // length and not on the encoding.
  const std::vector<Case> cases = {
      {std::string(kKey), "ok"},
      {"  " + std::string(kKey) + " ", "ok"},
      {std::string(kKey) + "\n", "ok"},
      {"\t" + std::string(kKey) + "\r\n", "ok"},
      {std::string(kKey.substr(0, kKey.size() - 1)), "InvalidResponse:clé du Drive : base64 invalide"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", "InvalidResponse:clé du Drive : base64 invalide"},
      {"AAECAwQFBgcICQoLDA0ODxAREh MUFRYXGBkaGxwdHh8=", "InvalidResponse:clé du Drive : base64 invalide"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh-=", "InvalidResponse:clé du Drive : base64 invalide"},
      {"", "InvalidResponse:clé du Drive : 32 octets attendus"},
      {base64_31, "InvalidResponse:clé du Drive : 32 octets attendus"},
      {base64_33, "InvalidResponse:clé du Drive : 32 octets attendus"},
  };
  for (const Case& c : cases) EXPECT_EQ(test::describe(DriveKey::from_base64(c.text)), c.expected) << c.text;

  EXPECT_EQ(test::describe(DriveKey::from_bytes(std::string(31, 'k'))),
            "InvalidResponse:clé du Drive : 32 octets attendus");
  // The same key from its bytes encrypts the same records.
  std::string bytes;
  // The bytes 0 to 31 are what kKey decodes to; equal records below prove it without comparing the
  // keys themselves.
  for (int i = 0; i < 32; ++i) bytes += static_cast<char>(i);
  auto from_bytes = DriveKey::from_bytes(bytes);
  ASSERT_TRUE(from_bytes);
  EXPECT_EQ(*encrypt_chunk(*from_bytes, test_prefix(), "v1", 1, "hello"),
            *encrypt_chunk(test_key(), test_prefix(), "v1", 1, "hello"));
}

TEST(ChunkCipher, PrefixTexts) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Twelve bytes would be a whole nonce, but only 8 are accepted, because the last 4 belong to the
  // chunk index.
  const std::vector<Case> cases = {
      {std::string(kPrefix), "ok"},
      {" " + std::string(kPrefix) + "\n", "ok"},
      {"AQEBAQEBAQE", "InvalidResponse:préfixe de nonce : base64 invalide"},
      {"AQEB*QEBAQE=", "InvalidResponse:préfixe de nonce : base64 invalide"},
      {util::base64_encode(std::string(12, '\1')), "InvalidResponse:préfixe de nonce de 8 octets attendu"},
      {util::base64_encode(std::string(7, '\1')), "InvalidResponse:préfixe de nonce de 8 octets attendu"},
      {"", "InvalidResponse:préfixe de nonce de 8 octets attendu"},
  };
  for (const Case& c : cases) EXPECT_EQ(test::describe(prefix_from_base64(c.text)), c.expected) << c.text;
  EXPECT_EQ(test_prefix(), (NoncePrefix{1, 1, 1, 1, 1, 1, 1, 1}));
}

TEST(ChunkCipher, WholeFilesAreCutInSixteenMebibyteChunks) {
  const DriveKey key = test_key();
  const NoncePrefix prefix = test_prefix();

  // An empty file gives one record and not an empty result; it is the record of an empty chunk 0.
  auto empty = encrypt_all(key, prefix, "v1", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(hex(*empty), "010101010101010100000000351a886f74c4ed0d63fd56c8250757ae");

  const std::string exact = patterned(kChunkSize);
  auto one = encrypt_all(key, prefix, "v1", exact);
  ASSERT_TRUE(one);
  // A file of exactly one chunk gives one record, with no empty record after it.
  EXPECT_EQ(one->size(), kChunkSize + 28);
  EXPECT_EQ(*one, *encrypt_chunk(key, prefix, "v1", 0, exact));

  const std::string over = patterned(kChunkSize + 1);
  auto two = encrypt_all(key, prefix, "v1", over);
  ASSERT_TRUE(two);
  // One byte more opens a second chunk, so the overhead doubles to 2 × 28 = 56 bytes and the
  // second record is 1 + 28 = 29 bytes long.
  ASSERT_EQ(two->size(), kChunkSize + 1 + 56);
  const std::string second = two->substr(kChunkSize + 28);
  EXPECT_EQ(second.size(), 29u);
  // Bytes 8 to 11 of the nonce hold the index, which counts from 0, so the second record has 1.
  EXPECT_EQ(hex(second.substr(8, 4)), "00000001");
  EXPECT_EQ(two->substr(0, kChunkSize + 28),
            *encrypt_chunk(key, prefix, "v1", 0, std::string_view(over).substr(0, kChunkSize)));
  EXPECT_EQ(second, *encrypt_chunk(key, prefix, "v1", 1, std::string_view(over).substr(kChunkSize)));
}

// An upload seals every chunk into one buffer: the same records as fresh ones, in the memory of
// the largest so far.
TEST(ChunkCipher, ChunksSealedIntoOneKeptBufferAreTheSameRecords) {
  const DriveKey key = test_key();
  const NoncePrefix prefix = test_prefix();
  const std::string plain = patterned(300'000);
  std::string kept;
  ASSERT_TRUE(encrypt_chunk_into(kept, key, prefix, "v1", 0, plain));
  // Taken after the first seal, when the buffer already fits the largest record of 300,028 bytes.
  // No later chunk is larger, so the address has no reason to change.
  const char* memory = kept.data();
  // Short chunks follow long ones on purpose: the buffer must shrink to the new record, 45 bytes
  // for a chunk of 17, with nothing left over from the one before.
  const std::vector<std::size_t> sizes = {300'000, 17, 0, 299'999, 300'000};
  for (std::uint32_t index = 0; index < sizes.size(); ++index) {
    const std::string_view chunk = std::string_view(plain).substr(0, sizes[index]);
    ASSERT_TRUE(encrypt_chunk_into(kept, key, prefix, "v1", index, chunk));
    EXPECT_EQ(kept, *encrypt_chunk(key, prefix, "v1", index, chunk)) << index;
    EXPECT_EQ(kept.data(), memory) << index;
  }
}

TEST(ChunkCipher, CopiesOfAKeyEncryptOnSeveralThreadsAtOnce) {
  const DriveKey key = test_key();
  const NoncePrefix prefix = test_prefix();
  const std::string plain = patterned(300'000);
  const std::string expected = *encrypt_chunk(key, prefix, "v9", 7, plain);
  // One slot per thread. A thread writes only its own element and the vector is not resized, so no
  // lock is needed.
  std::vector<std::string> seen(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    // The copy of the key is made while the thread is being created, so each thread works on its
    // own. The index is captured by value because the loop goes on changing it.
    threads.emplace_back([&, t, copy = key] {
      for (int round = 0; round < 20; ++round) {
        auto record = encrypt_chunk(copy, prefix, "v9", 7, plain);
        // Leaving early keeps this thread's slot empty, which the size check at the end turns into
        // a failure on the main thread.
        if (!record || *record != expected) return;
      }
      seen[t] = expected;
    });
  }
  // The threads refer to locals of this test, so they must end before the slots are read and
  // before those locals go.
  for (auto& thread : threads) thread.join();
  for (const std::string& s : seen) EXPECT_EQ(s.size(), expected.size());
}

// The records of a two-chunk file opened by another implementation of AES-GCM, which also checks
// each nonce and the "version:index" associated data.
TEST(ChunkCipher, AnIndependentDecryptorOpensTheRecords) {
  test::TempDir dir;
  // One chunk and 4321 bytes more, so there are two records and the second is shorter: 4321 + 28 =
  // 4349 bytes.
  const std::string plain = patterned(kChunkSize + 4321);
  auto records = encrypt_all(test_key(), test_prefix(), "ver-7", plain);
  ASSERT_TRUE(records);
  test::write_bytes(dir / "records", *records);
  // The script rebuilds each nonce from the prefix and its own counter, and passes "ver-7:0" and
  // "ver-7:1" as associated data. A wrong nonce, index, version or tag raises an exception, which
  // ends the interpreter with a non-zero status.
  test::write_bytes(dir / "open.py", R"(import sys
from base64 import b64decode
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key, prefix, version, src, dst = sys.argv[1:]
key, prefix = b64decode(key, validate=True), b64decode(prefix, validate=True)
data = open(src, "rb").read()
aead, out, at, i = AESGCM(key), [], 0, 0
while at < len(data):
    record = data[at:at + (1 << 24) + 28]
    nonce = record[:12]
    assert nonce == prefix + i.to_bytes(4, "big"), "nonce of record %d" % i
    out.append(aead.decrypt(nonce, record[12:], ("%s:%d" % (version, i)).encode()))
    at += len(record)
    i += 1
open(dst, "wb").write(b"".join(out))
print(i)
)");
  // Debian's interpreter and its package, not whatever python3 comes first on the path.
  const std::string command = fmt::format(
      "/usr/bin/python3 -I {}/open.py {} {} ver-7 {}/records {}/plain > {}/count", dir.path().string(), kKey,
      kPrefix, dir.path().string(), dir.path().string(), dir.path().string());
  ASSERT_EQ(std::system(command.c_str()), 0) << "python3-cryptography missing? (scripts/deps.sh --tests)";
  // The script prints how many records it opened, and its output is redirected into this file.
  EXPECT_EQ(test::read_bytes(dir / "count"), "2\n");
  // Compared as a bool, so a mismatch does not print some 16 MiB of bytes.
  EXPECT_TRUE(test::read_bytes(dir / "plain") == plain);
}

}  // namespace
}  // namespace quelt::drive::cipher
