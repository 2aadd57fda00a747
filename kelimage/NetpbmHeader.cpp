// The netpbm header reader: one set of field rules, two modes (see
// NetpbmHeader.h).
#include "NetpbmHeader.h"

#include <climits>
#include <string>

namespace kelimage_internal {
namespace {

bool IsDigit(int c) { return c >= '0' && c <= '9'; }

// Reads byte by byte up to and including the next line feed. False when the
// input ends first, or (with a limit) when more than `limit` bytes of the
// input have been taken.
bool SkipLine(ByteSource& in, uint64_t limit) {
    int c;
    do {
        c = in.Get();
        if (in.consumed() > limit) return false;
    } while (c != '\n' && c != EOF);
    return c == '\n';
}

// Whitespace and comments before a field: a '#' where a field may start
// runs to the end of its line. The first other byte is left unread. False
// when the input ends inside a comment or more than `limit` bytes of the
// input have been taken.
bool SkipFieldSpace(ByteSource& in, uint64_t limit) {
    for (;;) {
        const int c = in.Get();
        if (in.consumed() > limit) return false;
        if (c == '#') {
            if (!SkipLine(in, limit)) return false;
        } else if (!IsSpace(c)) {
            in.Unget(c);
            return true;
        }
    }
}

// ---------------------------------------------------------------------------
// kToolkit: the rules of the KelImage.h readers
// ---------------------------------------------------------------------------

constexpr uint64_t kNoLimit = UINT64_MAX;
// Leading whitespace before the magic is passed over up to this many bytes;
// more is no header.
constexpr int kLeadingSpaceLimit = 1 << 16;
// A first word may go on after its magic (only the first two characters
// count) for at most this many bytes.
constexpr int kFirstWordLimit = 1 << 16;

// The kind a magic names, among those `wanted` allows; KEL_ANY_KIND when
// none fits.
KelKind KindOfMagic(const char magic[2], KelKind wanted) {
    if (magic[0] != 'P') return KEL_ANY_KIND;
    const KelKind found = magic[1] == '5' ? KEL_GREY : magic[1] == '6' ? KEL_COLOUR : KEL_ANY_KIND;
    return wanted == KEL_ANY_KIND || wanted == found ? found : KEL_ANY_KIND;
}

// The first word of the input, as "%s\n" reads it: leading whitespace, the
// word, the whitespace after it; only its first two characters count. The
// read stops as soon as those two are not a magic `wanted` allows, so an
// input that is no picture (a device of zeros) is refused at once; the
// leading whitespace and the rest of the word are bounded. KEL_ANY_KIND when
// the word is missing, too long or not the magic.
KelKind ReadToolkitMagic(ByteSource& in, KelKind wanted) {
    int c;
    int skipped = 0;
    while (IsSpace(c = in.Get())) {
        if (++skipped > kLeadingSpaceLimit) return KEL_ANY_KIND;
    }
    char magic[2] = {'\0', '\0'};
    for (int i = 0; i < 2; ++i) {
        if (c == EOF || IsSpace(c)) return KEL_ANY_KIND;
        magic[i] = static_cast<char>(c);
        if (i == 0 && magic[0] != 'P') return KEL_ANY_KIND;
        c = in.Get();
    }
    const KelKind kind = KindOfMagic(magic, wanted);
    if (kind == KEL_ANY_KIND) return KEL_ANY_KIND;
    for (int length = 2; c != EOF && !IsSpace(c); c = in.Get()) {
        if (++length > kFirstWordLimit) return KEL_ANY_KIND;
    }
    in.Unget(c);
    return kind;
}

// One size field as "%d" reads it (optional sign, decimal digits) after
// whitespace and comments, taken digit by digit. False for no digits, a
// negative value or one over INT32_MAX.
bool ReadSignedSize(ByteSource& in, int32_t* value) {
    if (!SkipFieldSpace(in, kNoLimit)) return false;
    int c = in.Get();
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = in.Get();
    }
    if (!IsDigit(c)) return false;
    int64_t number = 0;
    while (IsDigit(c)) {
        number = number * 10 + (c - '0');
        if (number > INT32_MAX) return false;
        c = in.Get();
    }
    in.Unget(c);
    if (negative && number != 0) return false;
    *value = static_cast<int32_t>(number);
    return true;
}

// The maximum-value field after whitespace and comments: it must start
// with a decimal integer from 1 to 255 (one byte a sample); whatever follows
// the number up to and including the line feed is passed over. A value
// above 255 (two bytes a sample) is refused like any other malformed field.
bool ReadLineMaxval(ByteSource& in, uint32_t* maxval) {
    if (!SkipFieldSpace(in, kNoLimit)) return false;
    int c = in.Get();
    if (!IsDigit(c)) return false;
    uint32_t value = 0;
    while (IsDigit(c)) {
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > 65535) return false;
        c = in.Get();
    }
    in.Unget(c);
    *maxval = value;
    return value >= 1 && value <= 255 && SkipLine(in, kNoLimit);
}

