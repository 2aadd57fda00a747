// KelWorkers: the toolkit's kept threads, for a caller's own work in
// parallel (a capture's frames, a batch of pictures) on the same threads
// the banded operations use, so that a program has one pool, not one a
// library.
//
// KelWorkersStart runs body(context, k) for k = 0 .. count - 1, each on a
// thread of its own: an idle kept thread where there is one, else a new
// one, kept for later calls once its body has returned. *started says how
// many bodies run (k = 0 .. *started - 1); where fewer threads could be had
// than asked for, the rest never run, and their share is the caller's. The
// caller goes on at once; KelWorkersJoin waits until every started body
// has returned and frees the handle. Bodies must not throw or longjmp out.
#ifndef KELIMAGE_WORKERS_H
#define KELIMAGE_WORKERS_H

#include <stddef.h>

#include "KelExport.h"
#include "KelImageCore.h"

KEL_EXTERN_C_BEGIN

typedef struct KelWorkers KelWorkers;
typedef void (*KelWorkerBody)(void* context, int worker);

// KEL_BAD_ARGUMENT for a null body or out, or a count below 0 or above
// 4096; KEL_NO_MEMORY when the handle cannot be had. A count of 0 starts
// nothing and still gives a handle to join.
KEL_API KelStatus KelWorkersStart(int count, KelWorkerBody body, void* context, KelWorkers** out, int* started);
// Waits for the started bodies and frees `workers`; null is ignored.
KEL_API void KelWorkersJoin(KelWorkers* workers);

// How many workers to use. Every call of the toolkit and the capture
// library that is given 0 jobs (KelBands.jobs, KelConvertOptions.jobs)
// uses KelDefaultJobs(); a count given explicitly may be at most
// KEL_MOST_JOBS, and more is refused with KEL_BAD_ARGUMENT.
#define KEL_MOST_JOBS 1024
// The most workers KelDefaultJobs takes from the CPUs: more threads than
// this gain little on one picture or capture and each costs its buffers.
#define KEL_MOST_DEFAULT_JOBS 64

// The CPUs this process may use, at least 1: those of the calling thread's
// affinity mask (sched_getaffinity, any number of CPUs), fewer where the
// process's cgroup has a CPU quota that gives it less: cgroup v2 cpu.max
// ("200000 100000": 2 CPUs; "max 100000": no quota), cgroup v1
// cpu.cfs_quota_us over cpu.cfs_period_us (-1: no quota), the quota over
// the period rounded up, the smallest of its cgroup and every cgroup above
// it. Files that are missing or cannot be read set no limit. The mask is
// read at each call (it may change while a process runs); the quota once a
// process, at the first call.
KEL_API int KelAvailableCpus(void);

// The environment variable KELIMAGE_JOBS: its count where it is a whole
// number from 1 to KEL_MOST_JOBS (decimal digits alone, no sign or
// spaces), 0 where it is not set or empty, -1 where it is set to anything
// else. A program that takes a count of its own (the kelimage tool's -j)
// refuses a -1 as it refuses a bad count; the library ignores it.
KEL_API int KelJobsVariable(void);

// The workers a call uses by default: KelJobsVariable() where that is a
// count, else KelAvailableCpus() capped at KEL_MOST_DEFAULT_JOBS; from 1 to
// KEL_MOST_JOBS. A bad KELIMAGE_JOBS is ignored here, as if it were unset.
KEL_API int KelDefaultJobs(void);

KEL_EXTERN_C_END

#endif  // KELIMAGE_WORKERS_H
