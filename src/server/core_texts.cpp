/*
 * Lists the core's fixed messages and translates recorded texts that were built from them. A
 * recorded text may mix fixed messages with paths or system words, so the translation walks it
 * from the front, passing each listed message it meets to the caller's function and copying the
 * rest. The list serves as the dictionary for that walk, which means a message missing from it
 * reaches the user in its source language.
 */
#include "server/core_texts.h"

#include <array>

#include "app/settings_store.h"
#include "app/runtime_notice.h"
#include "app/system_integration.h"
#include "discovery/presence_service.h"
#include "net/tcp_listener.h"
#include "server/session_events.h"
#include "transfer/transfer_texts.h"
#include "transfer/receive_service.h"
#include "transfer/receiving_socket.h"
#include "transfer/sending_socket.h"
#include "transfer/protocol.h"
#include "transfer/save_rules.h"

namespace velumo {

std::span<const std::string_view> coreTexts() {
    // Built on the first call and kept for the whole run, so the returned span stays valid after
    // the function returns.
    static const auto texts = std::to_array<std::string_view>({
        kProductDisplayName,
        kNoDataFolderText,
        kHomeSaveDirText,
        kHomeSaveDirFallbackText,
        kEditionErrorText,
        kNoRuntimeFolderText,
        kNoticeCaption,
        listen_detail::kThreadFailText,
        listen_detail::kThreadFailTitle,
        listen_detail::kNoDescriptorsText,
        kSpecialSignalText,
        kFolderFilesFailedText,
        kTextOutOfRange,
        kUnsafePathRefusal,
        kLinkRefusal,
        send_text::kUnsupportedType,
        send_text::kNoThread,
        send_text::kControlHandshake,
        send_text::kControlFileInfo,
        send_text::kDataHandshake,
        send_text::kDataFileInfo,
        send_text::kBlockRequest,
        send_text::kUserCancelled,
        send_text::kSendCancelled,
        send_text::kFolderConnect,
        send_text::kFileThreadUnexpected,
        send_text::kDataThreadUnexpected,
        send_text::kDataEndedEarly,
        send_text::kBroken,
        send_text::kReceiverDropped,
        send_text::kChunkTimedOut,
        send_text::kLaterChunkTimedOut,
        send_text::kHeaderNotSent,
        send_text::kReplyNotRead,
        send_text::kCannotStore,
        send_text::kReplyUnknown,
        send_text::kStepFailed,
        send_text::kSourceLocked,
        send_text::kCancelled,
        send_text::kNotConfirmed,
        send_text::kNotStored,
        receive_text::kHeaderNotRead,
        receive_text::kCannotOpen,
        receive_text::kReplyNotSent,
        receive_text::kChunkTimedOut,
        receive_text::kCancelled,
        receive_text::kLoopFailure,
        receive_text::kStepFailure,
        receive_text::kNoSpace,
        receive_text::kPeerCancelledPrefix,
        receive_text::kOr,
        receive_text::kRenameFailed,
        receive_text::kTaskCancelled,
        receive_text::kReceiveCancelled,
        receive_text::kPeerCancelled,
        receive_text::kPeerStopped,
        receive_text::kPeerPaused,
        receive_text::kPeerInterrupted,
        receive_text::kFileError,
    });
    return texts;
}

namespace {

// The longest text of coreTexts() at the start of `text`; empty when none.
std::string_view knownPieceAt(std::string_view text) {
    // Starts empty and is replaced only by something strictly longer, so the order of the list
    // does not matter and an empty entry can never match.
    std::string_view piece;
    for (const std::string_view known : coreTexts())
        if (known.size() > piece.size() && text.starts_with(known))
            piece = known;
    return piece;
}

}  // namespace

// Example with "Refused: " and "Broken" as known texts: "Refused: /a, b, Broken" gives the
// translation of "Refused: ", then "/a, b, " unchanged, then the translation of "Broken". The ", "
// inside the path does not split it, because "b, Broken" does not begin with a known text.
std::string translatedCoreText(std::string_view text,
                               const std::function<std::string(std::string_view source)>& translate) {
    // What the core puts between a piece and the next: a path and ", ".
    constexpr std::string_view kJoint = ", ";
    std::string shown;
    // Each pass takes at least one byte off the front, a non-empty piece or a non-empty stretch of
    // other text, so the loop ends.
    while (!text.empty()) {
        // The longest known text first: "对方取消了发送 " before "对方取消了发送".
        if (const std::string_view piece = knownPieceAt(text); !piece.empty()) {
            shown += translate(piece);
            text.remove_prefix(piece.size());
            continue;
        }
        // Up to the next joint that a known text follows, as it is.
        std::size_t next = text.find(kJoint);
        while (next != std::string_view::npos && knownPieceAt(text.substr(next + kJoint.size())).empty())
            next = text.find(kJoint, next + 1);
        // The joint is kept with the text before it, so the next pass starts exactly on the known
        // text. Without such a joint the whole remainder is copied.
        const std::size_t kept = next == std::string_view::npos ? text.size() : next + kJoint.size();
        shown += text.substr(0, kept);
        text.remove_prefix(kept);
    }
    return shown;
}

}  // namespace velumo
