// peak_memory FILE PROGRAM [ARGS...]: runs PROGRAM with ARGS on this
// program's standard input, output and error, writes the peak resident
// memory of PROGRAM (KiB, as its VmHWM) into FILE and exits with PROGRAM's
// status (128 + the signal that ended it). PROGRAM is started from this
// small process, so that the peak is its own and not that of a large
// process it was forked from (the kernel counts the pages a process had
// before its exec in its peak).
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: peak_memory FILE PROGRAM [ARGS...]\n");
        return 125;
    }
    const pid_t pid = ::fork();
    if (pid < 0) return 125;
    if (pid == 0) {
        ::execvp(argv[2], argv + 2);
        std::perror(argv[2]);
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid) return 125;
    FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr || std::fprintf(out, "%ld\n", usage.ru_maxrss) < 0 || std::fclose(out) != 0) return 125;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
