/*
 * Carries out an undo on the command line and describes, as text or JSON, what an undo would do.
 * The undo screens the path, opens a DestinationChange that must hold its lock, registers one
 * answer with a TerminalHost, and hands both to ops::undoLastChange. That host collects messages
 * while the work runs, and they are printed after it returns, once the outcome decides which
 * stream they belong to. The describing functions open no change: they read the state of the undo
 * set and the folders set aside, and put them into words. Both paths load the same user key, so
 * they judge a set by the same signature.
 */
#include "cli/undo_command.h"

#include <unistd.h>

#include <chrono>

#include "cli/cli_texts.h"
#include "cli/report.h"
#include "cli/terminal_host.h"
#include "ops/destination_change.h"
#include "ops/destination_lock.h"
#include "ops/messages.h"
#include "ops/packet_probe.h"
#include "ops/session.h"
#include "ops/stream_key.h"
#include "ops/undo.h"
#include "ops/undo_set.h"

namespace pakmeld::cli {

namespace fs = std::filesystem;

namespace {

// Makes the path absolute and folds its dots by text alone, without resolving symbolic links: run
// in /home, "a/../b" becomes "/home/b". If the current directory can't be had, the path stays as
// typed.
fs::path absoluteOf(const std::string& p) {
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    return ec ? fs::path(p) : a.lexically_normal();
}

// The key that signs the undo sets, as the merges and purges of the tool load it.
std::optional<ops::StreamKey> userKey() { return ops::loadStreamKey(ops::userDataDirectory()); }

// The whole line has to match, so "Yes" or "y " with a trailing space counts as No, and so does
// end of input. The Italian replies are accepted in either language.
bool yesTyped(std::istream& in) {
    std::string reply;
    if (!std::getline(in, reply)) return false;
    return reply == "y" || reply == "Y" || reply == "s" || reply == "S" || reply == "yes" || reply == "si";
}

}  // namespace

int undoCommand(const std::string& destArg, bool yes, double waitSeconds, const std::string& lang, std::istream& in,
                std::ostream& out, std::ostream& err) {
    const fs::path dest = absoluteOf(destArg);
    ops::Session s;
    s.languageSetting.set(lang == "it" ? ops::kItalian : ops::kEnglish, ops::Session::kLanguageWidth);
    const bool italian = s.isItalian();
    const std::string name = dest.filename().string();
    // An empty argument names no packet, deleted or not.
    if (destArg.empty()) {
        err << reportLine(givenName(destArg), ops::msg::kNoSuchFile.pick(italian)) << '\n';
        return 1;
    }
    // A deleted archive is the undo's own to judge; a folder or a FIFO is no packet,
    // and one in a folder we may not search is not a deleted one.
    const ops::PathLook look = ops::lookAtPath(dest);
    const ops::PathKind kind = look.kind;
    if (kind == ops::PathKind::Unreachable) {
        err << reportLine(destArg, ops::msg::cannotRead(look.error).pick(italian)) << '\n';
        return 1;
    }
    if (kind == ops::PathKind::Directory || kind == ops::PathKind::Other) {
        const ops::Text what = kind == ops::PathKind::Directory ? ops::msg::kIsADirectory : ops::msg::kNotARegularFile;
        err << reportLine(destArg, what.pick(italian)) << '\n';
        return 1;
    }
    // Fractions of a second survive down to the millisecond and the rest is cut off: 1.5 gives
    // 1500, 0.0004 gives 0.
    const auto wait = std::chrono::milliseconds(static_cast<std::int64_t>(waitSeconds * 1000));
    // The default style has `terminal` false, so no progress line is drawn around the question,
    // while warnings still show. Declared before the change, which gets a pointer to it, so that
    // it is destroyed after it.
    TerminalHost host(s, err);
    // Has to come before the change is made: a message takes the file name set at the moment it is
    // shown, and the change may already report through the host.
    host.setMainFile(destArg);
    // One lock for the whole command; what a run cut short left is settled as the
    // change begins, and told through the host with the rest.
    const std::optional<ops::StreamKey> key = userKey();
    ops::DestinationChange change({.archive = dest, .shownName = name, .host = &host, .wait = wait, .key = key});
    if (!change.held()) {
        const ops::DestinationLock& lock = change.lock();
        if (lock.state() == ops::DestinationLock::State::Busy) {
            err << reportLine("", ops::msg::destinationBusy(dest.string()).pick(italian)) << '\n';
        } else {
            err << reportLine(destArg, ops::msg::lockRefused(lock.error()).pick(italian)) << '\n';
        }
        return 1;
    }
    const bool terminal = isatty(STDIN_FILENO) == 1;
    bool asked = false;
    // Undo is the only kind given an answer, so the host refuses any other question. `asked`
    // records that this one was really put, which the hint at the end depends on.
    host.answer(ops::Question::Undo, [&](const ops::Text& question) {
        asked = true;
        err << question.pick(italian);
        if (yes) {
            err << '\n';
            return true;
        }
        // Piped input is never read as a reply: without a terminal the answer is No, and only
        // --yes, tested first, can restore.
        if (!terminal) {
            err << '\n';
            return false;
        }
        err << (italian ? " [s/N] " : " [y/N] ") << std::flush;
        return yesTyped(in);
    });
    const ops::UndoOutcome outcome = ops::undoLastChange(dest, name, host, key, &change);
    // The report of an undo done goes to standard output; refusals and failures,
    // worded as every message of the tool, to standard error.
    for (const auto& m : host.messages()) {
        if (outcome == ops::UndoOutcome::Undone) {
            out << m.text << '\n';
        } else {
            err << reportLine(m.file, m.text) << '\n';
        }
    }
    // Someone who typed No at a terminal needs no hint; it is for a run where nobody could reply.
    if (outcome == ops::UndoOutcome::Declined && asked && !yes && !terminal) {
        err << (italian ? "Nulla e' cambiato: per ripristinare, ripetere il comando con --yes."
                        : "Nothing was changed: to restore, run the command again with --yes.")
            << '\n';
    }
    return outcome == ops::UndoOutcome::Undone ? 0 : 1;
}

std::string undoSummary(const fs::path& archive, bool italian) {
    const ops::UndoState state = ops::undoStateOf(archive, userKey());
    if (state.kind == ops::UndoState::Kind::None) return italian ? "nessuno" : "none";
    if (state.kind == ops::UndoState::Kind::Untrusted) {
        const std::string why = ops::msg::whyUndoSetNotTrusted(*state.untrusted).pick(italian);
        const std::string dir = state.untrusted->dir.string();
        return italian ? "nessuno (" + dir + " non e' affidabile: " + why + ")"
                       : "none (" + dir + " is not trusted: " + why + ")";
    }
    // Reads `set` without a test: every kind other than None and Untrusted must come with one.
    const ops::UndoSet& set = *state.set;
    const std::string change = ops::msg::changeOf(set.kind, set.when).pick(italian);
    if (state.kind == ops::UndoState::Kind::Outdated) {
        return italian ? "nessuno (il pacchetto e' stato modificato dopo " + change + ")"
                       : "none (the packet was changed after " + change + ")";
    }
    std::string line = (italian ? "riporta il pacchetto com'era prima " : "restores the packet as it was before ") + change;
    // With two sources the line ends ", and 2 source packets: A B", the original paths parted by
    // single spaces.
    if (!set.sources.empty()) {
        const std::string n = std::to_string(set.sources.size());
        const bool one = set.sources.size() == 1;
        line += italian ? (one ? ", e " + n + " pacchetto sorgente:" : ", e " + n + " pacchetti sorgente:")
                        : (one ? ", and " + n + " source packet:" : ", and " + n + " source packets:");
        for (const auto& source : set.sources) line += " " + source.original.string();
    }
    return line;
}

// Each line brings its own newline, unlike the summary, so the caller can print the result as it
// is, even when empty.
std::string setAsideLines(const fs::path& archive, bool italian) {
    std::string lines;
    for (const ops::UntrustedSet& folder : ops::setAsideUndoSets(archive, userKey())) {
        lines += texts::setAsideLine(folder.dir.string(), ops::msg::whyUndoSetNotTrusted(folder).pick(italian))
                     .pick(italian) + "\n";
    }
    return lines;
}

nlohmann::json undoJson(const fs::path& archive) {
    const ops::UndoState state = ops::undoStateOf(archive, userKey());
    nlohmann::json j;
    // Missing counts as available too, in step with the summary, which words it as a restore just
    // like Available.
    j["available"] = state.kind == ops::UndoState::Kind::Available || state.kind == ops::UndoState::Kind::Missing;
    if (state.untrusted) {
        j["untrusted"] = {{"folder", state.untrusted->dir.string()},
                          {"reason", ops::msg::whyUndoSetNotTrusted(*state.untrusted).en}};
    }
    const std::vector<ops::UntrustedSet> aside = ops::setAsideUndoSets(archive, userKey());
    if (!aside.empty()) {
        j["setAside"] = nlohmann::json::array();
        for (const ops::UntrustedSet& folder : aside) {
            j["setAside"].push_back(
                {{"folder", folder.dir.string()}, {"reason", ops::msg::whyUndoSetNotTrusted(folder).en}});
        }
    }
    // Without a set the keys below are absent rather than null, so a reader has to test for them.
    if (!state.set) return j;
    j["outdated"] = state.kind == ops::UndoState::Kind::Outdated;
    j["change"] = ops::changeKindWord(state.set->kind);
    j["when"] = state.set->when;
    j["time"] = ops::msg::changeTime(state.set->when).en;
    // Made an array first, so that a change without sources gives [] and not null.
    j["sources"] = nlohmann::json::array();
    for (const auto& source : state.set->sources) j["sources"].push_back(source.original.string());
    return j;
}

}  // namespace pakmeld::cli
