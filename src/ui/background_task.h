#pragma once
// One piece of blocking work (a download) on a short-lived thread of its own,
// with its result handed back to the thread of this object. Qt widgets may
// only be touched on the window thread, so the work returns a continuation
// that runs there.
//
// When this object goes away while the work still runs, the thread is left
// to finish by itself and its continuation is dropped: the work is bounded,
// but nobody should wait for a slow server when the window closes. The work
// must therefore hold copies of everything it reads.
#include <QObject>
#include <functional>
#include <memory>
#include <thread>

namespace velumo {

class BackgroundTask : public QObject {
    Q_OBJECT
public:
    using Continuation = std::function<void()>;
    using Work = std::function<Continuation()>;

    explicit BackgroundTask(QObject* parent = nullptr);
    ~BackgroundTask() override;

    // Starts `work` on a new thread; false, and nothing started, while the
    // previous work has not finished.
    bool start(Work work);
    bool running() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace velumo
