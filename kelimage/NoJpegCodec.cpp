// The JPEG entry points of a build without libjpeg: JPEG is refused with
// KEL_NOT_BUILT and a reason.
#include "FormatsInternal.h"

namespace kelimage_internal {

bool JpegBuilt() { return false; }

KelStatus JpegDecode(ByteSource&, const KelDecodeOptions&, RasterSink*, KelPictureInfo* info) {
    if (info != nullptr) info->format = KEL_FORMAT_JPEG;
    SetReason(info, "JPEG support is not built into this kelimage");
    return KEL_NOT_BUILT;
}

struct JpegRows {};

void FreeJpegRows(JpegRows* rows) { delete rows; }

KelStatus JpegRowsBegin(KelKind, int32_t, int32_t, int, ByteSink*, JpegRowsPtr* made, KelPictureInfo* report) {
    made->reset();
    SetReason(report, "this kelimage writes no JPEG (built without libjpeg)");
    return KEL_NOT_BUILT;
}

KelStatus JpegRowsPut(JpegRows*, const unsigned char*, int32_t, KelPictureInfo* report) {
    SetReason(report, "this kelimage writes no JPEG (built without libjpeg)");
    return KEL_NOT_BUILT;
}

}  // namespace kelimage_internal
