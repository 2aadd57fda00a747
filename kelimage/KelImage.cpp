// The image toolkit: image store, PNM files, geometric transforms and the
// fit-to-size downscalers, all over the plain KelImage record.
#include "KelImage.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Byte count of a width x height raster of `channels` bytes a pixel, or -1
// when a size is negative or the count does not fit a signed 32-bit integer.
int64_t RasterBytes(int32_t width, int32_t height, int channels) {
    if (width < 0 || height < 0) return -1;
    const int64_t bytes = static_cast<int64_t>(width) * channels * height;
    return bytes > INT32_MAX ? -1 : bytes;
}

KelImage* AllocRecord(int32_t width, int32_t height, int channels, const char* name) {
    const int64_t bytes = RasterBytes(width, height, channels);
    KelImage* image = nullptr;
    if (bytes >= 0) image = static_cast<KelImage*>(std::malloc(sizeof(KelImage)));
    if (image == nullptr) {
        std::printf("%s: no memory\n", name);
        return nullptr;
    }
    image->width = width;
    image->height = height;
    image->stride = width;
    // An empty picture still gets a buffer of its own, so that data is never
    // null in a valid record.
    image->data = static_cast<unsigned char*>(std::malloc(bytes > 0 ? static_cast<size_t>(bytes) : 1));
    if (image->data == nullptr) {
        std::printf("%s: no memory\n", name);
        std::free(image);
        return nullptr;
    }
    return image;
}

