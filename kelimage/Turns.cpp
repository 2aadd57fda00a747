// The lossless turns and the top-to-bottom flip: pixels moved whole, for
// any byte width of a pixel, and the core operations over them (one
// thread, in bands, as rows to a sink, into the caller's memory).
#include "Turns.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <kelimage/KelImageCore.h>
#include "Bands.h"
#include "ToolkitInternal.h"

using kelimage_internal::BandPlan;
using kelimage_internal::kTurnTile;
using kelimage_internal::kTurnTileColumns;
using kelimage_internal::MoveSource;
using kelimage_internal::RowSink;
using kelimage_internal::Settle;

namespace {

// The bytes a pixel as a constant where the kernels are made for it (0:
// the source's pixelBytes, read at run time), so that each pixel's copy is
// a move of a fixed size.
template <size_t P>
using Width = std::integral_constant<size_t, P>;

// Calls `body` with the Width made for `bytes`, or Width<0>.
template <typename Body>
void ByPixelBytes(size_t bytes, const Body& body) {
    switch (bytes) {
        case 1: body(Width<1>{}); break;
        case 2: body(Width<2>{}); break;
        case 3: body(Width<3>{}); break;
        case 4: body(Width<4>{}); break;
        case 6: body(Width<6>{}); break;
        case 8: body(Width<8>{}); break;
        default: body(Width<0>{}); break;
    }
}

template <size_t P>
inline void MovePixel(unsigned char* to, const unsigned char* from, size_t bytes) {
    std::memcpy(to, from, P != 0 ? P : bytes);
}

// Rows [first, first + count) of a quarter turn, clockwise or not. Result
// column c is source row height - 1 - c (clockwise) or c, and result row r
// source column r (clockwise) or width - 1 - r. A tile of kTurnTile result
// rows and kTurnTileColumns result columns reads kTurnTile pixels of each
// of kTurnTileColumns source rows, whose cache lines stay from one result
// row of the tile to the next, and writes a run of each result row.
template <size_t P>
void QuarterTurnRows(const MoveSource& s, bool clockwise, int32_t first, int32_t count, unsigned char* out) {
    const size_t px = P != 0 ? P : s.pixelBytes;
    const int32_t outW = s.height;
    const size_t outRow = static_cast<size_t>(outW) * px;
    // Clockwise, result pixel (c, r) is source pixel (r, height - 1 - c):
    // along a result row the source steps back a row; else it is source
    // pixel (width - 1 - r, c) and the source steps on a row.
    const ptrdiff_t step = clockwise ? -static_cast<ptrdiff_t>(s.rowBytes) : static_cast<ptrdiff_t>(s.rowBytes);
    const int32_t end = first + count;
    for (int32_t r0 = first; r0 < end; r0 += kTurnTile) {
        const int32_t r1 = std::min(end, r0 + kTurnTile);
        for (int32_t c0 = 0; c0 < outW; c0 += kTurnTileColumns) {
            const int32_t c1 = std::min(outW, c0 + kTurnTileColumns);
            const int32_t firstRow = clockwise ? s.height - 1 - c0 : c0;
            for (int32_t r = r0; r < r1; ++r) {
                const int32_t column = clockwise ? r : s.width - 1 - r;
                // An offset, not a pointer, steps on: after the last pixel
                // it may lie outside the source.
                ptrdiff_t from = static_cast<ptrdiff_t>(static_cast<size_t>(firstRow) * s.rowBytes +
                                                        static_cast<size_t>(column) * px);
                unsigned char* to = out + static_cast<size_t>(r - first) * outRow + static_cast<size_t>(c0) * px;
                for (int32_t c = c0; c < c1; ++c, from += step, to += px) MovePixel<P>(to, s.data + from, px);
            }
        }
    }
}

// Rows [first, first + count) of a half turn: result row y is source row
// height - 1 - y, its pixels in the other order.
template <size_t P>
void HalfTurnRows(const MoveSource& s, int32_t first, int32_t count, unsigned char* out) {
    const size_t px = P != 0 ? P : s.pixelBytes;
    const size_t outRow = static_cast<size_t>(s.width) * px;
    for (int32_t b = 0; b < count; ++b, out += outRow) {
        const unsigned char* const row = s.data + static_cast<size_t>(s.height - 1 - (first + b)) * s.rowBytes;
        unsigned char* to = out;
        for (size_t x = static_cast<size_t>(s.width); x > 0; --x, to += px) MovePixel<P>(to, row + (x - 1) * px, px);
    }
}

// Source rows from `row` on, `step` rows apart, copied whole.
void CopyRows(const MoveSource& s, int32_t row, int32_t step, int32_t count, unsigned char* out) {
    const size_t outRow = static_cast<size_t>(s.width) * s.pixelBytes;
    for (int32_t b = 0; b < count; ++b, row += step, out += outRow)
        std::memcpy(out, s.data + static_cast<size_t>(row) * s.rowBytes, outRow);
}

}  // namespace

