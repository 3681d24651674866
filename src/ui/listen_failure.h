#pragma once
// What the window says when it cannot listen on its port: which port, who
// holds it where the system tells, and that sending still works.
#include <QString>
#include <QtGlobal>
#include <optional>
#include <string>

#include "platform/port_holder.h"

namespace velumo {

inline constexpr const char* kListenFailureCaption = QT_TRANSLATE_NOOP("velumo::ListenFailure", "提示");

QString listenFailureText(int port, const std::optional<PortHolder>& holder, const std::string& failure);

}  // namespace velumo
