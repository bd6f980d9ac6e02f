// UTF-8 checking and repair (see utf8.h). Text is mostly ASCII, which
// vector_scan.h skips whole blocks at a time; only the sequences after it
// are looked at byte by byte.
#include "utf8.h"

#include "vector_scan.h"

namespace {

// How many bytes from `at` (a byte of 0x80 or more) form a well-formed
// UTF-8 sequence; 0 when they do not, with `good` set to the length of the
// maximal ill-formed subpart, which repair replaces by one U+FFFD.
inline size_t sequenceLength(const char* at, const char* end, size_t& good)
{
    unsigned char b = static_cast<unsigned char>(*at);
    // Length of the sequence a lead byte starts, and the range its second
    // byte must lie in (which rules out overlongs, surrogates and code
    // points above U+10FFFF).
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) length = 2;
    else if (b == 0xE0) length = 3, low = 0xA0;
    else if (b == 0xED) length = 3, high = 0x9F;
    else if (b >= 0xE1 && b <= 0xEF) length = 3;
    else if (b == 0xF0) length = 4, low = 0x90;
    else if (b == 0xF4) length = 4, high = 0x8F;
    else if (b >= 0xF1 && b <= 0xF3) length = 4;
    good = 1;  // bytes of the sequence that are fine so far
    while (length != 0 && good < length && at + good < end) {
        unsigned char c = static_cast<unsigned char>(at[good]);
        unsigned char lo = good == 1 ? low : 0x80, hi = good == 1 ? high : 0xBF;
        if (c < lo || c > hi) break;
        good++;
    }
    return length != 0 && good == length ? length : 0;
}

}  // namespace

const char* skipUtf8Sequences(const char* at, const char* end, const char*& illFormed)
{
    do {
        size_t good;
        size_t length = sequenceLength(at, end, good);
        if (length == 0) {
            illFormed = at;
            return nullptr;
        }
        at += length;
    } while (at < end && static_cast<unsigned char>(*at) >= 0x80);
    return at;
}

bool isValidUtf8(std::string_view bytes)
{
    const char* end = bytes.data() + bytes.size();
    for (const char* at = skipAscii(bytes.data(), end); at < end; at = skipAscii(at, end)) {
        size_t good;
        size_t length = sequenceLength(at, end, good);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::string repairUtf8(std::string_view bytes)
{
    static const char replacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size() + 16);
    const char* end = bytes.data() + bytes.size();
    const char* at = bytes.data();
    while (at < end) {
        const char* ascii = at;
        at = skipAscii(at, end);
        out.append(ascii, size_t(at - ascii));
        if (at == end) break;
        size_t good;
        size_t length = sequenceLength(at, end, good);
        if (length != 0) out.append(at, length);
        else out += replacement;  // one per maximal ill-formed subpart
        at += good;
    }
    return out;
}
