#include "ui/options_page.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include "app/settings_store.h"
#include "server/front_end_session.h"
#include "ui/tray_icon.h"
#include "ui/file_picking.h"
#include "ui/shown_texts.h"
#include "ui/ui_style.h"

namespace velumo {

OptionsPage::OptionsPage(Services services, QWidget* parent)
    : QWidget(parent, parent ? Qt::Widget : Qt::Window | Qt::FramelessWindowHint), services_(std::move(services)) {
    setObjectName(QStringLiteral("OptionsPage"));
    resize(dialogRect(0, 0, 352, 206).size());
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, QColor(kTextRgb));
    pal.setColor(QPalette::ButtonText, QColor(kTextRgb));
    pal.setColor(QPalette::Base, QColor(kPanelRgb));
    pal.setColor(QPalette::Button, QColor(kPanelRgb));
    setPalette(pal);
    setFont(yaheiFont(9));

    auto label = [this](const QString& text, int x, int y, int w, int h) {
        auto* l = new QLabel(text, this);
        l->setGeometry(dialogRect(x, y, w, h));
        l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        return l;
    };
    auto edit = [this](int x, int y, int w, int h) {
        auto* e = new QLineEdit(this);
        e->setGeometry(dialogRect(x, y, w, h));
        return e;
    };
    auto check = [this](const QString& text, int x, int y, int w, int h) {
        auto* c = new QCheckBox(text, this);
        c->setGeometry(dialogRect(x, y, w, h));
        return c;
    };
    auto push = [this](const QString& text, int x, int y, int w, int h) {
        auto* b = new QPushButton(text, this);
        b->setGeometry(dialogRect(x, y, w, h));
        return b;
    };

    label(tr("您的姓名:"), 39, 32, 41, 23);
    name_ = edit(87, 26, 122, 22);
    label(tr("快捷方式:       Ctrl + "), 39, 59, 70, 8);
    hotKey_ = edit(109, 54, 18, 19);
    // Where the session offers no global keys; the key is still kept for
    // sessions that do.
    hotKeyNote_ = label(tr("此会话中快捷键不可用"), 130, 59, 90, 8);
    hotKeyNote_->setStyleSheet(QStringLiteral("color: #c00000"));
    hotKeyNote_->hide();
    for (QLineEdit* e : {name_, hotKey_})
        e->setFont(yaheiFont(15));
    trayLabel_ = label(tr("托盘应用:"), 154, 62, 37, 8);
    tray_ = check(tr("右下角任务栏显示托盘图标"), 205, 60, 112, 10);
    // Kept out of the layout as on the original page; Save still reads it.
    trayLabel_->hide();
    tray_->hide();
    label(tr("右键菜单:"), 38, 84, 37, 8);
    contextMenu_ = check(tr("我的电脑右击文件显示右键菜单"), 89, 83, 128, 10);
    label(tr("随机启动:"), 37, 108, 37, 8);
    autostart_ = check(tr("随机启动 [超纯绿色,不占资源]"), 89, 106, 122, 10);
    label(tr("保存路径:"), 39, 134, 36, 8);
    saveFolder_ = edit(89, 131, 206, 14);
    saveFolder_->setReadOnly(true);
    choose_ = push(tr("选择"), 303, 131, 34, 14);
    label(tr("防火墙:"), 39, 154, 36, 8);
    firewall_ = push(tr("开通防火墙"), 94, 151, 50, 14);
    save_ = push(tr("保存"), 93, 176, 50, 14);
    save_->setDefault(true);
    cancel_ = push(tr("取消"), 195, 176, 50, 14);

    connect(save_, &QPushButton::clicked, this, &OptionsPage::save);
    connect(cancel_, &QPushButton::clicked, this, &OptionsPage::cancel);
    connect(firewall_, &QPushButton::clicked, this, &OptionsPage::openFirewall);
    connect(choose_, &QPushButton::clicked, this, &OptionsPage::chooseFolder);
}

QPushButton* OptionsPage::button(ControlId id) const {
    switch (id) {
    case kSave: return save_;
    case kCancel: return cancel_;
    case kFirewall: return firewall_;
    case kChooseFolder: return choose_;
    default: return nullptr;
    }
}

int OptionsPage::hotKeyOf(const QString& text) {
    const QString upper = text.toUpper();
    return upper.isEmpty() ? 0 : upper.at(0).unicode();
}

void OptionsPage::loadFields() {
    const std::optional<std::string> own = services_.session ? services_.session->ownName() : std::nullopt;
    name_->setText(own ? QString::fromStdString(*own) : QString());
    name_->setEnabled(own.has_value());
    const int key = services_.options->hotKey.load();
    hotKey_->setText(key > 0 ? QString(QChar(char16_t(key))) : QString());
    hotKeyNote_->setVisible(services_.hotKeyAvailable && !services_.hotKeyAvailable());
    saveFolder_->setText(QString::fromStdString(services_.options->saveDir()));
    tray_->setChecked(services_.options->noTray.load() == 0);
    contextMenu_->setChecked(contextMenuInstalled(services_.integration));
    autostart_->setChecked(autostartSet(services_.integration));
}

