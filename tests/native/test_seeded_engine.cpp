// The ChaCha20 engine both modules share: the block function against the
// test vectors of RFC 8439, the engine's outputs as 8-byte slices of that
// keystream, one output per uniform double, new keys before the counter
// wraps and after fork, and failed key reads that leave no key behind.
// tests/test_seeding.py reaches the same engine through a /dev/urandom
// served from a file and pins the same first output.

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"
#include "common/seeded_engine.hpp"

namespace {

using common::Key;
using Bytes = std::vector<std::uint8_t>;

Bytes from_hex(const std::string& hex) {
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Words read little-endian from bytes, as RFC 8439 reads keys and nonces.
std::uint32_t le32(const Bytes& bytes, std::size_t at) {
    std::uint32_t word = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        word |= static_cast<std::uint32_t>(bytes.at(at + i)) << (8 * i);
    }
    return word;
}

Key key_of(const Bytes& bytes) {
    Key key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = le32(bytes, 4 * i);
    }
    return key;
}

Bytes counting_bytes() {
    Bytes bytes(32);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i);
    }
    return bytes;
}

// `count` keystream bytes from the input state (the counter in words 12-13
// advancing by one per block), one block at a time.
Bytes keystream(common::chacha20::State input, std::size_t count) {
    Bytes bytes;
    std::uint64_t counter =
        static_cast<std::uint64_t>(input[12]) | static_cast<std::uint64_t>(input[13]) << 32;
    while (bytes.size() < count) {
        input[12] = static_cast<std::uint32_t>(counter);
        input[13] = static_cast<std::uint32_t>(counter >> 32);
        const common::chacha20::State words = common::chacha20::block(input);
        for (std::size_t i = 0; i < 64 && bytes.size() < count; ++i) {
            bytes.push_back(static_cast<std::uint8_t>(words[i / 4] >> (8 * (i % 4))));
        }
        ++counter;
    }
    return bytes;
}

// The engine's outputs as the keystream defines them: bytes 8i..8i+7 of the
// keystream from block 0, read little-endian.
std::vector<std::uint64_t> expected_outputs(const Key& key, std::size_t count) {
    const Bytes bytes = keystream(common::chacha20::input_state(key, 0), 8 * count);
    std::vector<std::uint64_t> outputs(count);
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t b = 0; b < 8; ++b) {
            outputs[i] |= static_cast<std::uint64_t>(bytes[8 * i + b]) << (8 * b);
        }
    }
    return outputs;
}

// --- RFC 8439 vectors ---------------------------------------------------------

void test_block_function_vector() {
    // Section 2.3.2: key 00..1f, nonce 00:00:00:09:00:00:00:4a:00:00:00:00,
    // block count 1; the state after the 20 rounds and the final addition.
    common::chacha20::State input = common::chacha20::input_state(key_of(counting_bytes()), 0);
    const Bytes nonce = from_hex("000000090000004a00000000");
    input[12] = 1;
    input[13] = le32(nonce, 0);
    input[14] = le32(nonce, 4);
    input[15] = le32(nonce, 8);
    const common::chacha20::State expected = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3,
                                              0xc7f4d1c7, 0x0368c033, 0x9aaa2204, 0x4e6cd4c3,
                                              0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                              0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
    EXPECT(common::chacha20::block(input) == expected);
}

void test_encryption_vector() {
    // Section 2.4.2: key 00..1f, nonce 00:00:00:00:00:00:00:4a:00:00:00:00,
    // initial counter 1; ciphertext = plaintext XOR keystream.
    const std::string plaintext =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for "
        "the future, sunscreen would be it.";
    const Bytes ciphertext = from_hex(
        "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b"
        "f91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d8"
        "07ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
        "5af90bbf74a35be6b40b8eedf2785e42874d");
    const Bytes nonce = from_hex("000000000000004a00000000");
    common::chacha20::State input = common::chacha20::input_state(key_of(counting_bytes()), 1);
    input[13] = le32(nonce, 0);
    input[14] = le32(nonce, 4);
    input[15] = le32(nonce, 8);
    const Bytes stream = keystream(input, plaintext.size());
    Bytes encrypted(plaintext.size());
    for (std::size_t i = 0; i < plaintext.size(); ++i) {
        encrypted[i] =
            static_cast<std::uint8_t>(static_cast<std::uint8_t>(plaintext[i]) ^ stream[i]);
    }
    EXPECT(ciphertext.size() == plaintext.size());
    EXPECT(encrypted == ciphertext);
}