void kelimage_internal::TurnRows(const MoveSource& source, int quarterTurns, int32_t first, int32_t count,
                                 unsigned char* out) {
    if (count <= 0) return;
    if (quarterTurns == 0) {
        CopyRows(source, first, 1, count, out);
        return;
    }
    ByPixelBytes(source.pixelBytes, [&](auto width) {
        constexpr size_t P = decltype(width)::value;
        if (quarterTurns == 2)
            HalfTurnRows<P>(source, first, count, out);
        else
            QuarterTurnRows<P>(source, quarterTurns == 1, first, count, out);
    });
}

void kelimage_internal::FlipRows(const MoveSource& source, int32_t first, int32_t count, unsigned char* out) {
    if (count <= 0) return;
    CopyRows(source, source.height - 1 - first, -1, count, out);
}

namespace {

// A flip where a turn would give its quarter turns.
constexpr int kFlip = -1;

// The bands of a turn or a flip of a record of `kind`.
struct MoveWork {
    MoveSource source;
    int quarterTurns;  // 0 .. 3, or kFlip
    int32_t width, height;  // the result's

    MoveWork(const KelImage* image, KelKind kind, int turns)
        : source{image->data, image->width, image->height, static_cast<size_t>(image->width) * kind,
                 static_cast<size_t>(kind)},
          quarterTurns(turns) {
        if (turns == kFlip) {
            width = image->width;
            height = image->height;
        } else {
            kelimage_internal::TurnedSize(source, turns, &width, &height);
        }
    }

    static bool Band(const void* work, int, int32_t first, int32_t count, unsigned char* rows) {
        const MoveWork& m = *static_cast<const MoveWork*>(work);
        if (m.quarterTurns == kFlip)
            kelimage_internal::FlipRows(m.source, first, count, rows);
        else
            kelimage_internal::TurnRows(m.source, m.quarterTurns, first, count, rows);
        return true;
    }
};

// A turn or flip of `image` into `canvas` (the result's raster) or, when
// that is null, band by band to `sink`. A picture with no pixel makes no
// band. Bands of a quarter turn hold whole tiles where they can.
KelStatus MoveBands(const MoveWork& work, KelKind kind, const KelBands* bands, unsigned char* canvas, RowSink sink,
                    void* context) {
    if (work.width == 0 || work.height == 0) return KEL_OK;
    const size_t rowBytes = static_cast<size_t>(work.width) * kind;
    const bool quarter = work.quarterTurns == 1 || work.quarterTurns == 3;
    const BandPlan plan = kelimage_internal::PlanBands(bands, work.height, rowBytes, kelimage_internal::kCopyBandBytes,
                                                       quarter ? kTurnTile : 1, work.height);
    return kelimage_internal::RunBands(plan, MoveWork::Band, &work, canvas, sink, context);
}

// What every form checks after Admit: a source of sides 0 or more, a kind
// (8- or 16-bit samples), bands this version takes and a number of quarter
// turns (or the flip).
bool MoveArguments(const KelImage* image, KelKind kind, int turns, const KelBands* bands) {
    return image != nullptr && image->width >= 0 && image->height >= 0 && kelimage_internal::ValidAnyDepth(kind) &&
           kelimage_internal::ValidBands(bands) && (turns == kFlip || (turns >= 0 && turns <= 3));
}

KelStatus MoveRecord(const KelImage* image, KelKind kind, int turns, const KelBands* given, KelImage** out) {
    *out = nullptr;
    KelBands settings;
    if (const KelStatus refused = kelimage_internal::Admit(image, kind, given, &settings)) return refused;
    if (!MoveArguments(image, kind, turns, &settings)) return KEL_BAD_ARGUMENT;
    const MoveWork work(image, kind, turns);
    // A record of 16-bit samples keeps its maximum value.
    const KelStatus status =
        kelimage_internal::SixteenBit(kind)
            ? KelAllocImageMaxval(kind, kelimage_internal::MaxvalOf(image, kind), work.width, work.height, out)
            : KelAllocImage(kind, work.width, work.height, out);
    if (status != KEL_OK) return status;
    return Settle(MoveBands(work, kind, &settings, (*out)->data, nullptr, nullptr), out);
}

KelStatus MoveToSink(const KelImage* image, KelKind kind, int turns, const KelBands* given, RowSink sink,
                     void* context) {
    KelBands settings;
    if (const KelStatus refused = kelimage_internal::Admit(image, kind, given, &settings)) return refused;
    if (!MoveArguments(image, kind, turns, &settings) || sink == nullptr) return KEL_BAD_ARGUMENT;
    // The limits of a result record, as the allocator has them.
    if (kelimage_internal::RasterBytes(image->width, image->height, kind) < 0) return KEL_TOO_LARGE;
    return MoveBands(MoveWork(image, kind, turns), kind, &settings, nullptr, sink, context);
}

KelStatus MoveInto(const KelImage* image, KelKind kind, int turns, const KelBands* given, unsigned char* canvas,
                   size_t size) {
    KelBands settings;
    if (const KelStatus refused = kelimage_internal::Admit(image, kind, given, &settings)) return refused;
    if (!MoveArguments(image, kind, turns, &settings) || canvas == nullptr) return KEL_BAD_ARGUMENT;
    const MoveWork work(image, kind, turns);
    const int64_t bytes = kelimage_internal::RasterBytes(work.width, work.height, kind);
    if (bytes < 0 || static_cast<uint64_t>(bytes) != size) return KEL_BAD_ARGUMENT;
    return MoveBands(work, kind, &settings, canvas, nullptr, nullptr);
}

// The bands of a one-thread form.
const KelBands kOneThread = {sizeof(KelBands), 1, 0};

}  // namespace