int SaveRecord(const char* path, const KelImage* image, const char* magic, int channels,
               const char* name) {
    FILE* file = image != nullptr ? std::fopen(path, "wb") : nullptr;
    if (file == nullptr) {
        std::printf("%s: can't save %s\n", name, path);
        return 1;
    }
    const size_t bytes = static_cast<size_t>(image->width) * channels * image->height;
    bool ok = std::fprintf(file, "%s\n%d %d\n%d\n", magic, image->width, image->height, 255) > 0;
    ok = ok && std::fwrite(image->data, 1, bytes, file) == bytes;
    ok = (std::fclose(file) == 0) && ok;
    if (!ok) {
        std::printf("%s: can't save %s\n", name, path);
        return 1;
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Image store
// ---------------------------------------------------------------------------

KelImage* AllocKelImage(int32_t width, int32_t height) {
    return AllocRecord(width, height, 1, "AllocKelImage");
}

KelImage* AllocKelImagePPM(int32_t width, int32_t height) {
    return AllocRecord(width, height, 3, "AllocKelImagePPM");
}

void FreeKelImage(KelImage* image) {
    if (image == nullptr) return;
    std::free(image->data);
    std::free(image);
}

int SaveKelImagePGM(const char* path, const KelImage* image) {
    return SaveRecord(path, image, "P5", 1, "SaveKelImagePGM");
}

int SaveKelImagePPM(const char* path, const KelImage* image) {
    return SaveRecord(path, image, "P6", 3, "SaveKelImagePPM");
}

// ---------------------------------------------------------------------------
// PNM input and file names
// ---------------------------------------------------------------------------

namespace {
// Helpers of this section live in a namespace of their own, so that their
// short names stay apart from the other sections' helpers.
namespace pnm {

// First-word buffers of the two readers, kept for the whole run. A longer
// word is cut to this length less one; only its first two characters count.
constexpr int kWordCapacity = 256;
char pgmWord[kWordCapacity];
char ppmWord[kWordCapacity];

// Whitespace as the C locale's isspace has it.
bool IsSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Skips whitespace and leaves the next byte unread.
void SkipSpace(FILE* file) {
    int c;
    do {
        c = std::getc(file);
    } while (IsSpace(c));
    if (c != EOF) std::ungetc(c, file);
}

// The first word of the file, as "%s\n" reads it: leading whitespace, the
// word (cut to the buffer, the rest of it passed over), the whitespace after
// it. False when the file holds no word at all.
bool ReadFirstWord(FILE* file, char* word) {
    SkipSpace(file);
    int length = 0;
    int c;
    while ((c = std::getc(file)) != EOF && !IsSpace(c)) {
        if (length < kWordCapacity - 1) word[length++] = static_cast<char>(c);
    }
    word[length] = '\0';
    if (length == 0) return false;
    SkipSpace(file);
    return true;
}

// Reads byte by byte up to and including the next line feed. False when the
// file ends first.
bool SkipLine(FILE* file) {
    int c;
    do {
        c = std::getc(file);
    } while (c != '\n' && c != EOF);
    return c == '\n';
}

// Comment lines: each starts with '#' as the first byte read here or as the
// first byte after the previous comment's line feed. The first other byte is
// left unread. False when the file ends before such a byte.
bool SkipComments(FILE* file) {
    int c = std::getc(file);
    while (c == '#') {
        if (!SkipLine(file)) return false;
        c = std::getc(file);
    }
    if (c == EOF) return false;
    std::ungetc(c, file);
    return true;
}

// One size field as "%d" reads it (optional whitespace, optional sign,
// decimal digits), taken digit by digit. False for no digits, a negative
// value or one over INT32_MAX.
bool ReadSize(FILE* file, int32_t* value) {
    SkipSpace(file);
    int c = std::getc(file);
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = std::getc(file);
    }
    if (c < '0' || c > '9') return false;
    int64_t number = 0;
    while (c >= '0' && c <= '9') {
        number = number * 10 + (c - '0');
        if (number > INT32_MAX) return false;
        c = std::getc(file);
    }
    if (c != EOF) std::ungetc(c, file);
    if (negative && number != 0) return false;
    *value = static_cast<int32_t>(number);
    return true;
}

// Everything before the raster: the magic word, comment lines, the two
// sizes and the whitespace after them, the maximum-value field.
bool ReadHeader(FILE* file, char* word, const char* magic, int32_t* width, int32_t* height) {
    if (!ReadFirstWord(file, word) || word[0] != magic[0] || word[1] != magic[1]) return false;
    if (!SkipComments(file) || !ReadSize(file, width) || !ReadSize(file, height)) return false;
    SkipSpace(file);
    return SkipLine(file);
}

KelImage* Load(const char* path, char* word, const char* magic, int channels,
               KelImage* (*alloc)(int32_t, int32_t)) {
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        std::printf("LoadKelImagePGM: can't find %s\n", path);
        return nullptr;
    }
    // The whole header is checked before anything is allocated, so that a
    // malformed file costs one message and no memory.
    int32_t width = 0;
    int32_t height = 0;
    if (!ReadHeader(file, word, magic, &width, &height)) {
        std::printf("LoadKelImagePGM: wrong image format %s\n", path);
        std::fclose(file);
        return nullptr;
    }
    KelImage* image = alloc(width, height);  // prints its own line on failure
    if (image == nullptr) {
        std::fclose(file);
        return nullptr;
    }
    // One block straight into the buffer; what a short file leaves out is 0.
    const size_t bytes = static_cast<size_t>(width) * channels * height;
    const size_t got = std::fread(image->data, 1, bytes, file);
    if (got < bytes) std::memset(image->data + got, 0, bytes - got);
    std::fclose(file);
    return image;
}

}  // namespace pnm
}  // namespace

KelImage* LoadKelImagePGM(const char* path) {
    return pnm::Load(path, pnm::pgmWord, "P5", 1, AllocKelImage);
}

KelImage* LoadKelImagePPM(const char* path) {
    return pnm::Load(path, pnm::ppmWord, "P6", 3, AllocKelImagePPM);
}

char* StripExtension(const char* path, char* out) {
    std::memmove(out, path, std::strlen(path) + 1);
    char* dot = std::strrchr(out, '.');
    if (dot != nullptr) *dot = '\0';
    return out;
}

char* GetExtension(const char* path, char* out) {
    const char* dot = std::strrchr(path, '.');
    const char* extension = dot != nullptr ? dot + 1 : path + std::strlen(path);
    std::memmove(out, extension, std::strlen(extension) + 1);
    return out;
}

