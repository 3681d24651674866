#include "discovery/DiscoveryManager.h"

#include "app/CFtsOption.h"
#include "app/pipe_server.h"
#include "hosts/CXmlHostList.h"
#include "hosts/host_table.h"

namespace velumo {

DiscoveryManager::DiscoveryManager(CFtsOption& options, HostTable& table, std::string pipeFolder)
    : options_(options), table_(table), pipeFolder_(std::move(pipeFolder)) {}

DiscoveryManager::~DiscoveryManager() { stop(); }

bool DiscoveryManager::start() {
    if (started_.load() || stop_.load())
        return false;
    wake_.reset();

    const std::string dataFolder = options_.dataFolder();
    createFolderWithParents(dataFolder);
    hostListPath_ = dataFolder + std::string(kHostListFileName);

    HostListSettings settings;
    settings.dataFolder = dataFolder;
    settings.editionNumber = static_cast<std::uint8_t>(options_.edition());
    settings.executableFolder = options_.exeFolder();
    auto list = std::make_unique<CXmlHostList>(table_, settings);
    if (!list->load())
        return false;
    hostList_ = std::move(list);

    CXmlHostList* hostList = hostList_.get();
    CFtsOption* options = &options_;
    intake_ = std::make_unique<PipeServer>(
        pipeFolder_, options_.pipeName(),
        userRecordSession([hostList, options](std::span<const uint8_t> record, uint8_t) {
            hostList->handleChangeMessage(record, options->isAnswer.load());
        }));
    // The menu text is left empty by this program; a sibling application
    // only learns that the pipe answers.
    menu_ = std::make_unique<PipeServer>(pipeFolder_, kMenuPipeName,
                                         menuSession([] { return MenuContent{}; }));
    intake_->start();
    menu_->start();
    started_ = true;
    return true;
}

bool DiscoveryManager::stop() {
    if (!started_.load() || stop_.exchange(true))
        return false;
    if (hostList_)
        hostList_->updateOwnItem([](HostItem& own) { own.bOnlineFlag = 0; });
    wake_.set();
    // Bounded like the rest of the stop: a session that is busy right now
    // finishes its one message first.
    if (menu_)
        menu_->stop(100);
    if (intake_)
        intake_->stop(100);
    return true;
}

}  // namespace velumo
