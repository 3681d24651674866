/*
 * Keeps transfer records in an ordered map of ids and finds them by id, issued key or folder name.
 * Releasing a record only marks its slot free, so a later allocation can take it over. The key and
 * folder searches try the referenced id before scanning in id order, under the table mutex. A
 * separately locked queue hands out announced ids in arrival order.
 */
#include "transfer/TaskTable.h"

namespace velumo {
namespace {

// substr clamps, so a shorter key is compared whole: 10 characters never match a longer key that
// merely begins with them. Two empty keys would match, which is why findControlLocked turns an
// empty one away first.
bool keysMatch(std::string_view stored, std::string_view presented) {
    return stored.substr(0, kConnectionKeyCompareChars) ==
           presented.substr(0, kConnectionKeyCompareChars);
}

bool issuedKeyMatches(const TransferTask& task, std::string_view key) {
    return task.handshake.with(
        [&](const Handshake& h) { return keysMatch(h.connectionKey, key); });
}

bool isFolderTaskOf(const TransferTask& task, std::string_view relativeFolder) {
    return task.folderRecord.with([&](const FolderRecord& r) {
        return r.isFolder != 0 && relativeFolder.starts_with(r.folderName);
    });
}

bool isFree(const TransferTask& task) {
    return task.slotState.load() == slot::kFree;
}

}  // namespace

TransferTask* TaskTable::allocate() {
    std::lock_guard guard(mutex_);
    std::int32_t id = 1;
    TransferTask* task = nullptr;
    for (auto& [entryId, entry] : tasks_) {
        // The map is in id order, so the walk stops at the lowest usable id: with 1 in use and 2
        // free it takes record 2, and with 1 to 3 all in use it ends at id 4 and adds a record.
        if (entryId != id)
            break;  // a gap: `id` is not in the map
        if (isFree(*entry)) {
            task = entry.get();
            break;
        }
        ++id;
    }
    if (task) {
        // The use count is read before clear() and written back one higher, so it rises at every
        // reuse of the record.
        const std::uint32_t uses = task->uses.load();
        task->clear();
        task->uses.store(uses + 1);
    } else {
        task = tasks_.emplace(id, std::make_unique<TransferTask>()).first->second.get();
    }
    task->slotState.store(slot::kInUse);
    task->taskId.store(id);
    return task;
}

TransferTask* TaskTable::findLocked(std::int32_t id) const {
    auto it = tasks_.find(id);
    return it == tasks_.end() ? nullptr : it->second.get();
}

TransferTask* TaskTable::find(std::int32_t id) const {
    std::lock_guard guard(mutex_);
    return findLocked(id);
}

void TaskTable::release(std::int32_t id) {
    std::lock_guard guard(mutex_);
    if (TransferTask* task = findLocked(id); task && task->taskId.load() == id)
        task->slotState.store(slot::kFree);
}

bool TaskTable::owns(const TransferTask& task) const {
    std::lock_guard guard(mutex_);
    return findLocked(task.taskId.load()) == &task;
}

TransferTask* TaskTable::findControlLocked(std::int32_t referenceId, std::string_view key,
                                           const TransferTask* exclude) const {
    if (key.empty())
        return nullptr;
    auto usable = [&](const TransferTask& t) { return &t != exclude && !isFree(t); };
    // The referenced entry is accepted in any mode; the mode test applies only to the scan below.
    if (TransferTask* named = findLocked(referenceId);
        named && usable(*named) && issuedKeyMatches(*named, key))
        return named;
    for (const auto& [id, entry] : tasks_) {
        const TransferTask& t = *entry;
        const std::int32_t m = t.mode.load();
        const bool open = m == mode::kSingleFile ||
                          (m == mode::kFileInFolder && t.connection.load() != nullptr);
        if (open && usable(t) && issuedKeyMatches(t, key))
            return entry.get();
    }
    return nullptr;
}

TransferTask* TaskTable::findControlTask(std::int32_t referenceId, std::string_view connectionKey,
                                         const TransferTask* exclude) const {
    std::lock_guard guard(mutex_);
    return findControlLocked(referenceId, connectionKey, exclude);
}

TransferTask* TaskTable::linkToControlTask(TransferTask& dataTask, std::int32_t referenceId,
                                           std::string_view connectionKey) {
    std::lock_guard guard(mutex_);
    // Calls the Locked variant because std::mutex must not be locked twice by one thread; passing
    // dataTask as the exclusion keeps it from becoming its own parent.
    TransferTask* control = findControlLocked(referenceId, connectionKey, &dataTask);
    if (control) {
        control->linkedTask.store(&dataTask);
        dataTask.parentTask.store(control);
        dataTask.slotState.store(slot::kInUse);
    }
    return control;
}

TransferTask* TaskTable::findFolderTask(std::int32_t folderReference,
                                        std::string_view relativeFolder,
                                        std::string_view peerAddress) const {
    if (relativeFolder.empty())
        return nullptr;
    std::lock_guard guard(mutex_);
    if (TransferTask* named = findLocked(folderReference);
        named && !isFree(*named) && isFolderTaskOf(*named, relativeFolder))
        return named;
    for (const auto& [id, entry] : tasks_) {
        if (!isFree(*entry) && isFolderTaskOf(*entry, relativeFolder) &&
            entry->peerAddress == peerAddress)
            return entry.get();
    }
    return nullptr;
}

TaskTable& taskTable() {
    static TaskTable table;
    return table;
}

bool PendingRows::announce(const TaskTable& table, std::int32_t id) {
    // find() has released the table lock before the queue lock is taken, so the two are never held
    // together here.
    if (!table.find(id))
        return false;
    std::lock_guard guard(mutex_);
    ids_.push_back(id);
    waiting_.fetchAdd(1);
    return true;
}

std::optional<std::int32_t> PendingRows::take() {
    std::lock_guard guard(mutex_);
    if (ids_.empty())
        return std::nullopt;
    const std::int32_t id = ids_.front();
    ids_.pop_front();
    // The counter changes under the same lock as the deque, so both agree once the lock is free.
    waiting_.fetchAdd(-1);
    return id;
}

PendingRows& pendingRows() {
    static PendingRows rows;
    return rows;
}

}  // namespace velumo
