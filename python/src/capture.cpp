// kelimage.Capture: a capture opened by the capture library (KelCapture.h)
// from a path, a file descriptor or a binary file object; its frames read
// as numpy arrays, converted to numbered picture files on the library's
// threads, and its noise measured. Size and layout are settled as the tool
// settles them, by the library. Every call that reads runs with the GIL
// released; a file object's readinto (or read) is called with the GIL taken
// again, and what it raises comes out of the call that read.
#include "Module.h"

#include <kelimage/KelCapture.h>
#include <kelimage/KelCapturePage.h>
#include <kelimage/KelFormats.h>
#include <kelimage/KelWorkers.h>
#include <kelimage/KelWrite.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kelpy {
namespace {

// Bytes that are not valid text go through the file system encoding's error handler, so names that
// cannot be decoded strictly can still be shown and handed back to FsPath.
py::object FsDecode(const std::string& bytes) {
    py::object text = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
    if (!text) throw py::error_already_set();
    return text;
}

// Sets Python's error indicator and throws the C++ exception that picks it up. The GIL must be
// held, so code running inside Use or UseInterruptibly records a status instead and raises after
// the call.
[[noreturn]] void Raise(PyObject* type, const std::string& text) {
    PyErr_SetString(type, text.c_str());
    throw py::error_already_set();
}

// A failure of the library as the module's exceptions: OSError (the
// subclass its errno names, with `filename` where it concerns the capture's
// file) for what cannot be opened, read or written, MemoryError, else
// ValueError. The text is the library's reason, as the tool says it.
[[noreturn]] void RaiseReport(KelStatus status, const std::string& reason, int savedErrno, const py::object& filename) {
    if (status == KEL_CANNOT_OPEN || status == KEL_CANNOT_READ || status == KEL_CANNOT_WRITE) {
        const py::object osError = py::reinterpret_borrow<py::object>(PyExc_OSError);
        // Without an errno there is nothing for OSError's other fields.
        const py::object error = savedErrno != 0 ? osError(savedErrno, reason, filename) : osError(reason);
        // Calling OSError with an errno makes the matching subclass, such as FileNotFoundError for
        // ENOENT. The error is therefore set under its own type, not under PyExc_OSError.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        throw py::error_already_set();
    }
    // Statuses other than the three file failures end here, so a caller must have ruled out KEL_OK
    // before it calls this function.
    Raise(status == KEL_NO_MEMORY ? PyExc_MemoryError : PyExc_ValueError, reason);
}

// A Python file object read by the library through KelCaptureOpenReader.
// The reader may be called on any of the library's threads, always with
// the GIL released around the library call; it takes the GIL for the file
// object's method. An exception it raises is kept for the call that read
// and the library is told of a read error; from then on every read fails
// without calling the file object again, since a frame may have been cut.
struct FileReader {
    py::object readinto;  // the file object's readinto, or None
    py::object read;      // else its read
    // Holds Python references, so it is set, moved and destroyed with the GIL held.
    // RaiseReaderError empties it.
    std::unique_ptr<py::error_already_set> raised;
    // Stays true after `raised` has been handed out, so a later call on the capture fails too
    // instead of reading on from an unknown position.
    bool broken = false;

    // Reads of a file object with read() only ask for at most this much, so
    // that read(n) does not make an object of a whole large frame at once.
    static constexpr size_t kReadStep = size_t{1} << 20;

    // The callback given to the library, with the FileReader as its context. It returns the number
    // of bytes read, passing on a 0 from the file object, or -1 with errno set. The GIL is taken
    // before any member is looked at, which also keeps two threads from using the members at once.
    static long long Read(void* context, unsigned char* buffer, size_t size) {
        FileReader& self = *static_cast<FileReader*>(context);
        py::gil_scoped_acquire gil;
        if (self.broken) {
            errno = EIO;
            return -1;
        }
        try {
            const long long got = self.Call(buffer, size);
            if (got >= 0) return got;
            // None does not set `broken`, so a later read asks the file object again.
            errno = EAGAIN;  // None: a non-blocking file with nothing to read now
            return -1;
        } catch (py::error_already_set& error) {
            // The exception is kept here rather than thrown through the library's own calls. The
            // library sees only EIO, and RaiseReaderError brings the original back on the thread
            // that made the call.
            self.raised.reset(new py::error_already_set(std::move(error)));
        } catch (const std::exception& error) {
            // A C++ exception is turned into a Python one so that it takes the same way out
            // through `raised`.
            PyErr_SetString(PyExc_RuntimeError, error.what());
            self.raised.reset(new py::error_already_set());
        }
        self.broken = true;
        errno = EIO;
        return -1;
    }

