#include "cli/run.h"

#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>

#include "cli/cli_texts.h"
#include "cli/help_format.h"
#include "cli/interrupt.h"
#include "cli/language.h"
#include "cli/report.h"
#include "cli/terminal_host.h"
#include "cli/undo_command.h"
#include "cli/work_dir.h"
#include "cli/yield_stats.h"
#include "ops/archive.h"
#include "ops/clock.h"
#include "ops/destination_change.h"
#include "ops/destination_lock.h"
#include "ops/merge_driver.h"
#include "ops/messages.h"
#include "ops/op_error.h"
#include "ops/packet_probe.h"
#include "ops/packet_rules.h"
#include "ops/packet_summary.h"
#include "ops/pending_deletion.h"
#include "ops/purge.h"
#include "ops/stream_key.h"
#include "ops/validate.h"

#ifndef PAKMELD_VERSION
#define PAKMELD_VERSION "dev"
#endif

namespace pakmeld::cli {

namespace fs = std::filesystem;

namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kSkippedInvalid = 3;  // merged, but a source was refused as invalid or missing
constexpr int kReportLost = 4;      // the change was made, its report could not be written

// What the end of a run must know besides its code.
struct RunState {
    bool changed = false;  // a merge, purge or undo changed the packet
    bool italian = false;
    base::RebuildStatistics statistics;  // of the command's unpacks and rebuilds
};

// The layout of `info --json`, raised whenever a member changes its meaning or goes;
// docs/info-json.md describes each version.
constexpr int kInfoJsonFormat = 1;

const std::set<std::string> kCommands = {"merge", "purge", "undo", "info", "check", "help"};

struct Streams {
    std::ostream& out;
    std::ostream& err;
    bool italian = false;
};

// One line about `file` on standard error, in the run's language.
void report(Streams io, const std::string& file, const ops::Text& text) {
    io.err << reportLine(file, text.pick(io.italian)) << '\n';
}

// True when `path` is a plain file (behind any links) that we may read; else the
// line that says what it is, or why it can't be read, before anything else opens it.
bool plainFile(const fs::path& path, const std::string& given, Streams io) {
    const std::string name = givenName(given);
    // An empty argument names no file, not the current directory.
    const ops::PathLook look =
        given.empty() ? ops::PathLook{.kind = ops::PathKind::Missing, .error = 0} : ops::lookAtPath(path);
    switch (look.kind) {
        case ops::PathKind::RegularFile: break;
        case ops::PathKind::Unreachable: report(io, name, ops::msg::cannotRead(look.error)); return false;
        case ops::PathKind::Missing: report(io, name, ops::msg::kNoSuchFile); return false;
        case ops::PathKind::Directory: report(io, name, ops::msg::kIsADirectory); return false;
        case ops::PathKind::Other: report(io, name, ops::msg::kNotARegularFile); return false;
    }
    // Refused here, the system's reason is at hand; the unpack would only know that
    // it failed. A regular file opens without waiting for anyone.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        report(io, name, ops::msg::cannotRead(errno));
        return false;
    }
    ::close(fd);
    return true;
}

// The rules a packet broke, below the message that refused it.
void printDetails(const std::vector<std::string>& details, std::ostream& to) {
    for (const std::string& detail : details) to << "  " << detail << '\n';
}

fs::path absoluteOf(const std::string& p) {
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    return ec ? fs::path(p) : a.lexically_normal();
}

// `changes`: the run is to change DEST (not a dry run).
ops::Session sessionFor(const fs::path& dest, const fs::path& workRoot, const std::string& lang, bool changes,
                        std::ostream& err) {
    ops::Session s;
    s.languageSetting.set(lang == "it" ? ops::kItalian : ops::kEnglish, ops::Session::kLanguageWidth);
    s.workPath.set(dest.parent_path().string(), ops::Session::kWorkPathWidth);
    s.destName.set("*", ops::Session::kDestNameWidth);
    s.workRoot = workRoot;
    // Without one, every archive is written and read as before, only without the
    // extra fields that spare the next merge the unpacking of the destination.
    ops::LoadedKey loaded = ops::loadStreamKeyChecked(ops::userDataDirectory());
    // A key that is there and not trusted is news to every run; one that can't be
    // made (no home, a folder that can't be written) to a run that changes DEST,
    // which then keeps no undo set.
    const bool madeNowhere = loaded.problem == ops::KeyProblem::Unusable || loaded.problem == ops::KeyProblem::Nowhere;
    if (!loaded.key && (changes || !madeNowhere)) {
        err << reportLine("", ops::msg::keyNotUsed(loaded.file.string(), loaded.problem, loaded.error).pick(lang == "it"))
            << '\n';
    }
    s.streamKey = loaded.key;
    return s;
}

