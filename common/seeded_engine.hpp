#pragma once
// How both modules create their random engine. Each module still owns its
// engine: a function-local static in its own rng(), initialised from this.

#include <cstdint>
#include <random>

namespace common {

// A std::mt19937_64 seeded once, by its standard single-value seeding, with
// one unsigned 32-bit value read from the system's entropy device. The device
// is named because libstdc++'s default token may use RDRAND instead. Throws
// what std::random_device throws when the device cannot be opened or read.
inline std::mt19937_64 seeded_engine() {
    std::random_device device("/dev/urandom");
    const std::uint32_t seed = static_cast<std::uint32_t>(device());
    return std::mt19937_64(static_cast<std::uint64_t>(seed));
}

}  // namespace common
