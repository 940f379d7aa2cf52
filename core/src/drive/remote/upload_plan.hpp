// The plan of an encrypted upload to an organisation drive, read from the server's reservation
// answer, and what the plan needs of the spool file: one part's plain bytes and the size its record
// must have once stored.
//
//   CO_TRY(UploadState plan, plan_state(reservation));      // then saved before anything else
//   auto read = [&file, n, size = plan.part_plain_bytes] { return read_block(file, n - 1, size); };
//   auto block = co_await rt::blocking(std::move(read));     // 16 MiB reads stay off the runtime
//
// Part n (from 1) is the plain bytes from (n - 1) * partPlainBytes, at most partPlainBytes of them,
// encrypted as the single chunk n - 1.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "drive/remote/upload_store.hpp"
#include "result.hpp"
#include "util/fd.hpp"

namespace quelt::drive::remote {

// A fresh plan from the reservation answer: "upload"."id", "upload"."versionId" and
// "upload"."noncePrefix"; "putUrl", "partCount" (1 unless a non-negative integer), "partPlainBytes"
// (16 MiB unless one), the part addresses of "parts" (items lacking a number or a text "url" left
// out, a later number replacing an earlier one) and the text members of "headers". Nothing sent or
// stored yet. InvalidResponse "réservation sans id" or "réservation sans version".
Result<UploadState> plan_state(const nlohmann::json& answer);

// The plain bytes of block `index` (part number - 1) of `size` bytes: read from index * size until
// `size` bytes or the end of the file, so shorter for the last part and empty past the end. The
// buffer is never larger than what the file holds past the offset, whatever size the server asked.
// Blocking; any file error is Io.
Result<std::string> read_block(const util::Fd& file, std::uint64_t index, std::uint64_t size);
// The same into `block`, which keeps its capacity: an upload reads every part into one buffer.
Result<void> read_block_into(std::string& block, const util::Fd& file, std::uint64_t index, std::uint64_t size);

// One upload's part buffers, kept for its whole length: each part's plain bytes are read into
// `block` and sealed into `record`, in the memory of the part before (a fresh 16 MiB pair per part
// costs thousands of page faults per GiB). A part's request sends `record` through a share of them.
struct PartBuffers {
  std::string block;
  std::string record;
};
// The buffers for the next part: `kept` when nothing else holds them any more (the last part's
// sealing job and request are done with them), else new ones.
std::shared_ptr<PartBuffers> reusable(std::shared_ptr<PartBuffers> kept);

// The record size the store must hold for part `part` (from 1) of a file of `size` plain bytes,
// counted in 16 MiB chunks whatever the plan's part size: 28 for an empty file or a part past the
// last chunk (part 0 included), 16 MiB + 28 before the last chunk, the rest + 28 for the last one.
std::uint64_t expected_part_size(std::uint64_t size, std::uint64_t part);

}  // namespace quelt::drive::remote
