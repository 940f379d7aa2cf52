#include "drive/cipher.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <optional>

#include "util/base64.hpp"
#include "util/utf8.hpp"

namespace quelt::drive::cipher {

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kNonceBytes = 12;
// EVP takes int lengths: longer chunks go through in pieces of this size.
constexpr std::size_t kUpdatePiece = std::size_t{1} << 30;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Clears a decoded key's bytes whatever path leaves the scope.
struct Wiped {
  std::string bytes;
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::optional<std::string> decode(std::string_view text) {
  return util::base64_decode(util::trim_white_space(text), util::Base64Alphabet::Standard);
}

error::Error refused() {
  return error::Error::invalid_input("chiffrement impossible");
}

}  // namespace

// The cipher context with the key schedule in place and no nonce yet; each chunk encrypts in a
// copy of it, so the key is expanded once and the shared context is only ever read.
struct DriveKey::Expanded {
  Ctx ctx;
};

Result<DriveKey> DriveKey::from_base64(std::string_view text) {
  std::optional<std::string> decoded = decode(text);
  if (!decoded) return std::unexpected(error::Error::invalid_response("clé du Drive : base64 invalide"));
  Wiped bytes{std::move(*decoded)};
  return from_bytes(bytes.bytes);
}

Result<DriveKey> DriveKey::from_bytes(std::string_view bytes) {
  if (bytes.size() != kKeyBytes)
    return std::unexpected(error::Error::invalid_response("clé du Drive : 32 octets attendus"));
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                                 reinterpret_cast<const unsigned char*>(bytes.data()), nullptr) != 1)
    return std::unexpected(refused());
  return DriveKey(std::make_shared<const Expanded>(Expanded{std::move(ctx)}));
}

Result<NoncePrefix> prefix_from_base64(std::string_view text) {
  std::optional<std::string> decoded = decode(text);
  if (!decoded) return std::unexpected(error::Error::invalid_response("préfixe de nonce : base64 invalide"));
  NoncePrefix prefix{};
  if (decoded->size() != prefix.size())
    return std::unexpected(error::Error::invalid_response("préfixe de nonce de 8 octets attendu"));
  std::copy(decoded->begin(), decoded->end(), prefix.begin());
  return prefix;
}

namespace {

// Writes the record of one chunk, plain.size() + 28 bytes, at `out`.
bool seal(EVP_CIPHER_CTX* expanded, const NoncePrefix& prefix, std::string_view version, std::uint32_t index,
          std::string_view plain, unsigned char* out) {
  std::copy(prefix.begin(), prefix.end(), out);
  out[8] = static_cast<unsigned char>(index >> 24);
  out[9] = static_cast<unsigned char>(index >> 16);
  out[10] = static_cast<unsigned char>(index >> 8);
  out[11] = static_cast<unsigned char>(index);
  const std::string aad = fmt::format("{}:{}", version, index);

  Ctx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  if (!ctx || EVP_CIPHER_CTX_copy(ctx.get(), expanded) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, out) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) != 1)
    return false;
  unsigned char* at = out + kNonceBytes;
  const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
  for (std::size_t done = 0; done < plain.size();) {
    const std::size_t piece = std::min(kUpdatePiece, plain.size() - done);
    if (EVP_EncryptUpdate(ctx.get(), at, &n, in + done, static_cast<int>(piece)) != 1) return false;
    at += n;
    done += piece;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), at, &n) != 1) return false;
  at += n;
  if (at != out + kNonceBytes + plain.size()) return false;
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), at) == 1;
}

}  // namespace

Result<std::string> encrypt_chunk(const DriveKey& key, const NoncePrefix& prefix, std::string_view version,
                                  std::uint32_t index, std::string_view plain) {
  std::string record;
  TRY_VOID(encrypt_chunk_into(record, key, prefix, version, index, plain));
  return record;
}

Result<void> encrypt_chunk_into(std::string& record, const DriveKey& key, const NoncePrefix& prefix,
                                std::string_view version, std::uint32_t index, std::string_view plain) {
  bool sealed = false;
  const std::size_t length = plain.size() + kRecordOverhead;
  // g++ 12's resize_and_overwrite may hand the grown capacity as the length: the size is ours.
  record.resize_and_overwrite(length, [&](char* out, std::size_t) {
    sealed =
        seal(key.m_expanded->ctx.get(), prefix, version, index, plain, reinterpret_cast<unsigned char*>(out));
    return length;
  });
  if (!sealed) {
    record.clear();  // no half-sealed record is ever sent
    return std::unexpected(refused());
  }
  return {};
}

Result<std::string> encrypt_all(const DriveKey& key, const NoncePrefix& prefix, std::string_view version,
                                std::string_view data) {
  if (data.empty()) return encrypt_chunk(key, prefix, version, 0, {});
  const std::uint64_t chunks = (data.size() + kChunkSize - 1) / kChunkSize;
  if (chunks > UINT32_MAX + std::uint64_t{1}) return std::unexpected(refused());
  bool sealed = true;
  std::string records;
  // Every byte is written by the records below: no zero fill of a buffer as large as the file.
  const std::size_t length = data.size() + kRecordOverhead * chunks;
  records.resize_and_overwrite(length, [&](char* out, std::size_t) {
    auto* at = reinterpret_cast<unsigned char*>(out);
    for (std::uint64_t i = 0; i < chunks && sealed; ++i) {
      const std::string_view chunk = data.substr(i * kChunkSize, kChunkSize);
      sealed = seal(key.m_expanded->ctx.get(), prefix, version, static_cast<std::uint32_t>(i), chunk, at);
      at += chunk.size() + kRecordOverhead;
    }
    return length;
  });
  if (!sealed) return std::unexpected(refused());
  return records;
}

}  // namespace quelt::drive::cipher
