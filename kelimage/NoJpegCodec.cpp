// The JPEG entry points of a build without libturbojpeg: JPEG is refused
// with KEL_NOT_BUILT and a reason.
#include "FormatsInternal.h"

namespace kelimage_internal {

bool JpegBuilt() { return false; }

KelStatus JpegDecode(ByteSource&, const KelDecodeOptions&, RasterSink*, KelPictureInfo* info) {
    if (info != nullptr) info->format = KEL_FORMAT_JPEG;
    SetReason(info, "JPEG support is not built into this kelimage");
    return KEL_NOT_BUILT;
}

KelStatus JpegEncode(const KelImage*, KelKind, int, ByteSink*, KelPictureInfo* report) {
    SetReason(report, "this kelimage writes no JPEG (built without libturbojpeg)");
    return KEL_NOT_BUILT;
}

}  // namespace kelimage_internal
