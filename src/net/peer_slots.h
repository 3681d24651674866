#pragma once
// What one peer address may hold of the listener: a number of connections
// served at once (each with its thread) and a number more that wait, with
// their descriptor only, for one of the peer's own connections to end.
// Beyond both, a connection is closed at once. A peer at its bounds slows
// itself down and nobody else.
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <unordered_map>
#include <vector>

namespace velumo {

struct PeerBounds {
    int served = 0;   // 0: no bound
    int waiting = 0;  // with `served` set: how many more may wait
};

template <class Connection>
class PeerSlots {
public:
    enum class Turn {
        kServe,   // a slot is the connection's: give it a thread
        kWait,    // kept; next() hands it to a thread of its peer later
        kRefuse,  // close it
    };

    void setBounds(PeerBounds bounds) {
        std::lock_guard lock(lock_);
        bounds_ = bounds;
    }

    Turn arrive(std::uint32_t peer, Connection* connection) {
        std::lock_guard lock(lock_);
        if (bounds_.served <= 0)
            return Turn::kServe;
        Peer& p = peers_[peer];
        if (p.served < bounds_.served) {
            ++p.served;
            return Turn::kServe;
        }
        if (static_cast<int>(p.waiting.size()) < bounds_.waiting) {
            p.waiting.push_back(connection);
            return Turn::kWait;
        }
        return Turn::kRefuse;
    }

    // A served connection of `peer` ended: the waiting one that takes its
    // slot (and its thread), or none, and the slot is free.
    Connection* next(std::uint32_t peer) {
        std::lock_guard lock(lock_);
        const auto it = peers_.find(peer);
        if (it == peers_.end())
            return nullptr;
        Peer& p = it->second;
        if (!p.waiting.empty()) {
            Connection* c = p.waiting.front();
            p.waiting.pop_front();
            return c;
        }
        if (--p.served <= 0)
            peers_.erase(it);
        return nullptr;
    }

    // A slot given that no thread could take: it is free again, and every
    // connection of `peer` still waiting comes back to be closed (they
    // would otherwise wait for a thread that may never end).
    std::vector<Connection*> giveUp(std::uint32_t peer) {
        std::lock_guard lock(lock_);
        std::vector<Connection*> out;
        const auto it = peers_.find(peer);
        if (it == peers_.end())
            return out;
        out.assign(it->second.waiting.begin(), it->second.waiting.end());
        it->second.waiting.clear();
        if (--it->second.served <= 0)
            peers_.erase(it);
        return out;
    }

    // Served and waiting connections of `peer` now.
    std::pair<int, int> held(std::uint32_t peer) const {
        std::lock_guard lock(lock_);
        const auto it = peers_.find(peer);
        return it == peers_.end() ? std::pair{0, 0}
                                  : std::pair{it->second.served, static_cast<int>(it->second.waiting.size())};
    }

private:
    struct Peer {
        int served = 0;
        std::deque<Connection*> waiting;
    };

    mutable std::mutex lock_;
    PeerBounds bounds_;
    std::unordered_map<std::uint32_t, Peer> peers_;
};

}  // namespace velumo
