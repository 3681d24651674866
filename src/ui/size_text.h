#pragma once
// Byte counts as the lists show them, and the size of a file as the lists
// read it.
#include <QString>
#include <cstdint>
#include <string>

namespace velumo {

// "%d B" below 1024 (negative counts too), else one decimal and K, M or G
// with no blank before the letter: 1024 -> "1.0K", 1048575 -> "1024.0K".
QString sizeText(std::int64_t bytes, int decimals = 1);

// The size of a regular file opened for reading; 0 when it cannot be opened
// or is not a regular file.
std::int64_t readableFileSize(const std::string& path);

// Whether `path` can be opened as an existing file for reading.
bool canReadFile(const std::string& path);

}  // namespace velumo
