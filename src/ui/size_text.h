#pragma once
// Byte counts as the lists show them.
#include <QString>
#include <cstdint>

namespace velumo {

// "%d B" below 1024 (negative counts too), else one decimal and K, M or G
// with no blank before the letter: 1024 -> "1.0K", 1048575 -> "1024.0K".
QString sizeText(std::int64_t bytes, int decimals = 1);

}  // namespace velumo