bool ReadToolkitHeader(ByteSource& in, KelKind wanted, NetpbmHeader* h) {
    h->kind = ReadToolkitMagic(in, wanted);
    if (h->kind == KEL_ANY_KIND) return false;
    h->magic = h->kind == KEL_GREY ? '5' : '6';
    h->format = h->kind == KEL_GREY ? KEL_FORMAT_PGM : KEL_FORMAT_PPM;
    h->depth = static_cast<uint32_t>(h->kind);
    return ReadSignedSize(in, &h->width) && ReadSignedSize(in, &h->height) && ReadLineMaxval(in, &h->maxval);
}

// ---------------------------------------------------------------------------
// kNetpbm: netpbm's rules
// ---------------------------------------------------------------------------

constexpr uint64_t kHeaderLimit = KEL_HEADER_LIMIT;

std::string TooLong() { return "the header is longer than " + std::to_string(kHeaderLimit) + " bytes"; }

// A field must end in whitespace or a comment ("64x48" is no size); the
// byte is left unread.
bool EndsField(ByteSource& in) {
    const int c = in.Get();
    in.Unget(c);
    return IsSpace(c) || c == '#';
}

// An unsigned decimal field after whitespace and comments, ended as
// EndsField says. False when no digit stands there or the value exceeds
// `limit`.
bool ReadNumber(ByteSource& in, uint32_t limit, uint32_t* value) {
    if (!SkipFieldSpace(in, kHeaderLimit)) return false;
    int c = in.Get();
    if (!IsDigit(c)) return false;
    uint64_t number = 0;
    while (IsDigit(c)) {
        number = number * 10 + static_cast<uint64_t>(c - '0');
        if (number > limit) return false;
        c = in.Get();
    }
    in.Unget(c);
    *value = static_cast<uint32_t>(number);
    return EndsField(in);
}

bool ReadPnmHeader(ByteSource& in, NetpbmHeader* h, std::string* reason) {
    static const KelFormat kFormats[3] = {KEL_FORMAT_PBM, KEL_FORMAT_PGM, KEL_FORMAT_PPM};
    const int index = (h->magic - '1') % 3;
    h->format = kFormats[index];
    h->plain = h->magic <= '3';
    h->bitmap = index == 0;
    h->kind = index == 2 ? KEL_COLOUR : KEL_GREY;
    h->depth = static_cast<uint32_t>(h->kind);
    if (!EndsField(in)) {
        *reason = "the magic is not followed by whitespace";
        return false;
    }
    uint32_t width = 0, height = 0;
    const uint64_t before = in.consumed();
    if (!ReadNumber(in, INT32_MAX, &width) || !ReadNumber(in, INT32_MAX, &height)) {
        *reason = in.consumed() > kHeaderLimit && before <= kHeaderLimit ? TooLong()
                                                                         : "the width and height are not two whole numbers";
        return false;
    }
    h->width = static_cast<int32_t>(width);
    h->height = static_cast<int32_t>(height);
    if (!h->bitmap && (!ReadNumber(in, 65535, &h->maxval) || h->maxval == 0)) {
        *reason = in.consumed() > kHeaderLimit ? TooLong() : "the maximum value is not a whole number from 1 to 65535";
        return false;
    }
    // Exactly one byte ends the header; a comment there runs to its line feed.
    if (in.Get() == '#' && !SkipLine(in, kHeaderLimit)) {
        *reason = in.consumed() > kHeaderLimit ? TooLong() : "the header ends inside a comment";
        return false;
    }
    return true;
}

std::string Trim(const std::string& text) {
    size_t first = 0, last = text.size();
    while (first < last && IsSpace(text[first])) ++first;
    while (last > first && IsSpace(text[last - 1])) --last;
    return text.substr(first, last - first);
}

// A whole unsigned decimal within [low, high].
bool ParseField(const std::string& text, uint32_t low, uint32_t high, uint32_t* value) {
    if (text.empty()) return false;
    uint64_t number = 0;
    for (char ch : text) {
        if (!IsDigit(ch)) return false;
        number = number * 10 + static_cast<uint64_t>(ch - '0');
        if (number > high) return false;
    }
    if (number < low) return false;
    *value = static_cast<uint32_t>(number);
    return true;
}

// One header line without its line feed; false at the end of the input or
// past the header limit (*tooLong then).
bool NextLine(ByteSource& in, std::string* line, bool* tooLong) {
    line->clear();
    int c = in.Get();
    if (c == EOF) return false;
    for (; c != '\n' && c != EOF; c = in.Get()) {
        if (in.consumed() > kHeaderLimit) {
            *tooLong = true;
            return false;
        }
        line->push_back(static_cast<char>(c));
    }
    return true;
}

