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

// The CPUs this process may run on (its affinity mask), at least 1.
KEL_API int KelAvailableCpus(void);

KEL_EXTERN_C_END

#endif  // KELIMAGE_WORKERS_H
