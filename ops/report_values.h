// Plain values that the operations report and ops/messages turns into words:
// what an unpack did not carry, the kind of a change, why an undo set or a key
// file is not used, what a file offered as a packet is. No behaviour here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace pakmeld::ops {

// Why a member that matched was not unpacked.
enum class DropReason {
    NameTooLong,      // its bare name is longer than a file name may be
    HiddenName,       // starts with "." (the program's own files bear such names)
    ControlCharacter, // in its name
    NotPlainFile,     // a link, a device or a directory
    Encrypted,
    UnsupportedMethod,
    Damaged,          // data that is not what it declares (size, CRC, stream)
    SharedName,       // its bare name is another member's, without regard to case
};

struct DroppedMember {
    std::string name;  // as the archive spells it, directory part included
    DropReason reason;
};

// A member whose file a later one of the same name (without regard to case) in the
// same folder replaced, as unpacking in archive order does. A reader that adds
// its own copy of a member under another case leaves such a pair.
struct ReplacedMember {
    std::string name;  // the earlier, as the archive spells it, directory part included
    std::string by;    // the later, likewise
};

// Why an unpack stopped before writing anything: what the members declare does not
// fit the target's free space, or a .DAT is larger than a packet can address.
struct SpaceShortage {
    std::uint64_t needed = 0;     // bytes the matching members take, in whole blocks
    std::uint64_t available = 0;  // free bytes of the target's file system
    std::string unaddressable;    // a .DAT member beyond 4 GiB, when that is why
    std::uint64_t unaddressableSize = 0;
};

// The change that an undo set takes back (undo_set.h).
enum class ChangeKind {
    Merge,
    Purge,
    Overwrite,  // validation renamed a chosen packet over the archive
};

// A folder under the name of the archive's undo set that can't be trusted, being
// no one's that the user may rely on: it is never offered, and the next change sets
// it aside (its content stays).
struct UntrustedSet {
    enum class Why {
        NotAFolder,    // a link or a file under the set's name
        OthersFolder,  // the folder is another user's
        OpenFolder,    // others may write to the folder
        OthersRecord,  // a record in it is another user's
        OpenRecord,    // others may write to a record in it
        NotSigned,     // a record in it is not signed with the user's key (made
                       // under another key, or changed since)
    };
    std::filesystem::path dir;
    Why why = Why::OthersFolder;
    unsigned owner = 0;            // OthersFolder, OthersRecord: the uid it belongs to
    std::string record;            // OthersRecord, OpenRecord, NotSigned: the record's name
};

// What a file offered as the destination is (packet_probe.h).
enum class PacketProbe {
    Packet,        // a ZIP archive with the .INF, .MIX, .FTI and .DAT of its base name
    NotAFile,      // missing, a directory, a FIFO or a device
    Unreadable,    // the system would not let it be read
    NotAnArchive,  // no ZIP archive
    NotAPacket,    // an archive without those four members
};

// Why a key file is not used.
enum class KeyProblem {
    None,          // the key is in use
    Link,          // a symbolic link, whatever it leads to
    NotAFile,      // a directory, a FIFO or a device
    NotOwned,      // another user's
    OpenToOthers,  // a mode other than 0600
    WrongSize,     // not exactly a key's bytes
    Unusable,      // could not be read or made
    Nowhere,       // no folder is known to keep it in
};

}  // namespace pakmeld::ops