struct TupleType {
    const char* name;
    uint32_t depth;
    KelKind kind;  // what is kept: the colour samples, not the alpha
    bool bitmap;
};

const TupleType kTupleTypes[] = {
    {"BLACKANDWHITE", 1, KEL_GREY, true},        {"GRAYSCALE", 1, KEL_GREY, false},
    {"RGB", 3, KEL_COLOUR, false},                {"BLACKANDWHITE_ALPHA", 2, KEL_GREY, true},
    {"GRAYSCALE_ALPHA", 2, KEL_GREY, false},      {"RGB_ALPHA", 4, KEL_COLOUR, false},
};

// The header lines of a PAM up to ENDHDR, then the tuple type.
bool ReadPamHeader(ByteSource& in, NetpbmHeader* h, std::string* reason) {
    h->format = KEL_FORMAT_PAM;
    if (in.Get() != '\n') {
        *reason = "the magic P7 is not followed by a line feed";
        return false;
    }
    static const char* const kNumbers[4] = {"WIDTH", "HEIGHT", "DEPTH", "MAXVAL"};
    uint32_t values[4] = {0, 0, 0, 0};
    bool seen[4] = {false, false, false, false};
    std::string tupleType, line;
    bool tooLong = false, ended = false;
    while (!ended && NextLine(in, &line, &tooLong)) {
        line = Trim(line);
        if (line.empty() || line[0] == '#') continue;
        size_t split = 0;
        while (split < line.size() && !IsSpace(line[split])) ++split;
        const std::string key = line.substr(0, split);
        const std::string value = Trim(line.substr(split));
        if (key == "ENDHDR") {
            ended = true;
        } else if (key == "TUPLTYPE") {
            tupleType += tupleType.empty() ? value : " " + value;
        } else {
            static const uint32_t lows[4] = {0, 0, 1, 1};
            static const uint32_t highs[4] = {INT32_MAX, INT32_MAX, 65535, 65535};
            int i = 0;
            while (i < 4 && key != kNumbers[i]) ++i;
            if (i == 4) {
                *reason = "unknown header line '" + key.substr(0, 40) + "'";
                return false;
            }
            if (!ParseField(value, lows[i], highs[i], &values[i])) {
                *reason = std::string("the ") + kNumbers[i] + " value '" + value.substr(0, 40) + "' is out of range";
                return false;
            }
            seen[i] = true;
        }
    }
    if (!ended) {
        *reason = tooLong ? TooLong() : "the header has no ENDHDR line";
        return false;
    }
    for (int i = 0; i < 4; ++i) {
        if (!seen[i]) {
            *reason = std::string("the header has no ") + kNumbers[i] + " line";
            return false;
        }
    }
    h->width = static_cast<int32_t>(values[0]);
    h->height = static_cast<int32_t>(values[1]);
    h->depth = values[2];
    h->maxval = values[3];
    const TupleType* type = nullptr;
    for (const TupleType& t : kTupleTypes)
        if (tupleType == t.name) type = &t;
    static const TupleType kGrey = {"", 1, KEL_GREY, false}, kRgb = {"", 3, KEL_COLOUR, false};
    if (type == nullptr && tupleType.empty()) type = h->depth == 1 ? &kGrey : h->depth == 3 ? &kRgb : nullptr;
    if (type == nullptr) {
        *reason = tupleType.empty() ? "no TUPLTYPE and a DEPTH of " + std::to_string(h->depth)
                                    : "the TUPLTYPE " + tupleType.substr(0, 40) + " is not read";
        return false;
    }
    if (h->depth != type->depth) {
        *reason = "a DEPTH of " + std::to_string(h->depth) + " does not fit TUPLTYPE " + tupleType;
        return false;
    }
    if (type->bitmap && h->maxval != 1) {
        *reason = "a BLACKANDWHITE picture must have MAXVAL 1";
        return false;
    }
    h->kind = type->kind;
    h->alpha = h->depth != static_cast<uint32_t>(type->kind);
    return true;
}

}  // namespace

bool SkipSpaceAndComments(ByteSource& in, uint64_t limit) { return SkipFieldSpace(in, in.consumed() + limit); }

bool ReadNetpbmHeader(ByteSource& in, HeaderMode mode, KelKind wanted, NetpbmHeader* header, std::string* reason) {
    *header = NetpbmHeader{};
    if (mode == HeaderMode::kToolkit) return ReadToolkitHeader(in, wanted, header);
    const int p = in.Get();
    const int digit = p == 'P' ? in.Get() : EOF;
    if (digit < '1' || digit > '7') {
        *reason = "not a PNM (PBM, PGM, PPM), PAM, PNG, JPEG or TIFF picture";
        return false;
    }
    header->magic = static_cast<char>(digit);
    return digit == '7' ? ReadPamHeader(in, header, reason) : ReadPnmHeader(in, header, reason);
}

}  // namespace kelimage_internal