// Messages about a file go to standard error with its name; the plain reports of a
// purge to standard output as they are.
void printMessages(const TerminalHost& host, std::ostream& err) {
    for (const auto& m : host.messages()) {
        err << reportLine(m.file, m.text) << '\n';
        printDetails(m.details, err);
    }
}
void printReports(const TerminalHost& host, std::ostream& out) {
    for (const auto& m : host.messages()) {
        out << m.text << '\n';
        printDetails(m.details, out);
    }
}

// Unpacks and checks DEST into the private work2, as the destination chooser's OK does,
// declining the rename to 999. False (with the reason on err) when DEST is no packet.
bool validateDestination(ops::Session& s, TerminalHost& host, const std::string& destArg, const fs::path& dest,
                         Streams io, RunState& state, ops::ValidationLock lock, ops::ScanRecords records) {
    if (!plainFile(dest, destArg, io)) return false;
    host.answer(ops::Question::RenameToDestination, [](const ops::Text&) { return false; });  // keep its own name
    state.statistics += ops::validateDestinationPacket(s, host, dest.filename().string(), lock, records).statistics;
    if (s.destName.value == "*") {
        printMessages(host, io.err);
        return false;
    }
    return true;
}

// The sources as the packet list shows them: a bare name beside DEST, a full path elsewhere,
// DEST's own name for DEST itself (the merge then skips it with its warning). A source
// that does not exist is reported and left out.
class SourceList : public ops::PacketList {
public:
    SourceList(const fs::path& dest, const std::vector<std::string>& sources, TerminalHost& host, Streams io)
        : host_(host) {
        for (const auto& src : sources) {
            const fs::path p = absoluteOf(src);
            std::error_code ec;
            if (!plainFile(p, src, io)) {
                ++missing_;
                continue;
            }
            std::string name = p.string();
            if (fs::equivalent(p, dest, ec)) {
                name = dest.filename().string();
            } else if (p.parent_path() == dest.parent_path()) {
                name = p.filename().string();
            }
            entries_.push_back({name, givenName(src), true});
        }
    }
    int count() const override { return static_cast<int>(entries_.size()); }
    // The merge asks for an entry's name as it takes the entry up, and again before it
    // deletes it: what it says until the next step is about that source.
    std::string name(int i) const override {
        host_.setFile(entries_.at(i).given);
        return entries_.at(i).name;
    }
    // The entry's name as on the command line, without making it the file of what follows.
    const std::string& given(int i) const { return entries_.at(i).given; }
    bool selected(int i) const override { return entries_.at(i).selected; }
    void setSelected(int i, bool s) override { entries_.at(i).selected = s; }
    int currentIndex() const override { return entries_.empty() ? -1 : 0; }
    void reread() override {}
    int missing() const { return missing_; }

private:
    struct Entry {
        std::string name;
        std::string given;  // as on the command line
        bool selected;
    };
    TerminalHost& host_;
    std::vector<Entry> entries_;
    int missing_ = 0;
};

// What a merge or a purge of DEST works with: a private work root, the session and
// the terminal host. The members are set up in this order and stay in place.
struct DestinationRun {
    DestinationRun(const std::string& destArg, const std::string& lang, bool changes, YieldStats* yieldStats,
                   Verbosity verbosity, std::ostream& err)
        : given(destArg),
          dest(absoluteOf(destArg)),
          session(sessionFor(dest, work.path(), lang, changes, err)),
          host(session, err, progressStyleOfStderr(verbosity)) {
        host.setYieldStats(yieldStats);
        host.setMainFile(givenName(destArg));
    }