using kelimage_internal::CaughtStatus;

KelStatus KelTurn(const KelImage* image, KelKind kind, int quarterTurns, KelImage** out) try {
    return MoveRecord(image, kind, quarterTurns < 0 ? 4 : quarterTurns, &kOneThread, out);
} catch (...) {
    return CaughtStatus();
}

KelStatus KelFlip(const KelImage* image, KelKind kind, KelImage** out) try {
    return MoveRecord(image, kind, kFlip, &kOneThread, out);
} catch (...) {
    return CaughtStatus();
}

KelStatus KelTurnRows(const KelImage* image, KelKind kind, int quarterTurns, KelRowSink sink, void* context) try {
    return MoveToSink(image, kind, quarterTurns < 0 ? 4 : quarterTurns, &kOneThread, sink, context);
} catch (...) {
    return CaughtStatus();
}

KelStatus KelFlipRows(const KelImage* image, KelKind kind, KelRowSink sink, void* context) try {
    return MoveToSink(image, kind, kFlip, &kOneThread, sink, context);
} catch (...) {
    return CaughtStatus();
}

KelStatus KelTurnBands(const KelImage* image, KelKind kind, int quarterTurns, const KelBands* bands,
                       KelImage** out) try {
    return MoveRecord(image, kind, quarterTurns < 0 ? 4 : quarterTurns, bands, out);
} catch (...) {
    return CaughtStatus();
}

KelStatus KelFlipBands(const KelImage* image, KelKind kind, const KelBands* bands, KelImage** out) try {
    return MoveRecord(image, kind, kFlip, bands, out);
} catch (...) {
    return CaughtStatus();
}

KelStatus KelTurnRowsBands(const KelImage* image, KelKind kind, int quarterTurns, const KelBands* bands,
                           KelRowSink sink, void* context) try {
    return MoveToSink(image, kind, quarterTurns < 0 ? 4 : quarterTurns, bands, sink, context);
} catch (...) {
    return CaughtStatus();
}

KelStatus KelFlipRowsBands(const KelImage* image, KelKind kind, const KelBands* bands, KelRowSink sink,
                           void* context) try {
    return MoveToSink(image, kind, kFlip, bands, sink, context);
} catch (...) {
    return CaughtStatus();
}

KelStatus KelTurnIntoBands(const KelImage* image, KelKind kind, int quarterTurns, const KelBands* bands,
                           unsigned char* canvas, size_t size) try {
    return MoveInto(image, kind, quarterTurns < 0 ? 4 : quarterTurns, bands, canvas, size);
} catch (...) {
    return CaughtStatus();
}

KelStatus KelFlipIntoBands(const KelImage* image, KelKind kind, const KelBands* bands, unsigned char* canvas,
                           size_t size) try {
    return MoveInto(image, kind, kFlip, bands, canvas, size);
} catch (...) {
    return CaughtStatus();
}