    // The bytes the file object put into `buffer`, or -1 for None.
    long long Call(unsigned char* buffer, size_t size) {
        // readinto() is preferred because it fills the library's buffer directly, without a bytes
        // object in between.
        if (!readinto.is_none()) {
            py::object view = py::reinterpret_steal<py::object>(PyMemoryView_FromMemory(
                reinterpret_cast<char*>(buffer), static_cast<Py_ssize_t>(size), PyBUF_WRITE));
            if (!view) throw py::error_already_set();
            py::object got;
            try {
                got = readinto(view);
            } catch (py::error_already_set&) {
                // The view is released on this path too, since the exception's traceback may keep
                // it alive. The exception is already held by the C++ object, so calling Python is
                // allowed, and an error from release() is dropped so that it cannot replace the
                // first one.
                PyObject* released = PyObject_CallMethod(view.ptr(), "release", nullptr);
                Py_XDECREF(released);
                if (released == nullptr) PyErr_Clear();
                throw;
            }
            // The buffer is the library's: nothing may keep a view of it.
            view.attr("release")();
            if (got.is_none()) return -1;
            if (!PyLong_Check(got.ptr()))
                Raise(PyExc_TypeError, "readinto() of the file object must give a number of bytes, not " +
                                           std::string(Py_TYPE(got.ptr())->tp_name));
            const long long n = PyLong_AsLongLong(got.ptr());
            if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
            // A count beyond the room would have the library take bytes that were never written.
            // For a buffer of 4096 bytes, 0 to 4096 are accepted and 5000 is refused.
            if (n < 0 || static_cast<unsigned long long>(n) > size)
                Raise(PyExc_ValueError, "readinto() of the file object gave " + std::to_string(n) + " for room of " +
                                            std::to_string(size) + " bytes");
            return n;
        }
        // A request for 3 MiB asks the file object for 1 MiB and returns at most that, as a short
        // read.
        const size_t want = std::min(size, kReadStep);
        py::object got = read(want);
        if (got.is_none()) return -1;
        if (PyUnicode_Check(got.ptr()))
            Raise(PyExc_TypeError, "the file object gives text: open it in binary mode ('rb')");
        if (!PyObject_CheckBuffer(got.ptr()))
            Raise(PyExc_TypeError, "read() of the file object must give bytes, not " +
                                       std::string(Py_TYPE(got.ptr())->tp_name));
        Py_buffer view;
        // Any contiguous buffer will do, such as bytes, a bytearray or a memoryview; a strided one
        // is refused with Python's own error.
        if (PyObject_GetBuffer(got.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
        const size_t n = static_cast<size_t>(view.len);
        // The copy is made only when the answer fits. The view is released before the length is
        // complained about, because Raise throws and would skip the release.
        if (n <= want) std::memcpy(buffer, view.buf, n);
        PyBuffer_Release(&view);
        if (n > want)
            Raise(PyExc_ValueError, "read() of the file object gave " + std::to_string(n) + " bytes for " +
                                        std::to_string(want) + " asked");
        return static_cast<long long>(n);
    }
};

// A capture as Python holds it. Its description is taken once, when it is
// opened (nothing in it changes after). One library call on it at a time:
// a second thread waits for the first (the GIL released), and close()
// waits too.
class Capture;
// The capture whose convert() this thread is calling back (on_picture), or
// null: that capture is in use, whichever thread its conversion runs on.
thread_local const Capture* tCallingBack = nullptr;

// `busy` is held for the whole of a library call and `user` names the thread making it, so that a
// call arriving from inside that call can be refused instead of waiting for itself. A null
// `handle` means closed; `info` and `filename` stay readable after that.
class Capture {
public:
    Capture() = default;
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    // The body runs before the members are destroyed, so the library lets go of the capture while
    // the FileReader it was given still exists.
    ~Capture() { KelCaptureClose(handle); }

    // Owned by this object and null once closed. The library calls in Use and UseInterruptibly get
    // it only under `busy`.
    KelCapture* handle = nullptr;
    KelCaptureInfo info{};
    // Set only for a file object. It lives on the heap because the library keeps its address as
    // the callback's context, so it must stay in place as long as the handle is open.
    std::unique_ptr<FileReader> reader;
    py::object filename = py::none();  // the path (str) for OSError; None for descriptors and file objects
    // Waited for only with the GIL released. Its holder may need the GIL to call the file object,
    // and a thread that kept the GIL while waiting here would block both.
    std::mutex busy;
    // A default id means that no call is running. It is atomic because it is compared before
    // `busy` is taken.
    std::atomic<std::thread::id> user{};

    std::string Name() const { return info.name; }
    bool Grey() const { return info.channels == 1; }

    void CheckOpen() const {
        if (handle == nullptr) Raise(PyExc_ValueError, "I/O operation on a closed capture (" + Name() + ")");
    }

    // The file object's exception, kept by the reader, raised here.
    void RaiseReaderError() {
        // Does nothing for paths and descriptors, which have no reader. Moving the exception out
        // means it is raised once; later reads then fail through `broken`.
        if (!reader || !reader->raised) return;
        std::unique_ptr<py::error_already_set> raised = std::move(reader->raised);
        raised->restore();
        throw py::error_already_set();
    }

    // `work(handle)` with the GIL released and the capture's lock held.
    // Work does library calls only; a C++ exception it throws comes out
    // here, with the GIL held, after the file object's exception if any.
    template <typename Work>
    void Use(Work&& work) {
        // This check runs under the GIL and gives a closed capture its error without waiting. The
        // handle is tested again under the lock.
        CheckOpen();
        // A readinto() that reads the same capture would otherwise wait for `busy`, which its own
        // outer call holds until readinto() returns. tCallingBack covers on_picture in the same
        // way on threads that `user` does not name.
        if (user.load() == std::this_thread::get_id() || tCallingBack == this)
            Raise(PyExc_ValueError, Name() + ": the capture is in use by a call of this thread (its file object's read?)");
        bool closed = false;
        std::exception_ptr thrown;
        {
            // The GIL goes before the lock is taken and, as locals are destroyed in reverse, comes
            // back only after the lock is free. In the other order one thread could hold `busy`
            // and want the GIL while another holds the GIL and wants `busy`.
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> lock(busy);
            // Another thread's close() may have had the lock first. Only a flag is set, since
            // raising needs the GIL.
            if (handle == nullptr) {
                closed = true;
            } else {
                user.store(std::this_thread::get_id());
                try {
                    work(handle);
                } catch (...) {
                    // Caught so that `user` is reset in any case and the exception travels on only
                    // once the GIL is held again.
                    thrown = std::current_exception();
                }
                user.store(std::thread::id());
            }
        }
        if (closed) CheckOpen();
        // Comes before the caller looks at its own status, which would say no more than that a
        // read failed.
        RaiseReaderError();
        if (thrown) std::rethrow_exception(thrown);
    }

    // As Use, for a long call: `work` runs on a thread of its own while
    // this one waits with the GIL released, taking it a few times a second
    // to let Python's signal handlers run. A handler that raises (Ctrl-C's
    // KeyboardInterrupt) cancels the call (KelCaptureCancel: the pictures
    // written stay, none is left partial) and its exception comes out here
    // once the call has stopped. The capture stays cancelled.
    template <typename Work>
    void UseInterruptibly(Work&& work) {
        CheckOpen();
        // The same refusal as in Use, made before the lock is waited for and before a thread is
        // started.
        if (user.load() == std::this_thread::get_id() || tCallingBack == this)
            Raise(PyExc_ValueError, Name() + ": the capture is in use by a call of this thread (its file object's read?)");
        std::unique_ptr<py::error_already_set> interrupted;
        bool closed = false;
        std::exception_ptr thrown;
        {
            py::gil_scoped_release release;
            std::unique_lock<std::mutex> lock(busy);
            if (handle == nullptr) {
                closed = true;
            } else {
                std::mutex doneMutex;
                std::condition_variable doneChanged;
                bool done = false;
                std::thread runner([&] {
                    // The id stored is the runner's, not the waiting thread's, because the library
                    // call and file object calls made on its thread happen there.
                    user.store(std::this_thread::get_id());
                    try {
                        work(handle);
                    } catch (...) {
                        thrown = std::current_exception();
                    }
                    user.store(std::thread::id());
                    std::lock_guard<std::mutex> guard(doneMutex);
                    // The flag changes under doneMutex, so the notice cannot fall between the
                    // waiter's test of `done` and its going to sleep.
                    done = true;
                    doneChanged.notify_all();
                });
                std::unique_lock<std::mutex> waiting(doneMutex);
                // Ends as soon as `done` is set; otherwise it wakes every 100 ms to look for
                // signals.
                while (!doneChanged.wait_for(waiting, std::chrono::milliseconds(100), [&] { return done; })) {
                    // After the first interruption the loop only waits for the runner to stop.
                    // Further signals are left for Python to handle after the call.
                    if (interrupted) continue;
                    // The mutex is given up before the GIL is waited for, since the runner needs
                    // it to report that it is done and the GIL may be a long time coming.
                    waiting.unlock();
                    {
                        py::gil_scoped_acquire gil;
                        // Python runs signal handlers on its main thread only. For a call made
                        // from another thread this finds nothing, and Ctrl-C does not stop it
                        // here.
                        if (PyErr_CheckSignals() != 0) {
                            interrupted.reset(new py::error_already_set());
                            // `busy` is still held by this function, so close() cannot have taken
                            // the handle away in the meantime.
                            KelCaptureCancel(handle);
                        }
                    }
                    waiting.lock();
                }
                waiting.unlock();
                // The runner's lambda refers to locals of this block and of the caller, so it must
                // have ended before any of them go.
                runner.join();
            }
        }
        if (closed) CheckOpen();
        // The signal handler's exception goes first: the failures that follow a cancelled call are
        // only its consequence.
        if (interrupted) {
            interrupted->restore();
            throw py::error_already_set();
        }
        RaiseReaderError();
        if (thrown) std::rethrow_exception(thrown);
    }

    // Asks the call running on this capture, from any thread, to stop.
    void Cancel() {
        // Does not take `busy`, which the call to be stopped holds until it ends; waiting for it
        // would defeat the purpose. With no handle there is nothing to ask.
        KelCapture* running = handle;
        if (running != nullptr) KelCaptureCancel(running);
    }

    void Close() {
        // Closing twice is allowed and does nothing the second time.
        if (handle == nullptr) return;
        // Waiting for the lock here would never end, since the call that holds it is itself
        // waiting for this thread to return.
        if (user.load() == std::this_thread::get_id() || tCallingBack == this)
            Raise(PyExc_ValueError, Name() + ": the capture cannot be closed while a call of this thread reads it");
        KelCapture* closing = nullptr;
        {
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> lock(busy);
            // The member becomes null under the lock, so a thread that was waiting in Use finds
            // the capture closed instead of a handle about to be freed.
            std::swap(closing, handle);
        }
        KelCaptureClose(closing);  // never calls the reader
    }

    // A failure of a call on this capture: OSError names the capture's file
    // for what could not be read.
    [[noreturn]] void Fail(KelStatus status, const KelCaptureReport& report) const {
        // A failed write concerns an output file, not the capture, so its OSError carries None as
        // the file name and the reason text has to say the rest.
        RaiseReport(status, report.reason, report.savedErrno,
                    status == KEL_CANNOT_READ ? filename : py::object(py::none()));
    }
};

// ---- Arguments

bool IsInt(const py::handle& value) { return PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr()); }

// Stricter than Arguments::Whole: only a Python int is taken, so numpy integers and bools are
// refused. A value beyond long long is a ValueError rather than saturated. `what` opens the
// message, as in "jobs must be an int, not str".
long long IntArgument(const py::handle& value, const char* what) {
    if (!IsInt(value))
        Raise(PyExc_TypeError, std::string(what) + " must be an int, not " + Py_TYPE(value.ptr())->tp_name);
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0) Raise(PyExc_ValueError, std::string(what) + " is out of range");
    return n;
}

std::string TextArgument(const py::handle& value, const char* what) {
    if (!PyUnicode_Check(value.ptr()))
        Raise(PyExc_TypeError, std::string(what) + " must be a str, not " + Py_TYPE(value.ptr())->tp_name);
    return value.cast<std::string>();
}

// Must be asked after IsInt where both are possible, as Open does: an int is a descriptor, never a
// path. An object with __fspath__ counts as a path even if it can also be read.
bool IsPath(const py::handle& value) {
    return PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || py::hasattr(value, "__fspath__");
}

// None gives KEL_FORMAT_UNKNOWN, which leaves the choice to the extension of the name pattern.
// Case does not matter, so "PNG" is png, and an unknown name is shown in lower case.
KelFormat FormatArgument(const py::object& format) {
    if (format.is_none()) return KEL_FORMAT_UNKNOWN;
    std::string name = TextArgument(format, "format");
    // The cast to unsigned char is needed because tolower is undefined for the negative values
    // that a plain char may hold.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "ppm") return KEL_FORMAT_PPM;
    if (name == "pgm") return KEL_FORMAT_PGM;
    if (name == "pnm") return KEL_FORMAT_PNM;
    if (name == "png") return KEL_FORMAT_PNG;
    if (name == "jpeg" || name == "jpg") return KEL_FORMAT_JPEG;
    Raise(PyExc_ValueError, "the format must be ppm, pgm, png or jpeg, not '" + name + "'");
}

// The colour rule's names, kept alive for the call.
struct ColourArgument {
    std::string matrix, range, chroma, siting;
    // These tell a name that was given from None, which becomes a null pointer in Rule. The matrix
    // has no such flag: when its text is empty it counts as not given.
    bool rangeGiven = false, chromaGiven = false, sitingGiven = false;
    int depth = 0;  // of the pictures: 8, 16, or 0 (by the frames)
    ColourArgument(const py::object& matrixName, const py::object& rangeName, const py::object& chromaName = py::none(),
                   const py::object& sitingName = py::none(), const py::object& depthValue = py::none()) {
        if (!depthValue.is_none()) {
            const long long bits = IntArgument(depthValue, "depth");
            if (bits != 8 && bits != 16) Raise(PyExc_ValueError, "depth must be 8 or 16, not " + std::to_string(bits));
            depth = static_cast<int>(bits);
        }
        if (!matrixName.is_none()) matrix = TextArgument(matrixName, "matrix");
        if (!rangeName.is_none()) {
            range = TextArgument(rangeName, "range");
            rangeGiven = true;
        }
        if (!chromaName.is_none()) {
            chroma = TextArgument(chromaName, "chroma");
            chromaGiven = true;
        }
        if (!sitingName.is_none()) {
            siting = TextArgument(sitingName, "siting");
            sitingGiven = true;
        }
    }
    // The rule points into this object's strings, so it is valid only while the object lives and
    // stays where it is. Callers keep the ColourArgument as a local across the library call that
    // uses the rule.
    KelColourRule Rule() const {
        return KelColourRule{matrix.empty() ? nullptr : matrix.c_str(), rangeGiven ? range.c_str() : nullptr,
                             chromaGiven ? chroma.c_str() : nullptr, sitingGiven ? siting.c_str() : nullptr, depth};
    }
    // The rule, refused as KelCaptureConvert refuses it: settled against
    // the capture's tags, a range given with the converter's formula.
    void CheckRange(const KelCapture* handle) const {
        const KelColourRule rule = Rule();
        KelColourChoice choice;
        choice.structSize = sizeof choice;
        KelCaptureReport report{};
        if (KelCaptureColour(handle, &rule, &choice, &report) != KEL_OK) Raise(PyExc_ValueError, report.reason);
        // The test is on the matrix the library settled on, not on the one asked for. With "auto"
        // a range is therefore refused only for a capture whose matrix comes out as "exact".
        if (rangeGiven && std::strcmp(choice.matrix, "exact") == 0)
            Raise(PyExc_ValueError,
                  "a range goes with a standard matrix (bt601, bt709 or bt2020); the exact formula has none");
    }
};

// ---- Opening

std::unique_ptr<Capture> Open(const py::object& source, const py::object& width, const py::object& height,
                              const py::object& layout) {
    // Settles what the source is, fills the request, opens the capture with the GIL released and
    // raises whatever went wrong. The request holds pointers into local strings, so those strings
    // must live until the library call has returned.
    KelCaptureRequest request = KelDefaultCaptureRequest();
    if (width.is_none() != height.is_none()) Raise(PyExc_ValueError, "give both width and height, or neither");
    if (!width.is_none()) {
        const long long w = IntArgument(width, "width"), h = IntArgument(height, "height");
        if (w < 1 || h < 1 || w > INT32_MAX || h > INT32_MAX)
            Raise(PyExc_ValueError, "width and height must be whole numbers from 1 to " + std::to_string(INT32_MAX) +
                                        ", not " + std::to_string(w) + " and " + std::to_string(h));
        request.width = static_cast<int32_t>(w);
        request.height = static_cast<int32_t>(h);
    }
    // Declared outside the block below because request.layout points into it until the capture is
    // open.
    std::string layoutName;
    if (!layout.is_none()) {
        layoutName = TextArgument(layout, "layout");
        request.layout = layoutName.c_str();
    }

    // Made before the library is called, because the reader it owns is the callback's context and
    // must have its final address by then.
    auto capture = std::make_unique<Capture>();
    enum class Kind { kPath, kFd, kReader } kind;
    std::string path, name, hintName;
    int fd = -1;
    // Ints are tried first, then paths, then file objects. A bool is no int here, so True ends in
    // the TypeError at the bottom instead of opening descriptor 1.
    if (IsInt(source)) {
        const long long n = IntArgument(source, "a file descriptor");
        if (n < 0 || n > INT_MAX) Raise(PyExc_ValueError, "a file descriptor must be 0 or more, not " + std::to_string(n));
        kind = Kind::kFd;
        fd = static_cast<int>(n);
        // Used only in the ffmpeg hint further down: descriptor 0 becomes "pipe:0", the way ffmpeg
        // names an inherited descriptor.
        hintName = "pipe:" + std::to_string(fd);
    } else if (IsPath(source)) {
        kind = Kind::kPath;
        path = FsPath(source);
        if (path.empty()) Raise(PyExc_ValueError, "the capture's path is empty");
        // Taken before a "-" is rewritten, so an OSError shows the name the caller gave and not
        // "./-".
        capture->filename = FsDecode(path);
        hintName = path;
        // For the library "-" is standard input; here it is a file of that name.
        if (path == "-") path = "./-";
    } else if (py::hasattr(source, "readinto") || py::hasattr(source, "read")) {
        kind = Kind::kReader;
        capture->reader = std::make_unique<FileReader>();
        // Either method may be missing, but not both. FileReader::Call uses readinto when there is
        // one and read otherwise.
        capture->reader->readinto = py::getattr(source, "readinto", py::none());
        capture->reader->read = py::getattr(source, "read", py::none());
        // The attribute is only a wish for the capture's name. A file made from a descriptor has
        // an int there and io.BytesIO has none; both are passed over and the request keeps its
        // default name.
        const py::object given = py::getattr(source, "name", py::none());
        if (IsPath(given)) {
            name = FsPath(given);
            if (!name.empty()) request.name = name.c_str();
        }
        hintName = name.empty() ? "-" : name;
    } else {
        Raise(PyExc_TypeError, std::string("a capture is a path, a file descriptor or a binary file object, not ") +
                                   Py_TYPE(source.ptr())->tp_name);
    }

    KelCapture* handle = nullptr;
    KelCaptureRefusal refusal = KEL_REFUSAL_NONE;
    KelCaptureReport report{};
    KelStatus status;
    {
        // Opening may read the header through FileReader::Read, which takes the GIL on its own and
        // would wait forever if this thread still held it.
        py::gil_scoped_release release;
        switch (kind) {
            case Kind::kPath:
                status = KelCaptureOpen(path.c_str(), &request, &handle, &refusal, &report);
                break;
            case Kind::kFd:
                status = KelCaptureOpenFd(fd, &request, &handle, &refusal, &report);
                break;
            default:
                status = KelCaptureOpenReader(&FileReader::Read, capture->reader.get(), &request, &handle, &refusal,
                                              &report);
                break;
        }
    }
    // Stored before anything can be raised, so that from here on the Capture's destructor closes
    // whatever the library opened.
    capture->handle = handle;
    // An exception from the file object is the real cause, so it comes before the library's own
    // status.
    capture->RaiseReaderError();
    if (status != KEL_OK) {
        // The library's reason comes first, followed by what a Python caller can do about that
        // refusal, in terms of this constructor's arguments or an ffmpeg command.
        std::string message = report.reason;
        if (refusal == KEL_REFUSAL_NO_SIZE)
            message += "; give width, height and layout (or name the file as cap_1280x720_nv12.yuv)";
        else if (refusal == KEL_REFUSAL_LAYOUTS)
            message += "; give layout";
        else if (refusal == KEL_REFUSAL_CONTAINER)
            message += "; for its frames: ffmpeg -i " + hintName + " -f yuv4mpegpipe -";
        RaiseReport(status, message, report.savedErrno, capture->filename);
    }
    capture->info.structSize = sizeof capture->info;
    KelCaptureDescribe(handle, &capture->info);
    return capture;
}

// ---- Frames

// `index` as a frame of the capture: negative ones count from the end
// where the number of frames is known.
uint64_t FrameIndex(const Capture& capture, const py::object& index) {
    // Unlike IntArgument this takes whatever has __index__, numpy integers included, as Python's
    // own sequences do. Other values raise Python's TypeError.
    py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(index.ptr()));
    if (!number) throw py::error_already_set();
    int overflow = 0;
    long long i = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (overflow != 0) Raise(PyExc_IndexError, capture.Name() + ": frame index out of range");
    // With 10 frames, -1 becomes 9 and -10 becomes 0, while -11 is refused. A negative info.frames
    // means the count is not known, so there is no end to count from.
    if (i < 0) {
        if (capture.info.frames < 0)
            Raise(PyExc_TypeError, capture.Name() + ": the number of frames of a pipe is not known");
        if (i < -capture.info.frames)
            Raise(PyExc_IndexError, capture.Name() + ": frame index " + std::to_string(i) + " is out of range (" +
                                        std::to_string(capture.info.frames) + " frames)");
        i += capture.info.frames;
    }
    // Only negative indices have been checked against the length. Callers must still test the
    // upper end where the count is known, or see from the read that the stream ended.
    return static_cast<uint64_t>(i);
}