// ---------------------------------------------------------------------------
// Geometric transforms
// ---------------------------------------------------------------------------

namespace {

// The angle constant that stands for pi, and its half: the inclusive limit
// of the quarter turn. Halving is exact, so 90 degrees lands on it exactly.
constexpr double kAngleUnit = 3.1415927;
constexpr double kQuarterTurn = 1.57079635;

[[noreturn]] void EndWith(const char* line) {
    std::printf("%s", line);
    std::exit(1);
}

// Clamps one crop coordinate into 0 .. limit - 1, low end first.
int ClampCoordinate(int value, int limit) {
    if (value <= 0) value = 0;
    if (value >= limit - 1) value = limit - 1;
    return value;
}

// A canvas side from its size in double, truncated toward zero. A size no
// int can hold is handed on as -1, which the allocators refuse like any
// other impossible request, so it takes the ordinary allocation-failure way.
int32_t CanvasSide(double size) {
    if (!(size > -2147483649.0 && size < 2147483648.0)) return -1;
    return static_cast<int32_t>(size);
}

// Mirrors one grey row of w pixels, eight at a time where it can: eight
// bytes with their order reversed are eight pixels mirrored.
void MirrorRowGrey(const unsigned char* in, unsigned char* out, int32_t w) {
    int32_t x = 0;
    for (; x + 8 <= w; x += 8) {
        uint64_t chunk;
        std::memcpy(&chunk, in + x, 8);
        chunk = __builtin_bswap64(chunk);
        std::memcpy(out + (w - 8 - x), &chunk, 8);
    }
    for (; x < w; ++x) out[w - 1 - x] = in[x];
}

// Mirrors one colour row of w pixels. Result pixels 1 .. w - 2 go left to
// right, each moved as four bytes: the extra byte lands on the next result
// pixel, which is written right after it. The two end pixels, whose extra
// byte would be read or written outside the row, are moved last, bytewise.
void MirrorRowColour(const unsigned char* in, unsigned char* out, int32_t w) {
    for (int32_t x = 1; x < w - 1; ++x) {
        uint32_t pixel;
        std::memcpy(&pixel, in + 3 * static_cast<size_t>(w - 1 - x), 4);
        std::memcpy(out + 3 * static_cast<size_t>(x), &pixel, 4);
    }
    const size_t last = 3 * static_cast<size_t>(w - 1);
    for (int k = 0; k < 3; ++k) {
        out[k] = in[last + k];
        out[last + k] = in[k];
    }
}

template <int Channels>
KelImage* Mirror(const KelImage* image, const char* failure) {
    const int32_t w = image->width;
    const int32_t h = image->height;
    KelImage* result = Channels == 1 ? AllocKelImage(w, h) : AllocKelImagePPM(w, h);
    if (result == nullptr) EndWith(failure);
    if (w == 0 || h == 0) return result;
    const size_t row = static_cast<size_t>(w) * Channels;
    for (int32_t y = 0; y < h; ++y) {
        if (Channels == 1)
            MirrorRowGrey(image->data + y * row, result->data + y * row, w);
        else
            MirrorRowColour(image->data + y * row, result->data + y * row, w);
    }
    return result;
}

// Turns `image` into a new canvas. For each canvas pixel (j, i) the source
// column is trunc(((s*v + c*u) + W/2) + 0.5) and the source row
// H - trunc(((c*v - s*u) + H/2) + 0.5), with u = j - W'/2 and
// v = (H' - i) - H'/2. The products s*v and c*v depend on the row only and
// c*u and s*u on the column only, so they are formed once each; the sums
// keep their order, so every pixel comes out as the plain formula gives it.
// The canvas size of a turn by `degrees`, or false for an angle outside
// -180 .. 180. The angle is folded into the first quadrant for the size
// only: the bounding box of the turned picture, five pixels wider and higher.
bool CanvasSize(int degrees, int32_t w, int32_t h, int32_t* canvasW, int32_t* canvasH) {
    const double r = degrees * kAngleUnit / 180.0;
    double a;
    if (r >= -kQuarterTurn && r <= kQuarterTurn) {
        a = std::fabs(r);
    } else if (std::fabs(r) > kQuarterTurn && std::fabs(r) <= kAngleUnit) {
        a = kAngleUnit - std::fabs(r);
    } else {
        return false;
    }
    const double sinA = std::sin(a);
    const double cosA = std::cos(a);
    *canvasW = CanvasSide(sinA * h + cosA * w + 5.0);
    *canvasH = CanvasSide(cosA * h + sinA * w + 5.0);
    return true;
}

template <int Channels>
KelImage* Rotate(const KelImage* image, int degrees, const char* angleFailure) {
    const double r = degrees * kAngleUnit / 180.0;
    const int32_t w = image->width;
    const int32_t h = image->height;
    int32_t canvasW = 0;
    int32_t canvasH = 0;
    if (!CanvasSize(degrees, w, h, &canvasW, &canvasH)) EndWith(angleFailure);
    KelImage* canvas = Channels == 1 ? AllocKelImage(canvasW, canvasH) : AllocKelImagePPM(canvasW, canvasH);
    // Both kinds report a failed canvas with this one line.
    if (canvas == nullptr) EndWith("Error in RotatePGMImage\n");

    unsigned char background[Channels];
    for (int k = 0; k < Channels; ++k) background[k] = Channels == 1 ? 0 : kKeyColour[k];
    const size_t canvasRow = static_cast<size_t>(canvasW) * Channels;
    if (w == 0 || h == 0) {
        // No canvas pixel can map onto an empty source.
        for (int32_t i = 0; i < canvasH; ++i) {
            unsigned char* out = canvas->data + i * canvasRow;
            for (int32_t j = 0; j < canvasW; ++j, out += Channels) std::memcpy(out, background, Channels);
        }
        return canvas;
    }

    // Column products c*u and s*u for every canvas column, and one canvas
    // row of background to copy from, in one block.
    const size_t tableBytes = sizeof(double) * 2 * static_cast<size_t>(canvasW);
    double* columnC = static_cast<double*>(std::malloc(tableBytes + canvasRow + 1));
    if (columnC == nullptr) {
        FreeKelImage(canvas);
        EndWith("Error in RotatePGMImage\n");
    }
    double* columnS = columnC + canvasW;
    unsigned char* backgroundRow = reinterpret_cast<unsigned char*>(columnC) + tableBytes;
    for (int32_t j = 0; j < canvasW; ++j) std::memcpy(backgroundRow + j * Channels, background, Channels);

    const double c = std::cos(r);
    const double s = std::sin(r);
    const int32_t halfCanvasW = canvasW / 2;
    const int32_t halfCanvasH = canvasH / 2;
    for (int32_t j = 0; j < canvasW; ++j) {
        const double u = j - halfCanvasW;
        columnC[j] = c * u;
        columnS[j] = s * u;
    }

    const double halfW = w / 2;
    const double halfH = h / 2;
    // With t = trunc(x) for x in double: 0 <= t < W exactly when
    // -1 < x < W (W >= 1), and 0 <= H - t < H exactly when 1 <= x < H + 1.
    // Testing the sums themselves keeps every conversion within int range.
    const double limitX = w;
    const double limitY = h + 1.0;
    const size_t sourceRow = static_cast<size_t>(w) * Channels;
    for (int32_t i = 0; i < canvasH; ++i) {
        const double v = (canvasH - i) - halfCanvasH;
        const double sv = s * v;
        const double cv = c * v;
        const auto inside = [&](int32_t j) {
            const double xSum = ((sv + columnC[j]) + halfW) + 0.5;
            const double ySum = ((cv - columnS[j]) + halfH) + 0.5;
            return xSum > -1.0 && xSum < limitX && ySum >= 1.0 && ySum < limitY;
        };
        // Along a row both sums move monotonically with j (each step adds a
        // monotone column product and rounds), so the pixels that land in
        // the source form one run [first, end); the rest is background.
        int32_t first = 0;
        while (first < canvasW && !inside(first)) ++first;
        int32_t end = canvasW;
        while (end > first && !inside(end - 1)) --end;

        unsigned char* out = canvas->data + i * canvasRow;
        std::memcpy(out, backgroundRow, static_cast<size_t>(first) * Channels);
        std::memcpy(out + static_cast<size_t>(end) * Channels, backgroundRow,
                    static_cast<size_t>(canvasW - end) * Channels);
        out += static_cast<size_t>(first) * Channels;
        for (int32_t j = first; j < end; ++j, out += Channels) {
            const double xSum = ((sv + columnC[j]) + halfW) + 0.5;
            const double ySum = ((cv - columnS[j]) + halfH) + 0.5;
            const int32_t xs = static_cast<int32_t>(xSum);
            const int32_t ys = h - static_cast<int32_t>(ySum);
            const unsigned char* in = image->data + ys * sourceRow + static_cast<size_t>(xs) * Channels;
            for (int k = 0; k < Channels; ++k) out[k] = in[k];
        }
    }
    std::free(columnC);
    return canvas;
}

}  // namespace

