// Helpers for tests that run the built tool from a shell command line
// (pipes, redirections, signals, the environment).
#ifndef LUMBROOK_TOOL_SHELL_H
#define LUMBROOK_TOOL_SHELL_H

#include <random>
#include <string>

#include "TestSupport.h"

namespace testsupport {

// `text` in single quotes for /bin/sh (no single quote inside).
inline std::string Quote(const std::string& text) { return "'" + text + "'"; }

// `program` on a shell command line, through the emulator in a cross build.
inline std::string CommandLine(const std::string& program) {
    std::string words;
    for (const auto& word : Emulator()) words += Quote(word) + " ";
    return words + Quote(program);
}

// `n` bytes from a seeded generator: the same bytes in every run.
inline Bytes RandomBytes(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    Bytes bytes(n);
    for (auto& b : bytes) b = static_cast<unsigned char>(random());
    return bytes;
}

}  // namespace testsupport

#endif  // LUMBROOK_TOOL_SHELL_H