[[noreturn]] void PastTheEnd(const Capture& capture, uint64_t index) {
    std::string text = capture.Name() + ": frame index " + std::to_string(index) + " is out of range";
    if (capture.info.frames >= 0) text += " (" + std::to_string(capture.info.frames) + " frames)";
    else text += " (the stream ended before it)";
    Raise(PyExc_IndexError, text);
}

struct FreeRecord {
    void operator()(KelImage* image) const { FreeKelImage(image); }
};

// The picture of frame `index` (or the next one), or a null array (got
// false) past the end.
py::object ReadImage(Capture& capture, uint64_t index, const ColourArgument& colour) {
    std::unique_ptr<KelImage, FreeRecord> record;
    bool got = false;
    KelStatus status = KEL_OK;
    KelCaptureReport report{};
    const KelColourRule rule = colour.Rule();
    capture.Use([&](KelCapture* handle) {
        KelImage* out = nullptr;
        // Ownership is taken inside the call, so the record is freed even when Use goes on to
        // raise an exception of the file object.
        status = KelCaptureReadImage(handle, index, &rule, &out, &got, &report);
        record.reset(out);
    });
    // The status is looked at before `got`: a failed read raises, and only a good status with
    // nothing read means the end.
    if (status != KEL_OK) capture.Fail(status, report);
    if (!got) return py::none();
    // 16-bit pictures (uint16 arrays) where asked for, or by default of frames of more than 8 bits.
    const bool deep = colour.depth == 16 || (colour.depth == 0 && capture.info.bitDepth > 8);
    // The kind must match the record the library made, so it follows the same depth rule: 10-bit
    // frames give a 16-bit kind by default and an 8-bit one with depth=8.
    const kelimage::Kind kind = capture.Grey() ? (deep ? kelimage::Kind::Grey16 : kelimage::Kind::Grey)
                                               : (deep ? kelimage::Kind::Colour16 : kelimage::Kind::Colour);
    // The record passes from the unique_ptr to the Image and on to the array, whose capsule frees
    // it at the end.
    return ToArray(Adopted(record.release(), kind));
}

