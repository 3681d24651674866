#pragma once
// The common base of the sending and the receiving transfer sockets: a
// TcpSocket that moves whole protocol records.
#include <cstdint>

#include "net/tcp_socket.h"
#include "transfer/records.h"

namespace velumo {

class RecordSocket : public TcpSocket {
public:
    using TcpSocket::TcpSocket;

    // Writes the record's image; false when the wait for the socket timed
    // out (`t` seconds, as TcpSocket::Write). Socket failures raise.
    template <class Record>
    bool writeRecord(const Record& record, int t) {
        const Image<Record::kSize> image = record.encode();
        return write(image.data(), static_cast<int>(image.size()), t) == static_cast<int>(image.size());
    }

    // Reads one record; false when it did not arrive whole (time-out, or the
    // peer closed early). Socket failures raise.
    template <class Record>
    bool readRecord(Record& record, int t) {
        Image<Record::kSize> image;
        if (read(image.data(), static_cast<int>(image.size()), t) != static_cast<int>(image.size()))
            return false;
        record = Record::decode(image);
        return true;
    }

    bool writeInt32(std::int32_t value, int t) {
        const Image<4> image = encodeInt32(value);
        return write(image.data(), 4, t) == 4;
    }

    bool readInt32(std::int32_t& value, int t) {
        Image<4> image;
        if (read(image.data(), 4, t) != 4)
            return false;
        value = decodeInt32(image);
        return true;
    }
};

}  // namespace velumo
