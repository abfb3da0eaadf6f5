// The window's merge without the window, for the benchmarks: validation fills a
// work2 that persists between runs, as the program's own does, and a merge then
// folds sources into it and rebuilds the archive as the Merge button does;
// validate-merge is the window's first use of a destination, both in one run.
//
//   op_merge validate WORKROOT DEST
//   op_merge merge WORKROOT DEST SOURCE... [--yield-stats FILE]
//   op_merge validate-merge WORKROOT DEST SOURCE... [--yield-stats FILE]
//
// DEST is the destination archive; the sources lie beside it. Every question is
// answered No (keep the name, keep the sources). Exit status 0 on success.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cli/terminal_host.h"
#include "cli/yield_stats.h"
#include "ops/merge_driver.h"
#include "ops/packet_list.h"
#include "ops/session.h"
#include "ops/stream_key.h"
#include "ops/validate.h"

namespace fs = std::filesystem;
using namespace pakmeld;

namespace {

class AllSelected : public ops::PacketList {
public:
    explicit AllSelected(std::vector<std::string> names) {
        for (auto& n : names) entries_.push_back({std::move(n), true});
    }
    int count() const override { return static_cast<int>(entries_.size()); }
    std::string name(int i) const override { return entries_.at(i).first; }
    bool selected(int i) const override { return entries_.at(i).second; }
    void setSelected(int i, bool s) override { entries_.at(i).second = s; }
    int currentIndex() const override { return entries_.empty() ? -1 : 0; }
    void reread() override {}

private:
    std::vector<std::pair<std::string, bool>> entries_;
};

int usage() {
    std::cerr << "usage: op_merge validate WORKROOT DEST\n"
                 "       op_merge merge WORKROOT DEST SOURCE... [--yield-stats FILE]\n"
                 "       op_merge validate-merge WORKROOT DEST SOURCE... [--yield-stats FILE]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string statsFile;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--yield-stats") {
            statsFile = args[i + 1];
            args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
            break;
        }
    }
    if (args.size() < 3) return usage();
    std::optional<cli::YieldStats> stats;
    if (!statsFile.empty()) stats.emplace();

    const fs::path dest = fs::absolute(args[2]);
    ops::Session s;
    s.languageSetting.set(ops::kEnglish, ops::Session::kLanguageWidth);
    s.workPath.set(dest.parent_path().string(), ops::Session::kWorkPathWidth);
    s.workRoot = fs::absolute(args[1]);
    // The key an installed window shares with pakmeld-cli, which made the destination.
    s.streamKey = ops::loadStreamKey(ops::userDataDirectory());
    // Questions answered No, no progress: what the command-line tool's host does with -q.
    cli::ProgressStyle quiet;
    quiet.verbosity = cli::Verbosity::Quiet;
    cli::TerminalHost host(s, std::cerr, quiet);
    const auto no = [](const ops::Text&) { return false; };
    host.answer(ops::Question::RenameToDestination, no);
    host.answer(ops::Question::DeleteMergedSources, no);
    host.setYieldStats(stats ? &*stats : nullptr);

    int status = 0;
    if (args[0] == "validate" && args.size() == 3) {
        fs::create_directories(s.workRoot);
        ops::validateDestinationPacket(s, host, dest.filename().string());
        status = s.destName.value == "*" ? 1 : 0;
    } else if ((args[0] == "merge" || args[0] == "validate-merge") && args.size() > 3) {
        if (args[0] == "validate-merge") {
            // As the window does when the packet is picked: the merge then takes the
            // session as the validation left it.
            fs::create_directories(s.workRoot);
            ops::validateDestinationPacket(s, host, dest.filename().string());
            if (s.destName.value == "*") {
                for (const auto& message : host.messages()) std::cerr << message.text << '\n';
                return 1;
            }
        } else {
            s.destName.set(dest.filename().string(), ops::Session::kDestNameWidth);
        }
        AllSelected list(std::vector<std::string>(args.begin() + 3, args.end()));
        const ops::MergeOutcome outcome = ops::mergePackets(s, host, list);
        if (outcome.completed) std::cout << outcome.total << " messages\n";
        status = outcome.completed ? 0 : 1;
    } else {
        return usage();
    }
    for (const auto& message : host.messages()) std::cerr << message.text << '\n';
    if (stats) {
        stats->finish();
        if (!stats->writeTo(statsFile)) {
            std::cerr << "op_merge: cannot write " << statsFile << '\n';
            return 1;
        }
    }
    return status;
}
