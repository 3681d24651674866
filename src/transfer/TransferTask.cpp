/*
 * Helpers that cut UTF-8 text and record a task's errors, progress and first known failure reason.
 */
#include "transfer/TransferTask.h"

#include "platform/socket_errors.h"

namespace velumo {

std::string_view utf8Prefix(std::string_view utf8, std::size_t maxChars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const bool continuation = (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80;
        // Cuts only before a byte that starts a character: with maxChars 2, the text a, é (2
        // bytes), b gives its first 3 bytes.
        if (!continuation && chars++ == maxChars)
            return utf8.substr(0, i);
    }
    return utf8;
}

void TransferTask::recordSendError(std::string_view text, ErrorLevel level, int socketError) {
    if (socketError != 0)
        recordReason({ReasonOrigin::kThisMachine, socketError, {}});
    message.set(text);
    // A socket time-out outranks the level the caller passed.
    errorLevel.store(socketError == sockerr::kTimedOut ? ErrorLevel::kTimedOut : level);
}

void TransferTask::showProgressOf(const TransferTask& file) {
    speed.store(file.speed.load());
    done.store(file.done.load());
    startOffset.store(file.startOffset.load());
    percent.store(file.percent.load());
}

void TransferTask::recordReceiveError(std::string_view text) {
    message.set(text);
    errorLevel.store(ErrorLevel::kFailed);
    runFlag.store(0);
    finished.store(0);
}

void TransferTask::recordReason(FailureReason why) {
    reason.with([&](FailureReason& r) {
        // The first known reason stays; later ones are dropped.
        if (!r.known())
            r = std::move(why);
    });
}

}  // namespace velumo