    PrivateWorkDir work;
    std::string given;  // DEST as on the command line
    fs::path dest;
    ops::Session session;
    TerminalHost host;
};

// The change of DEST for the whole command (one lock, from the validation to the
// end), waiting up to `wait` for another run to finish; the operations inside take
// it from here. False (with the reason on err) when its lock can't be had. With a
// host, what begin settled is told through it; without, it is reported here.
bool beginChange(std::optional<ops::DestinationChange>& change, const DestinationRun& run, double waitSeconds,
                 TerminalHost* host, Streams io) {
    const auto wait = std::chrono::milliseconds(static_cast<std::int64_t>(waitSeconds * 1000));
    change.emplace(ops::DestinationChangeRequest{
        .archive = run.dest,
        .shownName = run.dest.filename().string(),
        .host = host,
        .wait = wait,
        .key = run.session.streamKey});
    if (change->held()) {
        if (host == nullptr && change->settled().message) report(io, "", *change->settled().message);
        return true;
    }
    if (change->lock().state() == ops::DestinationLock::State::Busy) {
        report(io, "", ops::msg::destinationBusy(run.dest.string()));
    } else {
        // The packet is what the user asked for; its hidden lock file is ours.
        report(io, givenName(run.given), ops::msg::lockRefused(change->lock().error()));
    }
    return false;
}

// The sources left to merge once a run cut short has finished deleting those it
// had merged already (they are in DEST: merged again, they would be there twice).
std::vector<std::string> sourcesLeft(const ops::LateDeletion& late, const std::vector<std::string>& sources) {
    std::vector<std::string> left;
    for (const std::string& source : sources) {
        const fs::path path = ops::identityPath(absoluteOf(source));
        if (std::find(late.deleted.begin(), late.deleted.end(), path) == late.deleted.end()) left.push_back(source);
    }
    return left;
}

// A signal that came while the destination was checked: nothing was changed yet.
bool cancelledBeforeTheChange(const std::string& destArg, Streams io) {
    if (!interruptFlag().requested()) return false;
    report(io, destArg, ops::msg::kCancelled);
    return true;
}

// A signal that came once the change was made: the run went on to its end.
void tellIfCancelledTooLate(const std::string& destArg, Streams io) {
    if (interruptFlag().requested()) report(io, destArg, ops::msg::kTooLateToCancel);
}

int mergeCommand(const std::string& destArg, const std::vector<std::string>& sourceArgs, bool deleteSources,
                 bool again, bool keepUndo, double waitSeconds, const std::string& lang, YieldStats* yieldStats,
                 Verbosity verbosity, Streams io, RunState& state) {
    DestinationRun run(destArg, lang, true, yieldStats, verbosity, io.err);
    ops::Session& s = run.session;
    s.keepUndo = keepUndo;
    s.workCopyDisposable = true;  // the private work2 goes with the run
    TerminalHost& host = run.host;
    if (!plainFile(run.dest, run.given, io)) return kFailed;
    std::optional<ops::DestinationChange> change;
    if (!beginChange(change, run, waitSeconds, nullptr, io)) return kFailed;
    const std::vector<std::string> sources = sourcesLeft(change->settled(), sourceArgs);
    if (sources.empty()) return kOk;  // every source was merged by the run cut short
    // Of the files a merge keeps, it appends to the .DAT alone: the others need no record.
    if (!validateDestination(s, host, run.given, run.dest, io, state, ops::ValidationLock::Held,
                             ops::ScanRecords::DatOnly)) {
        return kFailed;
    }
    if (cancelledBeforeTheChange(run.given, io)) return kFailed;

    SourceList list(run.dest, sources, host, io);
    // --delete-sources agrees beforehand and nothing is asked; without it the sources stay.
    host.answer(ops::Question::DeleteMergedSources, [](const ops::Text&) { return false; });
    // A source merged before is merged again only with --again; otherwise it is kept.
    host.answer(ops::Question::MergeAgain, [again](const ops::Text&) { return again; });
    const ops::MergeOutcome outcome = ops::mergePackets(
        s, host, list, deleteSources ? ops::SourceDeletion::Agreed : ops::SourceDeletion::Ask, &*change);
    state.statistics += outcome.statistics;
    printMessages(host, io.err);  // skipped sources, or why nothing was merged
    for (const ops::AlreadyMerged& skipped : outcome.alreadyMerged) {
        // Those merged earlier in this run were told through the host already.
        if (skipped.asked) {
            report(io, list.given(skipped.entry), ops::msg::alreadyMergedKept(skipped.name, skipped.mergedAt));
        }
    }
    // Sources that are all in DEST already leave nothing to do: that is no failure.
    const bool allMergedBefore =
        !outcome.alreadyMerged.empty() && outcome.skippedInvalid == 0 && list.missing() == 0;
    if (outcome.stopped || (!outcome.completed && !allMergedBefore)) return kFailed;
    if (!outcome.completed) return kOk;
    state.changed = true;
    tellIfCancelledTooLate(run.given, io);
    io.out << ops::msg::mergeTotal(outcome.total).pick(s.isItalian()) << '\n';
    return outcome.skippedInvalid + list.missing() > 0 ? kSkippedInvalid : kOk;
}

