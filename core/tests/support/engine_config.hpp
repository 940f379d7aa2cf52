// The engine settings a test starts from: the defaults, except that the receive gate sees a
// roomy volume. The real gate keeps 5 % of the volume free, and a build machine whose disk is
// nearly full of test programs would otherwise hold every download back.
//
//   drive::engine::EngineConfig config = test::engine_config();   // device "Poste"
#pragma once

#include <string>

#include "drive/engine/config.hpp"

namespace quelt::test {

inline drive::engine::EngineConfig engine_config(std::string device_name = "Poste") {
  drive::engine::EngineConfig config = drive::engine::EngineConfig::create(std::move(device_name));
  config.gate = drive::gate::ReceiveGate::measured_by([](const std::filesystem::path&) -> Result<drive::disk::Room> {
    constexpr std::uint64_t kTerabyte = 1'000'000'000'000;
    return drive::disk::Room{.free = kTerabyte, .total = kTerabyte};
  });
  return config;
}

}  // namespace quelt::test
