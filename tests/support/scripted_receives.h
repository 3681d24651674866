#pragma once
// Receives played by the test in place of the receive service: records the
// test fills in, told to an observer as the service tells its own (added
// once, then their progress at each look, and their end once finished).
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "transfer/transfer_record.h"
#include "transfer/transfer_observer.h"

namespace velumo::test {

class ScriptedReceives {
public:
    explicit ScriptedReceives(TransferObserver& observer) : observer_(observer) {}

    // A receive from `peer` of `file` (a folder's row: empty), told as added
    // by `tell`, not yet now unless `now`.
    TransferRecord& add(const std::string& peer, const std::string& file, bool now = true) {
        auto t = std::make_unique<TransferRecord>();
        t->direction.store(Direction::kReceiving);
        t->taskId.store(static_cast<std::int32_t>(records_.size()) + 1);
        t->peerAddress.set(peer);
        t->fileName.set(file);
        if (!file.empty())
            t->displayPath.set("/save/" + file);
        records_.push_back({std::move(t), false, false});
        if (now)
            tellOne(records_.back());
        return *records_.back().task;
    }

    // What changed since the last look: the receives not yet added are
    // added, and every one not yet ended tells its state (its end, once
    // finished).
    void tell() {
        for (Scripted& s : records_)
            tellOne(s);
    }

private:
    struct Scripted {
        std::unique_ptr<TransferRecord> task;
        bool added;
        bool ended;
    };
    void tellOne(Scripted& s) {
        if (s.ended)
            return;
        const TransferKey key = keyBase_ + static_cast<TransferKey>(s.task->taskId.load());
        const TransferReport r = s.task->report();
        if (!s.added) {
            s.added = true;
            observer_.added(key, r);
        } else if (!r.ended) {
            observer_.progressed(key, r);
        }
        if (r.ended) {
            s.ended = true;
            observer_.ended(key, r);
        }
    }

    // Apart from the keys the process's task tables give out.
    static constexpr TransferKey keyBase_ = TransferKey{1} << 62;
    TransferObserver& observer_;
    std::vector<Scripted> records_;
};

}  // namespace velumo::test
