// Stand-ins for a build without libspng: PNG is refused with a reason.
#include <string>

#include "PictureFormats.h"

namespace picture {

std::string DecodePng(const unsigned char*, size_t, const Limits&, Decoded* out) {
    out->kind = "PNG";
    return "PNG support is not built into this kelimage";
}

}  // namespace picture
