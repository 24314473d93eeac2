#pragma once
// The random engine both modules draw from: a ChaCha20 keystream (the block
// function of RFC 8439, 20 rounds) keyed with 32 bytes of /dev/urandom. Each
// module still owns its engine: a function-local static in its own rng().
//
// Why a stream cipher: a linear generator such as a Mersenne Twister gives
// away its whole state to anyone who sees enough of its output, and the noise
// of a long-lived process is such output (the signs of a few tens of
// thousands of draws with known true counts suffice). Without the key, which
// exists only in this process's memory, the keystream cannot be told from
// random bits.
//
// Layout of the state, in 32-bit words: 0-3 the constants, 4-11 the key,
// 12-13 a 64-bit block counter (low word first) starting at 0, 14-15 zero.
// Each engine output is the next 8 keystream bytes read as a little-endian
// 64-bit integer, so one output is exactly what one uniform double takes.
// The key is the 32 device bytes as they come: eight 32-bit words as
// std::random_device reads them (native order, little-endian on the
// platforms the wheels are built for), which are the key's eight
// little-endian words of RFC 8439.
//
// The key is replaced from the device (and the old key and buffered
// keystream erased) in two cases: before the block counter would wrap, and
// in a child process created by fork, on its first draw, so that a child
// never draws from the key it inherited (a pthread_atfork child handler only
// marks the engines stale). A failed device read throws and leaves the
// engine without a key; the next draw tries the device again.

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <system_error>
#include <type_traits>
#include <utility>

namespace common {

// 256 bits of key, read as eight 32-bit words.
inline constexpr std::size_t seed_words = 8;
using Key = std::array<std::uint32_t, seed_words>;

// ---------------------------------------------------------------------------
// The block function

namespace chacha20 {

using State = std::array<std::uint32_t, 16>;

inline constexpr std::array<std::uint32_t, 4> constants = {0x61707865u, 0x3320646eu, 0x79622d32u,
                                                           0x6b206574u};

// The input state for `key`, block counter `counter` in words 12-13 and the
// 64 bits of `nonce` in words 14-15 (low word first).
inline State input_state(const Key& key, std::uint64_t counter, std::uint64_t nonce = 0) {
    State state{};
    for (std::size_t i = 0; i < 4; ++i) {
        state[i] = constants[i];
    }
    for (std::size_t i = 0; i < seed_words; ++i) {
        state[4 + i] = key[i];
    }
    state[12] = static_cast<std::uint32_t>(counter);
    state[13] = static_cast<std::uint32_t>(counter >> 32);
    state[14] = static_cast<std::uint32_t>(nonce);
    state[15] = static_cast<std::uint32_t>(nonce >> 32);
    return state;
}

// Eight consecutive blocks at once: lane l is the block function of `input`
// with l added to the 64-bit counter in words 12-13; out[i][l] is word i of
// lane l's output. Each state word is a vector of the eight lanes' words (a
// GCC/Clang vector type: two SSE2 or NEON registers, or one AVX2 register),
// so every step of the rounds is a vector instruction across the blocks.
inline constexpr std::size_t lanes = 8;
using Lanes = std::array<std::array<std::uint32_t, lanes>, 16>;

namespace detail {

typedef std::uint32_t Vec __attribute__((vector_size(4 * lanes)));

#define COMMON_CHACHA20_QUARTER(a, b, c, d) \
    do {                                    \
        x[a] += x[b];                       \
        x[d] ^= x[a];                       \
        x[d] = (x[d] << 16) | (x[d] >> 16); \
        x[c] += x[d];                       \
        x[b] ^= x[c];                       \
        x[b] = (x[b] << 12) | (x[b] >> 20); \
        x[a] += x[b];                       \
        x[d] ^= x[a];                       \
        x[d] = (x[d] << 8) | (x[d] >> 24);  \
        x[c] += x[d];                       \
        x[b] ^= x[c];                       \
        x[b] = (x[b] << 7) | (x[b] >> 25);  \
    } while (false)

// The body, inlined into each target's entry point below and compiled for
// that target there.
__attribute__((always_inline)) inline void blocks_body(const State& input, Lanes& out) {
    std::array<Vec, 16> x;
    for (std::size_t i = 0; i < 16; ++i) {
        for (std::size_t l = 0; l < lanes; ++l) {
            x[i][l] = input[i];
        }
    }
    const std::uint64_t counter =
        static_cast<std::uint64_t>(input[12]) | static_cast<std::uint64_t>(input[13]) << 32;
    for (std::size_t l = 0; l < lanes; ++l) {
        const std::uint64_t lane_counter = counter + l;
        x[12][l] = static_cast<std::uint32_t>(lane_counter);
        x[13][l] = static_cast<std::uint32_t>(lane_counter >> 32);
    }
    const std::array<Vec, 16> start = x;
    for (int round = 0; round < 10; ++round) {  // 10 double rounds: 20 rounds
        COMMON_CHACHA20_QUARTER(0, 4, 8, 12);
        COMMON_CHACHA20_QUARTER(1, 5, 9, 13);
        COMMON_CHACHA20_QUARTER(2, 6, 10, 14);
        COMMON_CHACHA20_QUARTER(3, 7, 11, 15);
        COMMON_CHACHA20_QUARTER(0, 5, 10, 15);
        COMMON_CHACHA20_QUARTER(1, 6, 11, 12);
        COMMON_CHACHA20_QUARTER(2, 7, 8, 13);
        COMMON_CHACHA20_QUARTER(3, 4, 9, 14);
    }
    for (std::size_t i = 0; i < 16; ++i) {
        x[i] += start[i];
        for (std::size_t l = 0; l < lanes; ++l) {
            out[i][l] = x[i][l];
        }
    }
}

#undef COMMON_CHACHA20_QUARTER

inline void blocks_baseline(const State& input, Lanes& out) { blocks_body(input, out); }

#if defined(__x86_64__) && defined(__GNUC__)
// The wheels target the x86-64 baseline (SSE2, four lanes per register);
// where the processor has AVX2, all eight lanes fit one register, which
// takes well under half the time.
__attribute__((target("avx2"))) inline void blocks_avx2(const State& input, Lanes& out) {
    blocks_body(input, out);
}

inline bool has_avx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}
#endif

}  // namespace detail

inline void blocks(const State& input, Lanes& out) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (detail::has_avx2()) {
        detail::blocks_avx2(input, out);
        return;
    }
#endif
    detail::blocks_baseline(input, out);
}