py::object Picture(Capture& capture, const py::object& index, const py::object& matrix, const py::object& range,
                   const py::object& chroma, const py::object& siting, const py::object& depth) {
    capture.CheckOpen();
    const ColourArgument colour(matrix, range, chroma, siting, depth);
    // A colour rule that cannot be used is refused before any reading, so on a pipe the mistake
    // does not cost a frame.
    colour.CheckRange(capture.handle);
    const uint64_t frame = FrameIndex(capture, index);
    // Where the length is known, a bad index is refused without a library call. For a pipe the end
    // shows only in the read below, which then gives None.
    if (capture.info.frames >= 0 && frame >= static_cast<uint64_t>(capture.info.frames)) PastTheEnd(capture, frame);
    py::object picture = ReadImage(capture, frame, colour);
    if (picture.is_none()) PastTheEnd(capture, frame);
    return picture;
}

py::array_t<uint8_t> Raw(Capture& capture, const py::object& index) {
    capture.CheckOpen();
    const uint64_t frame = FrameIndex(capture, index);
    if (capture.info.frames >= 0 && frame >= static_cast<uint64_t>(capture.info.frames)) PastTheEnd(capture, frame);
    // A pipe's frame is read into its array whole: the array's pages are
    // taken by the system only as the bytes arrive.
    py::array_t<uint8_t> bytes(static_cast<py::ssize_t>(capture.info.frameBytes));
    bool got = false;
    KelStatus status = KEL_OK;
    KelCaptureReport report{};
    // The pointer is fetched here, with the GIL held, because the work inside Use must not touch
    // Python objects. `bytes` keeps the memory alive meanwhile.
    unsigned char* data = bytes.mutable_data();
    const size_t size = capture.info.frameBytes;
    capture.Use([&](KelCapture* handle) { status = KelCaptureReadFrame(handle, frame, data, size, &got, &report); });
    if (status != KEL_OK) capture.Fail(status, report);
    // The stream ended before this frame, so the array is dropped and its contents are never shown
    // to the caller.
    if (!got) PastTheEnd(capture, frame);
    return bytes;
}

void Warn(const std::string& text) {
    // When the user's warning filters turn warnings into errors, the call reports failure and that
    // error comes out of the method that warned.
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0) throw py::error_already_set();
}

// Bytes after the last frame of a file, said once its frames have all been
// read, as the tool says them.
void WarnTrailing(const Capture& capture) {
    if (capture.info.trailingBytes > 0)
        Warn(capture.Name() + ": ignored " + std::to_string(capture.info.trailingBytes) + " trailing bytes");
}

// Iterating a capture: its frames in order, from the first (a file) or from
// where the reading stands (a pipe).
struct FrameIterator {
    // Keeps the Capture object alive while the iteration lasts, even if the caller has dropped it.
    py::object owner;
    // Used as a position for files only, so two iterators over one file do not disturb each other.
    // On a pipe they share the stream, and each takes whatever frame comes next.
    uint64_t next = 0;
    bool done = false;
};

py::object NextFrame(FrameIterator& it) {
    Capture& capture = it.owner.cast<Capture&>();
    if (it.done) throw py::stop_iteration();
    const bool seekable = capture.info.frames >= 0;
    // No colour names are given, so the rule holds null pointers and a depth of 0, as for the
    // defaults of capture[i] apart from its matrix check.
    py::object picture = ReadImage(capture, seekable ? it.next : KEL_NEXT_FRAME, ColourArgument(py::none(), py::none()));
    if (picture.is_none()) {
        // Set before the warning, which may itself raise; a further next() then ends quietly and
        // does not warn again.
        it.done = true;
        WarnTrailing(capture);
        throw py::stop_iteration();
    }
    // Advanced only after a picture was made, so on a file a read that failed is tried again by
    // the following next().
    ++it.next;
    return picture;
}

