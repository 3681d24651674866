/*
 * Builds the user's message for a port that cannot be listened on, choosing the most exact wording
 * the known holder allows: none, a process, the same user or another one.
 */
#include "ui/listen_failure.h"

#include <QCoreApplication>
#include <unistd.h>

namespace velumo {

QString listenFailureText(int port, const std::optional<PortHolder>& holder, const std::string& failure) {
    QString text;
    if (!holder) {
        text = QCoreApplication::translate("velumo::ListenFailure", "无法在端口 %1 上接收连接: %2").arg(port).arg(QString::fromStdString(failure));
    } else if (holder->pid) {
        // A pid of 0 counts as unknown, so this wording needs a nonzero one; otherwise only the
        // owner's uid is left to tell cases apart.
        text = QCoreApplication::translate("velumo::ListenFailure", "端口 %1 已被占用: %2 (进程 %3) 正在使用它。")
                   .arg(port)
                   .arg(QString::fromStdString(holder->command))
                   .arg(holder->pid);
    } else if (holder->uid == ::getuid()) {
        text = QCoreApplication::translate("velumo::ListenFailure", "端口 %1 已被本用户的另一个程序占用。").arg(port);
    } else {
        // A uid without a name is shown as its number, so uid 998 reads as "998".
        const QString user =
            holder->user.empty() ? QString::number(holder->uid) : QString::fromStdString(holder->user);
        text = QCoreApplication::translate("velumo::ListenFailure", "端口 %1 已被用户 %2 的程序占用 (例如 velumo-serve 服务)。").arg(port).arg(user);
    }
    return text + QStringLiteral("\n\n") + QCoreApplication::translate("velumo::ListenFailure", "本机现在收不到文件, 别人也看不到本机; 发送文件不受影响。");
}

}  // namespace velumo
