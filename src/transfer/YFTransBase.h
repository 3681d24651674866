#pragma once
// The common base of the sending and the receiving transfer sockets: a
// YSocket that moves whole protocol records.
#include <cstdint>

#include "net/YSocket.h"
#include "transfer/records.h"

namespace velumo {

class YFTransBase : public YSocket {
public:
    using YSocket::YSocket;

    // Writes the record's image; false when the wait for the socket timed
    // out (`t` seconds, as YSocket::Write). Socket failures raise.
    template <class Record>
    bool WriteRecord(const Record& record, int t) {
        const Image<Record::kSize> image = record.encode();
        return Write(image.data(), static_cast<int>(image.size()), t) == static_cast<int>(image.size());
    }

    // Reads one record; false when it did not arrive whole (time-out, or the
    // peer closed early). Socket failures raise.
    template <class Record>
    bool ReadRecord(Record& record, int t) {
        Image<Record::kSize> image;
        if (Read(image.data(), static_cast<int>(image.size()), t) != static_cast<int>(image.size()))
            return false;
        record = Record::decode(image);
        return true;
    }

    bool WriteInt32(std::int32_t value, int t) {
        const Image<4> image = encodeInt32(value);
        return Write(image.data(), 4, t) == 4;
    }

    bool ReadInt32(std::int32_t& value, int t) {
        Image<4> image;
        if (Read(image.data(), 4, t) != 4)
            return false;
        value = decodeInt32(image);
        return true;
    }
};

}  // namespace velumo
