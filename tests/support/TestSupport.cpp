/*
 * Runs programs and functions under test in child processes and hands back their exit code and
 * output, next to small helpers for temporary directories and whole files. Both run functions
 * fork, point the child's output at unlinked temporary files, wait with a deadline and only then
 * read those files back. Programs are started through ExecProgram, which puts the emulator's words
 * in front where they are needed. RanInFreshProcess builds on RunInChild to run the current test
 * again in a new process of the same binary.
 */
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testsupport {

namespace {

std::string DefaultTempBase() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; taken as it is, it would make the pattern a path in the
    // root directory.
    return base != nullptr && *base != '\0' ? base : "/tmp";
}

}  // namespace

TempDir::TempDir() : TempDir(DefaultTempBase()) {}

TempDir::TempDir(const std::string& base) {
    std::string pattern = base + "/lumbrook-test-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, terminated copy, and the final
    // name is read from that buffer, not from the pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buffer.data();
}

TempDir::~TempDir() {
    // The error_code overload reports a failed removal here instead of throwing out of a
    // destructor, which would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream in a failed state too, so this one check covers both the
    // open and the write.
    if (!out) throw std::runtime_error("cannot write " + path);
}

void WriteFile(const std::string& path, const std::string& text) { WriteFile(path, Bytes(text.begin(), text.end())); }

bool FileExists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a symbolic link whose target is gone still counts as
    // existing.
    return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListDir(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // directory_iterator gives no particular order; sorting lets callers compare the list with a
    // fixed one.
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

// The descriptor shares its file offset with whoever wrote through a duplicate of it, so it stands
// at the end of the text and must be rewound first.
std::string Slurp(int fd) {
    std::string text;
    ::lseek(fd, 0, SEEK_SET);
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    return text;
}

// The name is removed at once and the file lives on until its last descriptor closes, so nothing
// is left behind. Unlike a pipe, a file cannot fill up and block a child while the parent only
// waits.
int TempFd() {
    char name[] = "/tmp/lumbrook-out-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::unlink(name);
    return fd;
}

// Waits for `pid` at most `timeoutSeconds`; kills it when it takes longer.
int WaitWithTimeout(pid_t pid, int timeoutSeconds) {
    // Whole seconds with a strict comparison below: started at 100.9 with a timeout of 5, the
    // deadline is 105 and the kill comes from 106.0 on, so a child gets between 5 and about 6
    // seconds.
    const std::time_t deadline = std::time(nullptr) + timeoutSeconds;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            // As a shell reports it: a child ended by SIGKILL (9) gives 137.
            if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
            return -1;
        }
        if (done < 0) return -1;
        if (std::time(nullptr) > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            // -1 lies outside the 0 to 255 of real exit codes; the killed child has been reaped by
            // now, so no zombie stays.
            return -1;
        }
        ::usleep(2000);
    }
}

}  // namespace

