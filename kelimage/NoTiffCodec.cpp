// The TIFF entry points of a build without libtiff: TIFF is refused with
// KEL_NOT_BUILT and a reason.
#include "FormatsInternal.h"

namespace kelimage_internal {

bool TiffBuilt() { return false; }

KelStatus TiffDecode(ByteSource&, const KelDecodeOptions&, RasterSink*, KelPictureInfo* info) {
    if (info != nullptr) info->format = KEL_FORMAT_TIFF;
    SetReason(info, "TIFF support is not built into this kelimage");
    return KEL_NOT_BUILT;
}

KelStatus TiffEncode(const KelImage*, KelKind, int, ByteSink*, KelPictureInfo* report) {
    SetReason(report, "this kelimage writes no TIFF (built without libtiff)");
    return KEL_NOT_BUILT;
}

}  // namespace kelimage_internal
