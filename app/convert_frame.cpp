// Whole-frame conversion: the plain loop over ConvertGroup, or one of the
// row kernels of lumbrook_yuv, which give the same bytes much faster (a
// frame's rows lie back to back, so a frame converts as one long row).
#include "YuvConvert.h"
#include "convert.h"

namespace {

namespace yuv = lumbrook::yuv;

yuv::Kernel RowKernel(CStreamConverter::Kernel kernel) {
    switch (kernel) {
        case CStreamConverter::Kernel::kSse2:
            return yuv::Kernel::kSse2;
        case CStreamConverter::Kernel::kAvx2:
            return yuv::Kernel::kAvx2;
        case CStreamConverter::Kernel::kNeon:
            return yuv::Kernel::kNeon;
        case CStreamConverter::Kernel::kPlain:
        case CStreamConverter::Kernel::kScalar:
            break;
    }
    return yuv::Kernel::kScalar;
}

}  // namespace

bool CStreamConverter::KernelAvailable(Kernel kernel) {
    return kernel == Kernel::kPlain || yuv::KernelAvailable(RowKernel(kernel));
}

CStreamConverter::Kernel CStreamConverter::BestKernel() {
    switch (yuv::BestKernel()) {
        case yuv::Kernel::kSse2:
            return Kernel::kSse2;
        case yuv::Kernel::kAvx2:
            return Kernel::kAvx2;
        case yuv::Kernel::kNeon:
            return Kernel::kNeon;
        case yuv::Kernel::kScalar:
            break;
    }
    return Kernel::kScalar;
}

bool CStreamConverter::KernelTablesBuilt() { return yuv::TableBuilt(); }

void CStreamConverter::ConvertFrame(const unsigned char* raw, unsigned char* rgb) {
    ConvertFrameWith(BestKernel(), raw, rgb);
}

void CStreamConverter::ConvertFrameWith(Kernel kernel, const unsigned char* raw, unsigned char* rgb) {
    if (kernel == Kernel::kPlain) {
        for (int g = 0; g < kGroups; ++g) ConvertGroup(raw + 4 * g, rgb + 6 * g);
        return;
    }
    yuv::ConvertRowWith(RowKernel(kernel), raw, rgb, kGroups, yuv::Layout::kUyvy);
    // The kernels leave the members alone; the last group through
    // ConvertGroup leaves them as the plain loop does (and rewrites the
    // same six bytes).
    ConvertGroup(raw + 4 * (kGroups - 1), rgb + 6 * (kGroups - 1));
}
