#pragma once
// The input of the receiving target, shared with the seed generator: what a
// sender of ours writes on the connections of one transfer.
//
//   flags byte, then sections joined by kCut; each section is one
//   connection: a byte (the listener's read-ahead, in units of 8 bytes),
//   then the bytes the sender writes on it.
//
// With kFolder the first section opens a folder connection and the last
// ends it (its status, written once every file has ended); the sections in
// between, two by two, are the control and data connections of its files,
// in flight at once as between our instances (one after another with
// kOneByOne). Without it they are files on their own; a section left over
// is a conversation of its own (a text, a probe, the capability question).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "transfer/receiving_socket.h"
#include "transfer/partial_file_writer.h"
#include "transfer/records.h"

namespace velumo::fuzz {

inline constexpr std::string_view kCut = "\xf1VLMCUT\xf2";

namespace script {
inline constexpr std::uint8_t kFolder = 1;
// The handshakes go as written: no key or task id of the replies put in.
inline constexpr std::uint8_t kAsWritten = 2;
// A text message, and the data of a block, grow to the length they announce
// (the bytes given repeated), so that an input of a few bytes reaches the
// text bound or a range large enough to go through a pipe.
inline constexpr std::uint8_t kFill = 4;
inline constexpr std::uint8_t kOneByOne = 8;
// The first file's filled block stops short after its first batch, and its
// data connection ends there: the partial file a later offer resumes.
inline constexpr std::uint8_t kFirstCutShort = 16;
// Every section that is a text message (up to kMaxTexts of them) runs at
// once, before the rest: their lengths first, their texts once every
// length has been read, so that together they reach what all connections
// may read at once.
inline constexpr std::uint8_t kTextsTogether = 32;
}  // namespace script

inline constexpr std::size_t kMaxTexts = 20;

// Sections past this many files are ignored: a sender of ours keeps a few
// in flight, and each costs two connections.
inline constexpr std::size_t kMaxFiles = 4;
// The largest a filled text or block may grow: past the first batch of a
// range large enough to go through a pipe, and no more (each byte costs).
inline constexpr std::size_t kMaxFill = (1u << 20) + (1u << 18);

// Where the parts of a control or data connection end: the handshake (code
// and record), the file-info packet (code and record); a folder's record.
inline constexpr std::size_t kHandshakePart = 4 + Handshake::kSize;
inline constexpr std::size_t kFileInfoPart = kHandshakePart + 4 + FileInfoPacket::kSize;
inline constexpr std::size_t kFolderPart = 4 + FolderRecord::kSize;
// Where kFirstCutShort stops: past the first batch and one more chunk.
inline constexpr std::size_t kCutShortAt = PartialFileWriter::kBatchThreshold + 2 * kChunkSize + 1;
static_assert(kCutShortAt < kMaxFill && ReceivingSocket::kSpliceMinimum < kMaxFill);

}  // namespace velumo::fuzz