int purgeCommand(const std::string& destArg, double days, bool dryRun, bool keepUndo, double waitSeconds,
                 const std::string& lang, const ops::Clock& clock, YieldStats* yieldStats, Verbosity verbosity,
                 Streams io, RunState& state) {
    DestinationRun run(destArg, lang, !dryRun, yieldStats, verbosity, io.err);
    ops::Session& s = run.session;
    s.keepUndo = keepUndo;
    TerminalHost& host = run.host;
    if (!plainFile(run.dest, run.given, io)) return kFailed;
    // A dry run only reads: it takes no lock and waits for nobody.
    std::optional<ops::DestinationChange> change;
    if (!dryRun && !beginChange(change, run, waitSeconds, &host, io)) return kFailed;
    // The purge rewrites the whole .DAT before any rebuild: nothing will be appended
    // to the unpacked one.
    if (!validateDestination(s, host, run.given, run.dest, io, state,
                             dryRun ? ops::ValidationLock::None : ops::ValidationLock::Held,
                             ops::ScanRecords::Skip)) {
        return kFailed;
    }
    if (dryRun) {
        try {
            const ops::PurgeCount c = ops::countPurge(s, clock, days);
            io.out << ops::msg::purgeWouldKeep(c.kept, c.total - c.kept).pick(s.isItalian()) << '\n';
            return kOk;
        } catch (const ops::OpError& e) {
            io.err << reportLine(givenName(run.given), withoutPrivatePaths(e.message().pick(s.isItalian()), run.work.path()))
                   << '\n';
            printDetails(e.details(), io.err);
            return kFailed;
        }
    }
    if (cancelledBeforeTheChange(run.given, io)) return kFailed;
    const ops::PurgeOutcome purged = ops::purgePacketDays(s, host, clock, days, &*change);
    state.statistics += purged.statistics;
    if (!purged.done) {
        printMessages(host, io.err);
        return kFailed;
    }
    state.changed = true;
    tellIfCancelledTooLate(run.given, io);
    printReports(host, io.out);
    return kOk;
}

struct Unpacked {
    std::string base;  // the archive's
    ops::UnpackResult result;
};

// Unpacks PACKET into a private work area.
std::optional<Unpacked> unpackForReading(const std::string& packetArg, const PrivateWorkDir& work,
                                         const fs::path& into, Streams io, RunState& state) {
    const fs::path archive = absoluteOf(packetArg);
    if (!plainFile(archive, packetArg, io)) return std::nullopt;
    fs::create_directories(into);
    // Only read: nothing is appended to what this unpacks.
    const ops::UnpackResult r = ops::unpackPacket(archive, into, "*.*", nullptr, ops::ScanRecords::Skip);
    state.statistics += r.statistics;
    // A packet the system failed to read or unpack whole would be reported as a broken one.
    if (r.readError || r.writeError) {
        const ops::Text failure =
            r.writeError ? ops::msg::unpackWriteFailed(r.shortage, into.string()) : ops::msg::cannotRead(0);
        io.err << reportLine(givenName(packetArg), withoutPrivatePaths(failure.pick(io.italian), work.path())) << '\n';
        return std::nullopt;
    }
    if (!r.opened) {
        report(io, givenName(packetArg), ops::msg::kNotAnArchive);
        return std::nullopt;
    }
    return Unpacked{ops::baseNameOfArchive(archive), r};
}

