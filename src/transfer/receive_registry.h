#pragma once
// The receive service's own registry: the records of its connections under
// the ids it gives the sender, and what links the connections of one
// transfer: a data connection to its control connection (by the key it was
// issued), a file to its folder (by the folder's name and the peer's
// address). Nothing outside the service reads it.
//
// Records never leave the registry while it lives, so a pointer to one stays
// readable; a freed id is reused by a later allocation, smallest first. An
// entry is freed when its last holder lets go: the connection it was
// allocated for, the other connection of the same file, and a file of a
// folder working with its folder task. The lock covers the map, the holders
// and the searches, not the records themselves (their fields are shared as
// TransferRecord says).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>

#include "transfer/transfer_record.h"

namespace velumo {

// Characters of a connection key that are compared.
inline constexpr std::size_t kConnectionKeyCompareChars = 72;

class ReceiveRegistry {
public:
    ReceiveRegistry() = default;
    ReceiveRegistry(const ReceiveRegistry&) = delete;
    ReceiveRegistry& operator=(const ReceiveRegistry&) = delete;

    // The record of the smallest id from 1 that is unused or free, cleared,
    // with slot state in use and its task id set; its one holder is the
    // caller (the connection it serves).
    TransferRecord* allocate();
    TransferRecord* find(std::int32_t id) const;
    // Frees the entry at once when `id` finds a record that carries this id,
    // whoever still holds it.
    void release(std::int32_t id);
    // Whether the table's entry for the task's id is this very record.
    bool owns(const TransferRecord& task) const;

    // One holder more / less for an entry that is not free; the last one to
    // let go frees it.
    bool hold(TransferRecord& task);
    void drop(TransferRecord& task);
    // Entries in the table, free ones included, and of these the ones in use.
    std::size_t entries() const;
    std::size_t entriesHeld() const;

    // The control task that a data handshake with `connectionKey` and
    // `referenceId` belongs to: the entry of `referenceId` when its issued
    // key matches; otherwise, in id order, a task in mode 3, or in mode 2
    // while it still has a connection, whose issued key matches. Keys match
    // over their first 72 characters; an empty key matches nothing. Free
    // entries and `exclude` (the asking task) are never taken.
    TransferRecord* findControlTask(std::int32_t referenceId, std::string_view connectionKey,
                                    const TransferRecord* exclude = nullptr) const;
    // findControlTask for `dataTask`, and when found, under the same lock:
    // the control task's linked task := dataTask, dataTask's parent := the
    // control task, dataTask's slot state := in use, and each holds the
    // other; a data task linked before is let go of. A control task whose
    // connection has ended takes no data connection.
    TransferRecord* linkToControlTask(TransferRecord& dataTask, std::int32_t referenceId,
                                      std::string_view connectionKey);

    // The folder task of a file whose file-info packet names
    // `relativeFolder` (none when that is empty) and that comes from
    // `peerAddress`: the entry of `folderReference` when it is a folder task
    // of that peer whose folder name begins the relative folder; otherwise,
    // in id order, the first such folder task of that peer. Free entries
    // are never taken; nor is another peer's folder, named or not.
    TransferRecord* findFolderTask(std::int32_t folderReference, std::string_view relativeFolder,
                                   std::string_view peerAddress) const;
    // findFolderTask, and the folder task found is held for the caller.
    TransferRecord* holdFolderTask(std::int32_t folderReference, std::string_view relativeFolder,
                                   std::string_view peerAddress);

private:
    struct Entry {
        std::unique_ptr<TransferRecord> task;
        int holders = 0;
    };

    Entry* entryLocked(const TransferRecord& task);
    void freeLocked(std::int32_t id, Entry& entry);
    void dropLocked(Entry& entry);
    TransferRecord* findLocked(std::int32_t id) const;
    TransferRecord* findControlLocked(std::int32_t referenceId, std::string_view key,
                                      const TransferRecord* exclude) const;
    TransferRecord* findFolderLocked(std::int32_t folderReference, std::string_view relativeFolder,
                                     std::string_view peerAddress) const;

    mutable std::mutex mutex_;
    // Ids are 1..size(), none ever removed; the free ones are also in freeIds_.
    std::map<std::int32_t, Entry> tasks_;
    std::set<std::int32_t> freeIds_;
};


}  // namespace velumo
