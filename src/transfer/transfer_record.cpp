/*
 * Fills in a transfer's record and copies it into a plain report. Failures are stored as reason,
 * then text, then level, and the report reads the level before the text and reason, so a level it
 * sees comes with its explanation. No lock spans the record, so a report taken mid-transfer can
 * mix values from slightly different moments.
 */
#include "transfer/transfer_record.h"

#include "platform/socket_errors.h"

namespace velumo {

std::string_view utf8Prefix(std::string_view utf8, std::size_t maxChars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const bool continuation = (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80;
        // A character is counted at its lead byte, and the cut falls before the first one too
        // many: "aéb" with a limit of 2 stops at 'b', index 3, keeping both bytes of 'é'.
        if (!continuation && chars++ == maxChars)
            return utf8.substr(0, i);
    }
    return utf8;
}

void TransferRecord::recordSendError(std::string_view text, ErrorLevel level, int socketError) {
    if (socketError != 0)
        recordReason({ReasonOrigin::kThisMachine, socketError, {}});
    message.set(text);
    // A timed-out socket overrides whatever level the caller passed.
    errorLevel.store(socketError == sockerr::kTimedOut ? ErrorLevel::kTimedOut : level);
}

void TransferRecord::showProgressOf(const TransferRecord& file) {
    // The size is not copied here.
    speed.store(file.speed.load());
    done.store(file.done.load());
    startOffset.store(file.startOffset.load());
    percent.store(file.percent.load());
}

TransferReport TransferRecord::report() const {
    TransferReport r;
    r.direction = direction.load() == Direction::kReceiving ? ReportedDirection::kReceiving
                                                            : ReportedDirection::kSending;
    if (r.direction == ReportedDirection::kReceiving)
        r.taskNumber = taskId.load();
    // The message is published before the level, the level before the end.
    r.ended = finished.load() != 0;
    r.outcome = errorLevel.load();
    r.message = message.get();
    r.reason = reason.get();
    r.peerAddress = peerAddress.get();
    r.peerName = peerName.get();
    r.paths.display = displayPath.get();
    r.paths.file = fileName.get();
    r.paths.storedAs = storedAsPath.get();
    r.paths.finishedAs = finishedAsPath.get();
    r.paths.targetFolder = targetFolder.get();
    // One copy, so the flag, path and name belong together.
    const FolderRecord folder = folderRecord.get();
    r.folder = folder.isFolder != 0;
    r.ofFolder.localPath = folder.localPath;
    r.ofFolder.wireName = folder.folderName;
    r.progress.size = size.load();
    r.progress.done = done.load();
    r.progress.percent = percent.load();
    r.moved.delivered = delivered.load();
    r.moved.startOffset = startOffset.load();
    r.moved.folderBytes = bytesMoved.load();
    r.ofFolder.filesDone = filesDone.load();
    r.ofFolder.bytesDone = bytesDone.load();
    r.ofFolder.filesReplaced = filesReplaced.load();
    r.skipped = skipped.get();
    r.failedFiles = failedFiles.get();
    return r;
}

void TransferRecord::recordReceiveError(std::string_view text) {
    message.set(text);
    errorLevel.store(ErrorLevel::kFailed);
    runFlag.store(0);
    finished.store(0);
}

void TransferRecord::recordReason(FailureReason why) {
    // Test and store share one lock, so two failing threads cannot both find the reason empty.
    reason.with([&](FailureReason& r) {
        if (!r.known())
            r = std::move(why);
    });
}

}  // namespace velumo