// ---- Conversion and noise

// The lines a long call says, kept until it returns (they come on the
// library's threads, one at a time, without the GIL).
struct Lines {
    std::vector<std::string> notes;
    uint64_t failures = 0;
    // Failure lines are counted but their text is dropped, as the reason for the failure comes
    // with the call's report. The context must be a Lines pointer.
    static void Say(void* context, bool failure, const char* line) {
        Lines& lines = *static_cast<Lines*>(context);
        try {
            if (failure) ++lines.failures;
            else lines.notes.emplace_back(line);
        } catch (...) {
            // A note lost to a full memory; the call's status still says the rest.
        }
    }
    void WarnNotes(const Capture& capture) const {
        const std::string prefix = capture.Name() + ": ";
        // Keeps the name from appearing twice: "cam.yuv: ignored 12 trailing bytes" stays as it
        // is, while "ignored 12 trailing bytes" gets "cam.yuv: " in front.
        for (const std::string& note : notes) Warn(note.compare(0, prefix.size(), prefix) == 0 ? note : prefix + note);
    }
};

// The calls of convert(): its lines, and on_picture with each picture's
// name and bytes (KelConvertOptions::written), from the threads that write
// them, each taking the GIL. The first exception a call raises stops the
// conversion (KelCaptureCancel) and is raised by convert() in its place.
// With `digests`, each picture's SHA-256 is taken of the same bytes: by
// OpenSSL's libcrypto without the GIL where the module was built with it,
// else by hashlib.
struct ConvertCalls : Lines {
    py::object onPicture;  // None: not asked
    bool digests = false;
    const Capture* capture = nullptr;
    // Filled in by the work of Convert just before the conversion starts, so that Written can
    // cancel from the library's threads.
    KelCapture* handle = nullptr;
    // Read and written with the GIL held, which is what orders the writing threads here. Once it
    // is set, later pictures are no longer passed to Python.
    std::unique_ptr<py::error_already_set> error;
    // Guards `named`. The GIL cannot do that, because Sha256Hex appends without it.
    std::mutex digestsLock;
    std::vector<std::pair<std::string, std::string>> named;  // (name, SHA-256 in hex) as they came

    static void Written(void* context, const char* name, const unsigned char* bytes, size_t size) {
        // The context was stored as a Lines pointer, which Say needs, so the way back to the
        // derived type goes through Lines as well.
        ConvertCalls& calls = *static_cast<ConvertCalls*>(static_cast<Lines*>(context));
        // Done before the GIL is asked for, so that several writing threads can hash at the same
        // time.
        const bool hashed = calls.digests && HaveSha256() && Sha256Hex(bytes, size, &calls.named, &calls.digestsLock, name);
        // With digests alone the thread is finished here and never waits for the GIL. The test for
        // None only compares pointers.
        if (hashed && calls.onPicture.is_none()) return;
        py::gil_scoped_acquire gil;
        // The conversion may deliver more pictures after it was told to stop; they are not
        // reported to a callback that has already failed.
        if (calls.error) return;
        try {
            if (calls.digests && HaveSha256() && !hashed) {
                PyErr_NoMemory();  // the digest's only failure: no memory for its context or the list
                throw py::error_already_set();
            }
            if (calls.digests && !HaveSha256()) {
                py::object view = py::memoryview::from_memory(bytes, static_cast<py::ssize_t>(size));
                std::string hex = py::module_::import("hashlib").attr("sha256")(view).attr("hexdigest")().cast<std::string>();
                view.attr("release")();
                // Taking this lock under the GIL cannot block both, since Sha256Hex, the other
                // user of the lock, needs no GIL while it holds it.
                const std::lock_guard<std::mutex> guard(calls.digestsLock);
                calls.named.emplace_back(name, std::move(hex));
            }
            if (calls.onPicture.is_none()) return;
            // A read-only view, released after the call: the bytes are the
            // library's only for its length.
            py::memoryview view = py::memoryview::from_memory(bytes, static_cast<py::ssize_t>(size));
            // Marks this thread as being inside on_picture, and its destructor clears the mark
            // even when the callback raises. Without it, a callback that calls capture.close()
            // would wait for convert(), which in turn waits for the callback.
            struct Calling {
                explicit Calling(const Capture* c) { tCallingBack = c; }
                ~Calling() { tCallingBack = nullptr; }
            } calling(calls.capture);
            calls.onPicture(FsDecode(name), view);
            view.attr("release")();
        } catch (py::error_already_set& raised) {
            // The exception must not leave through the library's thread. It is kept, the
            // conversion is asked to stop, and Convert throws it once the threads are done.
            calls.error.reset(new py::error_already_set(std::move(raised)));
            KelCaptureCancel(calls.handle);
        }
    }
};

// KelDefaultJobs, where KELIMAGE_JOBS is unset or a count; a ValueError
// naming it where it is set to anything else, as the tool refuses it.
int DefaultJobs() {
    // A negative answer means the variable is set but is no usable count. It is refused here
    // rather than replaced by a default the user did not ask for.
    if (KelJobsVariable() < 0) {
        std::string shown;  // bytes outside printable ASCII as \xNN
        for (const char* c = std::getenv("KELIMAGE_JOBS"); c != nullptr && *c != '\0'; ++c) {
            const unsigned char byte = static_cast<unsigned char>(*c);
            char escaped[8];
            // A backslash is escaped as well, so the shown text is unambiguous: a tab appears as
            // \x09 and a real backslash as \x5c. Four characters and the NUL fit the buffer.
            std::snprintf(escaped, sizeof escaped, byte >= 0x20 && byte < 0x7f && byte != '\\' ? "%c" : "\\x%02x", byte);
            shown += escaped;
        }
        Raise(PyExc_ValueError, "KELIMAGE_JOBS must be a whole number from 1 to " + std::to_string(KEL_MOST_JOBS) +
                                    ", not '" + shown + "'");
    }
    return KelDefaultJobs();
}

