/*
 * Reads the edition number from an optional scrambled file and can also produce such a file.
 * Reading checks the file, loads it whole, undoes the byte offset from the text position on, and
 * hands the plain text to the interpreter, which picks out the second field. Failures come back as
 * states, with the default edition still set.
 */
#include "app/edition_file.h"

#include "app/ini_file.h"
#include "platform/encoding.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace velumo {
namespace {

// Shorter files are Unreadable; from here up to the text offset the text is merely empty, which
// ends as Ignored.
constexpr std::size_t kHeaderSize = 8;   // two words
constexpr std::size_t kTextOffset = 40;  // header + 32-byte text

// Closes the descriptor on every return path of readEditionFile.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

}  // namespace

EditionFile interpretEditionText(std::string_view plain) {
    EditionFile result;
    const std::size_t bar1 = plain.find('|');
    // The limit counts GB18030 bytes: a name of 99 passes, one of 100 does not.
    if (bar1 == std::string_view::npos || bar1 >= kEditionNameLimit) {
        result.state = EditionFile::State::Ignored;
        return result;
    }
    result.state = EditionFile::State::Read;
    const std::size_t bar2 = plain.find('|', bar1 + 1);
    // In "ab|12|t|" the bars are at 2 and 5, so two characters from position 3 give "12".
    if (bar2 != std::string_view::npos)
        result.edition = parseLeadingInt(plain.substr(bar1 + 1, bar2 - bar1 - 1));
    return result;
}

EditionFile readEditionFile(const std::string& path) {
    EditionFile absent;
    EditionFile unreadable;
    unreadable.state = EditionFile::State::Unreadable;

    // Non-blocking so that a FIFO of that name cannot hang the start.
    Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (f.fd < 0)
        return absent;
    struct stat st {};
    if (::fstat(f.fd, &st) != 0)
        return unreadable;
    if (!S_ISREG(st.st_mode))
        return absent;
    if (static_cast<std::size_t>(st.st_size) < kHeaderSize)
        return unreadable;

    std::string bytes;
    try {
        bytes.resize(static_cast<std::size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
        return unreadable;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(f.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // End of file here means the file shrank after fstat; a partial text is not interpreted.
        if (n <= 0)
            return unreadable;
        done += static_cast<std::size_t>(n);
    }

    std::string plain;
    for (std::size_t i = kTextOffset; i < bytes.size() && bytes[i] != '\0'; ++i) {
        // Unsigned arithmetic undoes the offset modulo 256: a stored 0x62 becomes 0x61, "a".
        const char c = static_cast<char>(static_cast<uint8_t>(bytes[i]) - kEditionScrambleOffset);
        if (c == '\0')
            break;
        plain += c;
    }
    return interpretEditionText(plain);
}

// The inverse of readEditionFile: the uninterpreted first 40 bytes are zeros, and a zero byte
// closes the text.
std::string makeEditionFile(std::string_view name, int32_t edition, std::string_view title) {
    const std::string plain =
        toGb18030(name) + "|" + std::to_string(edition) + "|" + toGb18030(title) + "|";
    std::string bytes(kTextOffset, '\0');
    for (char c : plain)
        bytes += static_cast<char>(static_cast<uint8_t>(c) + kEditionScrambleOffset);
    bytes += '\0';
    return bytes;
}

}  // namespace velumo
