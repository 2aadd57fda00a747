// Picture files for the module: load, load_info and save, over the
// toolkit's formats (KelFormats.h): PBM, PGM, PPM (plain or binary, any
// maximum value), PAM and, where the library has them, PNG (libspng),
// JPEG (libjpeg) and TIFF (libtiff); saving through the toolkit's safe writer.
#include "Module.h"

#include <kelimage/KelFormats.h>

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

namespace kelpy {
namespace {

// A failure of a formats call: a system failure by its status and errno,
// any other by the reason the library gave, after the status's text (the
// reason alone for an argument the library refused).
void CheckFormat(KelStatus status, const std::string& name, const KelPictureInfo& info) {
    // Must run with the interpreter lock held again and before the caller uses any result, since a
    // failed status leaves by the exception and the code after this call counts on success.
    if (status == KEL_OK) return;
    // For these three the library's reason is left out and savedErrno is used. It was recorded
    // with the failure, while the live errno may have been overwritten by later calls.
    if (status == KEL_CANNOT_OPEN || status == KEL_CANNOT_READ || status == KEL_CANNOT_WRITE)
        throw Failure(status, name, info.savedErrno);
    // A status text "A" with reason "B" gives "A: B". A reason equal to the status text is not
    // repeated, and an empty one adds nothing.
    std::string text = KelStatusText(status);
    if (status == KEL_BAD_ARGUMENT && info.reason[0] != '\0')
        text = info.reason;
    else if (info.reason[0] != '\0' && text != info.reason)
        text += std::string(": ") + info.reason;
    throw Failure(status, name, 0, text);
}

// A directory opens and then fails to read; the system's own reason is the
// better one.
void RefuseDirectory(const std::string& path) {
    // A path that stat cannot examine, such as a missing file, passes through here, so the library
    // call that follows reports that failure. stat follows links, so a link to a directory is
    // refused as well.
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) throw Failure(KEL_CANNOT_READ, path, EISDIR);
}

std::string Lower(std::string text) {
    // tolower is undefined for negative values, and char may be signed, so each byte goes through
    // unsigned char first.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The format's number is its bit position in the mask: a format numbered 3 is tested with 1 << 3,
// which is 8.
bool Built(KelFormat format) { return (KelFormatsBuilt() & (1u << format)) != 0; }

py::array Load(const Arguments& args) {
    KelDecodeOptions options = KelDefaultDecodeOptions();
    // depth 8: every picture as uint8 (the default); None: the file's own,
    // uint16 where its samples have more than 8 bits.
    if (args.IsNone(1))
        options.keep16Bit = true;
    else if (args.Whole(1) != 8)
        args.Refuse("depth must be 8 (every picture as uint8) or None (uint16 where the file's samples have more "
                    "than 8 bits), not " + args.Shown(1));
    // Stays null until a decoder fills it; it is handed to Adopted only once CheckFormat has
    // passed the status.
    KelImage* image = nullptr;
    KelPictureInfo info = KelDefaultPictureInfo();
    KelStatus status;
    std::string name;
    // Buffers are tested before paths because PyOS_FSPath accepts bytes too: a bytes object is
    // therefore always file content here, never a file name.
    if (BufferBytes::Is(args, 0)) {
        // Declared before the lock is released, so it is destroyed after the lock is taken back,
        // and its memory stays held for the whole decode.
        const BufferBytes bytes(args, 0, true);
        name = "<bytes>";
        py::gil_scoped_release release;
        status = KelDecodeMemory(bytes.data(), bytes.size(), &options, &image, &info);
    } else {
        // The call is only a test of the type. It returns a new reference, which the temporary
        // object takes over and drops at once.
        if (!py::reinterpret_steal<py::object>(PyOS_FSPath(args[0].ptr()))) {
            // PyOS_FSPath has left its own Python error set; it is cleared so that the clearer
            // message below is the one raised.
            PyErr_Clear();
            args.WrongType(0, "a path (str or os.PathLike) or the file's bytes (bytes or a buffer)");
        }
        name = args.Path(0);
        py::gil_scoped_release release;
        // Inside the released section because stat can block on a slow disk. If it throws,
        // unwinding takes the lock back before the exception reaches Python.
        RefuseDirectory(name);
        status = KelDecodePath(name.c_str(), &options, &image, &info);
    }
    CheckFormat(status, name, info);
    return ToArray(Adopted(image, static_cast<kelimage::Kind>(info.kind)));
}

py::dict LoadInfo(const Arguments& args) {
    const std::string name = args.Path(0);
    const KelDecodeOptions options = KelDefaultDecodeOptions();
    KelPictureInfo info = KelDefaultPictureInfo();
    KelStatus status;
    {
        // The braces end the release before the dict is built, since creating Python objects needs
        // the lock.
        py::gil_scoped_release release;
        RefuseDirectory(name);
        status = KelReadHeaderPath(name.c_str(), &options, &info);
    }
    CheckFormat(status, name, info);
    py::dict result;
    // Lower case, so that the value has the same form as the names ChosenFormat compares.
    result["format"] = Lower(KelFormatName(info.format));
    result["width"] = info.width;
    result["height"] = info.height;
    result["maxval"] = info.maxval;
    result["kind"] = info.kind == KEL_COLOUR ? "colour" : "grey";
    result["alpha"] = info.alphaDropped;
    result["channels"] = KelPictureChannels(&info);
    result["bit_depth"] = KelPictureBitDepth(&info);
    return result;
}

// The format argument `format` names (or, when it is None, the path's
// extension).
KelFormat ChosenFormat(const Arguments& args, size_t format, const std::string& path) {
    if (args.IsNone(format)) {
        // PBM can be recognised from an extension but is refused along with unknown ones, as the
        // module reads it and does not write it.
        const KelFormat chosen = KelFormatFromName(path.c_str());
        if (chosen == KEL_FORMAT_UNKNOWN || chosen == KEL_FORMAT_PBM)
            args.Refuse("no format given and the path " + path +
                        " has no extension this library writes (.pgm, .ppm, .pnm, .pam, .png, .jpg, .jpeg, .tif, .tiff)");
        return chosen;
    }
    // Lowered before comparing, so "PNG" and "png" choose the same format.
    const std::string name = Lower(args.Text(format));
    // The two short spellings are settled first because the loop below compares only with the
    // library's own name for each format.
    if (name == "jpg") return KEL_FORMAT_JPEG;
    if (name == "tif") return KEL_FORMAT_TIFF;
    // PBM is absent from this list, so an explicit "pbm" falls through to the refusal, just as the
    // .pbm extension does.
    for (KelFormat known : {KEL_FORMAT_PGM, KEL_FORMAT_PPM, KEL_FORMAT_PNM, KEL_FORMAT_PAM, KEL_FORMAT_PNG, KEL_FORMAT_JPEG,
                            KEL_FORMAT_TIFF})
        if (Lower(KelFormatName(known)) == name) return known;
    // No return follows: the function relies on Refuse leaving by an exception.
    args.Refuse("unknown format " + args.Shown(format) + " (use pgm, ppm, pnm, pam, png, jpeg, jpg, tiff or tif)");
}

void Save(const Arguments& args) {
    const std::string name = args.Path(1);
    // Tested before the format is chosen; otherwise an empty path without a format would be
    // reported as lacking an extension.
    if (name.empty()) args.Refuse("path is empty");
    const KelFormat chosen = ChosenFormat(args, 2, name);
    // These build checks, like the option checks after them, come before the picture is read and
    // the file is written, so a refused call leaves the path as it was.
    if (chosen == KEL_FORMAT_PNG && !Built(KEL_FORMAT_PNG))
        args.Refuse(name + ": this build writes no PNG (built without libspng)");
    if (chosen == KEL_FORMAT_JPEG && !Built(KEL_FORMAT_JPEG))
        args.Refuse(name + ": this build writes no JPEG (built without libjpeg)");
    if (chosen == KEL_FORMAT_TIFF && !Built(KEL_FORMAT_TIFF))
        args.Refuse(name + ": this build writes no TIFF (built without libtiff)");
    KelEncodeOptions options = KelDefaultEncodeOptions();
    if (!args.IsNone(4)) {
        // Text is read before the format is looked at, so a compression of the wrong type is
        // reported as such even for a PNG.
        const std::string scheme = Lower(args.Text(4));
        if (chosen != KEL_FORMAT_TIFF)
            args.Refuse("compression is for TIFF only, not for format " + Lower(KelFormatName(chosen)));
        const struct {
            const char* name;
            KelTiffCompression value;
        } kSchemes[] = {{"none", KEL_TIFF_NONE}, {"lzw", KEL_TIFF_LZW}, {"deflate", KEL_TIFF_DEFLATE},
                        {"packbits", KEL_TIFF_PACKBITS}};
        bool known = false;
        for (const auto& s : kSchemes)
            if (scheme == s.name) {
                options.tiffCompression = s.value;
                known = true;
            }
        if (!known) args.Refuse("unknown compression " + args.Shown(4) + " (use none, lzw, deflate or packbits)");
    }
    if (!args.IsNone(3)) {
        args.Whole(3);  // its type first, whatever the format
        if (chosen != KEL_FORMAT_JPEG)
            args.Refuse("quality is for JPEG only, not for format " + Lower(KelFormatName(chosen)));
        // The range is enforced here, so 0 and 101 are refused and the cast to int cannot lose
        // anything.
        options.jpegQuality = static_cast<int>(args.Whole(3, 1, 100));
    }
    const InPicture in = ReadPicture(args, 0, true);
    const bool wide = in.kind == KEL_GREY16 || in.kind == KEL_COLOUR16;
    // A uint16 array is written with maxval 65535 unless `maxval` says
    // another; the record then carries it (a copy of the samples).
    KelImage* kept = nullptr;
    if (!args.IsNone(5)) {
        if (!wide) {
            // A maxval of 255 is accepted for uint8 and changes nothing, so callers may pass it
            // for either width of sample within its range.
            if (args.Whole(5) != 255) args.Refuse("maxval of a uint8 picture is 255, not " + args.Shown(5));
        } else {
            // The floor of 256 keeps samples at two bytes: in binary PNM and PAM a maxval of 255
            // or less means one byte per sample.
            const uint32_t maxval = static_cast<uint32_t>(args.Whole(5, 256, 65535));
            // Multiplied as size_t so that the product is not computed in int. A 4000 x 3000
            // colour picture has 4000 * 3 * 3000 = 36,000,000 samples, or 72,000,000 bytes.
            const size_t samples = static_cast<size_t>(in.record.width) * (in.kind == KEL_GREY16 ? 1 : 3) *
                                   static_cast<size_t>(in.record.height);
            const auto* values = reinterpret_cast<const uint16_t*>(in.record.data);
            // Samples are checked, not clipped or scaled: with maxval 1023, a sample of 1023
            // passes and 1024 is refused. The scan treats the rows as packed, with no padding
            // between them.
            for (size_t i = 0; i < samples; ++i)
                if (values[i] > maxval)
                    args.Refuse("the picture holds a sample of " + std::to_string(values[i]) + ", over maxval " +
                                std::to_string(maxval));
            // 65535 is the default for uint16, so the caller's own record serves and no copy is
            // made.
            if (maxval != 65535) {
                Check(KelAllocImageMaxval(in.kind, maxval, in.record.width, in.record.height, &kept), name);
                // Two bytes per sample. An empty picture skips the copy, since memcpy needs valid
                // pointers even for zero bytes.
                if (samples > 0) std::memcpy(kept->data, in.record.data, samples * 2);
            }
        }
    }
    // Owns the copy from here on, so it is freed also when CheckFormat throws. When no copy was
    // made the pointer is null and the deleter is not called.
    const std::unique_ptr<KelImage, void (*)(KelImage*)> held(kept, FreeKelImage);
    KelPictureInfo report = KelDefaultPictureInfo();
    KelStatus status;
    {
        py::gil_scoped_release release;
        // The copy differs from the input only in its maxval, so in.kind describes whichever
        // record is passed.
        status = KelEncodePath(name.c_str(), kept != nullptr ? kept : &in.record, in.kind, chosen, &options, &report);
    }
    CheckFormat(status, name, report);
}

}  // namespace

void RegisterFormats(py::module_& m) {
    // Set from the same mask that Save consults, so a true value here means Save will not refuse
    // that format as unbuilt.
    m.attr("HAVE_PNG") = Built(KEL_FORMAT_PNG);
    m.attr("HAVE_JPEG") = Built(KEL_FORMAT_JPEG);
    m.attr("HAVE_TIFF") = Built(KEL_FORMAT_TIFF);
    Define(m, "load", {"source", "depth=8"},
           "The picture in a file (a path) or in memory (bytes or any buffer) as a uint8 array:\n"
           "H x W for grey, H x W x 3 for colour. Reads PBM, PGM and PPM (plain or binary, any\n"
           "maximum value, scaled to 8 bits), PAM, PNG (alpha dropped), JPEG and TIFF (8 or 16 bits,\n"
           "extra samples dropped), known by their content; PNG, JPEG and TIFF where the library has\n"
           "them (HAVE_PNG, HAVE_JPEG, HAVE_TIFF). depth=None keeps samples of more than 8 bits (a\n"
           "PNM or PAM of maxval over 255, a 16-bit PNG) as a uint16 array of the file's own values\n"
           "(load_info gives their maxval); other files still come as uint8.",
           Load);
    Define(m, "load_info", {"path"},
           "The header of a picture file alone, as a dict: format (pbm, pgm, ppm, pam, png, jpeg or tiff),\n"
           "width, height, maxval, kind (\"grey\" or \"colour\"), alpha, channels (alpha counted: 1 to 4)\n"
           "and bit_depth (the bits maxval needs). Reads no pixel data. The keys and values of\n"
           "`kelimage info --json`, but for its file.",
           LoadInfo);
    // The order of these names fixes the positions Save uses: 0 picture, 1 path, 2 format, 3
    // quality, 4 compression, 5 maxval. Moving one means changing the indexes there.
    Define(m, "save", {"picture", "path", "format=None", "quality=None", "compression=None", "maxval=None"},
           "Writes the picture in the format named by `format` or else by the path's extension\n"
           "(pgm, ppm, pam, png, jpeg or jpg, tiff or tif; pnm: the picture's own kind; a colour\n"
           "picture as pgm is its luma, (299 R + 587 G + 114 B + 500) // 1000) through the toolkit's\n"
           "safe writer: nothing stands under the path until the file is complete, a replaced file\n"
           "keeps its mode and a link keeps pointing where it pointed. `quality` (1 to 100, default\n"
           "90: 4:4:4 sampling from 90 up, 4:2:0 below) is for JPEG only; `compression` (none, the\n"
           "default, lzw, deflate or packbits) for TIFF only. A uint16 array is written with 16-bit\n"
           "samples (PNM and PAM of `maxval`, 256 to 65535, default 65535; PNG of depth 16, scaled to\n"
           "65535; TIFF of 16 bits, likewise); JPEG takes uint8 only.",
           Save);
}

}  // namespace kelpy
