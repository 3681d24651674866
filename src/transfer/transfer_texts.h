#pragma once
// The texts the transfers record on their records, in the source language:
// the receiving side's and the sending side's.
#include <string_view>

#include "platform/translatable.h"

namespace velumo {

namespace receive_text {
// The receive service's.
inline constexpr std::string_view kPeerCancelledPrefix = VELUMO_TRANSLATABLE("Core", "对方取消了发送 ");
inline constexpr std::string_view kOr = VELUMO_TRANSLATABLE("Core", " 或者");
inline constexpr std::string_view kRenameFailed = VELUMO_TRANSLATABLE("Core", "重命名失败,文件是否在使用中?");
inline constexpr std::string_view kTaskCancelled = VELUMO_TRANSLATABLE("Core", "任务取消");
inline constexpr std::string_view kReceiveCancelled = VELUMO_TRANSLATABLE("Core", "取消接收");
inline constexpr std::string_view kPeerCancelled = VELUMO_TRANSLATABLE("Core", "对方取消了发送");
inline constexpr std::string_view kPeerStopped = VELUMO_TRANSLATABLE("Core", "对方停止了发送");
inline constexpr std::string_view kPeerPaused = VELUMO_TRANSLATABLE("Core", "对方暂停了发送");
inline constexpr std::string_view kPeerInterrupted = VELUMO_TRANSLATABLE("Core", "对方中断");
inline constexpr std::string_view kFileError = VELUMO_TRANSLATABLE("Core", "文件异常");
inline constexpr std::string_view kUnknownFailure = " out";
// Why a block step failed (the message of the receiving socket).
inline constexpr std::string_view kHeaderNotRead = VELUMO_TRANSLATABLE("Core", "接收文件块信息失败");
inline constexpr std::string_view kCannotOpen = VELUMO_TRANSLATABLE("Core", "文件读取错误,请确保没有其他程序打开文件");
inline constexpr std::string_view kReplyNotSent = VELUMO_TRANSLATABLE("Core", "发送控制信息失败");
inline constexpr std::string_view kChunkTimedOut = VELUMO_TRANSLATABLE("Core", "接收超时可能对方网络问题");
inline constexpr std::string_view kCancelled = VELUMO_TRANSLATABLE("Core", "任务取消!");
inline constexpr std::string_view kLoopFailure = VELUMO_TRANSLATABLE("Core", "一个小异常");
inline constexpr std::string_view kStepFailure = VELUMO_TRANSLATABLE("Core", "一个大异常");
// The file does not fit the free space of the save folder's file system
// (block reply {2, 3}).
inline constexpr std::string_view kNoSpace = VELUMO_TRANSLATABLE("Core", "磁盘空间不足");
}  // namespace receive_text

namespace send_text {
inline constexpr const char* kUnsupportedType = VELUMO_TRANSLATABLE("Core", "不支持的文件类型");
inline constexpr const char* kNoThread = VELUMO_TRANSLATABLE("Core", "系统资源不足,检查系统或者杀毒");
inline constexpr const char* kControlHandshake = VELUMO_TRANSLATABLE("Core", "停止传输,可能对方忙");
inline constexpr const char* kControlFileInfo = VELUMO_TRANSLATABLE("Core", "发送文件信息包失败,可能对方忙");
inline constexpr const char* kDataHandshake = VELUMO_TRANSLATABLE("Core", "停止传输.可能对方忙");
inline constexpr const char* kDataFileInfo = VELUMO_TRANSLATABLE("Core", "发送文件偷信息失败,停止传输,可能对方忙");
inline constexpr const char* kBlockRequest = VELUMO_TRANSLATABLE("Core", "请求发送文件块,请求失败,可能对方忙");
inline constexpr const char* kUserCancelled = VELUMO_TRANSLATABLE("Core", "用户取消");
inline constexpr const char* kSendCancelled = VELUMO_TRANSLATABLE("Core", "取消发送");
inline constexpr const char* kFolderConnect = VELUMO_TRANSLATABLE("Core", "错误提示:连接不上对方，请查看网络连接是否正常");
inline constexpr const char* kFileThreadUnexpected = VELUMO_TRANSLATABLE("Core", "意外");
inline constexpr const char* kDataThreadUnexpected = VELUMO_TRANSLATABLE("Core", "意外导致线程结束.");
// The data connection ended without error before the whole file was there.
inline constexpr const char* kDataEndedEarly = VELUMO_TRANSLATABLE("Core", "传输文件时中断");
// Why a block send failed (the message of the sending socket).
inline constexpr const char* kBroken = VELUMO_TRANSLATABLE("Core", "传输文件时中断");
inline constexpr const char* kReceiverDropped = VELUMO_TRANSLATABLE("Core", "对方取消接收");
inline constexpr const char* kChunkTimedOut = VELUMO_TRANSLATABLE("Core", "传输内容超时,可能网络情况较差");
inline constexpr const char* kLaterChunkTimedOut = VELUMO_TRANSLATABLE("Core", "传输内容超时 可能网络情况较差");
inline constexpr const char* kHeaderNotSent = VELUMO_TRANSLATABLE("Core", "发送文件块信息失败");
inline constexpr const char* kReplyNotRead = VELUMO_TRANSLATABLE("Core", "接收控制信息失败");
inline constexpr const char* kCannotStore = VELUMO_TRANSLATABLE("Core", "服务器错误，可能是没有空间");
inline constexpr const char* kReplyUnknown = VELUMO_TRANSLATABLE("Core", "接收的控制信息无法识别");
inline constexpr const char* kStepFailed = VELUMO_TRANSLATABLE("Core", "发送数据包的时候发生异常");
inline constexpr const char* kSourceLocked = VELUMO_TRANSLATABLE("Core", "文件被锁定无法读取,请确保没有其他程序打开文件");
inline constexpr const char* kCancelled = VELUMO_TRANSLATABLE("Core", "任务取消!");
// Our receiver ended the connection without its word that the file is stored.
inline constexpr const char* kNotConfirmed = VELUMO_TRANSLATABLE("Core", "对方没有确认保存文件");
// Our receiver could not store the file; its reason follows.
inline constexpr const char* kNotStored = VELUMO_TRANSLATABLE("Core", "对方无法保存文件: ");
}  // namespace send_text

}  // namespace velumo
