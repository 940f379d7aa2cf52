/*
 * Turns the server's reservation answer into an upload state and handles the spool file one part
 * at a time. The part size held in the plan drives read_block_into, which read_block wraps for
 * callers without a buffer of their own. reusable decides whether the previous part's buffers may
 * be overwritten, and expected_part_size is pure arithmetic that reads neither the file nor the
 * plan.
 */
#include "drive/remote/upload_plan.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>

#include "drive/cipher.hpp"
#include "util/sys.hpp"

namespace quelt::drive::remote {

namespace {

using nlohmann::json;

// A member of the wrong type counts as missing, which leaves the caller to choose between a
// default and an error.
std::optional<std::string> text_member(const json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// A JSON integer of zero or more; none for anything else (a fraction, a negative number, a text).
std::optional<std::uint64_t> count(const json& value) {
  // The parser stores non-negative integers as unsigned; the signed test below serves values built
  // in code from a signed integer.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::uint64_t> count_member(const json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end()) return std::nullopt;
  return count(*found);
}

}  // namespace

Result<UploadState> plan_state(const nlohmann::json& answer) {
  // Stands in for a missing or mistyped object so that the lookups need no checks of their own. It
  // is static because top and upload may refer to it. An answer that is not an object thus ends in
  // the missing id error.
  static const json kEmpty = json::object();
  const json& top = answer.is_object() ? answer : kEmpty;
  const auto upload_member = top.find("upload");
  const json& upload = upload_member != top.end() && upload_member->is_object() ? *upload_member : kEmpty;

  UploadState plan;
  if (const auto parts = top.find("parts"); parts != top.end() && parts->is_array()) {
    for (const json& item : *parts) {
      if (!item.is_object()) continue;
      const auto number = count_member(item, "partNumber");
      auto url = text_member(item, "url");
      if (number && url) plan.part_urls[*number] = std::move(*url);
    }
  }
  if (const auto headers = top.find("headers"); headers != top.end() && headers->is_object()) {
    for (const auto& [name, value] : headers->items())
      if (value.is_string()) plan.headers[name] = value.get<std::string>();
  }

  auto id = text_member(upload, "id");
  // The id and the version are the only members whose absence fails the plan; the others have a
  // default or stay empty.
  if (!id) return std::unexpected(error::Error::invalid_response("réservation sans id"));
  auto version = text_member(upload, "versionId");
  if (!version) return std::unexpected(error::Error::invalid_response("réservation sans version"));
  plan.upload_id = std::move(*id);
  plan.version_id = std::move(*version);
  plan.nonce_prefix = text_member(upload, "noncePrefix");
  plan.put_url = text_member(top, "putUrl");
  plan.part_count = count_member(top, "partCount").value_or(1);
  plan.part_plain_bytes = count_member(top, "partPlainBytes").value_or(cipher::kChunkSize);
  return plan;
}

Result<std::string> read_block(const util::Fd& file, std::uint64_t index, std::uint64_t size) {
  std::string block;
  TRY_VOID(read_block_into(block, file, index, size));
  return block;
}

Result<void> read_block_into(std::string& block, const util::Fd& file, std::uint64_t index, std::uint64_t size) {
  // Cleared first, so that an early return never leaves the previous part's bytes in the buffer.
  block.clear();
  auto stat = util::sys::fstat(file.get());
  if (!stat) return std::unexpected(util::sys::in_context(stat.error(), "spool file"));
  const auto file_size = static_cast<std::uint64_t>(stat->st_size);
  std::uint64_t offset = 0;
  // An offset past what a file can hold is past its end.
  if (__builtin_mul_overflow(index, size, &offset) || offset >= file_size) return {};
  // For a 40 MiB file in blocks of 16 MiB, index 2 starts at 32 MiB and wants 8 MiB; index 3 would
  // start at 48 MiB and has already returned empty.
  const std::uint64_t wanted = std::min(size, file_size - offset);
  std::size_t filled = 0;
  // The callback below can only return a length, so a read error is parked here and raised after
  // it.
  Result<void> read{};
  // g++ 12's resize_and_overwrite may hand a larger length than asked: `wanted` is the bound.
  block.resize_and_overwrite(wanted, [&](char* out, std::size_t) {
    while (filled < wanted) {
      // pread may give fewer bytes than asked, so both the target and the offset move on by what
      // has arrived.
      auto n = util::sys::pread(file.get(), out + filled, wanted - filled, static_cast<off_t>(offset + filled));
      if (!n) {
        read = std::unexpected(util::sys::in_context(n.error(), "spool file"));
        break;
      }
      if (*n == 0) break;  // the file shrank since fstat: what is there is the block
      filled += *n;
    }
    return filled;
  });
  if (!read) {
    // Bytes read before the error are dropped, so a partial block is not mistaken for a short last
    // part.
    block.clear();
    return std::unexpected(std::move(read).error());
  }
  return {};
}

std::shared_ptr<PartBuffers> reusable(std::shared_ptr<PartBuffers> kept) {
  // A count of one means this parameter is the sole owner. The caller has to move its pointer in:
  // a copy kept on its side would count as a second holder and force new buffers every time.
  if (!kept || kept.use_count() != 1) return std::make_shared<PartBuffers>();
  // The last holder let go with a release: whatever it did with the buffers happens before our use.
  std::atomic_thread_fence(std::memory_order_acquire);
  return kept;
}

std::uint64_t expected_part_size(std::uint64_t size, std::uint64_t part) {
  constexpr std::uint64_t chunk = cipher::kChunkSize;
  constexpr std::uint64_t overhead = cipher::kRecordOverhead;
  if (size == 0 || part == 0) return overhead;
  // Rounds up without adding to size first, which could overflow for a huge value.
  const std::uint64_t chunks = size / chunk + (size % chunk != 0 ? 1 : 0);
  const std::uint64_t i = part - 1;
  // Has to come before the subtraction at the end, which would wrap around for a part past the
  // last chunk.
  if (i >= chunks) return overhead;
  if (i + 1 < chunks) return chunk + overhead;
  // At 40 MiB there are 3 chunks, and part 3 gives 40 - 32 = 8 MiB plus the overhead. At exactly
  // 32 MiB, part 2 gets a full chunk here.
  return size - i * chunk + overhead;
}

}  // namespace quelt::drive::remote