namespace {

// In a child about to run what is tested: the signals that end a program
// (or that a test sets off) at their defaults and none blocked, as a shell
// on a terminal starts a program, whatever the test runner ignores or
// blocks. A shell started so can still ignore them (trap '' XFSZ); one
// started with them ignored could not set them back.
void StartAsFromATerminal() {
    // Ignored signals and the blocked mask both survive an exec, so they have to be reset before
    // it.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ}) ::signal(signal, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

std::vector<std::string> Emulator() {
    std::vector<std::string> words;
#ifdef LUMBROOK_TEST_EMULATOR
    // The command's words, separated by '|'.
    const std::string command = LUMBROOK_TEST_EMULATOR;
    size_t start = 0;
    while (start < command.size()) {
        // Empty words are dropped: "a||b" gives "a" from 0 to 1, nothing at 2, then "b" from 3 to
        // the end.
        size_t end = command.find('|', start);
        if (end == std::string::npos) end = command.size();
        if (end > start) words.push_back(command.substr(start, end - start));
        start = end + 1;
    }
#endif
    return words;
}

bool UnderEmulator() { return !Emulator().empty(); }

namespace {

// The ELF machine of a file (0 for anything that is not ELF).
unsigned ElfMachine(const char* path) {
    unsigned char header[20] = {};
    const int fd = ::open(path, O_RDONLY);
    if (fd < 0) return 0;
    const ssize_t got = ::read(fd, header, sizeof header);
    ::close(fd);
    if (got != static_cast<ssize_t>(sizeof header) || std::memcmp(header, "\x7f" "ELF", 4) != 0) return 0;
    return header[18] | (header[19] << 8);  // e_machine, little-endian
}

}  // namespace

// LD_PRELOAD is read by the dynamic linker, which a statically linked program never runs.
bool TakesPreloadedLibraries(const std::string& program) {
    if (UnderEmulator()) return false;
    // A 64-bit little-endian ELF file: its program headers, looking for
    // PT_INTERP (3), which only a dynamically linked program has.
    const int fd = ::open(program.c_str(), O_RDONLY);
    if (fd < 0) return false;
    unsigned char header[64] = {};
    bool dynamic = false;
    if (::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
        std::memcmp(header, "\x7f" "ELF", 4) == 0 && header[4] == 2 && header[5] == 1) {
        uint64_t offset = 0;
        std::memcpy(&offset, header + 32, 8);  // e_phoff
        const unsigned size = header[54] | (header[55] << 8), count = header[56] | (header[57] << 8);
        // The entry size comes from the file; below 4 bytes it could not hold the type read from
        // each entry.
        for (unsigned i = 0; i < count && !dynamic && size >= 4; ++i) {
            unsigned char type[4] = {};
            if (::pread(fd, type, 4, static_cast<off_t>(offset + uint64_t{i} * size)) != 4) break;
            dynamic = (type[0] | (type[1] << 8) | (type[2] << 16) | (unsigned{type[3]} << 24)) == 3;
        }
    }
    ::close(fd);
    return dynamic;
}

// Returns only when execv fails, so callers follow it with _exit. There is no PATH search, and
// after RunProgram's chdir a relative program is looked up from the work directory.
void ExecProgram(const std::string& program, const std::vector<std::string>& args) {
    // Only the project's own programs are for the emulated machine; the
    // system's tools (netpbm, ImageMagick) run natively.
    std::vector<std::string> words;
    // The running test program is the sample of the emulated machine; a script, being no ELF file,
    // gives 0 and is started directly.
    if (UnderEmulator() && ElfMachine(program.c_str()) == ElfMachine("/proc/self/exe")) words = Emulator();
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of words, which must not change from here on.
    for (auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& workDir,
                     const std::string& stdinPath, int timeoutSeconds) {
    const int outFd = TempFd();
    const int errFd = TempFd();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        StartAsFromATerminal();
        // Opened before the chdir, so a relative stdinPath is taken from the caller's directory.
        const int inFd = ::open(stdinPath.empty() ? "/dev/null" : stdinPath.c_str(), O_RDONLY);
        // 126 tells a failed setup from the 127 of a failed exec.
        if (inFd < 0 || ::chdir(workDir.c_str()) != 0) ::_exit(126);
        ::dup2(inFd, 0);
        ::dup2(outFd, 1);
        ::dup2(errFd, 2);
        ExecProgram(program, args);
        ::_exit(127);
    }
    RunResult result;
    result.exitCode = WaitWithTimeout(pid, timeoutSeconds);
    // Read only after the wait: rewinding the shared offset earlier would also move the place
    // where the child writes.
    result.out = Slurp(outFd);
    result.err = Slurp(errFd);
    ::close(outFd);
    ::close(errFd);
    return result;
}

// Swaps descriptor 1 itself rather than the stdio stream, so direct writes and the output of child
// processes are caught as well.
std::string CaptureStdout(const std::function<void()>& fn) {
    // Text still buffered from before would otherwise end up in the capture.
    std::fflush(stdout);
    const int saved = ::dup(1);
    const int outFd = TempFd();
    ::dup2(outFd, 1);
    fn();
    // What fn left in the buffer must reach the file before descriptor 1 is put back.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    const std::string text = Slurp(outFd);
    ::close(outFd);
    return text;
}

bool LimitAddressSpace(unsigned long extraBytes) {
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    if (pages <= 0) return false;
    // The first field of statm is the current virtual size in pages: 50000 pages of 4096 bytes and
    // 1048576 extra give a limit of 205848576 bytes.
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + extraBytes;
    // The hard limit is lowered too, so an unprivileged process cannot raise it again.
    const struct rlimit rl = {limit, limit};
    return ::setrlimit(RLIMIT_AS, &rl) == 0;
}

RunResult RunInChild(void (*fn)(void*), void* arg, int timeoutSeconds) {
    const int outFd = TempFd();
    // The child flushes its copy of every stdio buffer, so text pending here would turn up in the
    // captured output.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        StartAsFromATerminal();
        ::dup2(outFd, 1);
        fn(arg);
        // _exit does not flush stdio, so output of fn would be lost without this.
        std::fflush(nullptr);
        ::_exit(0);
    }
    RunResult result;
    result.exitCode = WaitWithTimeout(pid, timeoutSeconds);
    result.out = Slurp(outFd);
    ::close(outFd);
    return result;
}

// True means the test has been run elsewhere and judged, and the caller should return; false means
// this is the fresh process and the test body should go on. Call it only inside a running test.
bool RanInFreshProcess() {
    // The fresh process knows itself by the test's name in this variable.
    static const char kVariable[] = "LUMBROOK_TEST_FRESH_PROCESS";
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    struct Rerun {
        std::string self, name;
    } rerun{"", std::string(test->test_suite_name()) + "." + test->name()};
    const char* fresh = std::getenv(kVariable);
    if (fresh != nullptr && rerun.name == fresh) return false;
    char self[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        ADD_FAILURE() << "cannot find this test program to run " << rerun.name << " again";
        return true;
    }
    // readlink adds no terminator, so the length bounds the copy.
    rerun.self.assign(self, static_cast<size_t>(length));
    RunResult run = RunInChild(
        [](void* p) {
            // These changes touch only the child's environment. With the shard variables left in
            // place, the single test could fall to another shard and not run at all.
            const auto* r = static_cast<const Rerun*>(p);
            ::setenv(kVariable, r->name.c_str(), 1);
            ::unsetenv("GTEST_SHARD_INDEX");
            ::unsetenv("GTEST_TOTAL_SHARDS");
            ::dup2(1, 2);
            ExecProgram(r->self, {"--gtest_filter=" + r->name, "--gtest_color=no"});
            ::_exit(127);
        },
        &rerun, 600);
    // Exit code 0 alone does not prove a pass, since a skipped test or a filter matching nothing
    // can also end with 0.
    const bool passed = run.exitCode == 0 && run.out.find("[  PASSED  ] 1 test.") != std::string::npos &&
                        run.out.find("[  SKIPPED ]") == std::string::npos;
    if (!passed) {
        // Quoted so that ctest, which takes "[  SKIPPED ]" in a test's
        // output for a skip, sees this failure as a failure.
        for (size_t at = 0; (at = run.out.find("[  SKIPPED ]", at)) != std::string::npos;)
            run.out.replace(at, 12, "[ skipped  ]");
        ADD_FAILURE() << rerun.name << " in a fresh process: exit code " << run.exitCode << "\n" << run.out;
    }
    return true;
}

}  // namespace testsupport
