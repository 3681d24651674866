/*
 * Picks a unit by size, scales the count by powers of 1024 and prints it with the decimals asked
 * for.
 */
#include "ui/size_text.h"

namespace velumo {

QString sizeText(std::int64_t n, int decimals) {
    constexpr std::int64_t kK = 1024;
    constexpr std::int64_t kM = 1024 * 1024;
    constexpr std::int64_t kG = 1024 * 1024 * 1024;
    if (n < kK)
        return QStringLiteral("%1 B").arg(n);
    double value;
    QChar letter;
    if (n < kM) {
        value = static_cast<double>(n) / kK;
        letter = u'K';
    } else if (n < kG) {
        value = static_cast<double>(n) / kM;
        letter = u'M';
    } else {
        // Whole kilobytes, whole megabytes, then the fraction of a gigabyte.
        value = static_cast<double>(n / kK / kK) / kK;
        letter = u'G';
    }
    // With one decimal, 1536 gives "1.5K", and 1610612736 goes through 1536 whole megabytes to
    // "1.5G".
    return QString::number(value, 'f', decimals) + letter;
}

}  // namespace velumo