int infoCommand(const std::string& packetArg, bool json, Streams io, RunState& state) {
    PrivateWorkDir work;
    const fs::path dir = work.path() / "packet";
    const auto unpacked = unpackForReading(packetArg, work, dir, io, state);
    if (!unpacked) return kFailed;
    const auto summary = ops::summarizePacket(dir, unpacked->base);
    if (!summary) {
        report(io, givenName(packetArg), ops::msg::notAPacketOf(unpacked->base));
        return kFailed;
    }
    if (json) {
        nlohmann::json j;
        j["format"] = kInfoJsonFormat;
        j["bbs"] = summary->bbs;
        j["systemname"] = summary->systemName;
        j["sysop"] = summary->sysop;
        j["areas"] = nlohmann::json::array();
        for (const auto& a : summary->areas) {
            j["areas"].push_back({{"number", a.number}, {"echotag", a.echotag}, {"title", a.title},
                                  {"messages", a.messages}, {"personal", a.personal}});
        }
        j["total"] = summary->total;
        j["undo"] = undoJson(absoluteOf(packetArg));
        // Packet texts are bytes in the BBS's code page: invalid UTF-8 is replaced, not fatal.
        io.out << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        return kOk;
    }
    const auto say = [&](const ops::Text& text) { return text.pick(io.italian); };
    io.out << say(texts::kBbsLabel) << summary->bbs << '\n'
           << say(texts::kSystemLabel) << summary->systemName << '\n'
           << say(texts::kSysopLabel) << summary->sysop << '\n';
    for (const auto& a : summary->areas) {
        io.out << "  " << a.number << "  " << a.echotag << "  " << a.title << "  "
               << say(texts::areaCounts(a.messages, a.personal)) << '\n';
    }
    io.out << say(texts::kTotalLabel) << say(texts::messageCount(summary->total)) << '\n';
    io.out << say(texts::kUndoLabel) << undoSummary(absoluteOf(packetArg), io.italian) << '\n'
           << setAsideLines(absoluteOf(packetArg), io.italian);
    return kOk;
}

int checkCommand(const std::string& packetArg, Streams io, RunState& state) {
    PrivateWorkDir work;
    const fs::path dir = work.path() / "packet";
    const auto unpacked = unpackForReading(packetArg, work, dir, io, state);
    if (!unpacked) return kFailed;
    // The rules the operations apply, to a destination and to a source alike.
    ops::RuleReport report;
    try {
        report = ops::checkUnpackedPacket(unpacked->result, dir, unpacked->base);
    } catch (const ops::OpError& e) {
        io.err << reportLine(givenName(packetArg), withoutPrivatePaths(e.message().pick(io.italian), work.path()))
               << '\n';
        printDetails(e.details(), io.err);
        return kFailed;
    }
    for (const auto& b : report.refusals) io.out << b.line() << '\n';
    for (const auto& b : report.warnings) io.out << "warning: " << b.line() << '\n';
    if (report.sound()) io.out << "ok\n";
    return report.sound() ? kOk : kFailed;
}

// A usage error: what is wrong, then one hint.
int usageError(const ops::Text& what, const std::string& command, bool italian, std::ostream& err) {
    const std::string help = command.empty() ? "pakmeld-cli --help" : "pakmeld-cli " + command + " --help";
    err << "pakmeld-cli: " << what.pick(italian) << '\n' << texts::tryHelp(help).pick(italian) << '\n';
    return kUsage;
}

