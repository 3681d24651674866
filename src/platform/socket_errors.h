#pragma once
// The socket error codes the program tells apart, by name. Values are the
// errno values of Linux; texts come from strerror.
#include <cerrno>
#include <string>

namespace velumo::sockerr {

inline constexpr int kAddressInUse = EADDRINUSE;            // Windows 10048
inline constexpr int kAddressNotAvailable = EADDRNOTAVAIL;  // 10049
inline constexpr int kNetworkUnreachable = ENETUNREACH;     // 10051
inline constexpr int kConnectionAborted = ECONNABORTED;     // 10053
inline constexpr int kConnectionReset = ECONNRESET;         // 10054
inline constexpr int kTimedOut = ETIMEDOUT;                 // 10060
inline constexpr int kConnectionRefused = ECONNREFUSED;     // 10061
inline constexpr int kHostUnreachable = EHOSTUNREACH;       // 10065

// The system's description of an error code.
std::string text(int code);

// Ignore SIGPIPE so that a write to a closed peer is an error, not death.
void startSocketLibrary();

}  // namespace velumo::sockerr
