// The asking side of the host query on arbitrary answers: a stub pipe of
// this target's own serves each input as the messages of one answer (split
// at 0x1E), and the reader of one host's message on the whole input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "app/YPipe.h"
#include "server/host_query.h"
#include "support/scratch_folder.h"

using namespace velumo;
namespace fs = std::filesystem;

namespace {

const std::string& pipeFolder() {
    static const std::string dir = fuzz::scratchFolder("velumo-fuzz-query").string();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (const auto host = decodeKnownHost(bytes)) {
        const auto again = decodeKnownHost(encodeKnownHost(*host));
        if (!again || *again != *host)
            std::abort();
    }

    // Created before the question, so that the asker never waits for the name.
    YPipe stub(pipeFolder());
    if (!stub.create(kHostQueryPipeName))
        std::abort();
    std::thread answer([&] {
        if (!stub.accept(2000))
            return;
        stub.setIoTimeout(500);
        std::size_t at = 0;
        while (at <= bytes.size()) {
            const std::size_t end = std::min(bytes.find('\x1e', at), bytes.size());
            const std::string_view message = bytes.substr(at, end - at);
            if (stub.write(message.data(), static_cast<int>(message.size())) != static_cast<int>(message.size()))
                break;
            at = end + 1;
        }
        stub.close();
    });
    const auto hosts = askRunningInstance(pipeFolder(), 1000);
    answer.join();
    if (hosts) {
        for (const KnownHost& h : *hosts) {
            if (h.name.find('\0') != std::string::npos)
                std::abort();  // NUL separates the fields
        }
    }
    return 0;
}