void test_keystream_vectors() {
    // Appendix A.1, test vectors 1 and 2: all-zero key and nonce, block
    // counters 0 and 1.
    const Key zero{};
    const Bytes block0 = from_hex(
        "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
        "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586");
    const Bytes block1 = from_hex(
        "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
        "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f");
    EXPECT(keystream(common::chacha20::input_state(zero, 0), 64) == block0);
    EXPECT(keystream(common::chacha20::input_state(zero, 1), 64) == block1);
}

void test_lanes_are_consecutive_blocks() {
    // Eight lanes at once give the same words as eight single blocks, also
    // when the low counter word carries into the high one.
    const Key key = key_of(counting_bytes());
    for (const std::uint64_t start : {std::uint64_t{0}, std::uint64_t{0xfffffffc}}) {
        const common::chacha20::State input = common::chacha20::input_state(key, start, 7);
        common::chacha20::Lanes lanes{};
        common::chacha20::blocks(input, lanes);
        for (std::size_t l = 0; l < 8; ++l) {
            const common::chacha20::State one =
                common::chacha20::block(common::chacha20::input_state(key, start + l, 7));
            for (std::size_t i = 0; i < 16; ++i) {
                EXPECT(lanes[i][l] == one[i]);
            }
        }
        // The baseline code gives the same words as the one this processor
        // runs (AVX2 where it has it).
        common::chacha20::Lanes baseline{};
        common::chacha20::detail::blocks_baseline(input, baseline);
        EXPECT(baseline == lanes);
    }
}

// --- the engine ---------------------------------------------------------------

// A key source that serves the keys of a script in turn (an empty entry
// throws as a failing device does) and counts its calls. Copies share the
// script, as a forked child shares the device.
class ScriptedKeys {
public:
    explicit ScriptedKeys(std::vector<std::optional<Key>> keys)
        : script_(std::make_shared<Script>(Script{std::move(keys), 0})) {}

    Key operator()() const {
        const std::size_t at = script_->calls++;
        if (at >= script_->keys.size() || !script_->keys[at]) {
            throw std::runtime_error("no key");
        }
        return *script_->keys[at];
    }

    std::size_t calls() const { return script_->calls; }

private:
    struct Script {
        std::vector<std::optional<Key>> keys;
        std::size_t calls;
    };
    std::shared_ptr<Script> script_;
};

Key numbered_key(std::uint32_t n) {
    Key key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = n * 0x01010101u + static_cast<std::uint32_t>(i);
    }
    return key;
}

// First output of the engine keyed with the bytes 00 01 ... 1f (the words
// 0x03020100, 0x07060504, ..., 0x1f1e1d1c): keystream bytes 0-7 of block 0
// read little-endian. tests/test_seeding.py pins the same number.
constexpr std::uint64_t counting_first_output = 0x6a19c5d97d2bfd39ULL;

// A device serving fixed bytes as little-endian 32-bit words, as
// std::random_device reads them from /dev/urandom on this platform.
class ByteDevice {
public:
    explicit ByteDevice(Bytes bytes) : bytes_(std::move(bytes)) {}

    std::uint32_t operator()() { return le32(bytes_, (read_ += 4) - 4); }

    std::size_t bytes_read() const { return read_; }

private:
    Bytes bytes_;
    std::size_t read_ = 0;
};

void test_outputs_are_the_keystream_read_little_endian() {
    ByteDevice device(counting_bytes());
    const Key key = common::key_from(device);
    EXPECT(device.bytes_read() == 32);
    EXPECT(key == key_of(counting_bytes()));
    common::ChaCha20Engine<ScriptedKeys> engine(ScriptedKeys({key}));
    // Several refills' worth, so the lanes and the buffer order are covered.
    const std::vector<std::uint64_t> expected = expected_outputs(key, 1000);
    EXPECT(expected[0] == counting_first_output);
    std::size_t equal = 0;
    for (const std::uint64_t output : expected) {
        equal += engine() == output ? 1 : 0;
    }
    EXPECT(equal == expected.size());
    // The all-zero key gives bytes 76 b8 e0 ad a0 f1 3d 90 of test vector 1 first.
    common::ChaCha20Engine<ScriptedKeys> zero(ScriptedKeys({Key{}}));
    EXPECT(zero() == 0x903df1a0ade0b876ULL);
}