KelImage* CropImage(const KelImage* image, int x0, int y0, int x1, int y1) {
    const int32_t w = image->width;
    const int32_t h = image->height;
    if (w <= 0 || h <= 0) EndWith("Error in CropImage\n");
    x0 = ClampCoordinate(x0, w);
    x1 = ClampCoordinate(x1, w);
    y0 = ClampCoordinate(y0, h);
    y1 = ClampCoordinate(y1, h);
    if (x1 < x0 || y1 < y0) EndWith("Error in CropImage\n");
    const int32_t cropW = x1 - x0 + 1;
    KelImage* result = AllocKelImage(cropW, y1 - y0 + 1);
    if (result == nullptr) EndWith("Error in CropImage\n");
    unsigned char* out = result->data;
    for (int32_t y = y0; y <= y1; ++y, out += cropW) {
        std::memcpy(out, image->data + static_cast<size_t>(y) * w + x0, static_cast<size_t>(cropW));
    }
    return result;
}

KelImage* MirrorImagePGM(const KelImage* image) { return Mirror<1>(image, "error in MirrorImagePGM\n"); }

KelImage* MirrorImagePPM(const KelImage* image) { return Mirror<3>(image, "error in MirrorImagePPM\n"); }

KelImage* RotatePGMImage(const KelImage* image, int degrees) {
    return Rotate<1>(image, degrees,
                     "Error in RotatePGMImage: Only angles in the Interval [-PI,PI] are allowed.\n");
}

