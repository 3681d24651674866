#pragma once
// Discovery of one instance: the host list file and its change intake, the
// menu pipe, and (with the presence side) the refresh and sweep threads.
#include <atomic>
#include <memory>
#include <string>

#include "platform/event.h"

namespace velumo {

class CFtsOption;
class CXmlHostList;
class HostTable;
class PipeServer;

class DiscoveryManager {
public:
    // `pipeFolder`: where the pipes live (empty: the runtime folder).
    DiscoveryManager(CFtsOption& options, HostTable& table, std::string pipeFolder = {});
    ~DiscoveryManager();
    DiscoveryManager(const DiscoveryManager&) = delete;
    DiscoveryManager& operator=(const DiscoveryManager&) = delete;

    // Loads the host list and starts the threads. False when the host list
    // cannot be loaded: discovery then stays off for the run.
    bool start();
    // False when already stopped (or never started).
    bool stop();

    bool started() const { return started_.load(); }
    bool stopping() const { return stop_.load(); }
    Event& wakeEvent() { return wake_; }
    // The host list of this run; null before a successful start.
    CXmlHostList* hostList() { return hostList_.get(); }
    const std::string& pipeFolder() const { return pipeFolder_; }
    const std::string& hostListPath() const { return hostListPath_; }

private:
    CFtsOption& options_;
    HostTable& table_;
    std::string pipeFolder_;
    std::string hostListPath_;
    std::unique_ptr<CXmlHostList> hostList_;
    std::unique_ptr<PipeServer> intake_;
    std::unique_ptr<PipeServer> menu_;
    Event wake_;
    std::atomic<bool> started_{false};
    std::atomic<bool> stop_{false};
};

}  // namespace velumo
