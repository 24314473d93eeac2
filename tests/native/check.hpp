#pragma once
// A minimal assertion helper for the native tests: counts failures, prints
// where they happened, and turns them into the process's exit status.

#include <iostream>
#include <string>

namespace check {

inline int failures = 0;

inline void expect(bool ok, const std::string& what, const char* file, int line) {
    if (!ok) {
        ++failures;
        std::cerr << file << ':' << line << ": FAILED: " << what << '\n';
    }
}

inline int finish(const char* suite) {
    std::cout << suite << ": " << (failures == 0 ? "ok" : "FAILED") << " (" << failures
              << " failure(s))\n";
    return failures == 0 ? 0 : 1;
}

}  // namespace check

#define EXPECT(cond) ::check::expect((cond), #cond, __FILE__, __LINE__)
