// The setting of an operation test: a work directory and a work-area root in one
// temporary directory, a session over them, a scripted host and a packet list.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/io_fault.h"
#include "ops/session.h"
#include "tests/support/fake_host.h"
#include "tests/support/packet_builder.h"

namespace pakmeld::testing {

// The user's key of the operation tests: it signs the records kept beside a packet
// (an undo set, the deletion record), which no run trusts without it.
inline constexpr ops::StreamKey kTestKey{0x50, 0x61, 0x6b, 0x6d, 0x65, 0x6c, 0x64, 0x21};

struct OpBench {
    TempDir temp;
    ops::Session session;
    FakeHost host{session};
    FakePacketList list;

    OpBench();  // English, no destination, an empty list over the work directory
    fs::path workDir() const { return temp / "packets"; }
    fs::path archive(const std::string& name) const { return workDir() / name; }

    // The destination as validation leaves it: its archive in the work directory,
    // its files in work2 and DestName set.
    void setDestination(const std::string& name, const PacketDesc& packet);
    // A source archive in the work directory and its entry at the end of the list.
    void addSource(const std::string& name, const PacketDesc& packet, bool selected = true);
    // An entry for a file that is already there (the destination itself, say).
    void addEntry(const std::string& name, bool selected);
};

// Short builders for packet descriptions.
MessageDesc message(std::string subject, std::string text = "t", std::string xti = "xx");
std::vector<MessageDesc> messages(const std::string& subjectPrefix, int count);  // subjects prefix1, prefix2, ...
AreaDesc area(std::string number, std::string echotag, std::vector<MessageDesc> messages = {}, int personal = 0);
PacketDesc packetOf(std::vector<AreaDesc> areas);

// Makes the nth operation of one kind fail (1 = the first), counting only while
// `armed` holds. Restores the previous injector when it goes.
class FailWhen : public base::FaultInjector {
public:
    FailWhen(base::IoOp op, int nth, std::function<bool()> armed);
    ~FailWhen() override;
    FailWhen(const FailWhen&) = delete;
    FailWhen& operator=(const FailWhen&) = delete;

    bool shouldFail(base::IoOp op) override;
    int seen() const { return seen_; }  // operations of the kind counted so far

private:
    base::IoOp op_;
    int nth_;
    std::function<bool()> armed_;
    int seen_ = 0;
    base::FaultInjector* previous_;
};

// Records in `work2` that it holds the packet of `archive` as it now is, as
// validation does; a test that writes work2 itself calls this to make it trusted.
void bindWork2(const fs::path& work2, const fs::path& archive);
// The same for a session's work2 and destination.
void bindWork2(const ops::Session& session);

// `files` without the work copy's record (its archive, its mark), which names a scene's
// own paths and files: for comparing the work2 of two scenes.
std::map<std::string, std::string> withoutRecord(std::map<std::string, std::string> files);

// Every file of `dir` with its content, hidden ones included; a subdirectory shows
// as its name with a closing slash. Empty for a missing directory.
std::map<std::string, std::string> snapshot(const fs::path& dir);

}  // namespace pakmeld::testing