// libstdc++'s uniform double of one output k: k as a double over 2^64, held
// below 1, times (b - a), plus a.
double mapped(std::uint64_t k, double a, double b) {
    double canonical = static_cast<double>(k) / 18446744073709551616.0;
    if (canonical >= 1.0) {
        canonical = std::nextafter(1.0, 0.0);
    }
    return canonical * (b - a) + a;
}

// An engine of the same type whose outputs are chosen, for the edges.
struct FixedOutputs {
    using result_type = std::uint64_t;
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
    std::vector<std::uint64_t> outputs;
    std::size_t next = 0;
    result_type operator()() { return outputs.at(next++); }
};

void test_one_output_per_uniform_draw() {
    const std::array<std::pair<double, double>, 3> bounds = {
        {{1e-10, 1.0}, {-0.5 + 1e-12, 0.5 - 1e-12}, {0.0, 1.0}}};
    for (const auto& [a, b] : bounds) {
        common::ChaCha20Engine<ScriptedKeys> engine(ScriptedKeys({numbered_key(3)}));
        // The same key: the same keystream.
        common::ChaCha20Engine<ScriptedKeys> outputs(ScriptedKeys({numbered_key(3)}));
        std::uniform_real_distribution<double> uniform(a, b);
        std::size_t equal = 0;
        for (int i = 0; i < 1000; ++i) {
            const double u = uniform(engine);
            equal += u == mapped(outputs(), a, b) ? 1 : 0;
        }
        EXPECT(equal == 1000);
        EXPECT(engine() == outputs());  // still in step: one output per draw

        const std::vector<std::uint64_t> edges = {
            0, 1, 1ULL << 63, 0xfffffffffffff7ffULL, 0xfffffffffffffbffULL, ~0ULL};
        FixedOutputs fixed{edges};
        for (const std::uint64_t k : edges) {
            EXPECT(uniform(fixed) == mapped(k, a, b));
        }
        EXPECT(fixed.next == edges.size());
    }
    // Outputs that round to 2^64 map just below b, never to b.
    FixedOutputs top{{~0ULL}};
    EXPECT(std::uniform_real_distribution<double>(0.0, 1.0)(top) < 1.0);
}

void test_a_new_key_before_the_counter_wraps() {
    // With a 5-bit counter a key serves 32 blocks: 256 outputs.
    using Small = common::ChaCha20Engine<ScriptedKeys, 5>;
    static_assert(Small::refills_per_key == 4);
    const ScriptedKeys keys({numbered_key(1), numbered_key(2)});
    Small engine(keys);
    const std::vector<std::uint64_t> first = expected_outputs(numbered_key(1), 256);
    const std::vector<std::uint64_t> second = expected_outputs(numbered_key(2), 256);
    std::size_t equal = 0;
    for (const std::uint64_t output : first) {
        equal += engine() == output ? 1 : 0;
    }
    EXPECT(equal == 256);
    EXPECT(keys.calls() == 1);
    // The next output comes from the new key, counter 0.
    EXPECT(engine() == second[0]);
    EXPECT(engine() == second[1]);
    EXPECT(keys.calls() == 2);
    // The full counter: 2^61 - 1 refills of eight blocks, the last block
    // numbered 2^64 - 9.
    static_assert(common::SeededEngine::refills_per_key == (1ULL << 61) - 1);
}

