// Arbitrary member contents for the destination in work2, purged: the purge
// either rebuilds the archive from a consistent packet (the one a dry count
// foresaw) or stops with a message, the archive (an empty one, whose packet
// work2 is on record as) as before and work2 exactly as it was; it never writes
// outside the work areas and the archive.
#include <chrono>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "fuzz/packet_fixture.h"
#include "ops/archive.h"
#include "ops/archive_identity.h"
#include "ops/clock.h"
#include "ops/leading_number.h"
#include "ops/op_error.h"
#include "ops/packet_rules.h"
#include "ops/purge.h"
#include "ops/undo_set.h"
#include "ops/work_copy.h"
#include "packet/records.h"

using namespace pakmeld;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = fuzz::splitParts(std::span(data, size));
    const fuzz::fs::path root = fuzz::scratchRoot() / "purge";
    fuzz::resetDir(root);
    ops::Session s = fuzz::sessionIn(root);
    s.streamKey = ops::StreamKey{0x70};  // an undo set is kept only with a key to sign it
    fuzz::resetDir(s.work2());
    fuzz::resetDir(root / "packets");
    const std::size_t daysPart = fuzz::writePacket(parts, 0, s.work2());
    double days = daysPart < parts.size() ? ops::leadingNumber(parts[daysPart]) : 30.0;
    if (days == 0.0) days = 30.0;  // 0 is the cancelled purge, which never reaches this far
    // A ZIP without members: the end record alone. work2 is taken for its packet.
    static constexpr std::uint8_t kEmptyZip[22] = {'P', 'K', 5, 6};
    fuzz::writeBytes(s.destArchive(), kEmptyZip);
    const auto origin = ops::identifyArchive(s.destArchive());
    require(origin && ops::writeWorkCopy(s.work2(), {.origin = origin, .unfinished = false}),
            "work2 could not be bound to its archive");
    const auto before = fuzz::filesOf(s.work2());

    const ops::FixedClock clock{std::chrono::year{2026} / std::chrono::December / 20};
    std::optional<ops::PurgeCount> foreseen;
    try {
        foreseen = ops::countPurge(s, clock, days);
    } catch (const ops::OpError&) {
        // The purge must then stop too.
    }
    require(fuzz::filesOf(s.work2()) == before, "the dry count changed work2");

    fuzz::QuietHost host;
    const bool purged = ops::purgePacketDays(s, host, clock, days).done;
    require(host.informs >= 1, "the purge ended without a word");
    require(host.busyDepth() == 0, "the purge did not leave busy mode");

    const fuzz::fs::path archive = s.destArchive();
    const bool rebuilt = fuzz::fs::file_size(archive) != sizeof kEmptyZip;
    // A purge that finds nothing to delete runs, and leaves the archive as it is.
    const bool foreseenDeletion = foreseen && foreseen->kept < foreseen->total;
    require(purged == foreseen.has_value(), "the purge and its dry count disagree on whether it can run");
    require(rebuilt == foreseenDeletion, "the purge rebuilt the archive where its dry count foresaw otherwise");
    require(!fuzz::fs::exists(s.work1()) && !fuzz::fs::exists(s.work3()), "work1 or work3 left after a purge");
    require(!ops::readWorkCopy(s.work2()).unfinished, "the purge left work2 marked unfinished");
    if (rebuilt) {
        fuzz::requireWrittenPacket(s.work2(), true);
        require(ops::checkPacketFiles(s.work2(), "duskmoor").sound(), "a purged packet breaks the rule book");
        const auto fti = fuzz::filesOf(s.work2()).at("duskmoor.fti");
        require(static_cast<std::int64_t>(fti.size() / packet::FtiRecord::kSize) == foreseen->kept,
                "the purge kept other messages than its dry count foresaw");
        // The archive holds exactly work2's visible files.
        const fuzz::fs::path check = root / "check";
        fuzz::resetDir(check);
        (void)ops::unpackPacket(archive, check, "*.*", nullptr);
        auto visible = fuzz::filesOf(s.work2());
        std::erase_if(visible, [](const auto& entry) { return entry.first.front() == '.'; });
        require(fuzz::filesOf(check) == visible, "the archive does not hold work2's files");
        fuzz::fs::remove_all(check);
    } else {
        require(fuzz::filesOf(s.work2()) == before, "a purge that left the archive as it was changed work2");
    }
    std::vector<std::string> outside;
    for (const auto& entry : fuzz::treeOf(root)) {
        if (entry.rfind("app/work2/", 0) != 0 || entry == "app/work2/") outside.push_back(entry);
    }
    std::vector<std::string> expected{"app/", "app/work2/", "packets/", "packets/duskmoor.999"};
    if (rebuilt) {
        // The undo set of the purge: the archive it replaced and what the purge made.
        require(ops::undoStateOf(archive, s.streamKey).kind == ops::UndoState::Kind::Available,
                "a purge without its undo set");
        expected.insert(expected.begin() + 3, {"packets/.duskmoor.999.pakmeld-undo/",
                                               "packets/.duskmoor.999.pakmeld-undo/archive",
                                               "packets/.duskmoor.999.pakmeld-undo/change"});
    }
    std::string listing;
    for (const auto& entry : outside) listing += entry + " ";
    require(outside == expected, "the purge wrote outside the work areas and the archive", listing);
    return 0;
}
