// Differential test: the linear trailing-LIMIT matcher against std::regex with
// the pattern it replaces, on texts short enough for the backtracking matcher
// to be safe. Both must agree on whether the whole text matches and, if so,
// on group 1.

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "check.hpp"
#include "sql_shaping/limit_matcher.hpp"

namespace {

const std::regex& reference() {
    static const std::regex pattern(R"((.*?)\s+[Ll][Ii][Mm][Ii][Tt]\s+\d+\s*$)",
                                    std::regex::ECMAScript);
    return pattern;
}

std::string printable(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f) {
            out.push_back(static_cast<char>(c));
        } else {
            static const char hex[] = "0123456789abcdef";
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

long long compared = 0;

void compare(const std::string& text) {
    ++compared;
    std::smatch m;
    const bool expected = std::regex_match(text, m, reference());
    const auto got = sql_text::match_trailing_limit(text);
    if (expected != got.has_value()) {
        EXPECT(!"match disagrees");
        std::cerr << "  text: \"" << printable(text) << "\" regex=" << expected << '\n';
        return;
    }
    if (expected && m[1].length() != static_cast<std::ptrdiff_t>(*got)) {
        EXPECT(!"group 1 disagrees");
        std::cerr << "  text: \"" << printable(text) << "\" regex group=" << m[1].length()
                  << " ours=" << *got << '\n';
    }
}

// Pieces that exercise every part of the pattern: all six whitespace bytes,
// the keyword in mixed case and in parts, digits, bytes the classes must not
// take (0x85 and 0xa0 are whitespace in some encodings; 0x00, the last piece,
// is a plain byte).
const std::vector<std::string> pieces = {
    " ", "\t", "\n",   "\v",   "\f",     "\r",     "LIMIT",  "limit",  "LiMiT",
    "L", "i",  "MIT",  "T",    "0",      "7",      "42",     ";",      "x",
    "(", ")",  "\x85", "\xa0", "OFFSET", "LIMITS", "1LIMIT", {"\0", 1}};

void exhaustive_over_small_alphabet() {
    const std::vector<std::string> alphabet = {" ", "\n", "LIMIT", "lImIt", "5", "x", "\xa0"};
    std::vector<std::size_t> digits;
    for (std::size_t length = 0; length <= 6; ++length) {
        digits.assign(length, 0);
        for (;;) {
            std::string text;
            for (const std::size_t d : digits) text += alphabet[d];
            compare(text);
            std::size_t pos = 0;
            while (pos < length && ++digits[pos] == alphabet.size()) digits[pos++] = 0;
            if (pos == length) break;
        }
    }
}

void random_texts() {
    std::uint64_t state = 0x9e3779b97f4a7c15ULL;
    const auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int i = 0; i < 200000; ++i) {
        std::string text;
        const std::size_t count = next() % 14;
        for (std::size_t k = 0; k < count; ++k) text += pieces[next() % pieces.size()];
        compare(text);
        // Random single bytes too, so no byte value is left out.
        std::string bytes;
        const std::size_t length = next() % 12;
        for (std::size_t k = 0; k < length; ++k) bytes.push_back(static_cast<char>(next() & 0xff));
        compare(bytes + " limit 1");
        compare(bytes);
    }
}

void adversarial_shapes() {
    for (const std::size_t n : {1, 2, 50, 400, 2000}) {
        const std::string spaces(n, ' ');
        for (const std::string& text :
             {spaces, spaces + "LIMIT 1", "SELECT 1" + spaces + "LIMIT" + spaces + "9" + spaces,
              "SELECT 1" + spaces + "LIMIT" + spaces + "9" + spaces + "x",
              std::string(n, 'a') + " LIMIT 3", std::string(n, '7'),
              " LIMIT " + std::string(n, '7'), "SELECT 1\n" + spaces + "LIMIT 2",
              spaces + "\r" + " LIMIT 2",
              std::string(n, '\t') + "limit\t" + std::string(n, '\v') + "0"}) {
            compare(text);
        }
    }
}

}  // namespace

int main() {
    exhaustive_over_small_alphabet();
    random_texts();
    adversarial_shapes();
    std::cout << "compared " << compared << " texts\n";
    return check::finish("limit_matcher");
}