void test_a_failed_key_read_leaves_no_key_and_the_next_draw_retries() {
    using Small = common::ChaCha20Engine<ScriptedKeys, 4>;  // 16 blocks, 128 outputs
    const ScriptedKeys keys({numbered_key(1), std::nullopt, std::nullopt, numbered_key(2)});
    Small engine(keys);
    for (int i = 0; i < 128; ++i) {
        engine();
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool threw = false;
        try {
            engine();
        } catch (const std::runtime_error&) {
            threw = true;
        }
        EXPECT(threw);
    }
    EXPECT(engine() == expected_outputs(numbered_key(2), 1)[0]);
    EXPECT(keys.calls() == 4);

    // A first key that cannot be read makes no engine at all.
    bool threw = false;
    try {
        Small failed(ScriptedKeys({std::nullopt}));
    } catch (const std::runtime_error&) {
        threw = true;
    }
    EXPECT(threw);
}

// In a forked child: the first output, written to `out`; 0 if a draw throws.
void child_draw(common::ChaCha20Engine<ScriptedKeys>& engine, int out, bool twice) {
    std::uint64_t outputs[2] = {0, 0};
    try {
        outputs[0] = engine();
        outputs[1] = twice ? engine() : 0;
    } catch (const std::runtime_error&) {
        outputs[0] = 0;
    }
    const ssize_t written = write(out, outputs, sizeof outputs);
    _exit(written == static_cast<ssize_t>(sizeof outputs) ? 0 : 1);
}

std::array<std::uint64_t, 2> in_forked_child(common::ChaCha20Engine<ScriptedKeys>& engine,
                                             bool twice) {
    int fds[2];
    std::array<std::uint64_t, 2> outputs{};
    if (pipe(fds) != 0) {
        EXPECT(!"pipe");
        return outputs;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        child_draw(engine, fds[1], twice);
    }
    close(fds[1]);
    const ssize_t got = read(fds[0], outputs.data(), sizeof(std::uint64_t) * 2);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT(got == static_cast<ssize_t>(sizeof(std::uint64_t) * 2));
    EXPECT(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return outputs;
}

void test_a_forked_child_draws_from_a_new_key() {
    // The script is shared memory only within a process: the child reads the
    // key after the parent's, in its own copy of the script.
    const ScriptedKeys keys({numbered_key(1), numbered_key(2)});
    common::ChaCha20Engine<ScriptedKeys> engine(keys);
    const std::vector<std::uint64_t> parent = expected_outputs(numbered_key(1), 4);
    const std::vector<std::uint64_t> child = expected_outputs(numbered_key(2), 2);
    EXPECT(engine() == parent[0]);
    const std::array<std::uint64_t, 2> drawn = in_forked_child(engine, true);
    EXPECT(drawn[0] == child[0] && drawn[1] == child[1]);
    // The parent goes on with its own key.
    EXPECT(engine() == parent[1]);
    EXPECT(keys.calls() == 1);

    // A child whose key read fails draws nothing.
    const ScriptedKeys failing({numbered_key(1)});
    common::ChaCha20Engine<ScriptedKeys> failing_engine(failing);
    EXPECT(in_forked_child(failing_engine, false)[0] == 0);
    EXPECT(failing_engine() == parent[0]);
}

void test_every_bit_of_the_key_matters() {
    std::set<std::uint64_t> first_outputs;
    for (std::size_t bit = 0; bit < 256; ++bit) {
        Bytes bytes = counting_bytes();
        bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        common::ChaCha20Engine<ScriptedKeys> engine(ScriptedKeys({key_of(bytes)}));
        first_outputs.insert(engine());
    }
    first_outputs.insert(counting_first_output);
    EXPECT(first_outputs.size() == 257);  // all distinct
}

void test_the_system_device_gives_different_engines() {
    // Equal first outputs of two independently keyed engines: about 2^-64.
    common::SeededEngine first;
    common::SeededEngine second;
    EXPECT(first() != second());
}

}  // namespace

int main() {
    test_block_function_vector();
    test_encryption_vector();
    test_keystream_vectors();
    test_lanes_are_consecutive_blocks();
    test_outputs_are_the_keystream_read_little_endian();
    test_one_output_per_uniform_draw();
    test_a_new_key_before_the_counter_wraps();
    test_a_failed_key_read_leaves_no_key_and_the_next_draw_retries();
    test_a_forked_child_draws_from_a_new_key();
    test_every_bit_of_the_key_matters();
    test_the_system_device_gives_different_engines();
    return check::finish("seeded_engine");
}
