// The tables, the scalar twin of the row kernels, and the choice of kernel.
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "MatrixInternal.h"
#include "RowInternal.h"
#include "YuvConvert.h"

namespace lumbrook::yuv {
namespace internal {
namespace {

// One table a colour: the exact formula's, then each standard matrix in
// limited and in full range. Static storage: the pages are untouched (and
// cost nothing) until a row is converted with that table.
constexpr int kTables = 7;
// Each table is 65536 entries of 8 bytes, 512 KiB. It is written inside its own call_once and read
// without a lock afterwards, so nothing may change an entry once its ready flag is set.
uint64_t gTables[kTables][kTableSize];
std::once_flag gTableOnce[kTables];
// Set once a table is built, so that every later row finds it with one load
// (call_once costs a library call a row).
std::atomic<bool> gTableReady[kTables];
// Stored by BuildExactTable itself and apart from gTableReady[0], so TableBuilt can report on the
// exact table without causing it to be built.
std::atomic<bool> gExactTableBuilt{false};

// The number picks the same row in gTables, kAffineFields and kForms, so their order must agree. A
// matrix with enum value 2 in full range gives 1 + 2 * 1 + 1 = 4. The exact formula ignores the
// range.
int TableNumber(Colour colour) {
    if (colour.matrix == Matrix::kExact) return 0;
    return 1 + 2 * (static_cast<int>(colour.matrix) - 1) + (colour.range == Range::kFull ? 1 : 0);
}

uint64_t Entry(const int64_t (&field)[3]) {
    uint64_t entry = 0;
    // The cast to 16 bits comes before the widening, or the sign bits of a negative field would
    // spill over the channels above it: -1 is stored as 0xFFFF in its own 16 bits.
    for (int c = 0; c < 3; ++c) entry |= static_cast<uint64_t>(static_cast<uint16_t>(field[c])) << (16 * c);
    return entry;
}

// One formula evaluation per (U, V), with left luma 0 and right luma 255:
// a byte above 0 on the left is k itself; otherwise k <= 0 and the right
// byte is 255 + k. That holds for every |k| < 255, and the formula keeps
// |k| below 230.
void BuildExactTable(uint64_t* table) {
    uint8_t rgb[6];
    for (int u = 0; u < 256; ++u) {
        for (int v = 0; v < 256; ++v) {
            FormulaBytes(static_cast<uint8_t>(u), 0, static_cast<uint8_t>(v), 255, rgb);
            int64_t k[3];
            // For k = 40 the left byte is 40 and is taken as it is. For k = -30 the left byte
            // clamps to 0, the right one is 225, and 225 - 255 gives -30 back.
            for (int c = 0; c < 3; ++c) k[c] = rgb[c] > 0 ? rgb[c] : rgb[3 + c] - 255;
            table[u * 256 + v] = Entry(k);
        }
    }
    // Release, paired with the acquire load in TableBuilt: a thread that sees true also sees the
    // filled entries.
    gExactTableBuilt.store(true, std::memory_order_release);
}

// The exact integer fields; an expand field is biased into 0 ... 65535 - 12 * 255
// (the matrices' K lie within -21400 ... 18600, well inside).
void BuildStandardTable(uint64_t* table, Colour colour) {
    const MatrixCoefficients m = CoefficientsOf(colour.matrix);
    const bool expand = Expands(colour);
    for (int u = 0; u < 256; ++u) {
        for (int v = 0; v < 256; ++v) {
            int64_t f[3];
            for (int c = 0; c < 3; ++c) {
                f[c] = ChannelField(m, colour.range, c, u, v);
                if (expand) {
                    // Adding 73 * 300 under the division equals adding 300 after it, which
                    // ChannelByte takes off again; it also keeps the numerator from going
                    // negative, where integer division would no longer round down. A field of
                    // -1324 becomes 20576; with Y = 235, (2820 + 20576) / 73 is 320, and 235 + 320
                    // - 300 = 255.
                    f[c] += 73 * kExpandBias;
                    // The upper bound, 62475, leaves room for 12 * 255 = 3060, so 12 Y + f cannot
                    // wrap in the kernels' 16-bit lanes.
                    f[c] = f[c] < 0 ? 0 : f[c] > 65535 - 12 * 255 ? 65535 - 12 * 255 : f[c];
                }
            }
            table[u * 256 + v] = Entry(f);
        }
    }
}

// The tables' fields as affine forms (see RowInternal.h): a, c, b, shift
// of red, green and blue, in the order of the tables.
struct AffineField {
    // 64 bits, because some of green's constants, such as 66759680871, do not fit 32.
    int64_t a, c, b;
    int shift;
};
// Rows follow TableNumber. The limited rows already contain the expand bias: in row 1, red at V =
// 128 is (1908899 * 128 + 92786262) >> 14 = 20576, the gray field -1324 + 21900. FormsFit checks a
// changed row for width at compile time, not for agreement with the tables.
constexpr AffineField kAffineFields[kTables][3] = {
    {{0, 5743, -732240, 12}, {-361083, -749344, 141579443, 20}, {1815, 0, -231413, 10}},
    {{0, 1908899, 92786262, 14}, {-59975710, -124458921, 66759680871, 21}, {603169, 0, 7075650, 12}},
    {{0, 5743, -733070, 12}, {-360854, -748827, 142563462, 20}, {3629, 0, -463481, 11}},
    {{0, 134011, 3916923, 10}, {-16323339, -40792103, 28886800629, 20}, {631625, 0, 3433336, 12}},
    {{0, 6451, -823684, 12}, {-24553, -61358, 11062139, 17}, {7601, 0, -970892, 12}},
    {{0, 501937, 20033384, 12}, {-28678145, -99574822, 59568427897, 21}, {640407, 0, 2309233, 12}},
    {{0, 755, -96387, 9}, {-345094, -1198215, 198592093, 21}, {3853, 0, -492176, 11}},
};

// floor(n / 2^shift).
constexpr int64_t FloorShift(int64_t n, int shift) {
    const int64_t d = int64_t{1} << shift;
    // Division truncates toward zero, so a negative n has its magnitude rounded up instead: for n
    // = -5 and shift 1, -((5 + 1) / 2) = -3.
    return n >= 0 ? n / d : -((-n + d - 1) / d);
}
constexpr bool FitsInt32(int64_t n) { return n >= INT32_MIN && n <= INT32_MAX; }

constexpr ChannelForm FormOf(const AffineField& f) {
    ChannelForm form{};
    form.shift = f.shift;
    // All three or none: if one does not fit, a, c and b all stay 0 from the initialiser, and
    // WholeGreen is false for the same field.
    if (FitsInt32(f.a) && FitsInt32(f.c) && FitsInt32(f.b)) {
        form.a = static_cast<int32_t>(f.a);
        form.c = static_cast<int32_t>(f.c);
        form.b = static_cast<int32_t>(f.b);
    }
    // Rounding the whole part down leaves a fraction in 0 ... 2^shift - 1 even for a negative
    // coefficient. Green's a in row 0, -361083 with shift 20, splits into -1 and 1048576 - 361083
    // = 687493.
    form.aWhole = static_cast<int32_t>(FloorShift(f.a, f.shift));
    form.cWhole = static_cast<int32_t>(FloorShift(f.c, f.shift));
    form.bWhole = static_cast<int32_t>(FloorShift(f.b, f.shift));
    const int64_t d = int64_t{1} << f.shift;
    form.aFraction = static_cast<uint32_t>(f.a - FloorShift(f.a, f.shift) * d);
    form.cFraction = static_cast<uint32_t>(f.c - FloorShift(f.c, f.shift) * d);
    form.bFraction = static_cast<uint32_t>(f.b - FloorShift(f.b, f.shift) * d);
    return form;
}

// Red and blue as they stand must stay inside 32 bits for every U, V;
// green's fractional sum below 2^31; red's c and blue's a within 2^22 in magnitude.
constexpr bool FormsFit() {
    for (const auto& colour : kAffineFields) {
        for (int c = 0; c < 3; c += 2) {
            const AffineField& f = colour[c];
            // With a * c = 0 at most one coefficient is nonzero, so a + c is that one. The field
            // is then linear in one byte, and its extremes lie at 0 and 255, the two ends tested
            // here.
            if (!FitsInt32(f.b) || !FitsInt32(f.b + 255 * (f.a + f.c)) || f.a * f.c != 0) return false;
            // The AVX2 4:4:4 kernel multiplies U, V by 16-bit halves of a and c.
            if (f.a + f.c <= -(int64_t{1} << 22) || f.a + f.c >= int64_t{1} << 22) return false;
        }
        const AffineField& g = colour[1];
        // Shift 22 is the largest that keeps the fractional sum in a signed lane: 511 * 2^22 is
        // just below 2^31, and 23 would pass it.
        if (g.shift > 22 || !FitsInt32(255 * FloorShift(g.a, g.shift)) || !FitsInt32(255 * FloorShift(g.c, g.shift)) ||
            !FitsInt32(FloorShift(g.b, g.shift)))
            return false;
    }
    return true;
}
static_assert(FormsFit(), "a field's affine form does not fit the kernels' 32-bit lanes");

constexpr bool WholeGreen(const AffineField& g) {
    if (!FitsInt32(g.a) || !FitsInt32(g.c) || !FitsInt32(g.b)) return false;
    // The lowest sum takes 255 for each negative coefficient and 0 for the others; the highest
    // does the reverse. Partial sums starting from b lie between the two, so the order of adding
    // does not matter.
    const int64_t low = g.b + 255 * ((g.a < 0 ? g.a : 0) + (g.c < 0 ? g.c : 0));
    const int64_t high = g.b + 255 * ((g.a > 0 ? g.a : 0) + (g.c > 0 ? g.c : 0));
    return FitsInt32(low) && FitsInt32(high);
}

constexpr FieldForms FormsAt(int n) {
    return FieldForms{{FormOf(kAffineFields[n][0]), FormOf(kAffineFields[n][1]), FormOf(kAffineFields[n][2])},
                      WholeGreen(kAffineFields[n][1])};
}
// Raising kTables needs a further FormsAt here, or the added form would be all zeros.
constexpr FieldForms kForms[kTables] = {FormsAt(0), FormsAt(1), FormsAt(2), FormsAt(3),
                                        FormsAt(4), FormsAt(5), FormsAt(6)};

template <PixelFormat F>
void ScalarRowOf(const RowArgs& r, int x0) {
    constexpr RowShape kShape = ShapeOf(F);
    // Gray is handled apart because its table pointer is null; the lookup below must not be
    // reached for it.
    if constexpr (kShape == RowShape::kGrey) {
        for (int x = x0; x < r.width; ++x)
            r.out[x] = r.expand ? ChannelByte(true, r.y[x], kGreyExpandField) : r.y[x];
    } else {
        for (int x = x0; x < r.width; ++x) {
            int y, u, v;
            if constexpr (kShape == RowShape::kPacked) {
                using O = typename OrderOf<F>::type;
                // Two pixels share a group. In U Y V Y order, x = 5 uses the group at byte 8: U at
                // 8, V at 10 and its own luma at 8 + 1 + 2 = 11.
                const uint8_t* group = r.y + 4 * (x / 2);
                y = group[O::kY + 2 * (x & 1)];
                u = group[O::kU];
                v = group[O::kV];
            } else if constexpr (kShape == RowShape::kPlanar) {
                y = r.y[x];
                // For an odd width the last pixel still reads a chroma sample of its own: width 5
                // reads index 2, so each chroma row must hold (width + 1) / 2 samples.
                u = r.c0[x / 2];
                v = r.c1[x / 2];
            } else if constexpr (kShape == RowShape::kPairs) {
                const uint8_t* pair = r.c0 + 2 * (x / 2);
                y = r.y[x];
                u = pair[F == PixelFormat::kNv21 ? 1 : 0];
                v = pair[F == PixelFormat::kNv21 ? 0 : 1];
            } else {
                y = r.y[x];
                u = r.c0[x];
                v = r.c1[x];
            }
            const uint64_t e = r.table[u * 256 + v];
            uint8_t* out = r.out + 3 * x;
            out[0] = ChannelByte(r.expand, y, static_cast<uint16_t>(e));
            // The cast cuts off the channels above; ChannelByte then reads the 16 bits as signed
            // in the plain rule and unsigned in the expand rule.
            out[1] = ChannelByte(r.expand, y, static_cast<uint16_t>(e >> 16));
            out[2] = ChannelByte(r.expand, y, static_cast<uint16_t>(e >> 32));
        }
    }
}

}  // namespace

const uint64_t* Table(Colour colour) {
    const int n = TableNumber(colour);
    // The acquire load makes the entries visible along with the flag. Threads that find it unset
    // meet in call_once, where one builds and the others wait.
    if (!gTableReady[n].load(std::memory_order_acquire)) {
        std::call_once(gTableOnce[n], [&] {
            if (n == 0)
                BuildExactTable(gTables[0]);
            else
                BuildStandardTable(gTables[n], colour);
            // This must follow the build: set earlier, it would let another thread skip call_once
            // and read a half-filled table.
            gTableReady[n].store(true, std::memory_order_release);
        });
    }
    return gTables[n];
}

const FieldForms& Forms(Colour colour) { return kForms[TableNumber(colour)]; }

void ScalarRow(PixelFormat format, const RowArgs& row, int x0) {
    // The format becomes a template argument here, so the layout is not tested again for each
    // pixel. A value outside the enumerators matches no case and writes nothing.
    WithFormat(format, [&](auto f) { ScalarRowOf<decltype(f)::value>(row, x0); });
}

}  // namespace internal

namespace {

using internal::RowKernelFunction;

// Null stands for the scalar twin, whether it was asked for or the kernel is not available;
// ConvertRowArgs accepts null.
RowKernelFunction KernelFor(Kernel kernel) {
    if (KernelAvailable(kernel)) {
        switch (kernel) {
            case Kernel::kScalar:
                break;
#ifdef LUMBROOK_YUV_HAS_SSE2
            case Kernel::kSse2:
                return internal::Sse2Row;
#endif
#ifdef LUMBROOK_YUV_HAS_AVX2
            case Kernel::kAvx2:
                return internal::Avx2Row;
#endif
#ifdef LUMBROOK_YUV_HAS_NEON
            case Kernel::kNeon:
                return internal::NeonRow;
#endif
            default:
                break;
        }
    }
    return nullptr;
}

void ConvertPackedRow(RowKernelFunction kernel, const uint8_t* src, uint8_t* rgb, int groups, Layout layout) {
    if (groups <= 0) return;
    const PixelFormat format = layout == Layout::kYuyv ? PixelFormat::kYuyv422 : PixelFormat::kUyvy422;
    // The row below passes expand as false, which is right only as long as Expands rejects a
    // default Colour.
    const uint64_t* table = internal::Table(Colour{});
    // Pieces of at most 2^29 groups, so that the pixel count stays an int.
    constexpr int kPiece = 1 << 29;
    for (int done = 0; done < groups; done += kPiece) {
        const int count = groups - done < kPiece ? groups - done : kPiece;
        // The offset is widened before multiplying: at done = 2^29, 4 * done is already 2^31, past
        // an int.
        const internal::RowArgs row{table, &internal::Forms(Colour{}), false, src + 4 * static_cast<size_t>(done), nullptr, nullptr,
                                    rgb + 6 * static_cast<size_t>(done), 2 * count};
        internal::ConvertRowArgs(kernel, format, row);
    }
}

}  // namespace

namespace internal {

void ConvertRowArgs(int (*kernel)(PixelFormat, const RowArgs&), PixelFormat format, const RowArgs& row) {
    // A 21-pixel row with a kernel of eight groups a step returns 16, and the scalar twin does
    // pixels 16 to 20. A row shorter than one step returns 0 and is all scalar, so the table must
    // be valid even when a kernel is used.
    const int done = kernel != nullptr ? kernel(format, row) : 0;
    if (done < row.width) ScalarRow(format, row, done);
}

RowKernelFunction RowKernelOf(Kernel kernel) { return KernelFor(kernel); }
RowKernelFunction BestRowKernel() {
    // Chosen on the first call and then kept for the process; initialisation of a local static is
    // thread-safe.
    static const RowKernelFunction best = KernelFor(BestKernel());
    return best;
}

}  // namespace internal

const char* KernelName(Kernel kernel) {
    switch (kernel) {
        case Kernel::kScalar:
            return "scalar";
        case Kernel::kSse2:
            return "sse2";
        case Kernel::kAvx2:
            return "avx2";
        case Kernel::kNeon:
            return "neon";
    }
    return "unknown";
}

bool KernelAvailable(Kernel kernel) {
    switch (kernel) {
        case Kernel::kScalar:
            return true;
        case Kernel::kSse2:
#ifdef LUMBROOK_YUV_HAS_SSE2
            // SSE2 belongs to the x86-64 baseline, so the CPU need not be asked.
            return true;
#else
            return false;
#endif
        case Kernel::kAvx2:
#ifdef LUMBROOK_YUV_HAS_AVX2
        {
            // Asked once a row: the CPU's answer kept.
            static const bool avx2 = [] {
                // Fills in the CPU data that __builtin_cpu_supports reads, which matters if the
                // first call comes before the static constructors have run.
                __builtin_cpu_init();
                return __builtin_cpu_supports("avx2") != 0;
            }();
            return avx2;
        }
#else
            return false;
#endif
        case Kernel::kNeon:
#ifdef LUMBROOK_YUV_HAS_NEON
            return true;
#else
            return false;
#endif
    }
    return false;
}

Kernel KernelForSetting(const char* setting) {
    // The optimised kernels a setting allows, fastest first.
    struct Level {
        const char* name;
        Kernel allowed[3];
        // Slots of allowed past count are zero-filled and would read as a real enumerator, so
        // loops must stop at count.
        int count;
    };
    static constexpr Level kLevels[] = {
        {"", {Kernel::kAvx2, Kernel::kNeon, Kernel::kSse2}, 3},
        {"plain", {}, 0},
        {"scalar", {}, 0},
        {"sse2", {Kernel::kSse2}, 1},
        {"avx2", {Kernel::kAvx2, Kernel::kSse2}, 2},
        {"avx512", {Kernel::kAvx2, Kernel::kSse2}, 2},
        {"neon", {Kernel::kNeon}, 1},
    };
    const std::string_view text = setting != nullptr ? setting : "";
    const auto same = [&](std::string_view name) {
        // Equal lengths are required first, which rules out prefixes and keeps text[i] in bounds
        // below.
        if (name.size() != text.size()) return false;
        // Only the setting is lowered, so names in kLevels must be lower case. The cast to
        // unsigned char is needed because tolower is undefined for negative values other than EOF.
        for (size_t i = 0; i < name.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(text[i])) != name[i]) return false;
        return true;
    };
    for (const Level& level : kLevels) {
        if (!same(level.name)) continue;
        // The first available kernel wins: "avx2" on an x86-64 CPU without AVX2 gives kSse2, and
        // on a target with neither it gives kScalar.
        for (int i = 0; i < level.count; ++i)
            if (KernelAvailable(level.allowed[i])) return level.allowed[i];
        return Kernel::kScalar;
    }
    // An unrecognised setting falls back to scalar, not to the fastest kernel.
    return Kernel::kScalar;
}

Kernel BestKernel() {
    // The environment is read once, so a later change to the variable has no effect. getenv
    // returns null for an unset variable, which KernelForSetting accepts.
    static const Kernel best = KernelForSetting(std::getenv("LUMBROOK_CPU"));
    return best;
}

void ConvertRow(const uint8_t* src, uint8_t* rgb, int groups, Layout layout) {
    ConvertPackedRow(internal::BestRowKernel(), src, rgb, groups, layout);
}

void ConvertRowWith(Kernel kernel, const uint8_t* src, uint8_t* rgb, int groups, Layout layout) {
    // An unavailable kernel is not reported: KernelFor gives null and the row is converted by the
    // scalar twin.
    ConvertPackedRow(KernelFor(kernel), src, rgb, groups, layout);
}

bool TableBuilt() { return internal::gExactTableBuilt.load(std::memory_order_acquire); }

}  // namespace lumbrook::yuv
