#pragma once
// The receiving side's transfer records under integer ids, and the list of
// new incoming rows that the window takes one at a time.
//
// Records never leave the table while it lives, so a pointer to one stays
// valid (a row of the transfer log keeps it); a released id is reused by a
// later allocation. The table lock covers the map and the searches, not the
// records themselves (their fields are shared as TransferTask says).
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "transfer/TransferTask.h"

namespace velumo {

// Characters of a connection key that are compared.
inline constexpr std::size_t kConnectionKeyCompareChars = 72;

class TaskTable {
public:
    TaskTable() = default;
    TaskTable(const TaskTable&) = delete;
    TaskTable& operator=(const TaskTable&) = delete;

    // The record of the smallest id from 1 that is unused or free, cleared,
    // with slot state in use and its task id set.
    TransferTask* allocate();
    TransferTask* find(std::int32_t id) const;
    // Marks the entry free when `id` finds a record that carries this id.
    void release(std::int32_t id);
    // Whether the table's entry for the task's id is this very record.
    bool owns(const TransferTask& task) const;

    // The control task that a data handshake with `connectionKey` and
    // `referenceId` belongs to: the entry of `referenceId` when its issued
    // key matches; otherwise, in id order, a task in mode 3, or in mode 2
    // while it still has a connection, whose issued key matches. Keys match
    // over their first 72 characters; an empty key matches nothing. Free
    // entries and `exclude` (the asking task) are never taken.
    TransferTask* findControlTask(std::int32_t referenceId, std::string_view connectionKey,
                                  const TransferTask* exclude = nullptr) const;
    // findControlTask for `dataTask`, and when found, under the same lock:
    // the control task's linked task := dataTask, dataTask's parent := the
    // control task, dataTask's slot state := in use.
    TransferTask* linkToControlTask(TransferTask& dataTask, std::int32_t referenceId,
                                    std::string_view connectionKey);

    // The folder task of a file whose file-info packet names
    // `relativeFolder` (none when that is empty): the entry of
    // `folderReference` when it is a folder task whose folder name begins
    // the relative folder; otherwise, in id order, the first such folder
    // task whose peer address text is `peerAddress`. Free entries are never
    // taken.
    TransferTask* findFolderTask(std::int32_t folderReference, std::string_view relativeFolder,
                                 std::string_view peerAddress) const;

private:
    TransferTask* findLocked(std::int32_t id) const;
    TransferTask* findControlLocked(std::int32_t referenceId, std::string_view key,
                                    const TransferTask* exclude) const;

    mutable std::mutex mutex_;
    std::map<std::int32_t, std::unique_ptr<TransferTask>> tasks_;
};

// The process-wide table of the receive service.
TaskTable& taskTable();

// Ids of incoming transfers that should get a row in the transfer log, in
// the order they were announced.
class PendingRows {
public:
    PendingRows() = default;
    PendingRows(const PendingRows&) = delete;
    PendingRows& operator=(const PendingRows&) = delete;

    // The 1110 notification: queues `id` when the table knows it.
    bool announce(const TaskTable& table, std::int32_t id);
    // The oldest queued id, if any.
    std::optional<std::int32_t> take();
    // Ids queued and not yet taken; readable without the lock.
    int waiting() const { return waiting_.load(); }

private:
    std::mutex mutex_;
    std::deque<std::int32_t> ids_;
    Shared<int> waiting_;
};

// The process-wide list fed by the receive service's notifications.
PendingRows& pendingRows();

}  // namespace velumo
