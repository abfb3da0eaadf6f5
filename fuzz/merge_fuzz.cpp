// Arbitrary member contents for a destination (in work2) and a source (in work1)
// folded by the record merge, as the merge driver calls it: only when both pass
// the rule book. It either completes with a packet that passes it too, each
// source text where its own msgptr put it, or stops with work2 exactly as it was;
// it never writes elsewhere.
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "fuzz/packet_fixture.h"
#include "ops/op_error.h"
#include "ops/packet_rules.h"
#include "ops/record_merge.h"
#include "ops/transfer_buffer.h"
#include "ops/work_copy.h"

using namespace pakmeld;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = fuzz::splitParts(std::span(data, size));
    const fuzz::fs::path root = fuzz::scratchRoot() / "merge";
    fuzz::resetDir(root);
    const ops::Session s = fuzz::sessionIn(root);
    fuzz::resetDir(s.work1());
    fuzz::resetDir(s.work2());
    fuzz::resetDir(s.work3());
    fuzz::resetDir(root / "packets");
    const std::size_t next = fuzz::writePacket(parts, 0, s.work2());
    const std::size_t readers = fuzz::writePacket(parts, next, s.work1());
    // One reader file the source's header may name, and one that climbs out.
    if (readers < parts.size()) {
        const auto part = parts[readers];
        fuzz::writeBytes(s.work1() / "reader.txt", std::span(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()));
    }
    // Finished on record, so that the merge's mark shows.
    require(ops::writeWorkCopy(s.work2(), {.origin = std::nullopt, .unfinished = false}), "work2's record could not be written");
    const auto before = fuzz::filesOf(s.work2());
    const auto sourceDat = fuzz::filesOf(s.work1())["duskmoor.dat"];

    // A side that can't be read through counts as one that breaks the rules.
    auto sound = [](const fuzz::fs::path& dir) {
        try {
            return ops::checkPacketFiles(dir, "duskmoor").sound();
        } catch (const ops::OpError&) {
            return false;
        }
    };
    const bool bothSound = sound(s.work2()) && sound(s.work1());

    fuzz::QuietHost host;
    ops::TransferBuffer buffer;
    bool merged = false;
    if (bothSound) {
        try {
            (void)ops::mergePacketFiles(s, host, "duskmoor", buffer);
            merged = true;
        } catch (const ops::OpError&) {
            // Totals beyond a 16-bit count, a failed file operation: judged below by what it left.
        }
    }

    const auto after = fuzz::filesOf(s.work2());
    if (merged) {
        require(!fuzz::fs::exists(s.work1()) && !fuzz::fs::exists(s.work3()), "work1 or work3 left after a merge");
        require(ops::readWorkCopy(s.work2()).unfinished, "a merged work2 not marked unfinished before its rebuild");
        fuzz::requireWrittenPacket(s.work2(), false);
        require(after.at("duskmoor.dat") == before.at("duskmoor.dat") + sourceDat,
                "the .DAT is not the destination's texts followed by the source's");
        require(ops::checkPacketFiles(s.work2(), "duskmoor").sound(),
                "merging two packets that pass the rule book gave one that does not");
    } else {
        require(after == before, "a merge that stopped changed work2");
    }
    std::vector<std::string> outside;
    for (const auto& entry : fuzz::treeOf(root)) {
        const bool inWorkArea = entry.rfind("app/work", 0) == 0;
        if (!inWorkArea) outside.push_back(entry);
    }
    require(outside == std::vector<std::string>{"app/", "packets/"}, "the merge wrote outside the work areas");
    return 0;
}
