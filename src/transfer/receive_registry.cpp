/*
 * Hands out connection records by id, counts who still needs each one, and searches them to join
 * the connections of one transfer. Public methods take the mutex and then call the Locked helpers;
 * those expect it held and must not call back into a public method, since a std::mutex cannot be
 * locked twice by one thread. A record starts with one holder in allocate, gains more by hold,
 * linkToControlTask or holdFolderTask, and returns to the free ids through drop or release.
 */
#include "transfer/receive_registry.h"

#include <atomic>

namespace velumo {
namespace {

// substr clamps to the text's length, so a key shorter than the limit must match in full. Two
// empty keys would match here, which is why findControlLocked turns an empty key away first.
bool keysMatch(std::string_view stored, std::string_view presented) {
    return stored.substr(0, kConnectionKeyCompareChars) ==
           presented.substr(0, kConnectionKeyCompareChars);
}

bool issuedKeyMatches(const TransferRecord& task, std::string_view key) {
    return task.handshake.with(
        [&](const Handshake& h) { return keysMatch(h.connectionKey, key); });
}

// A prefix test, so a file in a subfolder, say a/b/ under the folder a/, still finds its folder's
// task.
bool isFolderTaskOf(const TransferRecord& task, std::string_view relativeFolder) {
    return task.folderRecord.with([&](const FolderRecord& r) {
        return r.isFolder != 0 && relativeFolder.starts_with(r.folderName);
    });
}

bool isFree(const TransferRecord& task) {
    return task.slotState.load() == SlotState::kFree;
}

}  // namespace

TransferRecord* ReceiveRegistry::allocate() {
    std::lock_guard guard(mutex_);
    std::int32_t id;
    TransferRecord* task;
    if (!freeIds_.empty()) {
        id = *freeIds_.begin();
        freeIds_.erase(freeIds_.begin());
        Entry& entry = tasks_.at(id);
        task = entry.task.get();
        // The use count outlives clear(): a thread waiting on the record compares it to notice
        // that the record now serves another connection.
        const std::uint32_t uses = task->uses.load();
        task->clear();
        task->uses.store(uses + 1);
        // A fresh Entry takes over the same record, which resets the entry's own fields while the
        // record keeps its address for pointers still around.
        entry = Entry{std::move(entry.task)};
    } else {
        // Reached only with no free id; with ids 1 to 3 all in use, the next is 4. This relies on
        // entries never being erased.
        id = static_cast<std::int32_t>(tasks_.size()) + 1;
        task = tasks_.emplace(id, Entry{std::make_unique<TransferRecord>()}).first->second.task.get();
    }
    tasks_.at(id).holders = 1;
    task->slotState.store(SlotState::kInUse);
    task->taskId.store(id);
    // Keys of every table of the process: an observer may hear of several.
    static std::atomic<TransferKey> lastKey{0};
    // fetch_add returns the old value, so the first key is 1. Unlike ids, keys are not handed out
    // again when a record is reused.
    task->reportKey.store(lastKey.fetch_add(1) + 1);
    return task;
}

TransferRecord* ReceiveRegistry::findLocked(std::int32_t id) const {
    auto it = tasks_.find(id);
    return it == tasks_.end() ? nullptr : it->second.task.get();
}

// Null for a record of another table, or one already freed, so a late hold or drop changes no
// count.
ReceiveRegistry::Entry* ReceiveRegistry::entryLocked(const TransferRecord& task) {
    auto it = tasks_.find(task.taskId.load());
    if (it == tasks_.end() || it->second.task.get() != &task || isFree(task))
        return nullptr;
    return &it->second;
}

// The record is not cleared here but at its next allocation, so a thread still holding a pointer
// can read its last values.
void ReceiveRegistry::freeLocked(std::int32_t id, Entry& entry) {
    entry.holders = 0;
    entry.task->slotState.store(SlotState::kFree);
    freeIds_.insert(id);
}

void ReceiveRegistry::dropLocked(Entry& entry) {
    if (--entry.holders <= 0)
        freeLocked(entry.task->taskId.load(), entry);
}

TransferRecord* ReceiveRegistry::find(std::int32_t id) const {
    std::lock_guard guard(mutex_);
    return findLocked(id);
}

void ReceiveRegistry::release(std::int32_t id) {
    std::lock_guard guard(mutex_);
    auto it = tasks_.find(id);
    if (it != tasks_.end() && it->second.task->taskId.load() == id)
        freeLocked(id, it->second);
}

bool ReceiveRegistry::owns(const TransferRecord& task) const {
    std::lock_guard guard(mutex_);
    return findLocked(task.taskId.load()) == &task;
}

bool ReceiveRegistry::hold(TransferRecord& task) {
    std::lock_guard guard(mutex_);
    Entry* entry = entryLocked(task);
    if (entry)
        ++entry->holders;
    return entry != nullptr;
}

void ReceiveRegistry::drop(TransferRecord& task) {
    std::lock_guard guard(mutex_);
    if (Entry* entry = entryLocked(task))
        dropLocked(*entry);
}

std::size_t ReceiveRegistry::entries() const {
    std::lock_guard guard(mutex_);
    return tasks_.size();
}

// Counts by slot state, not by holders.
std::size_t ReceiveRegistry::entriesHeld() const {
    std::lock_guard guard(mutex_);
    std::size_t held = 0;
    for (const auto& [id, entry] : tasks_)
        held += isFree(*entry.task) ? 0 : 1;
    return held;
}

TransferRecord* ReceiveRegistry::findControlLocked(std::int32_t referenceId, std::string_view key,
                                                   const TransferRecord* exclude) const {
    if (key.empty())
        return nullptr;
    auto usable = [&](const TransferRecord& t) { return &t != exclude && !isFree(t); };
    // The named entry needs only a matching key; the mode and connection conditions apply just to
    // the search below.
    if (TransferRecord* named = findLocked(referenceId);
        named && usable(*named) && issuedKeyMatches(*named, key))
        return named;
    for (const auto& [id, entry] : tasks_) {
        const TransferRecord& t = *entry.task;
        const TransferMode m = t.mode.load();
        const bool open = m == TransferMode::kSingleFile ||
                          (m == TransferMode::kFileInFolder && t.connection.load() != nullptr);
        if (open && usable(t) && issuedKeyMatches(t, key))
            return entry.task.get();
    }
    return nullptr;
}

TransferRecord* ReceiveRegistry::findControlTask(std::int32_t referenceId, std::string_view connectionKey,
                                                 const TransferRecord* exclude) const {
    std::lock_guard guard(mutex_);
    return findControlLocked(referenceId, connectionKey, exclude);
}

TransferRecord* ReceiveRegistry::linkToControlTask(TransferRecord& dataTask, std::int32_t referenceId,
                                                   std::string_view connectionKey) {
    std::lock_guard guard(mutex_);
    TransferRecord* control = findControlLocked(referenceId, connectionKey, &dataTask);
    if (!control || !control->connection.load())
        return nullptr;
    // Both entries are checked before either count changes, so a failed link leaves nothing to
    // undo.
    Entry* controlEntry = entryLocked(*control);
    Entry* dataEntry = entryLocked(dataTask);
    if (!controlEntry || !dataEntry)
        return nullptr;
    // Counted up before the old link is dropped, so relinking the same data task cannot free it in
    // between. From 1 holder each, linking gives 2 and 2; the first connection to end leaves 1 and
    // 1, the second frees both.
    ++controlEntry->holders;
    ++dataEntry->holders;
    // A later data connection takes the place of the one before.
    if (TransferRecord* before = control->linkedTask.load()) {
        // Only the control task's hold on the earlier data task ends here; that task's own hold on
        // the control task lasts until its connection ends.
        if (Entry* beforeEntry = entryLocked(*before))
            dropLocked(*beforeEntry);
    }
    control->linkedTask.store(&dataTask);
    dataTask.parentTask.store(control);
    dataTask.slotState.store(SlotState::kInUse);
    return control;
}

TransferRecord* ReceiveRegistry::findFolderLocked(std::int32_t folderReference,
                                                  std::string_view relativeFolder,
                                                  std::string_view peerAddress) const {
    if (relativeFolder.empty())
        return nullptr;
    // The peer's address is part of the match, so a folder reference naming another peer's folder
    // is passed over and the search goes on.
    auto folderOfPeer = [&](const TransferRecord& t) {
        return !isFree(t) && isFolderTaskOf(t, relativeFolder) && t.peerAddress == peerAddress;
    };
    if (TransferRecord* named = findLocked(folderReference); named && folderOfPeer(*named))
        return named;
    for (const auto& [id, entry] : tasks_) {
        if (folderOfPeer(*entry.task))
            return entry.task.get();
    }
    return nullptr;
}

TransferRecord* ReceiveRegistry::findFolderTask(std::int32_t folderReference,
                                                std::string_view relativeFolder,
                                                std::string_view peerAddress) const {
    std::lock_guard guard(mutex_);
    return findFolderLocked(folderReference, relativeFolder, peerAddress);
}

TransferRecord* ReceiveRegistry::holdFolderTask(std::int32_t folderReference,
                                                std::string_view relativeFolder,
                                                std::string_view peerAddress) {
    // Finding and holding share one lock; otherwise the folder task could be freed and given to
    // another connection in between.
    std::lock_guard guard(mutex_);
    TransferRecord* folder = findFolderLocked(folderReference, relativeFolder, peerAddress);
    Entry* entry = folder ? entryLocked(*folder) : nullptr;
    if (!entry)
        return nullptr;
    ++entry->holders;
    return folder;
}


}  // namespace velumo
