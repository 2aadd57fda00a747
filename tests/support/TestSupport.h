// Helpers for the test suite: temporary directories, whole-file I/O, and
// running a built program the way a user does.
#ifndef LUMBROOK_TEST_SUPPORT_H
#define LUMBROOK_TEST_SUPPORT_H

// LUMBROOK_TEST_SANITIZED: built with AddressSanitizer or ThreadSanitizer,
// by GCC (its __SANITIZE_* macros) or clang (__has_feature).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LUMBROOK_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LUMBROOK_TEST_SANITIZED 1
#endif
#endif

#include <functional>
#include <string>
#include <vector>

namespace testsupport {

using Bytes = std::vector<unsigned char>;

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
public:
    TempDir();
    // A directory in `base` instead of $TMPDIR or /tmp.
    explicit TempDir(const std::string& base);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& bytes);
void WriteFile(const std::string& path, const std::string& text);
bool FileExists(const std::string& path);

// Names in `dir`, sorted, without "." and "..".
std::vector<std::string> ListDir(const std::string& dir);

struct RunResult {
    int exitCode = -1;    // exit status, or 128 + signal number
    std::string out;      // everything written to standard output
    std::string err;      // everything written to standard error
};

// Where the built programs run under an emulator (a cross build's tests
// under qemu-user), the emulator's command words, from
// CMAKE_CROSSCOMPILING_EMULATOR; otherwise empty.
std::vector<std::string> Emulator();
// True under an emulator. qemu-user does not apply address-space limits
// (LimitAddressSpace has no effect there).
bool UnderEmulator();
// Whether a library given in LD_PRELOAD reaches `program`: a native,
// dynamically linked program (a statically linked one loads none).
bool TakesPreloadedLibraries(const std::string& program);

// Replaces this process with `program` and `args` (argv[0] is `program`),
// run through the emulator where there is one. Returns only on failure.
void ExecProgram(const std::string& program, const std::vector<std::string>& args);

// Runs `program` with `args` in `workDir`, standard input read from
// `stdinPath` (/dev/null when empty), output captured, SIGINT, SIGTERM,
// SIGHUP and SIGXFSZ at their defaults and no signal blocked, whatever the
// test runner ignores. Gives up and kills the program after
// `timeoutSeconds`, reporting exit code -1.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& workDir, const std::string& stdinPath = "",
                     int timeoutSeconds = 60);

// Everything a child process printed on standard output while running `fn`
// in it, and its exit code; for code that ends the process or must run
// under limits that should not touch the test process. The signals start
// as RunProgram's do.
RunResult RunInChild(void (*fn)(void*), void* arg, int timeoutSeconds = 60);

// For a test of what happens first in a process (a table built by the first
// conversion), which must not depend on the tests run before it. In the
// process of the whole suite, runs the current test alone in a fresh process
// of this test program (through the emulator where there is one), adds a
// failure unless it passed there, and returns true: the caller returns. In
// that fresh process returns false: the caller goes on with the test.
bool RanInFreshProcess();

// Everything this process writes to standard output (stdio and the file
// descriptor alike) while `fn` runs in it.
std::string CaptureStdout(const std::function<void()>& fn);

// Limits this process's address space to what it maps now plus `extraBytes`,
// so that a large allocation fails for real. Meant for a child process
// (RunInChild). False when the limit could not be set.
bool LimitAddressSpace(unsigned long extraBytes);

}  // namespace testsupport

#endif  // LUMBROOK_TEST_SUPPORT_H