uint64_t Convert(Capture& capture, const py::object& outDir, const py::object& jobs, const py::object& start,
                 const py::object& skip, const py::object& frames, const py::object& format, const py::object& name,
                 const py::object& matrix, const py::object& range, const py::object& pngLevel,
                 const py::object& quality, bool sync, const py::object& depth, const py::object& chroma,
                 const py::object& siting, const py::object& onPicture, const py::object& digests) {
    // Arguments are checked and copied into plain C options first, with the GIL held; the
    // conversion then runs without touching them. The options point into `directory`, `pattern`
    // and `colour`, which must therefore stay in scope until the call returns.
    capture.CheckOpen();
    // Checked up front, so that a wrong callback is refused before any picture has been written.
    if (!onPicture.is_none() && !PyCallable_Check(onPicture.ptr()))
        throw py::type_error("on_picture must be a callable (name, data) or None, not " +
                             std::string(py::str(py::type::of(onPicture).attr("__name__"))));
    if (!digests.is_none() && !py::isinstance<py::dict>(digests))
        throw py::type_error("digests must be a dict or None, not " +
                             std::string(py::str(py::type::of(digests).attr("__name__"))));
    KelConvertOptions options = KelDefaultConvertOptions();
    const std::string directory = FsPath(outDir);
    options.directory = directory.c_str();
    std::string pattern;
    if (!name.is_none()) {
        pattern = FsPath(name);
        options.name = pattern.c_str();
    }
    options.format = FormatArgument(format);
    const ColourArgument colour(matrix, range, chroma, siting, depth);
    options.colour = colour.Rule();
    const long long first = IntArgument(start, "start");
    if (first < 0) Raise(PyExc_ValueError, "start must be 0 or more, not " + std::to_string(first));
    options.start = first;
    const long long passed = IntArgument(skip, "skip");
    if (passed < 0) Raise(PyExc_ValueError, "skip must be 0 or more, not " + std::to_string(passed));
    options.skip = static_cast<uint64_t>(passed);
    // None leaves the library's default in place. A 0 is refused here rather than handed on as a
    // count.
    if (!frames.is_none()) {
        const long long count = IntArgument(frames, "frames");
        if (count < 1) Raise(PyExc_ValueError, "frames must be at least 1, not " + std::to_string(count));
        options.frames = static_cast<uint64_t>(count);
    }
    if (!jobs.is_none()) {
        const long long n = IntArgument(jobs, "jobs");
        if (n < 1 || n > KEL_MOST_JOBS)
            Raise(PyExc_ValueError,
                  "jobs must be from 1 to " + std::to_string(KEL_MOST_JOBS) + ", not " + std::to_string(n));
        options.jobs = static_cast<int>(n);
    } else {
        // Without `jobs` the environment decides, so a malformed KELIMAGE_JOBS stops a conversion
        // that gives no number of its own, and only such a one.
        options.jobs = DefaultJobs();
    }
    if (!pngLevel.is_none()) {
        const long long level = IntArgument(pngLevel, "png_level");
        // Clamped rather than just cast, so that a huge value stays out of range: 2**32 + 6
        // becomes INT_MAX, where a cast could have made it 6.
        options.pngLevel = level < INT_MIN ? INT_MIN : level > INT_MAX ? INT_MAX : static_cast<int>(level);
    }
    if (!quality.is_none()) {
        const long long q = IntArgument(quality, "quality");
        // JPEG only, as the tool has it: by the format, else by the name.
        std::string extension = pattern.substr(pattern.rfind('.') == std::string::npos ? pattern.size() : pattern.rfind('.'));
        for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // An explicit format outweighs the name: with format="png" a pattern ending in .jpg does
        // not make quality acceptable. Without a format, "cam_%04d.JPG" counts as JPEG because the
        // extension was put in lower case.
        const bool jpeg = options.format == KEL_FORMAT_JPEG ||
                          (options.format == KEL_FORMAT_UNKNOWN && (extension == ".jpg" || extension == ".jpeg"));
        if (!jpeg) Raise(PyExc_ValueError, "quality is for JPEG pictures (format=\"jpeg\")");
        options.jpegQuality = q < INT_MIN ? INT_MIN : q > INT_MAX ? INT_MAX : static_cast<int>(q);
    }
    options.writeFlags = sync ? KEL_WRITE_SYNC : KEL_WRITE_DEFAULT;
    ConvertCalls lines;
    lines.onPicture = onPicture;
    lines.digests = !digests.is_none();
    lines.capture = &capture;
    options.message = &Lines::Say;
    // Cast to Lines before it becomes a void pointer, because Say and Written both turn it back
    // into exactly that type.
    options.context = static_cast<Lines*>(&lines);
    // Left unset when neither a callback nor digests are wanted, so that a plain conversion makes
    // no call for each picture.
    if (!onPicture.is_none() || lines.digests) options.written = &ConvertCalls::Written;
    uint64_t written = 0;
    KelStatus status = KEL_OK;
    KelCaptureReport report{};
    // Runs on a thread without the GIL, so it does no more than store the handle and make the
    // library call; the results come back through the locals.
    capture.UseInterruptibly([&](KelCapture* handle) {
        lines.handle = handle;
        status = KelCaptureConvert(handle, &options, &written, &report);
    });
    // Goes before the status, since a conversion stopped by the callback would otherwise be
    // reported as cancelled and hide the reason.
    if (lines.error) throw std::move(*lines.error);
    // The caller's dict is touched only now, with the GIL held and the writing threads finished.
    // It comes before the status check, so pictures written before a failure still get their
    // digests.
    if (lines.digests) {
        py::dict filled = py::reinterpret_borrow<py::dict>(digests);
        for (const auto& [picture, hex] : lines.named) filled[FsDecode(picture)] = hex;
    }
    lines.WarnNotes(capture);
    if (status != KEL_OK) {
        // The report carries one reason, so with three failures " (and 2 more failures)" is added.
        // The bound leaves room for the terminating NUL, and a long reason cuts the addition
        // short.
        if (lines.failures > 1) {
            const std::string more = " (and " + std::to_string(lines.failures - 1) + " more failures)";
            std::strncat(report.reason, more.c_str(), sizeof report.reason - std::strlen(report.reason) - 1);
        }
        capture.Fail(status, report);
    }
    return written;
}

// A figure as `kelimage noise --json` prints it and json reads it back:
// single-precision means with 9 digits, the rest with 17 (all of a double).
double Printed(double value, int digits) {
    // Nine digits turn the single-precision 0.1, which is 0.10000000149011612 as a double, into
    // 0.100000001; with seventeen a double comes back unchanged.
    char text[40];
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    return std::strtod(text, nullptr);
}

py::dict Noise(Capture& capture, const py::object& skip, const py::object& frames, const py::object& planes, bool map) {
    capture.CheckOpen();
    KelNoiseOptions options = KelDefaultNoiseOptions();
    const long long passed = IntArgument(skip, "skip");
    if (passed < 0) Raise(PyExc_ValueError, "skip must be 0 or more, not " + std::to_string(passed));
    options.skip = static_cast<uint64_t>(passed);
    const long long count = IntArgument(frames, "frames");
    if (count < 0) Raise(PyExc_ValueError, "frames must be at least 2, not " + std::to_string(count));
    options.frames = static_cast<uint64_t>(count);
    const std::string which = TextArgument(planes, "planes");
    if (which != "y" && which != "yuv") Raise(PyExc_ValueError, "planes must be \"y\" or \"yuv\", not '" + which + "'");
    // "y" measures the luma plane alone; "yuv" asks for the chroma planes as well.
    options.chroma = which == "yuv";
    options.map = map;
    Lines lines;
    options.message = &Lines::Say;
    options.context = &lines;
    KelNoiseResult result;
    // Zeroed so that result.map is null unless the library sets it; the unique_ptr below takes
    // that pointer whatever the status says.
    std::memset(&result, 0, sizeof result);
    result.structSize = sizeof result;
    KelStatus status = KEL_OK;
    KelCaptureReport report{};
    capture.UseInterruptibly([&](KelCapture* handle) { status = KelCaptureNoise(handle, &options, &result, &report); });
    // Taken over before WarnNotes or Fail can throw, so the map is freed on those paths too.
    std::unique_ptr<KelImage, FreeRecord> picture(result.map);
    lines.WarnNotes(capture);
    if (status != KEL_OK) capture.Fail(status, report);

    const KelCaptureInfo& info = capture.info;
    py::dict figures;
    figures["stream"] = FsDecode(info.name);
    figures["width"] = info.width;
    figures["height"] = info.height;
    figures["layout"] = std::string(info.layout);
    // An unknown rate leaves the key out altogether, so callers have to ask for it with get().
    if (info.rateNumerator != 0 && info.rateDenominator != 0) {
        py::dict rate;
        rate["numerator"] = info.rateNumerator;
        rate["denominator"] = info.rateDenominator;
        figures["rate"] = rate;
    }
    figures["skip"] = options.skip;
    // The number comes from the library's result, while `skip` above repeats the request.
    figures["frames"] = result.frames;
    py::list planeList;
    const auto where = [](const KelNoisePixel& at) {
        py::dict pixel;
        pixel["x"] = at.x;
        pixel["y"] = at.y;
        pixel["variance"] = Printed(at.variance, 17);
        return pixel;
    };
    for (int p = 0; p < result.planes; ++p) {
        const KelNoisePlane& plane = result.plane[p];
        py::dict entry;
        entry["plane"] = std::string(1, plane.name);
        entry["width"] = plane.width;
        entry["height"] = plane.height;
        entry["accumulation"] = plane.single ? "single" : "double";
        // The digits follow the precision the plane was accumulated in. Printing a
        // single-precision mean with 17 would show digits that carry no information and would
        // differ from the tool's output.
        entry["mean_variance"] = Printed(plane.meanVariance, plane.single ? 9 : 17);
        entry["noise"] = Printed(plane.noise, 17);
        entry["least"] = where(plane.least);
        entry["most"] = where(plane.most);
        planeList.append(entry);
    }
    figures["planes"] = planeList;
    // Both entries appear together or not at all, since the white level means nothing without the
    // map.
    if (picture) {
        figures["map"] = ToArray(Adopted(picture.release(), kelimage::Kind::Grey));
        figures["map_white"] = Printed(result.mapWhite, 17);
    }
    return figures;
}

