#pragma once
// The keys of a transfer, all MD5 texts (transfer/md5.h) of 8-bit texts.
#include <cstdint>
#include <string>
#include <string_view>

#include "transfer/records.h"

namespace velumo {

// The GB18030 path of the description (as its wire field holds it), then the
// signed decimal values of the attribute bits, last-write time high and low
// half, size high and low half, then the first 20 characters of `extra`.
std::string fileFingerprint(const FileDescription& file, std::string_view extra);

// Sent in the handshake; `machineId` is the sender's own cGuid.
std::string fileKey(const FileDescription& file, std::string_view machineId);

// Names the receiver's partial file; the same sender offering the same
// unchanged file gets the same suffix, which is what lets a transfer resume.
std::string tempNameSuffix(const FileDescription& file, std::string_view fileKey);

// Issued by the receiver for each accepted handshake: MD5 text of
// "peer,tick,fileKey,machineId,counter" (tick and counter signed decimal).
std::string connectionKey(std::string_view peerAddress, std::uint32_t tick,
                          std::string_view fileKey, std::string_view machineId,
                          std::int32_t counter);

// connectionKey with the current tick count and the next value of the
// process-wide counter (incremented before each use).
std::string issueConnectionKey(std::string_view peerAddress, std::string_view fileKey,
                               std::string_view machineId);

}  // namespace velumo
