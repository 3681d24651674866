#pragma once
// 8-bit texts of the wire, the records and the files of Windows peers are
// GB18030 (byte-identical to GBK for every character GBK has); everything in
// memory is UTF-8.
#include <string>
#include <string_view>

namespace velumo {

// UTF-8 -> GB18030. Invalid UTF-8 bytes are replaced by '?'.
std::string toGb18030(std::string_view utf8);
// GB18030 -> UTF-8. Invalid byte sequences are replaced by '?'.
std::string fromGb18030(std::string_view gb);

// Copies `text` into a fixed-width field of `size` bytes: truncated so that a
// terminating NUL always fits, the rest zero-filled. Never cuts a multi-byte
// GB18030 character in half.
void copyFixedGb(char* field, std::size_t size, std::string_view gb);
// Reads a NUL-terminated text out of a fixed-width field (no NUL: all of it).
std::string readFixed(const char* field, std::size_t size);

}  // namespace velumo
