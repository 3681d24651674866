#include "hosts/host_table.h"

#include <iterator>
#include <new>

namespace velumo {
namespace {

constexpr std::uint8_t kSourceSeen = kSourceContacted | kSourceReached;

// Maps the modes -1, 0 and 1 to the array slots 0, 1 and 2.
std::size_t cursorSlot(CursorMode mode) {
    return static_cast<std::size_t>(static_cast<int>(mode) + 1);
}

bool matches(const HostItem* item, CursorMode mode, HostTable::OwnHost own) {
    if (!item)
        return false;
    switch (mode) {
    case CursorMode::All:
        return true;
    case CursorMode::NotOnline:
        return item->bOnlineFlag != 1;
    case CursorMode::Online:
        return item->bOnlineFlag != 0 && (own == HostTable::OwnHost::kIncluded || item->dwHostId != kOwnHostId);
    }
    return false;
}

}  // namespace

void HostTable::setOwnItem(HostItem* own) {
    auto guard = lock();
    own_ = own;
}

HostItem* HostTable::ownItem() const {
    auto guard = lock();
    return own_;
}

// Takes no lock itself; upsert() calls it with the lock held.
bool HostTable::isOwnIdentity(const HostRecord& r) const {
    // An empty identity part names nobody: hosts without an eGuid are not
    // all the own host.
    return own_ && ((!r.cGuid.empty() && r.cGuid == own_->cGuid) ||
                    (!r.eGuid.empty() && r.eGuid == own_->eGuid));
}

HostTable::UpsertResult HostTable::upsert(HostItem& record) {
    auto guard = lock();
    try {
        if (!record.bOnlineFlag)
            record.bFlags &= static_cast<std::uint8_t>(~kHostFlagsOnlineOnly);
        const std::string key = identityKey(record);
        const std::string& address = record.cHostIp;
        // An empty address says nothing about where the host is: it neither
        // finds nor moves an item.
        HostItem* byKey = findByKey(key);
        HostItem* byAddress = address.empty() ? nullptr : findInAddressIndex(address);
        UpsertResult result;

        if (!byKey && !byAddress) {
            const bool own = own_ && !record.cGuid.empty() && record.cGuid == own_->cGuid;
            record.dwHostId = own ? kOwnHostId : static_cast<std::uint32_t>(++nextId_);
            storage_.push_back(std::make_unique<HostItem>(record));
            HostItem* item = storage_.back().get();
            keysAdded_ += byKey_.count(key) ? 0 : 1;
            byKey_[key] = item;
            keyOf_[item] = key;
            if (!address.empty())
                byAddress_[address] = item;
            result = {item, true};
        } else if (!byKey) {
            // Another identity at this address: the item changes hands and
            // keeps its id and its address entry.
            record.dwHostId = byAddress->dwHostId;
            detachKey(byAddress);
            keysAdded_ += byKey_.count(key) ? 0 : 1;
            byKey_[key] = byAddress;
            keyOf_[byAddress] = key;
            result = {byAddress, false};
        } else if (!byAddress) {
            const bool heardOfOnline = record.nSource == kSourceDefault &&
                                       (byKey->nSource & kSourceSeen) && byKey->bOnlineFlag;
            if (heardOfOnline) {
                // A hearsay record does not move a host we are talking to.
            } else if (isOwnIdentity(*byKey)) {
                record.cHostIp = byKey->cHostIp;
            } else if (!address.empty()) {
                clearAddresses(byKey);
                byAddress_[address] = byKey;
            }
            result = {byKey, false};
        } else {
            if (byKey != byAddress) {
                remove(byAddress);
                // The address index says where each host was seen last, so
                // the old entry goes; left behind, it would let a newcomer
                // at that address take this host over.
                clearAddresses(byKey);
                byAddress_[address] = byKey;
                keyOf_[byKey] = key;
            }
            result = {byKey, false};
        }
        recount();
        return result;
    } catch (const std::bad_alloc&) {
        return {};
    }
}

std::optional<std::string> HostTable::reachedHostAddress(const HostRecord& record) const {
    auto guard = lock();
    const HostItem* stored = findByKey(identityKey(record));
    // Hearsay never moves a host (see upsert), and the own host stays here.
    if (!stored || record.nSource == kSourceDefault || isOwnIdentity(*stored) || !stored->bOnlineFlag ||
        !(stored->nSource & kSourceReached) || record.cHostIp.empty() || stored->cHostIp.empty() ||
        record.cHostIp == stored->cHostIp)
        return std::nullopt;
    return stored->cHostIp;
}

void HostTable::remove(HostItem* item) {
    auto guard = lock();
    if (!item)
        return;
    detachKey(item);
    clearAddresses(item);
    // The item stays in storage_, so pointers to it can still be read and show the removed marks.
    setAside_.insert(item);
    item->bRemoved = 1;
    item->bState = kHostStateRemoved;
    recount();
}

void HostTable::detachKey(HostItem* item) {
    auto it = keyOf_.find(item);
    if (it == keyOf_.end())
        return;
    auto entry = byKey_.find(it->second);
    // The entry is emptied only while it still points at this item, so another item stored under
    // the key is kept.
    if (entry != byKey_.end() && entry->second == item)
        entry->second = nullptr;  // the identity stays known as set aside
    keyOf_.erase(it);
}

void HostTable::clearAddresses(const HostItem* item) {
    // Searches by item, not by its cHostIp, since the index may hold it under a different address.
    std::erase_if(byAddress_, [item](const auto& entry) { return entry.second == item; });
}

HostItem* HostTable::findByKey(std::string_view key) const {
    auto guard = lock();
    auto it = byKey_.find(key);
    return it == byKey_.end() ? nullptr : it->second;
}

HostItem* HostTable::findInAddressIndex(std::string_view address) const {
    auto guard = lock();
    auto it = byAddress_.find(address);
    return it == byAddress_.end() ? nullptr : it->second;
}

HostItem* HostTable::findByAddress(std::string_view address) const {
    auto guard = lock();
    if (address == kOwnAddress && own_)
        return own_;
    return findInAddressIndex(address);
}

std::uint8_t HostTable::storedCounter(std::string_view address) const {
    auto guard = lock();
    const HostItem* item = findByAddress(address);
    // 0 can also be the real counter of a stored item.
    return item ? item->bChangeCount : 0;
}

bool HostTable::isKnown(std::optional<std::string_view> address,
                        std::optional<std::string_view> key) const {
    auto guard = lock();
    return (address && findInAddressIndex(*address)) || (key && findByKey(*key));
}

// The item must not be null.
HostItem HostTable::copyOf(const HostItem* item) const {
    auto guard = lock();
    return *item;
}

// Lookup and copy happen under one hold of the lock, so the item cannot change in between.
std::optional<HostItem> HostTable::copyByAddress(std::string_view address) const {
    auto guard = lock();
    if (const HostItem* item = findByAddress(address))
        return *item;
    return std::nullopt;
}

std::optional<HostItem> HostTable::copyByKey(std::string_view key) const {
    auto guard = lock();
    if (const HostItem* item = findByKey(key))
        return *item;
    return std::nullopt;
}

bool HostTable::cursorReset(CursorMode mode) {
    auto guard = lock();
    cursors_[std::this_thread::get_id()][cursorSlot(mode)] = Cursor{};
    return total_.load() > 0;
}

HostItem* HostTable::nextMatch(CursorMode mode, OwnHost own) {
    Cursor& cursor = cursors_[std::this_thread::get_id()][cursorSlot(mode)];
    const auto count = static_cast<std::int32_t>(byKey_.size());
    if (cursor.pos + 1 >= count) {
        cursor.pos = count;
        cursor.keys = 0;
        return nullptr;
    }
    auto it = cursor.keys == keysAdded_ && cursor.pos >= 0 ? std::next(cursor.at)
                                                           : std::next(byKey_.begin(), cursor.pos + 1);
    for (++cursor.pos; cursor.pos < count; ++cursor.pos, ++it) {
        if (matches(it->second, mode, own)) {
            cursor.at = it;
            cursor.keys = keysAdded_;
            return it->second;
        }
    }
    cursor.keys = 0;
    return nullptr;
}

HostItem* HostTable::cursorNext(CursorMode mode, OwnHost own) {
    auto guard = lock();
    return nextMatch(mode, own);
}

std::optional<HostItem> HostTable::cursorNextCopy(CursorMode mode, OwnHost own) {
    auto guard = lock();
    if (const HostItem* item = nextMatch(mode, own))
        return *item;
    return std::nullopt;
}

void HostTable::recount() {
    auto guard = lock();
    int total = 0;
    int online = 0;
    for (const auto& [key, item] : byKey_) {
        if (!item)
            continue;
        ++total;
        if (item->bOnlineFlag)
            ++online;
    }
    // Stored as atomics so that total() and online() can be read without the lock.
    total_.store(total);
    online_.store(online);
}

HostTable& hostTable() {
    static HostTable table;
    return table;
}

}  // namespace velumo