KelImage* RotatePPMImage(const KelImage* image, int degrees) {
    return Rotate<3>(image, degrees,
                     "Error in RotatePPMImage: Only angles in the Interval [-PI,PI] are allowed.\n");
}

int RotatedCanvasSize(int degrees, int32_t width, int32_t height, int32_t* canvasWidth, int32_t* canvasHeight) {
    return CanvasSize(degrees, width, height, canvasWidth, canvasHeight) ? 0 : 1;
}

void RotatePoint(double degrees, const KelImage* source, const KelImage* rotated, int x, int y,
                 double* outX, double* outY) {
    const double r = degrees * kAngleUnit / 180.0;
    const double c = std::cos(r);
    const double s = std::sin(r);
    // Formed in double so that no int sum can overflow; for every x and y
    // the values are the integers the formulas name.
    const double u = static_cast<double>(x) - static_cast<double>(source->width / 2);
    const double v = (static_cast<double>(source->height) - y) - static_cast<double>(source->height / 2);
    *outX = (c * u - s * v) + static_cast<double>(rotated->width / 2);
    *outY = rotated->height - (c * v + s * u + static_cast<double>(rotated->height / 2));
}

// ---------------------------------------------------------------------------
// Resampling
// ---------------------------------------------------------------------------

namespace {

// Output geometry settled by the size rule.
struct FitSize {
    int32_t canvasWidth;
    int32_t canvasHeight;
    int32_t pictureWidth;   // output columns computed from source blocks
    int32_t pictureHeight;  // output rows computed from source blocks
    int32_t rightMargin;    // pixels skipped after each picture row
};

// Settles the canvas and picture of a W x H source asked for width x height.
// Both requested sizes 1 or more: exactly that, aspect not kept. One of them
// 0 or less: a square canvas of the other, the picture fitted into its
// top-left corner. Both 0 or less: an empty canvas. Returns false when the
// fitting product (side x W or side x H) does not fit a signed 32-bit int.
bool SettleFitSize(int32_t W, int32_t H, int32_t width, int32_t height, FitSize* fit) {
    if (width >= 1 && height >= 1) {
        *fit = {width, height, width, height, 0};
        return true;
    }
    if (width < 1 && height < 1) {
        *fit = {0, 0, 0, 0, 0};
        return true;
    }
    const int32_t side = width >= 1 ? width : height;
    if (W < H) {
        const int64_t product = static_cast<int64_t>(side) * W;
        if (product > INT32_MAX) return false;
        const int32_t pictureWidth = static_cast<int32_t>(product / H);
        *fit = {side, side, pictureWidth, side, side - pictureWidth};
    } else {
        const int64_t product = static_cast<int64_t>(side) * H;
        if (product > INT32_MAX) return false;
        *fit = {side, side, side, static_cast<int32_t>(product / W), 0};
    }
    return true;
}

// Block edges are kept in 32-bit floats: the ratio is added in double to the
// stored edge and the sum rounded to float, so that later edges build on the
// rounded value (the drift is part of the result).
float AdvanceEdge(float edge, double ratio) {
    return static_cast<float>(static_cast<double>(edge) + ratio);
}

// How many whole numbers from `first` upwards lie below `edge`, each
// compared exactly with the stored float.
int64_t CountBelow(int64_t first, float edge) {
    int64_t n = 0;
    while (static_cast<double>(first + n) < static_cast<double>(edge)) ++n;
    return n;
}

// The frame shared by the downscalers: size rule, cleared canvas, walk over
// the picture with its right margin, and the gathering of each output
// pixel's block. `summary` sees each block as Begin(), then its samples in
// visiting order (rows ascending, columns ascending within a row) as runs:
// AddRun(pixel, n) for n consecutive source pixels and AddRepeat(pixel, n)
// for n samples of one pixel; then Write(output pixel).
template <int Channels, typename Summary>
KelImage* ResampleBlocks(const KelImage* image, int32_t width, int32_t height,
                         KelImage* (*allocate)(int32_t, int32_t), Summary& summary) {
    if (image == nullptr || image->width <= 0 || image->height <= 0) return nullptr;
    const int32_t W = image->width;
    const int32_t H = image->height;

    FitSize fit;
    if (!SettleFitSize(W, H, width, height, &fit)) return nullptr;
    // The allocator refuses (with its own line) a canvas whose byte count
    // does not fit a signed 32-bit integer.
    KelImage* result = allocate(fit.canvasWidth, fit.canvasHeight);
    if (result == nullptr) return nullptr;
    std::memset(result->data, 0,
                static_cast<size_t>(fit.canvasWidth) * fit.canvasHeight * Channels);
    if (fit.pictureWidth <= 0 || fit.pictureHeight <= 0) return result;

    const double rowRatio = static_cast<double>(H) / fit.pictureHeight;
    const double colRatio = static_cast<double>(W) / fit.pictureWidth;
    // Samples past the end of the picture read its last pixel; there is no
    // bound per row, so a column of W or more reads into the next row.
    const int64_t last = static_cast<int64_t>(W) * H - 1;
    const unsigned char* source = image->data;
    const unsigned char* lastPixel = source + last * Channels;
    unsigned char* out = result->data;

    float rowEnd = 0.0f;
    for (int32_t j = 0; j < fit.pictureHeight; ++j) {
        const float rowStart = rowEnd;
        rowEnd = AdvanceEdge(rowEnd, rowRatio);
        const int64_t firstRow = static_cast<int64_t>(rowStart);
        const int64_t rows = CountBelow(firstRow, rowEnd);

        float colEnd = 0.0f;
        for (int32_t k = 0; k < fit.pictureWidth; ++k) {
            const float colStart = colEnd;
            colEnd = AdvanceEdge(colEnd, colRatio);
            const int64_t cols = CountBelow(static_cast<int64_t>(colStart), colEnd);

            summary.Begin();
            for (int64_t r = firstRow; r < firstRow + rows; ++r) {
                // First sample of the block row: r * W plus the start edge,
                // summed in double and truncated.
                const int64_t index = static_cast<int64_t>(
                    static_cast<double>(r * W) + static_cast<double>(colStart));
                // The samples before the limit, then the rest on the last pixel.
                const int64_t inside = index > last ? 0 : std::min(cols, last - index + 1);
                if (inside > 0) summary.AddRun(source + index * Channels, inside);
                if (cols > inside) summary.AddRepeat(lastPixel, cols - inside);
            }
            summary.Write(out);
            out += Channels;
        }
        out += static_cast<int64_t>(fit.rightMargin) * Channels;
    }
    return result;
}

// Counts of the byte values of one block, with the range of values seen so
// that only that range is scanned and cleared. The median is the value at
// position count / 2 of the block sorted ascending (the upper middle for an
// even count): what sorting the samples with CompareBytes and picking that
// position gives, at any block size and without a sample buffer.
struct ByteHistogram {
    uint64_t bins[256];
    int64_t count = 0;
    int low = 255;
    int high = 0;

