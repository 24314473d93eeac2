#pragma once
// Shared by both modules' bindings: how a result str is built from bytes the
// C++ side already holds. Strict UTF-8 decoding is the rule (what pybind11's
// std::string conversion does); a result known to be ASCII is copied into a
// new str instead, which skips the decoder's scan and its intermediate buffer.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace common::python {

// True when no byte of `text` is 0x80 or above; reads eight bytes at a time.
inline bool is_ascii(std::string_view text) noexcept {
    const char* p = text.data();
    std::size_t n = text.size();
    std::uint64_t high_bits = 0;
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        high_bits |= word;
    }
    for (; n > 0; ++p, --n) high_bits |= static_cast<unsigned char>(*p);
    return (high_bits & 0x8080808080808080ULL) == 0;
}

// A new str equal to the strict UTF-8 decoding of the concatenated `parts`.
// `ascii` says the caller knows every byte is below 0x80 (from the source
// str's own flag, or by is_ascii): such a result longer than one character is
// copied in directly. Every other result goes through the decoder, which
// raises UnicodeDecodeError for invalid UTF-8 and gives the interpreter's
// shared empty and one-character strs, as pybind11's conversion does. Throws
// pybind11::error_already_set on failure.
template <std::size_t N>
pybind11::str new_str(const std::string_view (&parts)[N], bool ascii) {
    std::size_t size = 0;
    for (const std::string_view part : parts) size += part.size();
    PyObject* result = nullptr;
    if (ascii && size > 1) {
        result = PyUnicode_New(static_cast<Py_ssize_t>(size), 127);
        if (result != nullptr) {
            char* out = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(result));
            for (const std::string_view part : parts) {
                if (!part.empty()) std::memcpy(out, part.data(), part.size());
                out += part.size();
            }
        }
    } else if (N == 1) {
        result = PyUnicode_DecodeUTF8(parts[0].data(), static_cast<Py_ssize_t>(size), nullptr);
    } else {
        std::string joined;
        joined.reserve(size);
        for (const std::string_view part : parts) joined.append(part);
        result = PyUnicode_DecodeUTF8(joined.data(), static_cast<Py_ssize_t>(size), nullptr);
    }
    if (result == nullptr) throw pybind11::error_already_set();
    return pybind11::reinterpret_steal<pybind11::str>(result);
}

}  // namespace common::python
