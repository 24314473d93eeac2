#pragma once
// How both modules create their random engine. Each module still owns its
// engine: a function-local static in its own rng(), initialised from this.

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>

namespace common {

// 256 bits of seed: with a single 32-bit seed an observer who knows the true
// counts behind some twenty releases can try every seed within an hour on one
// core and then predict all later noise of the process.
inline constexpr std::size_t seed_words = 8;

// A std::mt19937_64 seeded through std::seed_seq from `seed_words` unsigned
// 32-bit values read, in order, from `device` (anything with a call operator
// returning 32 random bits, such as std::random_device).
template <typename Device>
std::mt19937_64 seeded_engine_from(Device& device) {
    std::array<std::uint32_t, seed_words> words{};
    for (std::uint32_t& word : words) {
        word = static_cast<std::uint32_t>(device());
    }
    std::seed_seq sequence(words.begin(), words.end());
    return std::mt19937_64(sequence);
}

// The engine seeded from 32 bytes of /dev/urandom, read through one
// std::random_device that is destroyed again. The device is named because
// libstdc++'s default token may use RDRAND instead. Each call of the device
// reads exactly one 32-bit word, and a device that cannot be opened, or ends
// before the 32nd byte, makes std::random_device throw (std::runtime_error
// or a class derived from it: RuntimeError in Python). The exception leaves
// the caller's function-local static uninitialised, so the next draw tries
// the device again.
inline std::mt19937_64 seeded_engine() {
    static_assert(sizeof(std::random_device::result_type) == sizeof(std::uint32_t),
                  "each call of the device must read one 32-bit word");
    std::random_device device("/dev/urandom");
    return seeded_engine_from(device);
}

}  // namespace common
