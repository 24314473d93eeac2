// The seeding both modules share: eight 32-bit words from the device, in
// order, through std::seed_seq. The Python tests reach the same engine through
// a /dev/urandom served from a file and pin the same first output.

#include <cstddef>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"
#include "common/seeded_engine.hpp"

namespace {

// A device serving fixed bytes as little-endian 32-bit words, as
// std::random_device reads them from /dev/urandom on this platform.
class ByteDevice {
public:
    explicit ByteDevice(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

    std::uint32_t operator()() {
        std::uint32_t word = 0;
        for (int shift = 0; shift < 32; shift += 8) {
            word |= static_cast<std::uint32_t>(bytes_.at(read_++)) << shift;
        }
        return word;
    }

    std::size_t bytes_read() const { return read_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t read_ = 0;
};

std::vector<std::uint8_t> counting_bytes() {
    std::vector<std::uint8_t> bytes(32);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i);
    }
    return bytes;
}

// First output of the engine seeded from bytes 00 01 ... 1f: std::seed_seq
// over the words 0x03020100, 0x07060504, ..., 0x1f1e1d1c, then the first
// std::mt19937_64 output. tests/test_seeding.py pins the same number.
constexpr std::uint64_t counting_first_output = 7575597494487755530ULL;

void test_counting_bytes_give_the_pinned_output() {
    ByteDevice device(counting_bytes());
    std::mt19937_64 engine = common::seeded_engine_from(device);
    EXPECT(device.bytes_read() == 32);
    EXPECT(engine() == counting_first_output);
}

void test_every_bit_of_the_seed_matters() {
    std::set<std::uint64_t> first_outputs;
    for (std::size_t bit = 0; bit < 256; ++bit) {
        std::vector<std::uint8_t> bytes = counting_bytes();
        bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        ByteDevice device(bytes);
        first_outputs.insert(common::seeded_engine_from(device)());
    }
    first_outputs.insert(counting_first_output);
    EXPECT(first_outputs.size() == 257);  // all distinct
}

void test_the_system_device_gives_different_engines() {
    // Equal first outputs of two independently seeded engines: about 2^-64.
    EXPECT(common::seeded_engine()() != common::seeded_engine()());
}

}  // namespace

int main() {
    test_counting_bytes_give_the_pinned_output();
    test_every_bit_of_the_seed_matters();
    test_the_system_device_gives_different_engines();
    return check::finish("seeded_engine");
}
