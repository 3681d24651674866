#pragma once
// The in-memory table of every host this instance has met, keyed by identity
// and by the address it was last seen at.
//
// Items are never freed while the table lives, so a pointer from the table
// stays valid; items that leave it are only marked and set aside.
//
// Sharing: every operation takes the host-list lock (re-entrant). The fields
// of a stored item are written under that lock, so a thread holding a
// pointer reads them under it too: hold lock() while reading, or take a copy
// with copyOf(). The one exception is dwLastSeen, an atomic that threads
// store without the lock.
#include "hosts/host_record.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velumo {

enum class CursorMode : int {
    All = -1,       // every entry with an item
    NotOnline = 0,  // items whose bOnlineFlag is not 1
    Online = 1,     // items whose bOnlineFlag is set; the own item only if asked
};

class HostTable {
public:
    struct UpsertResult {
        HostItem* item = nullptr;  // none when the record could not be entered
        bool isNew = false;
    };

    HostTable() = default;
    HostTable(const HostTable&) = delete;
    HostTable& operator=(const HostTable&) = delete;

    // The host-list lock. It also guards the own item and the host list file;
    // hold it across several calls that must see one state of the table.
    std::unique_lock<std::recursive_mutex> lock() const { return std::unique_lock(mutex_); }
    std::recursive_mutex& mutex() const { return mutex_; }

    // The own item is kept by its owner (the host list file component), not
    // by the table; the table only points at it.
    void setOwnItem(HostItem* own);
    HostItem* ownItem() const;

    // Enters or updates the table's item for `record` and returns it. May
    // change `record`: offline records lose the flag bits 5 to 7, and the id
    // or address it ends up with are written back.
    UpsertResult upsert(HostItem& record);
    // Whether upserting `record` would move a host that we reached and hold
    // online to another address: its current address when it would. Such a
    // claim is only believed once that address no longer answers as the
    // host (anyone can send a record naming another host).
    std::optional<std::string> reachedHostAddress(const HostRecord& record) const;
    void remove(HostItem* item);

    HostItem* findByKey(std::string_view key) const;
    // The address index alone.
    HostItem* findInAddressIndex(std::string_view address) const;
    // For callers outside the table: "127.0.0.1" is the own item.
    HostItem* findByAddress(std::string_view address) const;
    // Change counter of the item found by findByAddress(); 0 when none.
    std::uint8_t storedCounter(std::string_view address) const;
    // True when `address` finds an item in the address index, or `key` names
    // an identity that still has its item. Either may be left out.
    bool isKnown(std::optional<std::string_view> address, std::optional<std::string_view> key) const;

    // A consistent copy of a stored item (or of the own item).
    HostItem copyOf(const HostItem* item) const;
    std::optional<HostItem> copyByAddress(std::string_view address) const;
    std::optional<HostItem> copyByKey(std::string_view key) const;

    // Per-thread walks over the identity index in key order, one position per
    // mode and thread. Positions are ordinal, so a table that changes during
    // a walk may make it skip or repeat an entry.
    // Whether a walk over the online items takes the own one too.
    enum class OwnHost {
        kSkipped,
        kIncluded
    };
    bool cursorReset(CursorMode mode);
    HostItem* cursorNext(CursorMode mode, OwnHost own);
    std::optional<HostItem> cursorNextCopy(CursorMode mode, OwnHost own);

    void recount();
    int total() const { return total_.load(); }
    int online() const { return online_.load(); }

private:
    void detachKey(HostItem* item);
    void clearAddresses(const HostItem* item);
    bool isOwnIdentity(const HostRecord& r) const;
    HostItem* nextMatch(CursorMode mode, OwnHost own);

    mutable std::recursive_mutex mutex_;
    using KeyIndex = std::map<std::string, HostItem*, std::less<>>;
    // A walk's ordinal position, and where it stands in the index while
    // no key was added since (keys are never taken out): the next step
    // then costs one step, not a walk from the start.
    struct Cursor {
        std::int32_t pos = -1;
        KeyIndex::iterator at;
        std::uint64_t keys = 0;  // keysAdded_ when `at` was taken; 0: none
    };
    std::map<std::thread::id, std::array<Cursor, 3>> cursors_;
    std::uint64_t keysAdded_ = 1;
    std::set<HostItem*> setAside_;
    HostItem* own_ = nullptr;
    std::atomic<std::int32_t> nextId_{1};
    KeyIndex byKey_;
    std::map<std::string, HostItem*, std::less<>> byAddress_;
    std::map<const HostItem*, std::string> keyOf_;
    std::vector<std::unique_ptr<HostItem>> storage_;  // every item ever made
    std::atomic<int> total_{0};
    std::atomic<int> online_{0};
};

// The process-wide table.
HostTable& hostTable();

}  // namespace velumo