// The capture's report page in out_dir, as `kelimage report` writes it.
py::dict Report(Capture& capture, const py::object& outDir, const py::object& skip, const py::object& frames,
                const py::object& every, const py::object& thumb, const py::object& matrix, const py::object& range,
                bool sync, const py::object& chroma, const py::object& siting) {
    capture.CheckOpen();
    KelPageOptions options = KelDefaultPageOptions();
    const std::string directory = FsPath(outDir);
    const ColourArgument colour(matrix, range, chroma, siting);
    options.colour = colour.Rule();
    const long long passed = IntArgument(skip, "skip");
    if (passed < 0) Raise(PyExc_ValueError, "skip must be 0 or more, not " + std::to_string(passed));
    options.skip = static_cast<uint64_t>(passed);
    // `frames`, `every` and `thumb` change the options only when given, so that None means the
    // library's own default.
    if (!frames.is_none()) {
        const long long count = IntArgument(frames, "frames");
        if (count < 1) Raise(PyExc_ValueError, "frames must be at least 1, not " + std::to_string(count));
        options.frames = static_cast<uint64_t>(count);
    }
    if (!every.is_none()) {
        const long long step = IntArgument(every, "every");
        if (step < 1) Raise(PyExc_ValueError, "every must be at least 1, not " + std::to_string(step));
        options.every = static_cast<uint64_t>(step);
    }
    if (!thumb.is_none()) {
        const auto box = thumb.cast<std::pair<long long, long long>>();
        // The bounds are tested on the long long values, before the casts to int32_t could change
        // them.
        if (box.first < 1 || box.second < 1 || box.first > 4096 || box.second > 4096)
            Raise(PyExc_ValueError, "thumb must be (width, height), each from 1 to 4096");
        options.thumbWidth = static_cast<int32_t>(box.first);
        options.thumbHeight = static_cast<int32_t>(box.second);
    }
    options.writeFlags = sync ? KEL_WRITE_SYNC : KEL_WRITE_DEFAULT;
    Lines lines;
    options.message = &Lines::Say;
    options.context = &lines;
    KelPageSummary summary;
    // Zeroed and given its size before the call, like the result in Noise, so that no field is
    // read uninitialised below.
    std::memset(&summary, 0, sizeof summary);
    summary.structSize = sizeof summary;
    KelStatus status = KEL_OK;
    KelCaptureReport report{};
    capture.UseInterruptibly([&](KelCapture* handle) {
        status = KelCaptureWritePage(handle, directory.c_str(), &options, &summary, &report);
    });
    lines.WarnNotes(capture);
    if (status != KEL_OK) capture.Fail(status, report);
    py::dict result;
    // Built from the directory as it was given, so a relative out_dir yields a relative path:
    // "out" gives "out/index.html".
    result["page"] = FsDecode(directory + "/index.html");
    result["frames"] = summary.frames;
    result["thumbnails"] = summary.thumbnails;
    // The step comes from the summary rather than from the argument, so the caller learns the one
    // used when `every` was left out.
    result["every"] = summary.every;
    result["noise"] = summary.noise;
    return result;
}

py::object PictureName(Capture& capture, const py::object& number, const py::object& name, const py::object& format) {
    capture.CheckOpen();
    const long long n = IntArgument(number, "number");
    std::string pattern;
    if (!name.is_none()) pattern = FsPath(name);
    const KelFormat chosen = FormatArgument(format);
    char text[4096];
    KelStatus status = KEL_OK;
    KelCaptureReport report{};
    // Goes through Use although no frame is wanted, so it waits for a convert() or noise() running
    // in another thread and is refused from inside on_picture.
    capture.Use([&](KelCapture* handle) {
        status = KelCapturePictureName(handle, name.is_none() ? nullptr : pattern.c_str(), chosen, n, text,
                                       sizeof text, &report);
    });
    if (status != KEL_OK) capture.Fail(status, report);
    return FsDecode(text);
}

// Values without a case of their own are shown as "default".
const char* FromName(KelCaptureFrom from) {
    switch (from) {
        case KEL_FROM_REQUEST:
            return "request";
        case KEL_FROM_HEADER:
            return "header";
        case KEL_FROM_NAME:
            return "name";
        default:
            return "default";
    }
}

std::string Repr(const Capture& capture) {
    // Reads the stored description only, so it works on a closed capture and while another thread
    // is reading. A file gives, for example, "<kelimage.Capture 'cap.yuv' 1280x720 nv12, 10
    // frames>".
    const KelCaptureInfo& info = capture.info;
    std::string text = "<kelimage.Capture " + std::string(py::repr(FsDecode(info.name))) + " " +
                       std::to_string(info.width) + "x" + std::to_string(info.height) + " " + info.layout;
    if (info.y4m) text += " YUV4MPEG2";
    text += info.frames >= 0 ? ", " + std::to_string(info.frames) + (info.frames == 1 ? " frame" : " frames") : ", a pipe";
    if (capture.handle == nullptr) text += ", closed";
    return text + ">";
}

}  // namespace

