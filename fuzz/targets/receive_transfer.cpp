// The receiving service on whole transfers: the control and data
// connections of files, on their own or in a folder, as a sender of ours
// drives them (support/transfer_script.h has the input's layout). The
// sender's side of each connection reads the answers it needs and puts the
// connection key and task ids they carry into the handshakes that follow,
// so that every input reaches as far as its bytes allow: the data half of
// the service, the partial-file writer and the finishing step included.
//
// Every connection of the sender ends within bounded time, and with it
// every wait of the service: an input that still runs after kStopAfter
// found a wait that the sender's end does not end. It is a finding.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/settings_store.h"
#include "platform/durable_folders.h"
#include "support/scratch_folder.h"
#include "support/transfer_script.h"
#include "transfer/receive_service.h"
#include "transfer/protocol.h"
#include "transfer/records.h"

using namespace velumo;
using namespace velumo::fuzz;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kStopAfter = std::chrono::seconds(10);
// How long the sender waits for an answer the service may never give.
constexpr auto kAnswerWait = std::chrono::milliseconds(2000);
// The monitors look at a sender that may have gone this often, and a
// folder waits this long for the count of its files (they end before its
// status goes, so only a wrong count waits).
constexpr ReceiveService::MonitorWaits kMonitorWaits{std::chrono::milliseconds(1), std::chrono::milliseconds(1)};

struct Setup {
    fs::path root = scratchFolder("velumo-fuzz-recv");
    std::unique_ptr<SettingsStore> options;
    HostTable hosts;

    Setup() {
        fs::create_directories(root / "home/.config");
        fs::create_directories(root / "opt/velumo");
        ::setenv("HOME", (root / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "home/.config").c_str(), 1);
        options = std::make_unique<SettingsStore>((root / "opt/velumo/velumo").string());
        options->setSaveDir(saveFolder().string());
        options->autoRecv = 2;
        options->longestTime = 1;
    }
    fs::path saveFolder() const { return root / "save"; }
};

Setup& setup() {
    static Setup s;
    return s;
}