// One block: the block function of RFC 8439 section 2.3 (lane 0 of eight).
inline State block(const State& input) {
    Lanes out{};
    blocks(input, out);
    State words{};
    for (std::size_t i = 0; i < 16; ++i) {
        words[i] = out[i][0];
    }
    return words;
}

// Overwrites `data` with zeros through a volatile pointer, so the stores are
// not dropped as dead (the memory is about to be refilled, or never read).
template <typename T>
void erase(T& data) {
    static_assert(std::is_trivially_copyable_v<T>);
    volatile unsigned char* bytes = reinterpret_cast<volatile unsigned char*>(&data);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        bytes[i] = 0;
    }
}

}  // namespace chacha20

// ---------------------------------------------------------------------------
// Fork

namespace fork_guard {

// Incremented in the child after every fork of this process. An engine keyed
// under another value than the current one was inherited and must not draw.
// A lock-free atomic, so the child handler does nothing but one increment.
inline std::atomic<std::uint32_t> generation{0};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

inline void mark_engines_stale() { generation.fetch_add(1, std::memory_order_relaxed); }

// Registers the child handler, once per process however many engines and
// threads ask. A failed registration throws std::system_error and the next
// call tries again (the function-local static stays uninitialised).
inline void register_once() {
    static const bool registered = [] {
        const int error = pthread_atfork(nullptr, nullptr, &mark_engines_stale);
        if (error != 0) {
            throw std::system_error(error, std::generic_category(), "pthread_atfork");
        }
        return true;
    }();
    static_cast<void>(registered);
}

}  // namespace fork_guard

// ---------------------------------------------------------------------------
// The engine

// A uniform random bit generator of 64-bit outputs over the ChaCha20
// keystream. `KeySource` is called (no arguments) for each key and returns a
// Key, or throws. The counter wraps at 2^CounterBits blocks; the engine takes
// a new key before that. Only the tests choose fewer than 64 bits, to reach
// the re-keying without 2^64 blocks.
template <typename KeySource, unsigned CounterBits = 64>
class ChaCha20Engine {
    static_assert(CounterBits >= 4 && CounterBits <= 64);

public:
    using result_type = std::uint64_t;

