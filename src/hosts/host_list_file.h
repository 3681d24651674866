#pragma once
// The persistent side of the host table: builds the own host record at every
// start, loads and saves "HostList.xml", merges records into the table, and
// checks the records that arrive through the user-record pipe.
//
// Locking: the host-list lock is the table's re-entrant lock(); it guards
// the table, the own item and the file. Every operation here takes it.
#include "app/machine_identity.h"
#include "hosts/host_table.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velumo {

class XmlElement;

inline constexpr std::string_view kHostListFileName = "HostList.xml";

// The settings the host list needs.
struct HostListSettings {
    std::string dataFolder;  // with a trailing '/'; empty: call setPath()
    std::uint8_t editionNumber = 1;
    std::string executableFolder;  // where "fserver/fb_install.exe" may be
    // Chosen by the user (config.ini); replaces the identity the machine's
    // numbers give, e.g. on a cloned machine that shares them with another.
    std::string identity;
};

// Where the own record comes from. thisMachine() asks the machine; tests
// give their own values.
struct OwnHostSource {
    // Writes the companion text of the disk into *companion when it has one.
    std::function<std::int64_t(std::string* companion)> diskNumber;
    std::function<std::uint32_t()> adapterNumber;
    std::function<std::string()> adapterText;
    // Six bytes naming the machine when neither disk nor adapter can; on
    // Windows the NetBIOS adapter status, here the machine id.
    std::function<std::optional<HardwareAddress>()> lastResortAddress;
    std::function<std::string()> hostName;
    std::function<std::string()> userName;

    static OwnHostSource thisMachine();
};

struct OwnIdentity {
    std::string cGuid;  // at most 16 characters
    std::string eGuid;  // at most 19 characters
};

// The own cGuid and eGuid. `previousGuid` stays the cGuid when nothing at all
// identifies the machine.
OwnIdentity ownIdentity(const OwnHostSource& source, std::string_view previousGuid = {});

class HostListFile {
public:
    HostListFile(HostTable& table, HostListSettings settings,
                 OwnHostSource source = OwnHostSource::thisMachine());
    virtual ~HostListFile();
    HostListFile(const HostListFile&) = delete;
    HostListFile& operator=(const HostListFile&) = delete;

    // An empty path is ignored.
    void setPath(const std::filesystem::path& path);
    std::filesystem::path path() const;

    // Builds the own record and reads the file; writes the default file when
    // there is no usable one. False when the file has no host list element
    // after that, or no item.
    bool load();
    // Writes the whole file, replacing it at once. Takes the lock, which is
    // re-entrant, so callers that hold it may call it too. False when
    // nothing could be written.
    bool save();
    // With saves gathered, the change intake's merges only mark the file as
    // behind, and saveIfDue() writes it: a network of hundreds of hosts
    // that meet at once would otherwise rewrite (and sync) the whole file
    // for every one of them.
    void gatherSaves(bool on);
    // Writes the file when merges changed the table and `minGapMs` passed
    // since the last write; true when it wrote.
    bool saveIfDue(std::uint32_t minGapMs);
    // Merges `record` into the table. The stored item's id when something
    // changed or the item is new; -1 when nothing changed and it is online,
    // or when it could not be entered; -2 when nothing changed and it is
    // offline. `record.dwHostId` receives the stored id. With
    // AfterMerge::kSave the file is rewritten unless the result is -1.
    enum class AfterMerge {
        kKeepFile,
        kSave,
        kSaveLater,  // saveIfDue() writes it
    };
    int merge(HostItem& record, AfterMerge after);
    // The stored item under the record's cGuid alone, only when it equals
    // the record (address included).
    std::optional<HostItem> findAndCompare(const HostRecord& record) const;

    // One message of the user-record pipe: the 376-byte host record (a short
    // message counts as zero-filled, bytes past the record are ignored).
    // Checks it, applies the edition filter for the answer flag `isAnswer`
    // and merges it with saving. A record with the own cGuid is taken only
    // at the own address 127.0.0.1 (a local publisher): one from the network
    // never changes the own entry. The merge result, or none when dropped.
    //
    // A record that would move an online host we reached to another address
    // is held with Moves::kHeld: not merged (none), and `heldFrom` (when
    // given) receives the host's current address, which the caller asks
    // whether the host is still there. Moves::kChecked merges it.
    enum class Moves {
        kHeld,
        kChecked
    };
    std::optional<int> handleChangeMessage(std::span<const std::uint8_t> message, int isAnswer,
                                           Moves moves = Moves::kHeld, std::string* heldFrom = nullptr);

    // The own item (a copy) and a way to change it under the lock.
    HostItem ownItem() const;
    void updateOwnItem(const std::function<void(HostItem&)>& change);

    // As read at load: the machine's host name and the user's name.
    std::string hostName() const;
    std::string userName() const;
    // What made the last load fail; kept, not shown.
    std::string lastError() const;

    // The bytes save() writes for the current table.
    std::string documentBytes() const;

private:
    bool loadItems(const XmlElement& hostlist);
    void mergeOwnCopy();

    HostTable& table_;
    const HostListSettings settings_;
    const OwnHostSource source_;
    std::string hostName_;
    std::string userName_;
    HostItem own_;
    std::filesystem::path path_;
    std::string lastError_;
    bool gatherSaves_ = false;
    bool behind_ = false;  // changes the file does not hold yet
    std::uint32_t savedAt_ = 0;
};

}  // namespace velumo