// Threads kept for the next input: thousands of inputs a second would
// otherwise create (and, under the sanitizers, map) a dozen threads each.
// Every job gets a thread at once, so that jobs may wait for each other.
class Workers {
public:
    // A queue that allocates as it goes would count against the input.
    Workers() { jobs_.reserve(256); }
    void post(std::function<void()> job) {
        std::lock_guard l(lock_);
        jobs_.push_back(std::move(job));
        if (jobs_.size() > idle_)
            std::thread([this] { work(); }).detach();  // lives as long as the process
        else
            changed_.notify_one();
    }

private:
    void work() {
        std::unique_lock l(lock_);
        for (;;) {
            ++idle_;
            changed_.wait(l, [&] { return !jobs_.empty(); });
            --idle_;
            std::function<void()> job = std::move(jobs_.front());
            jobs_.erase(jobs_.begin());
            l.unlock();
            job();
            l.lock();
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::function<void()>> jobs_;
    std::size_t idle_ = 0;
};

Workers& workers() {
    static Workers* w = new Workers;
    return *w;
}

// Aborts when an input runs past its deadline (0: none running).
std::atomic<std::int64_t> inputDeadline{0};
void watchInputs() {
    static const bool started = [] {
        std::thread([] {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                const std::int64_t by = inputDeadline.load();
                if (by != 0 && Clock::now().time_since_epoch().count() > by) {
                    std::fprintf(stderr, "receive_transfer: the service still waits %lld s after the sender's end\n",
                                 static_cast<long long>(kStopAfter.count()));
                    std::abort();
                }
            }
        }).detach();
        return true;
    }();
    (void)started;
}

std::int32_t int32At(std::string_view bytes, std::size_t at) {
    if (bytes.size() < at + 4)
        return 0;
    Image<4> image;
    std::memcpy(image.data(), bytes.data() + at, 4);
    return decodeInt32(image);
}

template <class R>
std::optional<R> recordAt(std::string_view bytes, std::size_t at) {
    if (bytes.size() < at + R::kSize)
        return std::nullopt;
    Image<R::kSize> image;
    std::memcpy(image.data(), bytes.data() + at, R::kSize);
    return R::decode(image);
}

template <class R>
void putRecord(std::string& bytes, std::size_t at, const R& r) {
    const Image<R::kSize> image = r.encode();
    std::memcpy(bytes.data() + at, image.data(), image.size());
}

// `bytes` from `from` on grows to `length` bytes, the bytes there repeated.
void growTo(std::string& bytes, std::size_t from, std::size_t length) {
    length = std::min(length, kMaxFill);
    from = std::min(from, bytes.size());
    std::string grown = bytes.substr(from);
    if (grown.size() >= length)
        return;
    if (grown.empty())
        grown = "x";
    grown.reserve(length);
    while (grown.size() < length)
        grown.append(grown, 0, std::min(grown.size(), length - grown.size()));  // doubled: a few copies
    bytes.resize(from);
    bytes += grown;
}

// A text message, and the block of a data connection, as long as they say
// (or cut short at `cutAt` bytes of the block).
void fill(std::string& bytes, std::size_t cutAt) {
    if (int32At(bytes, 0) == command::kText) {
        const std::int32_t n = int32At(bytes, 4);
        if (n > 0 && n <= kMaxTextLength + 1024)
            growTo(bytes, 8, static_cast<std::size_t>(n));
        return;
    }
    if (int32At(bytes, kFileInfoPart) != command::kBlock)
        return;
    if (const auto header = recordAt<BlockHeader>(bytes, kFileInfoPart + 4)) {
        const RangeRecord& r = header->range;
        if (r.length >= r.stored)
            growTo(bytes, kFileInfoPart + 4 + BlockHeader::kSize, std::min<std::uint64_t>(r.length - r.stored, cutAt));
    }
}

// One connection: the service's end served on a thread of its own, the
// sender's end written as the script goes.
class Connection {
public:
    // `ahead` of the first bytes are what the listener read before the
    // service took the connection.
    Connection(ReceiveService& service, std::string bytes, std::size_t ahead) : bytes_(std::move(bytes)) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            std::abort();
        served_ = fds[0];
        sender_ = fds[1];
        ::fcntl(sender_, F_SETFL, O_NONBLOCK);
        accepted_ = std::make_unique<TcpSocket>(served_);
        record_ = std::make_unique<ReceiveService::Record>(0);
        record_->socket.attach(*accepted_);
        sent_ = std::min({ahead, bytes_.size(), static_cast<std::size_t>(kFirstBytesMax)});
        std::memcpy(record_->buffer, bytes_.data(), sent_);
        record_->count = static_cast<std::int32_t>(sent_);
        ended_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (ended_ < 0)
            std::abort();
        workers().post([this, &service] {
            service.handle(*record_);
            const std::uint64_t one = 1;
            if (::write(ended_, &one, sizeof one) != sizeof one)
                std::abort();
        });
    }
    ~Connection() {
        finish();
        // A socket made from a bare descriptor does not own it.
        ::close(served_);
        ::close(sender_);
        ::close(ended_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Writes the script up to `end` (all of it by default), as far as the
    // service reads it.
    void sendTo(std::size_t end = std::string::npos) {
        end = std::min(end, bytes_.size());
        while (sent_ < end) {
            const ssize_t n = ::send(sender_, bytes_.data() + sent_, end - sent_, MSG_NOSIGNAL);
            if (n > 0) {
                sent_ += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return;
            if (wait(POLLOUT, kAnswerWait) != Ready::kSocket)
                return;  // nobody reads any more
        }
    }
    // Up to `n` bytes of answers: fewer once the service has ended the
    // conversation or kept silent for kAnswerWait.
    std::string read(std::size_t n) {
        std::string out;
        const auto by = Clock::now() + kAnswerWait;
        while (out.size() < n) {
            char buf[4096];
            const ssize_t got = ::recv(sender_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got > 0) {
                out.append(buf, static_cast<std::size_t>(got));
                continue;
            }
            if (got == 0 || (errno != EAGAIN && errno != EINTR))
                break;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(by - Clock::now());
            if (left.count() <= 0 || wait(POLLIN, left) != Ready::kSocket)
                break;
        }
        return out;
    }
    // More to write after what the script held.
    void append(std::string_view more) { bytes_ += more; }
    // Waits (a bounded time) until the service has read everything sent so far.
    void waitUntilRead() {
        const auto by = Clock::now() + kAnswerWait;
        int unread = 0;
        while (::ioctl(served_, FIONREAD, &unread) == 0 && unread > 0 && Clock::now() < by &&
               wait(0, std::chrono::milliseconds(1)) != Ready::kEnded) {
        }
    }
    void endWrites() { ::shutdown(sender_, SHUT_WR); }
    // Waits for the service to end the conversation, taking every answer.
    void finish() {
        endWrites();
        for (;;) {
            char sink[4096];
            while (::recv(sender_, sink, sizeof sink, 0) > 0) {
            }
            if (wait(POLLIN, std::chrono::milliseconds(-1)) == Ready::kEnded)
                return;
        }
    }

private:
    enum class Ready {
        kSocket,
        kEnded,
        kTimedOut
    };
    // Waits for the sender's end to be ready for `events`, or for the end
    // of the service's conversation.
    Ready wait(short events, std::chrono::milliseconds bound) {
        pollfd p[2] = {{sender_, events, 0}, {ended_, POLLIN, 0}};
        int r;
        do {
            r = ::poll(p, 2, static_cast<int>(bound.count()));
        } while (r < 0 && errno == EINTR);
        if (p[1].revents)
            return Ready::kEnded;
        return r > 0 ? Ready::kSocket : Ready::kTimedOut;
    }

private:
    std::string bytes_;
    std::size_t sent_ = 0;
    int served_ = -1;
    int sender_ = -1;
    std::unique_ptr<TcpSocket> accepted_;
    std::unique_ptr<ReceiveService::Record> record_;
    int ended_ = -1;  // readable once the service has ended the conversation
};

struct Section {
    std::size_t ahead = 0;
    std::string bytes;
};

std::vector<Section> sectionsOf(std::string_view all, std::uint8_t flags) {
    std::vector<Section> out;
    for (std::size_t at = 0; at <= all.size();) {
        const std::size_t cut = std::min(all.find(kCut, at), all.size());
        const std::string_view part = all.substr(at, cut - at);
        Section s;
        if (!part.empty()) {
            s.ahead = static_cast<std::uint8_t>(part[0]) * 8u;
            s.bytes.assign(part.substr(1));
        }
        // The first file's data: the second section, or the third after a folder's.
        const std::size_t firstData = flags & script::kFolder ? 2 : 1;
        if (flags & script::kFill)
            fill(s.bytes, out.size() == firstData && (flags & script::kFirstCutShort) ? kCutShortAt : kMaxFill);
        out.push_back(std::move(s));
        at = cut + kCut.size();
    }
    return out;
}

// The handshake at the start of `bytes`, changed by `change` when there is one.
template <class Change>
void patchHandshake(std::string& bytes, Change change) {
    if (int32At(bytes, 0) != command::kHandshake)
        return;
    if (auto h = recordAt<Handshake>(bytes, 4)) {
        change(*h);
        putRecord(bytes, 4, *h);
    }
}

// Whether `bytes` hold all of a part that begins with `code` at `at` and
// ends at `end`: only then does the service answer it.
bool holdsPart(std::string_view bytes, std::size_t at, std::int32_t code, std::size_t end) {
    return bytes.size() >= end && int32At(bytes, at) == code;
}

// One file: its control connection and, when given, its data connection,
// in the order a sender of ours opens them. A section that opens with
// anything but a handshake is a conversation of its own.
void sendFile(ReceiveService& service, Section control, const Section* data, std::int32_t folderId,
              bool asWritten) {
    if (!asWritten && folderId != 0)
        patchHandshake(control.bytes, [&](Handshake& h) { h.referenceTaskId = folderId; });
    const bool handshake = holdsPart(control.bytes, 0, command::kHandshake, kHandshakePart);
    const bool fileInfo = holdsPart(control.bytes, kHandshakePart, command::kControlFileInfo, kFileInfoPart);
    Connection c(service, std::move(control.bytes), std::min(control.ahead, kHandshakePart));
    std::optional<HandshakeReply> reply;
    if (handshake) {
        c.sendTo(kHandshakePart);
        reply = recordAt<HandshakeReply>(c.read(4 + HandshakeReply::kSize), 4);
    }
    if (reply && reply->status == kHandshakeAccepted && fileInfo) {
        c.sendTo(kFileInfoPart);
        // The resume reply, and its range record when it has one.
        const std::string resume = c.read(4 + ResumeReply::kSize);
        if (const auto r = recordAt<ResumeReply>(resume, 4); r && r->count == 1)
            c.read(RangeRecord::kSize);
    }
    if (data) {
        std::string bytes = data->bytes;
        if (!asWritten && reply && reply->status == kHandshakeAccepted) {
            patchHandshake(bytes, [&](Handshake& h) {
                h.connectionKey = reply->connectionKey;
                h.referenceTaskId = reply->taskId;
            });
        }
        const bool dataHandshake = holdsPart(bytes, 0, command::kHandshake, kHandshakePart);
        Connection d(service, std::move(bytes), std::min(data->ahead, kHandshakePart));
        if (dataHandshake) {
            d.sendTo(kHandshakePart);
            d.read(4 + HandshakeReply::kSize);
        }
        // The wait for the file goes once its data connection is there.
        c.sendTo();
        d.sendTo();
        d.finish();
    }
    c.sendTo();
    // The control connection stays open until its file has ended, as a
    // sender keeps it.
    c.finish();
}

// Nothing received may name a hidden file at the top of the save folder,
// or be a link. With VELUMO_FUZZ_VERBOSE set, what an input left is shown.
void checkSaveFolder(const fs::path& save) {
    static const bool verbose = std::getenv("VELUMO_FUZZ_VERBOSE") != nullptr;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(save, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_symlink())
            std::abort();
        if (it.depth() == 0 && it->path().filename().string().front() == '.')
            std::abort();
        if (verbose)
            std::fprintf(stderr, "  %s %lld\n", fs::relative(it->path(), save).c_str(),
                         it->is_regular_file() ? static_cast<long long>(it->file_size()) : -1LL);
    }
}

// A text arrives whole, or as the text of one out of range.
class TextCheck final : public TransferObserver {
public:
    void added(TransferKey, const TransferReport&) override {}
    void progressed(TransferKey, const TransferReport&) override {}
    void ended(TransferKey, const TransferReport&) override {}
    void textMessage(const std::string&, const std::string& text) override {
        if (text.size() > 3u * kMaxTextLength)
            std::abort();
        static const bool verbose = std::getenv("VELUMO_FUZZ_VERBOSE") != nullptr;
        if (verbose)
            std::fprintf(stderr, "  text of %zu bytes%s\n", text.size(), text == kTextOutOfRange ? " (out of range)" : "");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    Setup& s = setup();
    // Files of an earlier input would be offered for resuming.
    std::error_code ec;
    fs::remove_all(s.saveFolder(), ec);

    const std::uint8_t flags = data[0];
    std::vector<Section> sections =
        sectionsOf(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), flags);
    const bool asWritten = flags & script::kAsWritten;
    const bool inFolder = (flags & script::kFolder) && sections.size() >= 2;

    ReceiveRegistry table;
    ReceiveService service(*s.options, table, s.hosts);
    ReceiveService::Listener listener;  // never listens: the service asks it whether it stops
    service.setOwner(&listener);
    service.setMonitorWaits(kMonitorWaits);
    TextCheck texts;
    service.setObserver(&texts);

    watchInputs();
    inputDeadline.store((Clock::now() + kStopAfter).time_since_epoch().count());

    if (flags & script::kTextsTogether) {
        std::vector<std::unique_ptr<Connection>> texts;
        for (Section& t : sections) {
            if (texts.size() == kMaxTexts || int32At(t.bytes, 0) != command::kText)
                continue;
            texts.push_back(std::make_unique<Connection>(service, std::move(t.bytes), std::min<std::size_t>(t.ahead, 8)));
            t.bytes.clear();  // not sent again below
        }
        for (auto& t : texts)
            t->sendTo(8);  // the code and the length
        for (auto& t : texts)
            t->waitUntilRead();
        for (auto& t : texts)
            t->sendTo();
        texts.clear();  // each waits for its answer and end
    }

    {
        std::optional<Connection> folder;
        std::int32_t folderId = 0;
        std::size_t first = 0;
        std::size_t last = sections.size();
        if (inFolder) {
            Section& open = sections.front();
            const bool whole = holdsPart(open.bytes, 0, command::kFolder, kFolderPart);
            folder.emplace(service, std::move(open.bytes), std::min(open.ahead, kFolderPart));
            if (whole) {
                folder->sendTo(kFolderPart);
                const std::string answer = folder->read(8);
                if (int32At(answer, 0) == command::kFolder)
                    folderId = int32At(answer, 4);
            }
            folder->sendTo();
            first = 1;
            last = sections.size() - 1;
        }
        last = std::min(last, first + 2 * kMaxFiles);
        // In flight: every file but the last on a thread of its own.
        struct FileJob {
            ReceiveService* service;
            const Section* control;
            const Section* data;
            std::int32_t folderId;
            bool asWritten;
            void run() const { sendFile(*service, *control, data, folderId, asWritten); }
        };
        std::vector<FileJob> files;
        for (std::size_t i = first; i < last; i += 2)
            files.push_back({&service, &sections[i], i + 1 < last ? &sections[i + 1] : nullptr, folderId, asWritten});
        struct Running {
            std::mutex lock;
            std::condition_variable ended;
            std::size_t count = 0;
        } running;
        for (std::size_t k = 0; k < files.size(); ++k) {
            if ((flags & script::kOneByOne) || k + 1 == files.size()) {
                files[k].run();
                continue;
            }
            {
                std::lock_guard l(running.lock);
                ++running.count;
            }
            // Two pointers are held in the job itself: a larger job would be
            // freed by its thread after the input has ended, which libFuzzer
            // takes for a leak to look for.
            workers().post([file = &files[k], r = &running] {
                file->run();
                std::lock_guard l(r->lock);
                --r->count;
                r->ended.notify_all();
            });
        }
        {
            std::unique_lock l(running.lock);
            running.ended.wait(l, [&] { return running.count == 0; });
        }
        if (folder) {
            // The status goes once every file has ended.
            folder->append(sections.back().bytes);
            folder->sendTo();
            folder->finish();
        }
    }
    inputDeadline.store(0);
    checkSaveFolder(s.saveFolder());
    // The folders go with the input; so does what was synced of them, or
    // every input would leave memory behind (libFuzzer then looks for a leak).
    forgetDurableFolders();
    return 0;
}
