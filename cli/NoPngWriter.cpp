// The PNG writer of a build without libspng: it refuses with a reason.
#include "PngWriter.h"

namespace png {

bool Available() { return false; }

bool Encode(const unsigned char*, uint32_t, uint32_t, int, const EncodeOptions&, std::vector<unsigned char>*,
            std::string* error) {
    *error = "this kelimage writes no PNG (built without libspng)";
    return false;
}

}  // namespace png
