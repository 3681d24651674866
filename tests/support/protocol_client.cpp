/*
 * Speaks the sender's half of the protocol over real sockets and turns a SocketError into false or
 * an empty optional. A typical request is a command code, a wait for its echo, a record and then
 * the receiver's answer. FileSender carries state between its two connections: openControl fills
 * controlReply, resume and range, openData puts the key and task id of that reply into its own
 * handshake, and sendData walks the range by advancing `sent`. The calls therefore have to run in
 * that order, as sendFile runs them.
 */
#include "support/protocol_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>

#include "transfer/keys.h"

namespace velumo::test {

bool ProtocolClient::connect(std::uint16_t port, const std::string& host, const std::string& from) {
    try {
        if (!socket_.create())
            return false;
        // Binding comes before connecting, because an unbound socket gets its local address from
        // the system. The port stays zero, so the system still picks one; text that is not a
        // dotted IPv4 address gives false.
        if (!from.empty()) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
                ::bind(socket_.handle(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
                return false;
        }
        return socket_.connect(host, port);
    } catch (const SocketError&) {
        return false;
    }
}

bool ProtocolClient::sendInt(std::int32_t value) {
    try {
        return socket_.writeInt32(value, kClientReadTimeout);
    } catch (const SocketError&) {
        return false;
    }
}

std::optional<std::int32_t> ProtocolClient::readInt(int t) {
    std::int32_t v = 0;
    try {
        if (socket_.readInt32(v, t))
            return v;
    } catch (const SocketError&) {
    }
    return std::nullopt;
}

bool ProtocolClient::sendBytes(std::string_view bytes) {
    try {
        // A short write counts as a failure: part of a record would leave the two sides out of
        // step.
        return socket_.write(bytes.data(), static_cast<int>(bytes.size()), kClientReadTimeout) ==
               static_cast<int>(bytes.size());
    } catch (const SocketError&) {
        return false;
    }
}

bool ProtocolClient::command(std::int32_t code) {
    return sendInt(code) && readInt() == code;
}

std::optional<HandshakeReply> ProtocolClient::handshake(const Handshake& h) {
    if (!command(command::kHandshake) || !sendRecord(h))
        return std::nullopt;
    return readRecord<HandshakeReply>();
}

std::optional<ProtocolClient::Resume> ProtocolClient::controlFileInfo(const FileInfoPacket& packet) {
    if (!command(command::kControlFileInfo) || !sendRecord(packet))
        return std::nullopt;
    Resume resume;
    const auto reply = readRecord<ResumeReply>();
    if (!reply)
        return std::nullopt;
    resume.reply = *reply;
    // Reads every announced range, so that none is left in the stream to be taken for a later
    // answer, but keeps only the last. A count of zero leaves resume.range as constructed.
    for (std::int32_t i = 0; i < reply->count; ++i) {
        const auto range = readRecord<RangeRecord>();
        if (!range)
            return std::nullopt;
        resume.range = *range;
    }
    return resume;
}

std::optional<std::int32_t> ProtocolClient::dataFileInfo(const FileInfoPacket& packet) {
    if (!command(command::kDataFileInfo) || !sendRecord(packet))
        return std::nullopt;
    return readInt();
}

std::optional<BlockReply> ProtocolClient::block(const BlockHeader& header) {
    if (!command(command::kBlock) || !sendRecord(header))
        return std::nullopt;
    if (header.file.size == 0)
        return BlockReply{};
    return readRecord<BlockReply>();
}

bool ProtocolClient::sendData(std::string_view bytes) {
    while (!bytes.empty()) {
        // 100000 bytes go out as 40960, 40960 and 18080. When a chunk fails, those before it have
        // already been sent.
        const std::size_t n = std::min<std::size_t>(bytes.size(), kChunkSize);
        if (!sendBytes(bytes.substr(0, n)))
            return false;
        bytes.remove_prefix(n);
    }
    return true;
}

std::optional<std::int32_t> ProtocolClient::folder(const FolderRecord& record) {
    if (!command(command::kFolder) || !sendRecord(record))
        return std::nullopt;
    return readInt();
}

std::optional<std::int32_t> ProtocolClient::probe() {
    if (!sendInt(command::kProbe))
        return std::nullopt;
    return readInt();
}

std::optional<std::int32_t> ProtocolClient::text(std::int32_t n, std::string_view bytes) {
    // One write, as a sender that does not wait would make it.
    const Image<4> length = encodeInt32(n);
    const Image<4> code = encodeInt32(command::kText);
    std::string message(reinterpret_cast<const char*>(code.data()), 4);
    message.append(reinterpret_cast<const char*>(length.data()), 4);
    message.append(bytes);
    if (!sendBytes(message))
        return std::nullopt;
    return readInt();
}

bool ProtocolClient::endedByPeer(int t) {
    // Whatever the receiver still sends is read past.
    char buffer[4096];
    for (;;) {
        // The timeout starts afresh on each pass, so `t` bounds the silence between arrivals, not
        // the whole call.
        pollfd p{socket_.handle(), POLLIN, 0};
        if (::poll(&p, 1, t * 1000) <= 0)
            return false;  // still open after `t` seconds
        const ssize_t n = ::recv(socket_.handle(), buffer, sizeof buffer, 0);
        if (n == 0)
            return true;
        // A reset shows up here as an error and counts as ended; an interrupted or would-block
        // read says nothing about the peer and gives false.
        if (n < 0)
            return errno != EINTR && errno != EAGAIN;
    }
}

void ProtocolClient::reset() {
    if (socket_.handle() >= 0) {
        // Linger switched on with zero seconds makes the close discard unsent data and send a
        // reset, so the option must be set before closing.
        const linger hard{1, 0};
        ::setsockopt(socket_.handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    socket_.close();
}

FileDescription describe(const std::string& wirePath, std::uint64_t size, std::uint64_t lastWriteTime) {
    FileDescription d;
    d.path = wirePath;
    d.attributes = attr::kFile;
    d.creationTime = lastWriteTime - 1000;
    d.lastAccessTime = lastWriteTime;
    d.lastWriteTime = lastWriteTime;
    d.size = size;
    return d;
}

FileOffer offer(const std::string& wirePath, std::string content) {
    FileOffer o;
    // The size has to be taken before the next line moves the content away.
    o.file = describe(wirePath, content.size());
    o.content = std::move(content);
    return o;
}

FileSender::FileSender(std::uint16_t port, FileOffer offer) : port_(port), offer_(std::move(offer)) {}

FileInfoPacket FileSender::packet() const {
    FileInfoPacket p;
    p.file = offer_.file;
    p.relativeFolder = offer_.relativeFolder;
    p.storeAsTemporary = offer_.storeAsTemporary;
    return p;
}

Handshake FileSender::controlHandshake() const {
    Handshake h;
    h.kind = kControlConnection;
    h.fileKey = fileKey(offer_.file, offer_.machineId);
    h.mode = offer_.relativeFolder.empty() ? TransferMode::kSingleFile : TransferMode::kFileInFolder;
    h.referenceTaskId = offer_.relativeFolder.empty() ? 0 : offer_.folderTaskId;
    h.machineId = offer_.machineId;
    return h;
}

bool FileSender::openControl() {
    if (!control.connect(port_, "127.0.0.1", offer_.from))
        return false;
    const auto reply = control.handshake(controlHandshake());
    if (!reply || reply->status != kHandshakeAccepted)
        return false;
    controlReply = *reply;
    const auto r = control.controlFileInfo(packet());
    if (!r)
        return false;
    resume = *r;
    const std::uint64_t size = offer_.file.size;
    // Stored bytes are reused only when the receiver's range spans the current size and is
    // unfinished. For a file of 100, length 100 with 40 stored resumes at 40, while length 80
    // starts over with a fresh range.
    const bool resumable = resume.range.length == size && resume.range.stored < size;
    range = resumable ? resume.range : RangeRecord::fresh(size);
    return true;
}

bool FileSender::receiverHasAll() const {
    return resume.range.length == offer_.file.size && resume.range.stored == offer_.file.size;
}

bool FileSender::openData() {
    if (!data.connect(port_, "127.0.0.1", offer_.from))
        return false;
    // Starting from the control handshake keeps the file key and machine id the same on both
    // connections. The reference task becomes the one the receiver gave in the control reply,
    // replacing the folder's.
    Handshake h = controlHandshake();
    h.kind = kDataConnection;
    h.connectionKey = controlReply.connectionKey;
    h.mode = offer_.dataMode != TransferMode::kNone ? offer_.dataMode
             : offer_.relativeFolder.empty()        ? TransferMode::kDataOfSingleFile
                                                    : TransferMode::kDataOfFileInFolder;
    h.referenceTaskId = controlReply.taskId;
    const auto reply = data.handshake(h);
    if (!reply || reply->status != kHandshakeAccepted)
        return false;
    dataReply = *reply;
    const auto id = data.dataFileInfo(packet());
    if (!id || *id < 0)
        return false;
    dataTaskId = *id;
    BlockHeader header;
    header.file = offer_.file;
    header.range = range;
    blockReply = data.block(header);
    return blockReply && (offer_.file.size == 0 || blockReply->isReady());
}

bool FileSender::sendData(std::uint64_t count) {
    // With start 0, length 100 and 40 stored, a first call for 50 sends bytes 40 to 89, the next
    // sends the last 10, and later ones send nothing and return true. The inner min keeps the
    // unsigned subtraction from wrapping. The offer's content must hold file.size bytes, since
    // positions in the range index it directly.
    const std::uint64_t begin = range.start + range.stored + sent;
    const std::uint64_t end = range.start + range.length;
    const std::uint64_t n = std::min(count, end - std::min(begin, end));
    if (!data.sendData(std::string_view(offer_.content).substr(begin, n)))
        return false;
    sent += n;
    return true;
}

bool FileSender::sendAndReadEcho(std::int32_t code) {
    // Any integer that arrives in time will do; unlike command(), this does not compare it with
    // the code.
    return control.sendInt(code) && control.readInt().has_value();
}

void FileSender::finishControl() {
    control.sendInt(command::kFileDone);
    control.close();
}

SendOutcome sendFile(std::uint16_t port, const FileOffer& offer) {
    SendOutcome out;
    FileSender s(port, offer);
    // Returns `out` as filled so far, so task ids and the resume range gathered before the failing
    // step still reach the test.
    auto fail = [&](const char* step) {
        out.failedStep = step;
        return out;
    };
    if (!s.openControl())
        return fail("control connection");
    out.controlTaskId = s.controlReply.taskId;
    out.resumedFrom = s.resume.range;
    if (s.receiverHasAll()) {
        out.haveAll = true;
        if (!s.haveAllCommand())
            return fail("command 7");
        s.control.close();
        out.ok = true;
        return out;
    }
    if (!s.openData())
        return fail("data connection");
    out.dataTaskId = s.dataTaskId;
    if (!s.waitCommand())
        return fail("command 6");
    if (!s.sendData())
        return fail("data");
    s.data.close();
    s.finishControl();
    out.ok = true;
    return out;
}

}  // namespace velumo::test