// The language of the run, known before the command line is parsed so that its help
// and its usage errors speak it too: a well-formed --lang, else the environment's.
std::string earlyLanguage(const std::vector<std::string>& args) {
    std::string flag;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string value;
        if (args[i] == "--lang" && i + 1 < args.size()) value = args[i + 1];
        if (args[i].rfind("--lang=", 0) == 0) value = args[i].substr(7);
        if (value == "it" || value == "en") flag = value;
    }
    return runLanguage(flag, [](const char* name) { return std::getenv(name); });
}

// The parser's own words for an option value refused, in the run's language where
// the refusal is one of ours.
ops::Text refusal(const CLI::Error& e) {
    const std::string what = e.what();
    if (what.ends_with(" is required")) return texts::required(what.substr(0, what.size() - 12));
    if (const auto at = what.find(" not in {it,en}"); at != std::string::npos && what.rfind("--lang: ", 0) == 0) {
        return texts::notAnOptionValue("--lang", what.substr(8, at - 8), "{it,en}");
    }
    return {what, what};
}

// The first argument after the command's name that is no option of `command`, no
// option's value and no positional it takes: what the parser refused.
std::string unexpectedArgument(const CLI::App& command, const std::vector<std::string>& args, std::size_t from) {
    for (std::size_t i = from; i < args.size(); ++i) {
        if (args[i].size() < 2 || args[i].front() != '-') continue;
        const CLI::Option* option = command.get_option_no_throw(args[i].substr(0, args[i].find('=')));
        if (option == nullptr) return args[i];
        if (option->get_type_size() > 0 && args[i].find('=') == std::string::npos) ++i;  // its value
    }
    // Every option was known: a positional too many, the last one given.
    return args.back();
}

// A failed write of the results or the messages fails the run: a script must not take
// a cut report for a whole one. Nor for a refusal, when the change was made: that
// has a code of its own, so that the run is not repeated.
int checkedOutput(int code, const RunState& state, std::ostream& out, std::ostream& err) {
    const bool failedBefore = !out;
    int cause = failedBefore ? errno : 0;  // as the failed write left it
    out.clear();
    errno = 0;
    out.flush();
    if (!out && errno != 0) cause = errno;
    if (failedBefore || !out) {
        const std::string reason = cause != 0 ? std::strerror(cause) : "";
        if (state.changed) {
            err << "pakmeld-cli: " << ops::msg::reportLostAfterChange(reason).pick(state.italian) << '\n';
            code = kReportLost;
        } else {
            // A reader that went away (`| head`) needs no word; any other failure is told.
            if (cause != EPIPE) err << "pakmeld-cli: " << texts::outputNotWritten(reason).pick(state.italian) << '\n';
            code = kFailed;
        }
    }
    err.flush();
    if (err) return code;
    return state.changed ? kReportLost : kFailed;
}

constexpr std::string_view kDaysRefused = "days refused";
constexpr std::string_view kWaitRefused = "wait refused";

// A finite number above `floor` (or from it, with `orEqual`): "nan" would count every
// message as old, and the range check of the option library would print the largest
// double in full.
CLI::Validator numberFrom(double floor, bool orEqual, std::string_view refused) {
    return CLI::Validator(
        [=](const std::string& text) -> std::string {
            char* end = nullptr;
            errno = 0;
            const double value = std::strtod(text.c_str(), &end);
            const bool number = !text.empty() && end == text.c_str() + text.size() && errno != ERANGE;
            const bool inRange = orEqual ? value >= floor : value > floor;
            return number && std::isfinite(value) && inRange ? std::string() : std::string(refused);
        },
        "");
}

int runCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const ops::Clock* clock,
               RunState& state) {
    const bool italian = earlyLanguage(args) == "it";
    state.italian = italian;  // for a help or a usage error that can't be written
    const auto say = [&](const ops::Text& text) { return text.pick(italian); };
    if (args.empty()) return usageError(texts::kCommandRequired, "", italian, err);
    const std::string& first = args.front();
    const bool firstIsCommand = kCommands.count(first) == 1;
    if ((first.empty() || first.front() != '-') && !firstIsCommand) {
        return usageError(texts::unknownCommand(first), "", italian, err);
    }
    // Options belong after their command; before it only these stand.
    if (!firstIsCommand && first != "--help" && first != "-h" && first != "--version") {
        return usageError(texts::unknownOption(first), "", italian, err);
    }

    CLI::App app{say(texts::kProgram), "pakmeld-cli"};
    useHelpFormatter(app, italian);
    app.set_help_flag("-h,--help", say(texts::kHelpFlag));
    app.set_version_flag("--version", std::string("pakmeld-cli ") + PAKMELD_VERSION, say(texts::kVersionFlag));
    app.require_subcommand(1);

    std::string langFlag;
    std::string dest, packetPath, helpTopic;
    std::vector<std::string> sources;
    bool deleteSources = false, again = false, dryRun = false, json = false, noUndo = false, yes = false;
    bool quiet = false, verbose = false;
    double days = 0;
    double waitSeconds = 0;
    std::string yieldStatsFile;  // for the benchmarks only, so left out of the help
    // The options that several commands share, worded once.
    const auto addWait = [&](CLI::App* command) {
        command->add_option("--wait", waitSeconds, say(texts::kWait))
            ->option_text("SECONDS")
            ->check(numberFrom(0, true, kWaitRefused));
    };
    // For the commands that change a packet, whose work takes a while.
    const auto addVerbosity = [&](CLI::App* command) {
        CLI::Option* q = command->add_flag("-q,--quiet", quiet, say(texts::kQuiet));
        command->add_flag("-v,--verbose", verbose, say(texts::kVerbose))->excludes(q);
    };
    const auto addLang = [&](CLI::App* command) {
        command->add_option("--lang", langFlag, say(texts::kLang))->option_text("it|en")->check(CLI::IsMember({"it", "en"}));
    };
    const auto addCommand = [&](const char* name, const ops::Text& description) {
        CLI::App* command = app.add_subcommand(name, say(description));
        command->footer(say(texts::examplesOf(name)));
        return command;
    };

    auto* merge = addCommand("merge", texts::kMerge);
    merge->add_flag("--delete-sources", deleteSources, say(texts::kDeleteSources));
    merge->add_flag("--again", again, say(texts::kAgain));
    addWait(merge);
    addVerbosity(merge);
    addLang(merge);
    merge->add_option("DEST", dest, say(texts::kDest))->required();
    merge->add_option("SOURCE", sources, say(texts::kSources))->required();
    merge->add_flag("--no-undo", noUndo, say(texts::kNoUndoMerge));
    merge->add_option("--yield-stats", yieldStatsFile)->group("");

    auto* purge = addCommand("purge", texts::kPurge);
    purge->add_option("--days", days, say(texts::kDays))->option_text("N")->required()
        ->check(numberFrom(0, false, kDaysRefused));
    purge->add_flag("--dry-run", dryRun, say(texts::kDryRun));
    addWait(purge);
    addVerbosity(purge);
    addLang(purge);
    purge->add_option("DEST", dest, say(texts::kDest))->required();
    purge->add_flag("--no-undo", noUndo, say(texts::kNoUndoPurge));
    purge->add_option("--yield-stats", yieldStatsFile)->group("");

    auto* undo = addCommand("undo", texts::kUndo);
    undo->add_flag("--yes", yes, say(texts::kYes));
    addWait(undo);
    addLang(undo);
    undo->add_option("DEST", dest, say(texts::kDest))->required();

    auto* info = addCommand("info", texts::kInfo);
    info->add_flag("--json", json, say(texts::kJson));
    addLang(info);
    info->add_option("PACKET", packetPath, say(texts::kPacket))->required();

    auto* check = addCommand("check", texts::kCheck);
    addLang(check);
    check->add_option("PACKET", packetPath, say(texts::kPacket))->required();

    auto* help = addCommand("help", texts::kHelp);
    addLang(help);
    help->add_option("COMMAND", helpTopic, say(texts::kCommandName));
    // Set last: the commands would take it over as their own.
    app.footer(say(texts::generalFooter()));
    // The options' section is named by their group.
    for (CLI::App* command : app.get_subcommands([](CLI::App*) { return true; })) {
        for (CLI::Option* option : command->get_options([](CLI::Option*) { return true; })) {
            if (option->get_group() == "Options") option->group(say(texts::kOptionsLabel));
        }
    }
    for (CLI::Option* option : app.get_options([](CLI::Option*) { return true; })) {
        if (option->get_group() == "Options") option->group(say(texts::kOptionsLabel));
    }

    try {
        std::vector<const char*> argv{"pakmeld-cli"};
        for (const auto& a : args) argv.push_back(a.c_str());
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::CallForHelp&) {
        // Printed without a flush of its own: the one at the end tells a failed write.
        out << app.help();  // the command's own help after a command
        return kOk;
    } catch (const CLI::CallForVersion&) {
        out << "pakmeld-cli " << PAKMELD_VERSION << '\n';
        return kOk;
    } catch (const CLI::ExtrasError&) {
        // Named one at a time, in the order given.
        const std::string command = firstIsCommand ? first : "";
        const std::string extra =
            firstIsCommand ? unexpectedArgument(*app.get_subcommand(first), args, 1) : unexpectedArgument(app, args, 0);
        return usageError(extra.front() == '-' ? texts::unknownOption(extra) : texts::unexpectedArgument(extra),
                          command, italian, err);
    } catch (const CLI::ValidationError& e) {
        // A wrong number is told in one line, in plain words, without the hint.
        const std::string_view what(e.what());
        if (what.ends_with(kDaysRefused) || what.ends_with(kWaitRefused)) {
            err << "pakmeld-cli: " << say(what.ends_with(kDaysRefused) ? texts::kDaysRequirement : texts::kWaitRequirement)
                << '\n';
            return kUsage;
        }
        return usageError(refusal(e), firstIsCommand ? first : "", italian, err);
    } catch (const CLI::ParseError& e) {
        return usageError(refusal(e), firstIsCommand ? first : "", italian, err);
    }
    if (*help) {
        if (helpTopic.empty()) {
            out << app.help();
            return kOk;
        }
        if (kCommands.count(helpTopic) == 0) return usageError(texts::unknownCommand(helpTopic), "", italian, err);
        out << app.get_subcommand(helpTopic)->help("pakmeld-cli");
        return kOk;
    }

    const std::string lang = runLanguage(langFlag, [](const char* name) { return std::getenv(name); });
    const Streams io{out, err, lang == "it"};
    state.italian = io.italian;
    std::optional<YieldStats> yieldStats;
    if (!yieldStatsFile.empty()) yieldStats.emplace();
    YieldStats* stats = yieldStats ? &*yieldStats : nullptr;
    const auto withYieldStats = [&](int code) {
        if (!stats) return code;
        stats->finish();
        if (stats->writeTo(yieldStatsFile)) return code;
        err << reportLine(yieldStatsFile, "cannot write") << '\n';
        return kFailed;
    };
    const Verbosity verbosity = quiet ? Verbosity::Quiet : verbose ? Verbosity::Verbose : Verbosity::Normal;
    try {
        if (*merge) {
            return withYieldStats(
                mergeCommand(dest, sources, deleteSources, again, !noUndo, waitSeconds, lang, stats, verbosity, io, state));
        }
        if (*purge) {
            const ops::SystemClock systemClock;
            return withYieldStats(purgeCommand(dest, days, dryRun, !noUndo, waitSeconds, lang,
                                               clock ? *clock : systemClock, stats, verbosity, io, state));
        }
        if (*undo) {
            const int code = undoCommand(dest, yes, waitSeconds, lang, std::cin, out, err);
            state.changed = code == kOk;
            return code;
        }
        if (*info) return infoCommand(packetPath, json, io, state);
        if (*check) return checkCommand(packetPath, io, state);
    } catch (const std::exception& e) {
        err << reportLine("", withoutPrivatePathsOf(e.what(), ownWorkRootPrefix())) << '\n';
        return kFailed;
    }
    return kUsage;
}

}  // namespace

RunResult run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const ops::Clock* clock) {
    RunState state;
    const int code = checkedOutput(runCommand(args, out, err, clock, state), state, out, err);
    // A run a signal cancelled ends as the signal would have ended it.
    const int sig = interruptSignal();
    return {.status = sig != 0 ? 128 + sig : code, .statistics = state.statistics};
}

}  // namespace pakmeld::cli