void OptionsPage::save() {
    SettingsChange change;
    // Only while discovery runs: it tells the peers and moves the own
    // change counter on; without it they would keep the old name for good.
    if (services_.session && services_.session->ownName())
        change.ownName = name_->text().toStdString();
    change.hotKey = hotKeyOf(hotKey_->text());
    change.saveFolder = saveFolder_->text().toStdString();
    change.trayShown = tray_->isChecked();
    // The system's entries first: the core's part ends with the settings
    // file, which is written last. A box whose choice the system already
    // has only has its entry written again (for the module path in effect);
    // a change may need rights, and a change that did not happen is said.
    const IntegrationContext& ctx = services_.integration;
    DesktopEntries reg(ctx.user, ctx.tools);
    QStringList notDone;
    const bool menuWanted = contextMenu_->isChecked();
    if (menuWanted == contextMenuInstalled(ctx))
        reg.installMenu(ctx.modulePath, !menuWanted, ctx.displayName, ctx.moduleBaseName);
    else if (applyContextMenuChoice(ctx, menuWanted) != menuWanted)
        notDone << tr("右键菜单");
    const bool autostartWanted = autostart_->isChecked();
    if (autostartWanted == autostartSet(ctx))
        reg.setAutostart(ctx.autostartCommand(), autostartWanted, ctx.moduleBaseName);
    else if (applyAutostartChoice(ctx, autostartWanted) != autostartWanted)
        notDone << tr("随机启动");
    const SettingsOutcome outcome = services_.session->applySettings(change, SettingsKept::kInFile);
    emit hotKeyChosen(*change.hotKey);
    if (!outcome.saveFolderNotice.empty())
        saveFolderRefused(coreText(outcome.saveFolderNotice));
    showTray(*change.trayShown);
    hide();
    if (!notDone.isEmpty()) {
        QMessageBox box(QMessageBox::Warning, QString::fromUtf8(kNoticeCaption),
                        tr("未能更改: %1 (没有权限)。").arg(notDone.join(QStringLiteral(", "))),
                        QMessageBox::Ok, parentWidget());
        box.setTextFormat(Qt::PlainText);
        box.exec();
    }
}

void OptionsPage::cancel() {
    // Nothing was applied: the page only shows again what is in effect.
    hide();
    loadFields();
}

void OptionsPage::showTray(bool shown) {
    if (services_.tray)
        services_.tray->setShown(shown);
}

QString OptionsPage::firewallOutcomeText(const FirewallOutcome& outcome) {
    using Result = FirewallOutcome::Result;
    const auto list = [](const std::vector<std::string>& items) {
        QStringList texts;
        for (const std::string& i : items)
            texts << QString::fromStdString(i);
        return texts.join(QStringLiteral(", "));
    };
    switch (outcome.result) {
    case Result::kNoManager:
        return tr("没有找到防火墙 (ufw 或 firewalld), 无需开通。");
    case Result::kNoNetwork:
        return tr("没有找到本地网络, 没有开通任何端口。");
    case Result::kNotActive:
        return tr("防火墙 %1 没有启用, 无需开通。").arg(list(outcome.report.installed));
    case Result::kRulesAdded: {
        QStringList ports;
        for (const FirewallPort& p : outcome.ports)
            ports << QStringLiteral("%1/%2").arg(p.number).arg(QString::fromStdString(p.protocol));
        return tr("已在 %1 中开通端口 %2, 只对本地网络 %3。")
            .arg(list(outcome.report.changed), ports.join(QStringLiteral(", ")), list(outcome.report.subnets));
    }
    case Result::kNoRights:
        return tr("未能开通防火墙 %1: 需要管理员权限, 但授权没有完成 (已取消、被拒绝或没有 pkexec)。")
            .arg(list(outcome.report.active));
    case Result::kFailed:
        return tr("未能开通防火墙 %1: 添加规则失败。").arg(list(outcome.report.active));
    }
    return {};
}

void OptionsPage::openFirewall() {
    const FirewallOutcome outcome = velumo::openFirewall(services_.integration);
    const bool failed =
        outcome.result == FirewallOutcome::Result::kNoRights || outcome.result == FirewallOutcome::Result::kFailed;
    QMessageBox box(failed ? QMessageBox::Warning : QMessageBox::Information, coreText(kNoticeCaption),
                    firewallOutcomeText(outcome), QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void OptionsPage::saveFolderRefused(const QString& text) {
    if (services_.saveFolderRefused) {
        services_.saveFolderRefused(text);
        return;
    }
    QMessageBox box(QMessageBox::Warning, coreText(kNoticeCaption), text, QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void OptionsPage::chooseFolder() {
    const QString folder =
        services_.chooseFolder ? services_.chooseFolder() : chooseFiles(QString::fromLatin1(kChooseFolderFilter));
    if (!folder.isEmpty())
        saveFolder_->setText(folder);
}

}  // namespace velumo
