#pragma once
// What the presence targets need of a running instance: a host table with
// its own item and three stored hosts on loopback addresses, a stand-in for
// the user-record pipe that takes every publication at once, and loopback
// connections from a source address of the caller's choice.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "discovery/presence_client.h"
#include "hosts/host_list_file.h"
#include "hosts/host_table.h"

namespace velumo::fuzz {

// Stored hosts, by their addresses: one not yet contacted, one contacted,
// and two addresses nobody in the table has.
inline constexpr const char* kStoredHost = "127.0.0.2";
inline constexpr const char* kContactedHost = "127.0.0.4";
inline constexpr const char* kStrangers[] = {"127.0.0.3", "127.0.0.5"};
inline constexpr const char* kStoredGuid = "STORED0001";
inline constexpr const char* kContactedGuid = "CONTACT002";

class PresenceStandIn {
public:
    static PresenceStandIn& get();

    // `isAnswer` and `port` are the caller's to set for each input.
    PresenceContext context() { return PresenceContext{&table, &isAnswer, &port, pipeFolder_, kPipeName}; }
    // Records the pipe took so far.
    long published() const { return published_.load(); }

    HostTable table;
    std::atomic<std::int32_t> isAnswer{1};
    std::atomic<std::int32_t> port{0};

private:
    static constexpr const char* kPipeName = "fuzz_user_records";
    PresenceStandIn();
    void takePublications(int listening);

    std::filesystem::path folder_;
    std::string pipeFolder_;
    std::unique_ptr<HostListFile> list_;
    std::atomic<long> published_{0};
};

// A connection to 127.0.0.1:`port` from `source`, closed with a reset (so
// that thousands a second leave no time-wait behind). Aborts when the
// machine has no loopback.
int connectFrom(const char* source, std::uint16_t port);

// A loopback port on which nothing listens: a connect to it is refused at once.
std::uint16_t refusingPort();

}  // namespace velumo::fuzz