    // Blocks computed together, one refill of the buffer.
    static constexpr std::size_t lanes = chacha20::lanes;
    static constexpr std::size_t outputs_per_block = 8;  // 64 bytes
    static constexpr std::size_t buffered = lanes * outputs_per_block;
    // Refills one key serves: the counter of the last block used is at most
    // 2^CounterBits - 1 (2^64 - 9 for the full counter), so it never wraps.
    static constexpr std::uint64_t refills_per_key =
        CounterBits == 64 ? std::numeric_limits<std::uint64_t>::max() / lanes
                          : (std::uint64_t{1} << CounterBits) / lanes;

    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }

    // Registers the fork handler and takes the first key; either may throw,
    // and then no engine exists.
    explicit ChaCha20Engine(KeySource source = KeySource{}) : source_(std::move(source)) {
        fork_guard::register_once();
        rekey();
    }

    // A copy would repeat the keystream, and so the noise: never copied.
    ChaCha20Engine(const ChaCha20Engine&) = delete;
    ChaCha20Engine& operator=(const ChaCha20Engine&) = delete;

    ~ChaCha20Engine() {
        chacha20::erase(key_);
        chacha20::erase(buffer_);
    }

    result_type operator()() {
        if (next_ == buffered ||
            generation_ != fork_guard::generation.load(std::memory_order_relaxed)) {
            refill();
        }
        return buffer_[next_++];
    }

private:
    // Erases the key and the buffered keystream, then reads a new key. The
    // generation is read first: should a fork come between the two, the
    // child sees the engine stale.
    void rekey() {
        chacha20::erase(key_);
        chacha20::erase(buffer_);
        keyed_ = false;
        next_ = buffered;
        refills_ = 0;
        const std::uint32_t generation = fork_guard::generation.load(std::memory_order_relaxed);
        key_ = source_();
        generation_ = generation;
        keyed_ = true;
    }

    void refill() {
        if (!keyed_ || refills_ == refills_per_key ||
            generation_ != fork_guard::generation.load(std::memory_order_relaxed)) {
            rekey();
        }
        chacha20::Lanes words;
        chacha20::blocks(chacha20::input_state(key_, refills_ * lanes), words);
        for (std::size_t l = 0; l < lanes; ++l) {
            for (std::size_t j = 0; j < outputs_per_block; ++j) {
                buffer_[l * outputs_per_block + j] = static_cast<std::uint64_t>(words[2 * j][l]) |
                                                     static_cast<std::uint64_t>(words[2 * j + 1][l])
                                                         << 32;
            }
        }
        chacha20::erase(words);
        ++refills_;
        next_ = 0;
    }

    KeySource source_;
    Key key_{};
    std::array<std::uint64_t, buffered> buffer_{};
    std::size_t next_ = buffered;
    std::uint64_t refills_ = 0;
    std::uint32_t generation_ = 0;
    bool keyed_ = false;
};

// The key from `device` (anything with a call operator returning 32 random
// bits, such as std::random_device): eight words, in the order read.
template <typename Device>
Key key_from(Device& device) {
    Key key{};
    for (std::uint32_t& word : key) {
        word = static_cast<std::uint32_t>(device());
    }
    return key;
}

// 32 bytes of /dev/urandom, read through one std::random_device that is
// destroyed again. The device is named because libstdc++'s default token may
// use RDRAND instead. Each call of the device reads exactly one 32-bit word,
// and a device that cannot be opened, or ends before the 32nd byte, makes
// std::random_device throw (std::runtime_error or a class derived from it:
// RuntimeError in Python).
struct UrandomKey {
    Key operator()() const {
        static_assert(sizeof(std::random_device::result_type) == sizeof(std::uint32_t),
                      "each call of the device must read one 32-bit word");
        std::random_device device("/dev/urandom");
        return key_from(device);
    }
};

// Each module's engine. A 32-bit result type would make libstdc++ take two
// outputs per uniform double, another law than the one the charges assume.
using SeededEngine = ChaCha20Engine<UrandomKey>;
static_assert(std::is_same_v<SeededEngine::result_type, std::uint64_t>);
static_assert(SeededEngine::min() == 0);
static_assert(SeededEngine::max() == std::numeric_limits<std::uint64_t>::max());

}  // namespace common
