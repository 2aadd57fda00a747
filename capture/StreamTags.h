// What a stream says of its own colour: the matrix, the range and the
// chroma siting its header or container tags carry. Each is "" when the
// stream says nothing; a conversion's defaults come from here where a tag
// is present, and an option the caller gives always wins.
#ifndef KELCAPTURE_STREAM_TAGS_H
#define KELCAPTURE_STREAM_TAGS_H

#include <string>

namespace kelcapture_internal {

struct StreamTags {
    std::string matrix;  // "bt601", "bt709", "bt2020", or the stream's own name for another (refused)
    std::string range;   // "limited", "full"
    std::string siting;  // "left", "center", "topleft"
};

}  // namespace kelcapture_internal

#endif  // KELCAPTURE_STREAM_TAGS_H
