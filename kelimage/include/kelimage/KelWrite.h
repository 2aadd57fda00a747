// KelWrite: writing a file so that its name never holds a half-written file.
//
// What each kind of name gets:
//   - a name that does not exist yet: an unnamed file in its directory
//     (O_TMPFILE), linked under the name when it is complete; where the file
//     system makes no unnamed files or they cannot be linked (no /proc and no
//     right to link by descriptor), a hidden temporary file beside it
//     (".NAME.XXXXXX", made with O_EXCL, mode 0666 under the umask as any new
//     file), renamed to the name when complete;
//   - a regular file: replaced whole in one rename, the new file keeping the
//     old one's mode and, where permitted, its owner and group;
//   - a symbolic link: it keeps pointing where it pointed; the file at the
//     end of its chain is replaced (or made) as above, in its own directory;
//   - a FIFO, a device, or a link through /proc (/dev/stdout and the like):
//     opened and written in place, as nothing else can be.
// A failure leaves whatever was under the name before untouched and nothing
// behind but, for a file written in place, what was written.
//
// Failures: every function returning a KelStatus gives KEL_OK or
// KEL_BAD_ARGUMENT (null where an object is needed), KEL_NO_MEMORY,
// KEL_CANNOT_OPEN (the name or its directory cannot be used, or the
// temporary file cannot be made) or KEL_CANNOT_WRITE (writing, syncing,
// closing, linking or renaming failed), KEL_INTERNAL_ERROR for an
// unexpected failure inside the library; `savedErrno` (which may be null)
// receives the errno of the call that failed, or 0. Nothing prints, ends
// the process or throws.
//
// Signals: every temporary name in flight is kept in a registry, in every
// thread. KelRemoveTemporariesOnSignals makes SIGINT, SIGTERM, SIGHUP and
// SIGXFSZ remove them before the process ends by the signal as it would
// have, or before the program's own handler for the signal runs; a library
// never installs handlers by itself, so a program that wants the clean-up
// calls it. Unnamed files need none: they vanish with the process.
//
// Threads: KelWriteAll and KelWriteFile may run in any number of threads; a
// KelWriter belongs to one thread at a time; KelWriteDirFile and
// KelWriteDirOpenFile may be called from any number of threads on the same
// directory.
#ifndef KELIMAGE_WRITE_H
#define KELIMAGE_WRITE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "KelExport.h"
#include "KelImageCore.h"

KEL_EXTERN_C_BEGIN

// A run of bytes; a file is written from a list of them, in order.
typedef struct KelPiece {
    const void* data;
    size_t size;
} KelPiece;

typedef enum KelWriteFlags {
    KEL_WRITE_DEFAULT = 0,
    // fsync the file before it is given its name, and the directory after.
    KEL_WRITE_SYNC = 1,
} KelWriteFlags;

// Writes every byte of the pieces to `fd`, retrying interrupted and partial
// writes; a write that takes nothing is an error (EIO). KEL_CANNOT_WRITE on
// failure, where an unknown part may have been written.
KEL_API KelStatus KelWriteAll(int fd, const KelPiece* pieces, size_t count, int* savedErrno);

// One file being written. Open it, write to its descriptor (KelWriterFd,
// with KelWriteAll or anything else), then Commit or Discard, which free it.
typedef struct KelWriter KelWriter;

// Prepares to write `path` with `flags` (KelWriteFlags). On KEL_OK *writer
// is set; on failure it is null and nothing is left behind.
KEL_API KelStatus KelWriterOpen(const char* path, unsigned flags, KelWriter** writer, int* savedErrno);

// The descriptor to write to, from Open until Commit or Discard.
KEL_API int KelWriterFd(const KelWriter* writer);

// True when the file is written in place (a FIFO or a device).
KEL_API bool KelWriterInPlace(const KelWriter* writer);

// Maps a new file of `size` bytes into memory, for a file filled in place
// (by any number of threads at once) rather than written: every byte of the
// file is reserved now, so that a full file system fails here (ENOSPC,
// KEL_CANNOT_WRITE) and never while the bytes are filled. Done only for a
// file in memory (tmpfs), where that reservation holds every page, and for
// a writer that has written nothing and is not written in place; elsewhere,
// and where the file cannot be reserved whole at once, *data is null and
// KEL_OK comes back: the file is then to be written through its descriptor
// as usual. The mapping ends at Commit (the bytes filled are then the
// file's) or Discard; one mapping a writer.
KEL_API KelStatus KelWriterMap(KelWriter* writer, size_t size, void** data, int* savedErrno);

// Gives the complete file its name (syncing first where asked) and frees
// the writer. On failure the temporary file is removed and whatever was
// under the name before is left as it was. Null: KEL_BAD_ARGUMENT.
KEL_API KelStatus KelWriterCommit(KelWriter* writer, int* savedErrno);

// Removes the temporary file and frees the writer; null is ignored.
KEL_API void KelWriterDiscard(KelWriter* writer);

// Open, write the pieces, Commit: the whole file in one call.
KEL_API KelStatus KelWriteFile(const char* path, const KelPiece* pieces, size_t count, unsigned flags,
                               int* savedErrno);

// A directory that many files are written into, opened once, so that each
// new file costs one change to the directory (its link).
typedef struct KelWriteDir KelWriteDir;

// Opens `dir` ("" or null: the working directory). Only KEL_NO_MEMORY and
// KEL_BAD_ARGUMENT fail here; a directory that cannot be opened makes every
// KelWriteDirFile fail with KEL_CANNOT_OPEN and the reason.
KEL_API KelStatus KelWriteDirOpen(const char* dir, unsigned flags, KelWriteDir** out, int* savedErrno);

// KelWriteFile for `name` (a plain name or a path relative to the
// directory).
KEL_API KelStatus KelWriteDirFile(KelWriteDir* dir, const char* name, const KelPiece* pieces, size_t count,
                                  int* savedErrno);

// A KelWriter for `name` (as for KelWriteDirFile), for a file written piece
// by piece: write to KelWriterFd, then KelWriterCommit or KelWriterDiscard.
// A new plain name costs what KelWriteDirFile's does: an unnamed file now,
// one link at the commit (a name found taken by then is replaced as
// KelWriteDirFile replaces it). The directory must stay open until the
// writer is committed or discarded. Failures as KelWriterOpen's.
KEL_API KelStatus KelWriteDirOpenFile(KelWriteDir* dir, const char* name, KelWriter** writer, int* savedErrno);

// Closes the directory; null is ignored. No write may be running on it.
KEL_API void KelWriteDirClose(KelWriteDir* dir);

// Makes SIGINT, SIGTERM, SIGHUP and SIGXFSZ (a write beyond the file-size
// limit) remove every temporary name in flight, then do what the signal did
// before: end the process by the signal's default action, or call the
// handler the program had installed (with the siginfo and context where it
// asked for them, once only where it asked for SA_RESETHAND). Where that
// handler returns, the process goes on: every writer goes on, and a write
// whose temporary name was removed fails (KEL_CANNOT_WRITE, errno EINTR).
// A signal set to be ignored (by the program's parent, say) stays ignored:
// a program that would rather have a write beyond the file-size limit fail
// with EFBIG ignores SIGXFSZ first. Call it before the writing starts, and
// after installing the program's own handlers; calling it again changes
// nothing. KEL_SIGNAL_SETUP (savedErrno set) when a handler could not be
// installed.
KEL_API KelStatus KelRemoveTemporariesOnSignals(int* savedErrno);

KEL_EXTERN_C_END

#endif  // KELIMAGE_WRITE_H