// Binds the functions above to Python. The properties read the description taken at opening and
// need neither the lock nor an open handle; the methods that reach the library check for a closed
// capture themselves.
void RegisterCapture(py::module_& m) {
    m.attr("MOST_JOBS") = KEL_MOST_JOBS;
    m.attr("HAVE_SHA256") = HaveSha256();
    m.def("default_jobs", &DefaultJobs,
          "The workers convert() uses when given no jobs: KELIMAGE_JOBS where it is set (a whole number\n"
          "from 1 to MOST_JOBS; ValueError for anything else), else the CPUs this process may use (its\n"
          "affinity mask and its cgroup's CPU quota), at most 64.");
    // Has no constructor on the Python side: iter(capture) is the way to get one.
    py::class_<FrameIterator>(m, "_CaptureFrames")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &NextFrame);

    py::class_<Capture>(m, "Capture",
                        "A capture: raw frames of any layout of LAYOUTS, or a YUV4MPEG2 stream, opened by the capture\n"
                        "library as the kelimage tool opens it.\n"
                        "\n"
                        "Capture(source, width=None, height=None, layout=None): source is a path (str, bytes,\n"
                        "os.PathLike; \"-\" is a file of that name), a file descriptor (read from its position,\n"
                        "never closed) or a binary file object with readinto() or read() (a pipe, sys.stdin.buffer,\n"
                        "io.BytesIO). A YUV4MPEG2 header gives the size and the layout; for raw frames the\n"
                        "arguments, else the file's name (cam_1280x720_nv12.yuv), else uyvy422; raw frames of no\n"
                        "size are refused. A file reads any frame; a pipe or a file object reads forward only.\n"
                        "\n"
                        "capture[i] and iteration give the frames' pictures: H x W x 3 RGB uint8 arrays by the\n"
                        "converter's formula (H x W grey for gray). Every read runs with the GIL released.")
        .def(py::init(&Open), py::arg("source"), py::arg("width") = py::none(), py::arg("height") = py::none(),
             py::arg("layout") = py::none())
        .def_property_readonly("width", [](const Capture& c) { return c.info.width; })
        .def_property_readonly("height", [](const Capture& c) { return c.info.height; })
        .def_property_readonly("layout", [](const Capture& c) { return std::string(c.info.layout); },
                               "ffmpeg's name of the frames' layout: \"uyvy422\", \"nv12\", ...")
        .def_property_readonly("bit_depth", [](const Capture& c) { return c.info.bitDepth; })
        .def_property_readonly("channels", [](const Capture& c) { return c.info.channels; },
                               "of the pictures: 1 (gray) or 3")
        .def_property_readonly("y4m", [](const Capture& c) { return c.info.y4m; })
        .def_property_readonly("seekable", [](const Capture& c) { return c.info.seekable; },
                               "whether any frame can be read (a regular file), else forward only")
        .def_property_readonly(
            "rate",
            [](const Capture& c) -> py::object {
                // A zero in either part stands for an unknown rate, and testing the denominator
                // also keeps Fraction from dividing by zero. Fraction reduces what it gets, so
                // 50/2 reads as 25, while 30000/1001 stays exact.
                if (c.info.rateNumerator == 0 || c.info.rateDenominator == 0) return py::none();
                return py::module_::import("fractions").attr("Fraction")(c.info.rateNumerator, c.info.rateDenominator);
            },
            "frames a second as a fractions.Fraction, or None when not known")
        .def_property_readonly(
            "interlace",
            [](const Capture& c) -> py::object {
                // Both '?' and a NUL mean that the stream said nothing about its fields.
                if (c.info.interlace == '?' || c.info.interlace == '\0') return py::none();
                return py::str(std::string(1, c.info.interlace));
            },
            "'p' progressive, 't' top or 'b' bottom field first, 'm' mixed; None when not known")
        .def_property_readonly(
            "frames",
            [](const Capture& c) -> py::object {
                // The negative count inside becomes None here, whereas len() below has to raise
                // because it can only give a number.
                if (c.info.frames < 0) return py::none();
                return py::int_(c.info.frames);
            },
            "whole frames, or None for a pipe or a file object")
        .def_property_readonly("trailing_bytes", [](const Capture& c) { return c.info.trailingBytes; },
                               "bytes after the last whole frame of a file (0 where not known)")
        .def_property_readonly("frame_bytes", [](const Capture& c) { return c.info.frameBytes; },
                               "of one raw frame (YUV4MPEG2: without its FRAME line)")
        .def_property_readonly("picture_bytes", [](const Capture& c) { return c.info.pictureBytes; })
        .def_property_readonly("size_from", [](const Capture& c) { return FromName(c.info.sizeFrom); },
                               "\"request\", \"header\" or \"name\"")
        .def_property_readonly("layout_from", [](const Capture& c) { return FromName(c.info.layoutFrom); },
                               "\"request\", \"header\", \"name\" or \"default\"")
        .def_property_readonly("name", [](const Capture& c) { return FsDecode(c.info.name); },
                               "the capture's name in messages")
        .def_property_readonly("closed", [](const Capture& c) { return c.handle == nullptr; })
        .def("__len__",
             [](const Capture& c) {
                 c.CheckOpen();
                 // It has to be a TypeError: list(capture) asks for the length as a hint, and
                 // Python passes over a TypeError there but not over other exceptions, so a pipe
                 // can still be turned into a list.
                 if (c.info.frames < 0) Raise(PyExc_TypeError, c.Name() + ": the number of frames of a pipe is not known");
                 return static_cast<py::ssize_t>(c.info.frames);
             })
        .def("__getitem__",
             [](Capture& c, const py::object& index) { return Picture(c, index, py::none(), py::none(), py::none(), py::none(), py::none()); })
        .def("__iter__",
             [](py::object self) {
                 // A closed capture is refused when the loop starts, not only at its first frame.
                 // The iterator is given the Python object itself and so keeps it alive.
                 self.cast<Capture&>().CheckOpen();
                 return FrameIterator{self};
             })
        .def("picture", &Picture, py::arg("index"), py::arg("matrix") = "auto", py::arg("range") = py::none(),
             py::arg("chroma") = py::none(), py::arg("siting") = py::none(),
             py::arg("depth") = py::none(),
             "The picture of frame `index` (0-based; negative counts from the end of a file) by the colour\n"
             "rule: matrix \"auto\" (the stream's matrix tag, else the converter's formula), \"exact\" (the\n"
             "formula), \"bt601\", \"bt709\" or \"bt2020\"; range \"limited\" or \"full\", with a standard\n"
             "matrix only (default: the stream's tag, else limited); chroma \"nearest\" (default) or \"linear\"\n"
             "(with a standard matrix); siting of 4:2:0 chroma \"left\", \"center\" or \"topleft\" (default:\n"
             "the stream's, else left); depth 8 (uint8) or 16 (uint16; default for frames of more than 8 bits,\n"
             "which need a standard matrix). IndexError past the end.")
        .def("raw", &Raw, py::arg("index"), "The raw bytes of frame `index` as a 1-D uint8 array (frame_bytes long).")
        .def("convert", &Convert, py::arg("out_dir") = ".", py::kw_only(), py::arg("jobs") = py::none(),
             py::arg("start") = 1, py::arg("skip") = 0, py::arg("frames") = py::none(), py::arg("format") = py::none(),
             py::arg("name") = py::none(), py::arg("matrix") = "auto", py::arg("range") = py::none(),
             py::arg("png_level") = py::none(), py::arg("quality") = py::none(), py::arg("sync") = false,
             py::arg("depth") = py::none(),
             py::arg("chroma") = py::none(), py::arg("siting") = py::none(),
             py::arg("on_picture") = py::none(), py::arg("digests") = py::none(),
             "Converts frames skip ... skip + frames - 1 to numbered picture files in out_dir (which must\n"
             "exist), as `kelimage convert` does: the same names and bytes. Frame skip + k becomes picture\n"
             "start + k, named by `name` (one integer conversion, rgb_%4.4d.ppm by default) in `format`\n"
             "(ppm, pgm for gray, png or jpeg; default: by the name's extension). jobs: frames converted at\n"
             "once, 1 to MOST_JOBS (default: default_jobs()); png_level 0 ... 9; quality 1 ... 100 (JPEG); sync: each picture on\n"
             "disk before it is named. Returns the number of pictures written. Notes (trailing bytes)\n"
             "are warnings; a picture that could not be written raises OSError after the others are written.\n"
             "on_picture(name, data): called for each PPM (PGM) picture once it is named, with its file name\n"
             "and the bytes written to it (a read-only memoryview, valid only during the call: hash them,\n"
             "copy them), from the thread that wrote it; an exception it raises stops the conversion and is\n"
             "raised here. digests: a dict that receives, for each PPM (PGM) picture written, its name and the\n"
             "SHA-256 of those bytes in hex, taken as each is written (by OpenSSL without the GIL where the\n"
             "module has it, HAVE_SHA256, else by hashlib). ValueError for PNG or JPEG pictures with either.")
        .def("noise", &Noise, py::arg("skip") = 0, py::arg("frames") = 10, py::arg("planes") = "y",
             py::arg("map") = false,
             "The temporal noise of `frames` frames after `skip`: the object of `kelimage noise --json` as\n"
             "a dict (stream, width, height, layout, rate where known, skip, frames, planes). planes \"y\" or\n"
             "\"yuv\". With map=True also \"map\", the luma noise map as a grey array (the noisiest pixel\n"
             "white), and \"map_white\", the temporal standard deviation white stands for.")
        .def("report", &Report, py::arg("out_dir"), py::kw_only(), py::arg("skip") = 0, py::arg("frames") = py::none(),
             py::arg("every") = py::none(), py::arg("thumb") = py::none(), py::arg("matrix") = "auto",
             py::arg("range") = py::none(), py::arg("sync") = false, py::arg("chroma") = py::none(),
             py::arg("siting") = py::none(),
             "Writes the capture's report page into out_dir (made when missing), as `kelimage report` does:\n"
             "index.html, a PNG thumbnail of each frame shown, noise.png and noise.json. frames: at most this\n"
             "many after skip (default all); every: a thumbnail of every k-th frame (default: every frame up\n"
             "to 120, past that the step that gives at most 120); thumb: the (width, height) box each\n"
             "thumbnail is fitted into (default (160, 120)). Returns {page, frames, thumbnails, every, noise}.\n"
             "ValueError without PNG (HAVE_PNG).")
        .def("picture_name", &PictureName, py::arg("number"), py::arg("name") = py::none(),
             py::arg("format") = py::none(),
             "The file name convert() gives picture `number` for the name pattern and format.")
        .def("cancel", &Capture::Cancel,
             "Asks the convert() or noise() running on this capture (in another thread) to stop: it raises\n"
             "ValueError('cancelled ...') once stopped; the pictures written stay, none is left partial.\n"
             "Ctrl-C (KeyboardInterrupt) does the same. The capture stays cancelled.")
        .def("close", &Capture::Close, "Closes the capture (and the file it opened; never a descriptor or file object).")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Capture& c, const py::args&) {
            c.Close();
            // False lets an exception from the with block go on to the caller.
            return false;
        })
        .def("__repr__", &Repr);
}

}  // namespace kelpy
