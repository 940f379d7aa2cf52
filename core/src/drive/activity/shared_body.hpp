// An in-memory request body over a buffer its owner keeps for later use (include "net/http.hpp" to
// use it): an upload seals each part into the same buffer and sends it through this body.
//
//   std::shared_ptr<const std::string> record(buffers, &buffers->record);
//   net::Body body = activity::shared_body(std::move(record), transfer);
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "net/pacing.hpp"

namespace quelt::net {
class Body;
}

namespace quelt::drive::activity {

// As memory_body: under a tracked transfer, its 64 KiB slices paced and counted, the body holding
// its share of the buffer until the body goes; outside one, a copy of the buffer as one body.
net::Body shared_body(std::shared_ptr<const std::string> bytes, std::optional<net::pacing::Current> current);

}  // namespace quelt::drive::activity
