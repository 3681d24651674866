#pragma once
// The machine's identity numbers. The own host record is keyed by a disk
// number made from the serial of the first disk; a machine without a readable
// serial falls back to an adapter number made from a hardware address.
//
// The arithmetic is exact and platform-free (the ...Of functions); the
// probing of this machine lives in app/machine_probe.h.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velumo {

// The disk number of a machine whose disks gave no usable serial; the host
// list takes it as "no disk number" and uses the adapter instead.
inline constexpr int64_t kNoDiskNumber = 600000000;

using HardwareAddress = std::array<unsigned char, 6>;

// A serial may identify the disk only when its first or its twentieth
// character is a letter or a digit (ATA serials are often right-aligned in
// 20 characters behind blanks).
bool isAcceptableSerial(std::string_view serial);

// Cleans a serial or model text as a disk reports it. A text made only of
// hexadecimal pairs (a blank counts as 0) whose bytes are 0 or printable is
// the hex form of the raw identify words: it is decoded and, when
// `swapDecodedPairs` is set (serials), every two bytes are exchanged to put
// them back in reading order; the text ends at the first zero byte. Any other
// text is kept as it stands when all of it is printable, else it is dropped.
// Blanks are removed at both ends.
std::string decodeDescriptorText(std::string_view text, bool swapDecodedPairs);

// Disk number of a serial and the model of the same disk. When the serial
// yields one, the companion text (at most 20 letters and digits of it) is
// written into *companion (may be null); otherwise *companion is untouched.
// An empty serial gives kNoDiskNumber.
int64_t diskNumberOf(std::string_view serial, std::string_view model, std::string* companion);

// The last four address bytes of the first adapter that has any of them set,
// most significant first; 0 when there is none.
uint32_t adapterNumberOf(const std::vector<HardwareAddress>& adapters);

// The first adapter's address as 12 upper-case hex digits, bytes in the order
// 3, 1, 4, 6, 2, 5 (counted from 1); empty when there is no adapter.
std::string adapterTextOf(const std::vector<HardwareAddress>& adapters);

// The same numbers for this machine. `root` is the folder that holds sys/ and
// run/ (tests pass a fake tree).
int64_t diskNumber(std::string* companion, const std::string& root = "/");
uint32_t adapterNumber(const std::string& root = "/");
std::string adapterText(const std::string& root = "/");

}  // namespace velumo
