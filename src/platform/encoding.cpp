#include "platform/encoding.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace velumo {
namespace {

// One converter per thread and direction: iconv_t is not thread safe and
// opening one per call is slow on the hot paths (every record on the wire).
class Converter {
public:
    Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {
        if (cd_ == reinterpret_cast<iconv_t>(-1))
            throw std::runtime_error(std::string("iconv_open failed: ") + from + " -> " + to);
    }
    ~Converter() { iconv_close(cd_); }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    std::string convert(std::string_view in) {
        std::string out;
        out.reserve(in.size() + 8);  // touched only as it is written
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        char* src = const_cast<char*>(in.data());
        size_t srcLeft = in.size();
        char converted[4 * kWindow];
        while (srcLeft > 0) {
            // A window at a time: each bad byte costs a call, and a checked
            // build looks over all the input it is given at every call.
            size_t window = std::min(srcLeft, kWindow);
            const size_t given = window;
            char* dst = converted;
            size_t dstLeft = sizeof converted;
            const size_t r = iconv(cd_, &src, &window, &dst, &dstLeft);
            srcLeft -= given - window;
            out.append(converted, static_cast<size_t>(dst - converted));
            if (r != static_cast<size_t>(-1) || errno == E2BIG)
                continue;
            if (errno == EINVAL && srcLeft > window)
                continue;  // a character across the window's end: the next window has it whole
            // EILSEQ or EINVAL (truncated sequence): skip one byte.
            out += '?';
            ++src;
            --srcLeft;
        }
        return out;
    }

private:
    static constexpr size_t kWindow = 1024;
    iconv_t cd_;
};

}  // namespace

std::string toGb18030(std::string_view utf8) {
    thread_local Converter c("GB18030", "UTF-8");
    return c.convert(utf8);
}

std::string fromGb18030(std::string_view gb) {
    thread_local Converter c("UTF-8", "GB18030");
    return c.convert(gb);
}

void copyFixedGb(char* field, std::size_t size, std::string_view gb) {
    if (size == 0)
        return;
    std::memset(field, 0, size);
    std::size_t limit = size - 1;
    std::size_t n = 0;
    // Walk whole characters: 1 byte below 0x80, 4 bytes when the second byte
    // is a digit (GB18030 four-byte form), else 2 bytes.
    while (n < gb.size()) {
        unsigned char b = static_cast<unsigned char>(gb[n]);
        std::size_t len = 1;
        if (b >= 0x81 && b <= 0xFE && n + 1 < gb.size()) {
            unsigned char b2 = static_cast<unsigned char>(gb[n + 1]);
            len = (b2 >= 0x30 && b2 <= 0x39) ? 4 : 2;
        }
        // A character cut short at the end of the text is not copied.
        if (gb[n] == '\0' || n + len > limit || n + len > gb.size())
            break;
        n += len;
    }
    if (n > 0)
        std::memcpy(field, gb.data(), n);
}

std::string readFixed(const char* field, std::size_t size) {
    const void* nul = std::memchr(field, 0, size);
    std::size_t n = nul ? static_cast<const char*>(nul) - field : size;
    return std::string(field, n);
}

}  // namespace velumo
