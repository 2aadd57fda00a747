// The PNG entry points of a build without libspng: PNG is refused with
// KEL_NOT_BUILT and a reason.
#include "FormatsInternal.h"

namespace kelimage_internal {

bool PngBuilt() { return false; }

KelStatus PngDecode(ByteSource&, const KelDecodeOptions&, RasterSink*, KelPictureInfo* info) {
    if (info != nullptr) info->format = KEL_FORMAT_PNG;
    SetReason(info, "PNG support is not built into this kelimage");
    return KEL_NOT_BUILT;
}

struct PngRows {};

void FreePngRows(PngRows* rows) { delete rows; }

KelStatus PngRowsBegin(KelKind, int32_t, int32_t, int, ByteSink*, PngRowsPtr* made, KelPictureInfo* report) {
    made->reset();
    SetReason(report, "this kelimage writes no PNG (built without libspng)");
    return KEL_NOT_BUILT;
}

KelStatus PngRowsPut(PngRows*, const unsigned char*, int32_t, KelPictureInfo* report) {
    SetReason(report, "this kelimage writes no PNG (built without libspng)");
    return KEL_NOT_BUILT;
}

}  // namespace kelimage_internal
