// The chunk cipher of an organisation drive's encrypted uploads: AES-256-GCM under the
// organisation's drive key, one record per chunk. The program only encrypts; the drive opens them.
//
//   CO_TRY(cipher::DriveKey key, cipher::DriveKey::from_base64(key_text));  // kept by the store
//   CO_TRY(cipher::NoncePrefix prefix, cipher::prefix_from_base64(*plan.nonce_prefix));
//   CO_TRY(std::string record, cipher::encrypt_chunk(key, prefix, plan.version_id, n - 1, block));
//   CO_TRY_VOID(cipher::encrypt_chunk_into(kept, key, prefix, plan.version_id, n - 1, block));
//
// Record of chunk i of an upload of version V: the 12-byte nonce (the upload's 8-byte prefix, then
// i as 4 big-endian bytes), the ciphertext, the 16-byte tag; the associated data is the text "V:i".
//
// Threads: a DriveKey never changes once built; its copies share the expanded key and may encrypt
// on several threads at once. Encrypting a 16 MiB chunk is CPU work of several milliseconds: a
// caller on the runtime does it on the blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "result.hpp"

namespace quelt::drive::cipher {

// Plain bytes per chunk of a whole-file upload, and the bytes a record adds to its chunk.
inline constexpr std::uint64_t kChunkSize = 16'777'216;
inline constexpr std::uint64_t kRecordOverhead = 28;

using NoncePrefix = std::array<std::uint8_t, 8>;

// An AES-256-GCM key, expanded once when built and wiped when its last copy goes. It has no
// accessor of its bytes and no text form, so it cannot end up in a log or a file.
class DriveKey {
 public:
  // The Base64 text of the drive key answer's "key", white space around it ignored; standard
  // alphabet, canonical padding. InvalidResponse "clé du Drive : base64 invalide", or the error of
  // from_bytes.
  static Result<DriveKey> from_base64(std::string_view text);
  // Exactly 32 bytes; else InvalidResponse "clé du Drive : 32 octets attendus".
  static Result<DriveKey> from_bytes(std::string_view bytes);

 private:
  struct Expanded;
  friend Result<void> encrypt_chunk_into(std::string&, const DriveKey&, const NoncePrefix&, std::string_view,
                                          std::uint32_t, std::string_view);
  friend Result<std::string> encrypt_all(const DriveKey&, const NoncePrefix&, std::string_view,
                                         std::string_view);
  explicit DriveKey(std::shared_ptr<const Expanded> expanded) : m_expanded(std::move(expanded)) {}

  std::shared_ptr<const Expanded> m_expanded;
};

// The reservation's "noncePrefix": Base64 as for the key, of exactly 8 bytes. InvalidResponse
// "préfixe de nonce : base64 invalide" or "préfixe de nonce de 8 octets attendu".
Result<NoncePrefix> prefix_from_base64(std::string_view text);

// The record of chunk `index` of `plain`, 28 bytes longer than it. InvalidInput "chiffrement
// impossible" when the cipher refuses the chunk (longer than AES-GCM allows).
Result<std::string> encrypt_chunk(const DriveKey& key, const NoncePrefix& prefix, std::string_view version,
                                  std::uint32_t index, std::string_view plain);
// The same record written into `record`, which keeps its capacity: an upload seals all its chunks
// into one buffer instead of a fresh 16 MiB each. `plain` must not lie in `record`.
Result<void> encrypt_chunk_into(std::string& record, const DriveKey& key, const NoncePrefix& prefix,
                                std::string_view version, std::uint32_t index, std::string_view plain);

// The records of a whole file cut into 16 MiB chunks (the last one shorter; an empty file is one
// empty chunk), concatenated in one buffer allocated once at its final size.
Result<std::string> encrypt_all(const DriveKey& key, const NoncePrefix& prefix, std::string_view version,
                                std::string_view data);

}  // namespace quelt::drive::cipher
