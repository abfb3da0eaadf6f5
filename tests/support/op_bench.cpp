/*
 * Lays out the scene of an operation test and compares what a run left in it. A packet becomes an
 * archive in the work directory, and for a destination also loose files in work2, whose record is
 * then bound to that archive's identity. The short builders feed both paths with descriptions, and
 * directory snapshots show the outcome as plain maps. A fault injector can be put in place for a
 * stretch of the test; it takes over a global slot and gives it back.
 */
#include "tests/support/op_bench.h"

#include <gtest/gtest.h>

#include <utility>

#include "ops/archive_identity.h"
#include "ops/work_copy.h"

namespace pakmeld::testing {

OpBench::OpBench() {
    fs::create_directory(workDir());
    fs::create_directory(temp / "root");
    session.workPath.set(workDir().string(), ops::Session::kWorkPathWidth);
    session.workRoot = temp / "root";
    session.streamKey = kTestKey;
    list.directory = workDir().string();
}

void OpBench::setDestination(const std::string& name, const PacketDesc& packet) {
    writePacketArchive(packet, archive(name));
    writePacketFiles(packet, session.work2());
    session.destName.set(name, ops::Session::kDestNameWidth);
    // Comes last: it identifies the archive and updates the record in the directory that the lines
    // above have just written.
    bindWork2(session);
}

// A failed ASSERT leaves only this function, with the test marked as failed; the caller carries
// on.
void bindWork2(const fs::path& work2, const fs::path& archive) {
    const auto identity = ops::identifyArchive(archive);
    ASSERT_TRUE(identity.has_value()) << archive;
    // What the record knows of the files' streams stays, as the files do.
    ops::WorkCopyRecord record = ops::readWorkCopy(work2);
    record.origin = identity;
    record.unfinished = false;
    ASSERT_TRUE(ops::writeWorkCopy(work2, record));
}

void bindWork2(const ops::Session& session) { bindWork2(session.work2(), session.destArchive()); }

// Works on its own copy, so the caller's snapshot keeps the record.
std::map<std::string, std::string> withoutRecord(std::map<std::string, std::string> files) {
    files.erase(ops::kWorkCopyRecord);
    return files;
}

void OpBench::addSource(const std::string& name, const PacketDesc& packet, bool selected) {
    writePacketArchive(packet, archive(name));
    addEntry(name, selected);
}

void OpBench::addEntry(const std::string& name, bool selected) { list.entries.push_back({name, selected}); }

MessageDesc message(std::string subject, std::string text, std::string xti) {
    MessageDesc m;
    m.subject = std::move(subject);
    m.text = std::move(text);
    m.xti = std::move(xti);
    return m;
}

std::vector<MessageDesc> messages(const std::string& subjectPrefix, int count) {
    std::vector<MessageDesc> out;
    for (int i = 1; i <= count; ++i) out.push_back(message(subjectPrefix + std::to_string(i)));
    return out;
}

AreaDesc area(std::string number, std::string echotag, std::vector<MessageDesc> msgs, int personal) {
    AreaDesc a;
    a.number = std::move(number);
    a.echotag = std::move(echotag);
    a.messages = std::move(msgs);
    a.personal = personal;
    return a;
}

PacketDesc packetOf(std::vector<AreaDesc> areas) {
    PacketDesc p;
    p.areas = std::move(areas);
    return p;
}

// previous_ is the last member declared, so the injector is installed only once the fields that
// shouldFail reads are set.
FailWhen::FailWhen(base::IoOp op, int nth, std::function<bool()> armed)
    : op_(op), nth_(nth), armed_(std::move(armed)), previous_(base::setFaultInjector(this)) {}

FailWhen::~FailWhen() { base::setFaultInjector(previous_); }

// The order of the tests matters: an operation of another kind, or one while armed_ is false,
// never reaches ++seen_. Only one operation fails, and with nth 0 none does.
bool FailWhen::shouldFail(base::IoOp op) { return op == op_ && armed_() && ++seen_ == nth_; }

std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    // The error_code forms end the loop where the others would throw, which is how a missing
    // directory gives an empty map.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (it->is_directory()) {
            files[name + "/"] = "";
        } else {
            files[name] = readFile(it->path());
        }
    }
    return files;
}

}  // namespace pakmeld::testing