    ByteHistogram() { std::memset(bins, 0, sizeof bins); }

    // Counts `n` samples of `value`.
    void Add(int value, int64_t n) {
        bins[value] += static_cast<uint64_t>(n);
        low = std::min(low, value);
        high = std::max(high, value);
        count += n;
    }

    // The median of the values counted since the last call, 0 when none
    // were; leaves the counts cleared.
    unsigned char TakeMedian() {
        if (count == 0) return 0;
        const uint64_t target = static_cast<uint64_t>(count) / 2;
        uint64_t seen = 0;
        int median = low;
        for (; median < high; ++median) {
            seen += bins[median];
            if (seen > target) break;
        }
        std::memset(bins + low, 0, static_cast<size_t>(high - low + 1) * sizeof bins[0]);
        count = 0;
        low = 255;
        high = 0;
        return static_cast<unsigned char>(median);
    }
};

// Grey block: the median grey value. A block without samples gives 0.
class GreyMedian {
public:
    void Begin() {}
    void AddRun(const unsigned char* pixel, int64_t n) {
        uint64_t* bins = levels_.bins;
        int low = levels_.low;
        int high = levels_.high;
        for (int64_t i = 0; i < n; ++i) {
            const int value = pixel[i];
            ++bins[value];
            low = std::min(low, value);
            high = std::max(high, value);
        }
        levels_.low = low;
        levels_.high = high;
        levels_.count += n;
    }
    void AddRepeat(const unsigned char* pixel, int64_t n) { levels_.Add(pixel[0], n); }
    void Write(unsigned char* out) { out[0] = levels_.TakeMedian(); }

private:
    ByteHistogram levels_;
};

// Colour block: the colour of the last pixel, in visiting order, whose grey
// level (R + G + B) / 3 is the median of the block's grey levels. The colour
// table is only read at a level that occurred in the current block, and each
// sample overwrites its level's entry. A block without samples gives black.
class LuminanceMedian {
public:
    LuminanceMedian() { std::memset(colours_, 0, sizeof colours_); }
    void Begin() {}
    void AddRun(const unsigned char* pixel, int64_t n) {
        uint64_t* bins = levels_.bins;
        int low = levels_.low;
        int high = levels_.high;
        for (int64_t i = 0; i < n; ++i, pixel += 3) {
            const int level = (pixel[0] + pixel[1] + pixel[2]) / 3;
            ++bins[level];
            std::memcpy(colours_[level], pixel, 3);
            low = std::min(low, level);
            high = std::max(high, level);
        }
        levels_.low = low;
        levels_.high = high;
        levels_.count += n;
    }
    void AddRepeat(const unsigned char* pixel, int64_t n) {
        const int level = (pixel[0] + pixel[1] + pixel[2]) / 3;
        levels_.Add(level, n);
        std::memcpy(colours_[level], pixel, 3);
    }
    void Write(unsigned char* out) {
        if (levels_.count == 0) {
            std::memset(out, 0, 3);
            return;
        }
        std::memcpy(out, colours_[levels_.TakeMedian()], 3);
    }

private:
    ByteHistogram levels_;
    unsigned char colours_[256][3];
};

// Colour block: the mean of the pixels that are not the key colour, each
// channel's sum divided by their count and rounded down; the key colour when
// key pixels are at least as many as the others (so also for an empty block).
// All pixels are summed and the key pixels' own values taken off afterwards,
// which gives the same sums as leaving them out. The sums are 64-bit, so no
// block size overflows them.
class KeyAwareMean {
public:
    void Begin() {
        samples_ = 0;
        key_ = 0;
        sums_[0] = sums_[1] = sums_[2] = 0;
    }
    void AddRun(const unsigned char* pixel, int64_t n) {
        int64_t key = 0;
        int64_t r = 0, g = 0, b = 0;
        for (int64_t i = 0; i < n; ++i, pixel += 3) {
            key += IsKey(pixel);
            r += pixel[0];
            g += pixel[1];
            b += pixel[2];
        }
        Account(n, key, r, g, b);
    }
    void AddRepeat(const unsigned char* pixel, int64_t n) {
        Account(n, IsKey(pixel) ? n : 0, pixel[0] * n, pixel[1] * n, pixel[2] * n);
    }
    void Write(unsigned char* out) {
        const int64_t data = samples_ - key_;
        if (key_ < data) {
            const int64_t sums[3] = {sums_[0] - key_ * kKeyColour[0], sums_[1] - key_ * kKeyColour[1],
                                     sums_[2] - key_ * kKeyColour[2]};
            for (int i = 0; i < 3; ++i) out[i] = static_cast<unsigned char>(Quotient(sums[i], data));
        } else {
            std::memcpy(out, kKeyColour, 3);
        }
    }

private:
    static bool IsKey(const unsigned char* pixel) {
        return (pixel[0] == kKeyColour[0]) & (pixel[1] == kKeyColour[1]) &
               (pixel[2] == kKeyColour[2]);
    }
    // sum / count for non-negative values; 32-bit division where both fit,
    // which is the usual case and much cheaper than the 64-bit one.
    static int64_t Quotient(int64_t sum, int64_t count) {
        if (sum <= UINT32_MAX && count <= UINT32_MAX) {
            return static_cast<uint32_t>(sum) / static_cast<uint32_t>(count);
        }
        return sum / count;
    }
    void Account(int64_t n, int64_t key, int64_t r, int64_t g, int64_t b) {
        samples_ += n;
        key_ += key;
        sums_[0] += r;
        sums_[1] += g;
        sums_[2] += b;
    }

    int64_t samples_ = 0;  // every sample, key or not
    int64_t key_ = 0;      // samples of the key colour
    int64_t sums_[3] = {0, 0, 0};  // channel sums over every sample
};

}  // namespace

int CompareBytes(const void* a, const void* b) {
    const unsigned char x = *static_cast<const unsigned char*>(a);
    const unsigned char y = *static_cast<const unsigned char*>(b);
    return x > y ? 1 : (x < y ? -1 : 0);
}

KelImage* ResizeMedianPGM(const KelImage* image, int32_t width, int32_t height) {
    GreyMedian summary;
    return ResampleBlocks<1>(image, width, height, AllocKelImage, summary);
}

KelImage* ResizeMedianPPM(const KelImage* image, int32_t width, int32_t height) {
    LuminanceMedian summary;
    return ResampleBlocks<3>(image, width, height, AllocKelImagePPM, summary);
}

KelImage* ResizeMeanPPM(const KelImage* image, int32_t width, int32_t height) {
    KeyAwareMean summary;
    return ResampleBlocks<3>(image, width, height, AllocKelImagePPM, summary);
}
