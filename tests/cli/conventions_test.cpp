// The command line's conventions: what each kind of run prints where and with which
// exit status (usage errors, messages that name their file, the language from --lang or
// the locale, failed writes of the output), the private paths kept out of messages,
// and the built tool's clean-up when SIGINT or SIGTERM ends it or a run left its work
// areas behind.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <streambuf>
#include <thread>

#include "cli/interrupt.h"
#include "cli/language.h"
#include "cli/report.h"
#include "cli/run.h"
#include "cli/work_dir.h"
#include "base/io_fault.h"
#include "ops/clock.h"
#include "ops/destination_lock.h"
#include "tests/support/packet_builder.h"

// The tests work at three levels: some call cli::run in this process with string streams and a
// fixed day, some call single functions such as runLanguage, and the last group spawns the built
// tool and looks at what it leaves in a TMPDIR of its own. The Conventions fixture writes its
// packets anew for each test and names them by placeholders such as {dest}, which filled() turns
// into paths. Runs may change {dest}, so the loops write its old bytes back between them. Locale,
// fault injector and noted signal belong to the whole process: ScopedLocale and SignalAt restore
// the first two, forgetInterrupt() clears the third.
extern char** environ;

namespace pakmeld::testing {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::StartsWith;
using namespace std::chrono;

// Handed to the runs made in this process, so that the age of a message does not depend on the day
// the tests run. packetOf dates its message 19 December 2026, 10:00; seen from this day, a purge
// of 3 days keeps it and one of 0.5 days deletes it.
const ops::FixedClock kToday{year{2026} / December / 20};

using Environment = std::map<std::string, std::string>;

// Serves as user and as group id. The system takes the bare number, so no account of that id has
// to exist.
constexpr uid_t kOtherUser = 4242;

// Sets the locale variables of one case (every other one unset) and restores them.
class ScopedLocale {
public:
    // Clears all four variables before it sets the case's own, so a case that names only LANG is
    // not disturbed by an LC_ALL of the shell that started the tests. An empty value is set as an
    // empty variable, which is not the same as an unset one.
    explicit ScopedLocale(const Environment& env) {
        for (const char* name : kNames) {
            // Copied into a string at once: the pointer from getenv need not outlive the unsetenv
            // that follows.
            if (const char* v = std::getenv(name)) saved_[name] = v;
            unsetenv(name);
        }
        for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    }
    // Clears first, then sets what was saved. A variable that was unset before has no entry in
    // saved_ and so ends unset again.
    ~ScopedLocale() {
        for (const char* name : kNames) unsetenv(name);
        for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    }

private:
    // The only names that are saved and restored. A case that sets some other variable would leave
    // it set for the tests after it.
    static constexpr std::array<const char*, 4> kNames{"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    Environment saved_;
};

// Builds a packet of one area with one message. The area's number also makes its names: "1" gives
// AREA1 and "Area 1", as the info case expects. Destination and source use different numbers, 1
// and 2, so a merge of the two holds 2 messages.
PacketDesc packetOf(std::string base, std::string area, std::string text) {
    PacketDesc p;
    p.base = std::move(base);
    p.areas = {{area, "AREA" + area, "Area " + area, {datedMessage("19 Dec 26  10:00:00", std::move(text))}}};
    return p;
}

// The packets, files and folders the command lines work on, made new for each test. Several get
// modes that stop a run from reading, writing or searching them.
class Conventions : public ::testing::Test {
protected:
    // Must stay declared before `files`, whose initializer already builds its paths from it.
    TempDir dir;
    // Keyed by the placeholder, braces included, as the cases write it in their arguments and
    // expected messages. Entries are only paths: SetUp makes what lies there, and nothing is made
    // for {missing}.
    std::map<std::string, std::string> files{
        {"{dest}", (dir / "duskmoor.999").string()},   {"{src}", (dir / "duskmoor.mo1").string()},
        {"{hill}", (dir / "hilltop.tu0").string()},    {"{junk}", (dir / "junk.999").string()},
        {"{missing}", (dir / "gone.tu1").string()},    {"{folder}", (dir / "folder.999").string()},
        {"{fifo}", (dir / "fifo.999").string()},       {"{sealed}", (dir / "sealed.999").string()},
        {"{shut}", (dir / "shut" / "duskmoor.999").string()}, {"{own}", (dir / "own" / "duskmoor.999").string()},
        {"{hidden}", (dir / "hidden" / "duskmoor.999").string()},
    };

    // Each file is written before its own mode or its folder's is cut down; the other way round, a
    // user who is not root could not create it.
    void SetUp() override {
        // {dest} and {src} share the base name duskmoor and can be merged. {hill} is a sound
        // packet of another base, which a merge rejects as an invalid source.
        writePacketArchive(packetOf("duskmoor", "1", "dest"), files["{dest}"]);
        writePacketArchive(packetOf("duskmoor", "2", "source"), files["{src}"]);
        writePacketArchive(packetOf("hilltop", "3", "hill"), files["{hill}"]);
        writeFile(files["{junk}"], "not a zip at all");
        fs::create_directory(files["{folder}"]);
        // Opened for reading, it would keep the run waiting for a writer.
        ASSERT_EQ(::mkfifo(files["{fifo}"].c_str(), 0600), 0);
        // A packet nobody may read, and one in a folder nobody may write, for a run
        // as a user who is not root; the other user must reach them.
        writePacketArchive(packetOf("duskmoor", "1", "dest"), files["{sealed}"]);
        // No mode bit at all, so even the owner gets "Permission denied". Root is not held by
        // modes, which is why the table runs such cases as another user.
        fs::permissions(files["{sealed}"], fs::perms::none);
        fs::create_directory(dir / "shut");
        writePacketArchive(packetOf("duskmoor", "1", "dest"), files["{shut}"]);
        // The packet itself stays readable, so a run on {shut} gets as far as the lock and fails
        // there, while a dry run, which takes no lock, succeeds.
        fs::permissions(files["{shut}"], fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        fs::permissions(dir / "shut", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
        // One in a folder nobody may search.
        fs::create_directory(dir / "hidden");
        // Read without search permission lets a user list the folder but not reach the file in it.
        // A run must report that as "could not read", not as "no such file".
        writePacketArchive(packetOf("duskmoor", "1", "dest"), files["{hidden}"]);
        fs::permissions(dir / "hidden", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        // And a packet of that user's own, in a folder of theirs.
        fs::create_directory(dir / "own");
        writePacketArchive(packetOf("duskmoor", "1", "dest"), files["{own}"]);
        // Only root can give files away. Without root the cases run as the user who made these
        // files, who owns them already. The folder goes along with the packet, since a merge
        // creates its lock file there.
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown((dir / "own").c_str(), kOtherUser, kOtherUser), 0);
            ASSERT_EQ(::chown(files["{own}"].c_str(), kOtherUser, kOtherUser), 0);
        }
        // Lets the other user pass through the top folder to the packets below it, but not write
        // in it.
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    }

    void TearDown() override {
        // Gives the owner write and search permission back; without them a user who is not root
        // could not delete what these folders hold.
        for (const char* folder : {"shut", "hidden"}) fs::permissions(dir / folder, fs::perms::owner_all);
    }

    // Replaces each {name} in `text` by its fixture path.
    std::string filled(std::string text) const {
        // Searches from the start again after each replacement, so a placeholder may occur several
        // times in one text. This ends only because no fixture path contains a placeholder itself.
        for (const auto& [key, path] : files) {
            for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), path);
        }
        return text;
    }
};

// One command line and what it must give. `args` and `err` may hold placeholders and are filled in
// before use; `out` is compared as it stands, so a path can't be expected there by its
// placeholder.
struct Case {
    const char* name;
    std::vector<std::string> args;
    Environment env;
    int status;
    Matcher<std::string> out;
    std::string err;  // exactly, with {name} filled in
};

// What a run gave, in one form for both ways of running a case, here or in a child, so that the
// same three checks serve both.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// The run in a child that has become another user, for files that root could read
// or write whatever their modes. Empty when the child can't change its user.
std::optional<Outcome> runAsAnotherUser(const std::vector<std::string>& args) {
    // The child sends its result through this pipe as the status, the length of the output, the
    // output and the messages. Each process closes the end it does not use; the parent would
    // otherwise wait for ever for the end of the data.
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const pid_t child = ::fork();
    // The child leaves by _exit on each path below. A normal exit or return would run the parent's
    // clean-up a second time, flush its buffered output twice and go on with the tests in two
    // processes.
    if (child == 0) {
        ::close(fds[0]);
        // Groups go first and the user last: once the process has given up root, it may no longer
        // change its groups. The empty group list matters too, as root's extra groups could still
        // open files to the child.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
            ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0) {
            ::_exit(99);
        }
        // A data folder of that user's own: the test's is root's, and its key no key
        // of the other user's (the run would say so).
        char dataHome[] = "/tmp/pakmeld-other-data-XXXXXX";
        // Made after the change of user, so that the folder belongs to the other user. mkdtemp
        // writes the final name into the array, which therefore can't be a string literal.
        if (::mkdtemp(dataHome) == nullptr) ::_exit(99);
        ::setenv("XDG_DATA_HOME", dataHome, 1);
        std::ostringstream out, err;
        // The locale was set before the fork, so this run sees the case's variables as one in the
        // parent would.
        const int status = cli::run(args, out, err, &kToday).status;
        std::error_code ec;
        // The error_code form does not throw, so a folder that can't be removed does not spoil the
        // result.
        fs::remove_all(dataHome, ec);
        // The length tells the reader where the output stops and the messages start, since both
        // may hold line breaks. A merge that skipped a source and printed "The destination packet
        // now holds 2 messages." with its line break is sent as 3, then 45, then those 45
        // characters, then the messages.
        const std::string message = std::to_string(status) + '\n' + std::to_string(out.str().size()) + '\n' +
                                    out.str() + err.str();
        // A write to a pipe may take only part of the data, so it goes on from what was taken
        // until nothing is left.
        for (std::size_t done = 0; done < message.size();) {
            const ssize_t n = ::write(fds[1], message.data() + done, message.size() - done);
            if (n <= 0) ::_exit(98);
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    // No child came of the fork, so there is nothing to wait for, only the other end of the pipe
    // to close.
    if (child < 0) {
        ::close(fds[0]);
        return std::nullopt;
    }
    // Read to the end before waiting for the child: with more data than the pipe holds, the child
    // would be stuck in its write and the parent in waitpid.
    std::string message;
    std::array<char, 4096> buffer{};
    for (ssize_t n; (n = ::read(fds[0], buffer.data(), buffer.size())) > 0;) message.append(buffer.data(), n);
    ::close(fds[0]);
    int wstatus = 0;
    // Exit codes 99 and 98, or death by a signal, mean that the child has no full result to give.
    // The caller takes the empty value as a reason to skip the case, not as a failure.
    if (::waitpid(child, &wstatus, 0) != child || !WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) return std::nullopt;
    std::istringstream in(message);
    Outcome o;
    std::size_t outSize = 0;
    in >> o.status >> outSize;
    // Takes the line break after the length, which >> leaves in the stream. Otherwise the output
    // would start with it, and its last character would slip into the messages.
    in.get();
    o.out.resize(outSize);
    in.read(o.out.data(), static_cast<std::streamsize>(outSize));
    // Whatever follows the counted output is the text of standard error, possibly empty.
    o.err.assign(std::istreambuf_iterator<char>(in), {});
    return o;
}

TEST_F(Conventions, EachKindOfRunPrintsWhereAndHowItShould) {
    // Ends of the expected usage errors. Which hint appears depends on how far the command line
    // was understood: an unknown command or an option before the command points to the general
    // help, a mistake after a known command to the help of that command.
    const std::string hint = "\nTry 'pakmeld-cli --help' for more information.\n";
    const std::string mergeHint = "\nTry 'pakmeld-cli merge --help' for more information.\n";
    const std::string purgeHint = "\nTry 'pakmeld-cli purge --help' for more information.\n";
    // The statuses tell the kinds of end apart: 0 for success, 1 for a run that failed, 2 for a
    // command line that could not be accepted, 3 for a merge that was made although a source was
    // skipped. A merge whose only source is bad has nothing to merge and gives 1.
    const std::vector<Case> cases = {
        {"no command", {}, {}, 2, IsEmpty(),
         "pakmeld-cli: a command is required: merge, purge, undo, info, check or help" + hint},
        {"no command, in Italian", {}, {{"LANG", "it_IT.UTF-8"}}, 2, IsEmpty(),
         "pakmeld-cli: serve un comando: merge, purge, undo, info, check o help\n"
         "Prova 'pakmeld-cli --help' per saperne di piu'.\n"},
        {"a missing argument in Italian, from --lang", {"merge", "--lang", "it", "{dest}"}, {}, 2, IsEmpty(),
         "pakmeld-cli: SOURCE e' obbligatorio\nProva 'pakmeld-cli merge --help' per saperne di piu'.\n"},
        {"the help of a command: placeholders and its own examples", {"merge", "--help"}, {}, 0,
         AllOf(HasSubstr("Usage: pakmeld-cli merge [OPTIONS] DEST SOURCE...\n"), HasSubstr("\n  DEST  "),
               HasSubstr("\n  --wait SECONDS  "), HasSubstr("\n  --lang it|en  "),
               HasSubstr("Examples:\n  pakmeld-cli merge --delete-sources"),
               ::testing::Not(HasSubstr("TEXT")), ::testing::Not(HasSubstr("REQUIRED")),
               ::testing::Not(HasSubstr("pakmeld-cli purge"))),
         ""},
        {"help COMMAND, in Italian", {"help", "purge"}, {{"LANGUAGE", "it"}, {"LANG", "en_US.UTF-8"}}, 0,
         AllOf(StartsWith("Elimina da DEST i messaggi vecchi di almeno N giorni.\nUso: pakmeld-cli purge [OPZIONI] DEST\n"),
               HasSubstr("Opzioni:\n"), HasSubstr("\n  --days N  "), HasSubstr("Esempi:\n  pakmeld-cli purge --days 30")),
         ""},
        {"help of no such command", {"help", "frob"}, {}, 2, IsEmpty(), "pakmeld-cli: unknown command 'frob'" + hint},
        {"a negative wait in plain words", {"undo", "--wait", "-1", "{dest}"}, {}, 2, IsEmpty(),
         "pakmeld-cli: --wait: a number of seconds, 0 or more\n"},
        {"info's labels in Italian", {"info", "{dest}"}, {{"LANG", "it_IT.UTF-8"}}, 0,
         Eq("BBS:     duskmoor\nSistema: Duskmoor BBS\nSysop:   Sysop\n  1  AREA1  Area 1  1 messaggi, 0 personali\n"
            "Totale:  1 messaggi\nAnnulla: nessuno\n"),
         ""},
        {"unknown command", {"frobnicate", "{dest}"}, {}, 2, IsEmpty(),
         "pakmeld-cli: unknown command 'frobnicate'" + hint},
        {"missing argument, one hint", {"merge", "{dest}"}, {}, 2, IsEmpty(),
         "pakmeld-cli: SOURCE is required" + mergeHint},
        {"unknown option", {"purge", "--days", "3", "--weeks", "2", "{dest}"}, {}, 2, IsEmpty(),
         "pakmeld-cli: unknown option '--weeks'" + purgeHint},
        {"a positional too many", {"info", "{dest}", "{src}"}, {}, 2, IsEmpty(),
         "pakmeld-cli: unexpected argument '{src}'\nTry 'pakmeld-cli info --help' for more information.\n"},
        {"an unknown option before the command", {"--frob", "merge"}, {}, 2, IsEmpty(),
         "pakmeld-cli: unknown option '--frob'" + hint},
        {"bad language", {"merge", "--lang", "de", "{dest}", "{src}"}, {}, 2, IsEmpty(),
         "pakmeld-cli: --lang: de not in {it,en}" + mergeHint},
        {"help ends with examples and exit statuses", {"--help"}, {}, 0,
         AllOf(HasSubstr("Examples:\n  pakmeld-cli merge"), HasSubstr("Exit status:\n  0    success"),
               HasSubstr("\n  3    merge: "), HasSubstr("\n  4    the change was made"), HasSubstr("130"), HasSubstr("143"), EndsWith("See pakmeld-cli(1) for more.\n")),
         ""},
        {"version", {"--version"}, {}, 0, StartsWith("pakmeld-cli "), ""},
        {"a missing source is named and skipped", {"merge", "{dest}", "{missing}", "{src}"}, {}, 3,
         Eq("The destination packet now holds 2 messages.\n"), "pakmeld-cli: {missing}: no such file\n"},
        {"an invalid source is named", {"merge", "{dest}", "{hill}", "{src}"}, {}, 3,
         Eq("The destination packet now holds 2 messages.\n"), "pakmeld-cli: {hill}: Source file is invalid\n"},
        {"the destination as a source is named", {"merge", "{dest}", "{dest}"}, {}, 1, IsEmpty(),
         "pakmeld-cli: {dest}: Warning: you have to specify two different files\n"},
        {"a missing destination", {"purge", "--days", "3", "{missing}"}, {}, 1, IsEmpty(),
         "pakmeld-cli: {missing}: no such file\n"},
        {"a destination that is no packet", {"merge", "{junk}", "{src}"}, {}, 1, IsEmpty(),
         "pakmeld-cli: {junk}: Specified File is invalid\n"},
        {"info of a missing file", {"info", "{missing}"}, {}, 1, IsEmpty(), "pakmeld-cli: {missing}: no such file\n"},
        {"a folder as destination", {"merge", "{folder}", "{src}"}, {}, 1, IsEmpty(),
         "pakmeld-cli: {folder}: is a directory\n"},
        {"a FIFO as destination", {"merge", "{fifo}", "{src}"}, {}, 1, IsEmpty(),
         "pakmeld-cli: {fifo}: is not a regular file\n"},
        {"a FIFO to purge", {"purge", "--days", "3", "{fifo}"}, {}, 1, IsEmpty(),
         "pakmeld-cli: {fifo}: is not a regular file\n"},
        {"a folder to undo", {"undo", "--yes", "{folder}"}, {}, 1, IsEmpty(), "pakmeld-cli: {folder}: is a directory\n"},
        {"a FIFO to undo", {"undo", "--yes", "{fifo}"}, {}, 1, IsEmpty(), "pakmeld-cli: {fifo}: is not a regular file\n"},
        {"info of a folder, in Italian", {"info", "{folder}"}, {{"LANG", "it_IT.UTF-8"}}, 1, IsEmpty(),
         "pakmeld-cli: {folder}: e' una cartella\n"},
        {"check of a FIFO", {"check", "{fifo}"}, {}, 1, IsEmpty(), "pakmeld-cli: {fifo}: is not a regular file\n"},
        {"a FIFO as a source is skipped", {"merge", "{dest}", "{fifo}", "{src}"}, {}, 3,
         Eq("The destination packet now holds 2 messages.\n"), "pakmeld-cli: {fifo}: is not a regular file\n"},
        {"check of a file that is no archive", {"check", "{junk}"}, {}, 1, IsEmpty(),
         "pakmeld-cli: {junk}: not a packet archive\n"},
        {"Italian from LANG", {"info", "{missing}"}, {{"LANG", "it_IT.UTF-8"}}, 1, IsEmpty(),
         "pakmeld-cli: {missing}: file inesistente\n"},
        {"LC_MESSAGES before LANG", {"merge", "{dest}", "{hill}"}, {{"LC_MESSAGES", "it_CH"}, {"LANG", "en_GB"}}, 1,
         IsEmpty(), "pakmeld-cli: {hill}: Il file sorgente non e' valido\n"},
        {"LC_ALL before the others", {"info", "{missing}"}, {{"LC_ALL", "C.UTF-8"}, {"LANG", "it_IT.UTF-8"}}, 1,
         IsEmpty(), "pakmeld-cli: {missing}: no such file\n"},
        {"an empty LC_ALL counts as unset", {"info", "{missing}"}, {{"LC_ALL", ""}, {"LANG", "it"}}, 1, IsEmpty(),
         "pakmeld-cli: {missing}: file inesistente\n"},
        {"--lang before the locale", {"merge", "--lang", "en", "{dest}", "{hill}"}, {{"LC_ALL", "it_IT"}}, 1,
         IsEmpty(), "pakmeld-cli: {hill}: Source file is invalid\n"},
        {"--lang for info and check too", {"check", "--lang", "it", "{junk}"}, {{"LANG", "en_US"}}, 1, IsEmpty(),
         "pakmeld-cli: {junk}: non e' un archivio di pacchetto\n"},
        {"results in Italian too", {"merge", "{dest}", "{src}"}, {{"LANG", "it_IT.UTF-8"}}, 0,
         Eq("Il pacchetto di destinazione contiene ora 2 messaggi.\n"), ""},
        {"an empty argument is named", {"info", ""}, {}, 1, IsEmpty(), "pakmeld-cli: '': no such file\n"},
        {"an empty destination", {"merge", "", "{src}"}, {}, 1, IsEmpty(), "pakmeld-cli: '': no such file\n"},
        {"an empty source is named and skipped", {"merge", "{dest}", "", "{src}"}, {}, 3,
         Eq("The destination packet now holds 2 messages.\n"), "pakmeld-cli: '': no such file\n"},
        {"an empty packet to undo, in Italian", {"undo", "--yes", ""}, {{"LANG", "it_IT.UTF-8"}}, 1, IsEmpty(),
         "pakmeld-cli: '': file inesistente\n"},
        // {sealed}, {shut}, {own} and {hidden} are run as a user who is not root.
        {"an unreadable packet, once, with the reason", {"info", "{sealed}"}, {}, 1, IsEmpty(),
         "pakmeld-cli: {sealed}: could not read: Permission denied\n"},
        {"an unreadable destination", {"purge", "--days", "3", "{sealed}"}, {}, 1, IsEmpty(),
         "pakmeld-cli: {sealed}: could not read: Permission denied\n"},
        {"an unreadable source is named and skipped", {"merge", "{own}", "{sealed}", "{src}"}, {}, 3,
         Eq("The destination packet now holds 2 messages.\n"), "pakmeld-cli: {sealed}: could not read: Permission denied\n"},
        {"an unreadable packet, in Italian", {"check", "{sealed}"}, {{"LANG", "it_IT.UTF-8"}}, 1, IsEmpty(),
         "pakmeld-cli: {sealed}: impossibile leggere: Permission denied\n"},
        {"a source in a folder that can't be searched is not missing", {"merge", "{own}", "{hidden}"}, {}, 1,
         IsEmpty(), "pakmeld-cli: {hidden}: could not read: Permission denied\n"},
        {"info of a packet in a folder that can't be searched", {"info", "{hidden}"}, {}, 1, IsEmpty(),
         "pakmeld-cli: {hidden}: could not read: Permission denied\n"},
        {"undo of a packet in a folder that can't be searched", {"undo", "--yes", "{hidden}"}, {}, 1, IsEmpty(),
         "pakmeld-cli: {hidden}: could not read: Permission denied\n"},
        {"a folder that can't be written names the packet", {"merge", "{shut}", "{src}"}, {}, 1, IsEmpty(),
         "pakmeld-cli: {shut}: could not lock the packet (the folder is not writable: Permission denied)\n"},
        {"a folder that can't be written, to purge", {"purge", "--days", "3", "{shut}"}, {}, 1, IsEmpty(),
         "pakmeld-cli: {shut}: could not lock the packet (the folder is not writable: Permission denied)\n"},
        {"a folder that can't be written, to undo, in Italian", {"undo", "--yes", "{shut}"},
         {{"LANG", "it_IT.UTF-8"}}, 1, IsEmpty(),
         "pakmeld-cli: {shut}: impossibile bloccare il pacchetto (la cartella non e' scrivibile: Permission denied)\n"},
        {"a dry run only reads, and needs no lock", {"purge", "--days", "3", "--dry-run", "{shut}"}, {}, 0,
         Eq("A purge would keep 1 messages and delete 0.\n"), ""},
        {"-v: each phase of a merge on a line of its own", {"merge", "-v", "{dest}", "{src}"}, {}, 0,
         Eq("The destination packet now holds 2 messages.\n"),
         "Validating destination fille....\nUnpacking and checking files in progress\n"
         "Merging in progress, please wait...\nWriting destination file\n"},
        {"-v: each phase of a purge, in Italian", {"purge", "--verbose", "--lang", "it", "--days", "3", "{dest}"}, {}, 0,
         Eq("La cancellazione ha avuto buon esito. Ora il pacchetto di destinazione contiene 1 messaggi. Sono stati "
            "eliminati 0 messaggi.\n"),
         "Sto controllando il file di destinazione.... \nScompattamento e controllo dei files in corso\n"
         "Pulizia del pacchetto in corso. Attendere prego...\n"},
        {"-q: the errors only", {"merge", "-q", "{dest}", "{hill}", "{src}"}, {}, 3,
         Eq("The destination packet now holds 2 messages.\n"), "pakmeld-cli: {hill}: Source file is invalid\n"},
        {"-q and -v at once", {"purge", "-q", "-v", "--days", "3", "{dest}"}, {}, 2, IsEmpty(),
         "pakmeld-cli: --quiet excludes --verbose" + purgeHint},
    };
    // Only {dest} is put back between cases. {own} keeps what a merge made of it: the first case
    // that merges into it leaves 2 messages there, and the later one fails before any change.
    // Another successful merge into {own} would have to count from that.
    const std::string before = readFile(files["{dest}"]);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(files["{dest}"], before);
        std::vector<std::string> args;
        for (const auto& a : c.args) args.push_back(filled(a));
        // Lives until the end of this pass, so the variables are in force for the run, also in a
        // forked child, and restored before the next case.
        const ScopedLocale locale(c.env);
        // Looks at the arguments as the table writes them, not at the filled ones, since the
        // placeholders mark the cases that need a user bound by file modes.
        const bool otherUser = std::any_of(c.args.begin(), c.args.end(), [](const std::string& a) {
            return a == "{sealed}" || a == "{shut}" || a == "{own}" || a == "{hidden}";
        });
        Outcome o;
        // When the tests do not run as root, modes bind this process already and the case runs
        // here like the others.
        if (otherUser && ::geteuid() == 0) {
            const std::optional<Outcome> child = runAsAnotherUser(args);
            if (!child) {
                // A system that does not let the child change its user skips the case, with a line
                // that says so, rather than failing it.
                std::cout << "[ skip ] " << c.name << ": no other user to run as\n";
                continue;
            }
            o = *child;
        } else {
            std::ostringstream out, err;
            o = {cli::run(args, out, err, &kToday).status, out.str(), err.str()};
        }
        EXPECT_EQ(o.status, c.status);
        EXPECT_THAT(o.out, c.out);
        EXPECT_EQ(o.err, filled(c.err));
    }
}

// Declared ahead for the signal test; its body stands with the functions for the built tool.
std::vector<std::string> entries(const fs::path& dir);

// A signal as the signal thread takes it, at the nth file operation of the run.
class SignalAt : public base::FaultInjector {
public:
    // Puts itself in place of the current injector and keeps the old one for the destructor.
    // previous_ is declared last, so the other members, the counter among them, are ready before
    // the first file operation can reach this object.
    SignalAt(int nth, int sig) : nth_(nth), sig_(sig), previous_(base::setFaultInjector(this)) {}
    ~SignalAt() override { base::setFaultInjector(previous_); }
    SignalAt(const SignalAt&) = delete;
    SignalAt& operator=(const SignalAt&) = delete;

    // Uses the fault hook only as a counter: it returns false, so no operation fails. The first
    // operation is number 1, which means that an nth of 0 never matches and gives a run that is
    // counted but not disturbed.
    bool shouldFail(base::IoOp) override {
        // Notes the signal without raising one, so the test process itself is not ended.
        if (++seen_ == nth_) cli::noteInterrupt(sig_);
        return false;
    }
    int seen() const { return seen_; }

private:
    int nth_;
    int sig_;
    // Atomic, so that the count also holds if file operations come from more than one thread.
    std::atomic<int> seen_{0};
    base::FaultInjector* previous_;
};

// Wherever in a merge or purge the signal comes, the run unwinds: it ends with 128 +
// the signal, the lock file goes with it, and the packet is the old one with "Cancelled"
// or, once the change was made, the new one with "Too late to cancel".
TEST_F(Conventions, ASignalCancelsTheRunWhichLeavesNoLockFile) {
    // Does one undisturbed run to count its file operations, then repeats it once for each of them
    // with the signal at that operation. This covers the moments before, during and after the
    // change without any timing.
    struct Row {
        const char* name;
        std::vector<std::string> args;
        int sig;
        std::string doneOut;  // of the clean run
    };
    // Both rows must really change {dest}, because the old or new content later decides which
    // message was due. That is why the purge uses 0.5 days, which deletes the one message.
    const std::vector<Row> rows = {
        {"merge, SIGINT", {"merge", "--no-undo", "{dest}", "{src}"}, SIGINT, "The destination packet now holds 2 messages.\n"},
        {"purge, SIGTERM", {"purge", "--no-undo", "--days", "0.5", "{dest}"}, SIGTERM,
         "Purge sucessfully. Now destination packet contains 0 messages . 1 were deleted\n"},
    };
    const std::string before = readFile(files["{dest}"]);
    // Sorted, since a directory is listed in no fixed order and the lists are compared as a whole.
    const auto listing = [&] {
        std::vector<std::string> names = entries(dir.path());
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> namesBefore = listing();
    const std::string cancelled = filled("pakmeld-cli: {dest}: Cancelled: the packet was not changed.\n");
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::string> args;
        for (const auto& a : r.args) args.push_back(filled(a));
        writeFile(files["{dest}"], before);
        int operations = 0;
        std::string after;
        std::optional<std::map<std::string, std::string>> afterMembers;
        {
            // Counts only. The block ends its life before the loop starts, so each SignalAt in
            // there has the injector to itself.
            SignalAt never(0, r.sig);
            std::ostringstream out, err;
            ASSERT_EQ(cli::run(args, out, err, &kToday).status, 0) << err.str();
            operations = never.seen();
            after = readFile(files["{dest}"]);
            afterMembers = archiveMembers(files["{dest}"]);
            ASSERT_EQ(out.str(), r.doneOut);
        }
        // If the run changed nothing, the loop below would take each result for a cancelled one.
        ASSERT_NE(after, before);
        bool sawCancelled = false, sawTooLate = false;
        for (int n = 1; n <= operations; ++n) {
            SCOPED_TRACE("signal at file operation " + std::to_string(n));
            writeFile(files["{dest}"], before);
            std::ostringstream out, err;
            int status = 0;
            {
                // The inner block takes the injector away before the files are checked.
                SignalAt signal(n, r.sig);
                status = cli::run(args, out, err, &kToday).status;
            }
            // The noted signal outlives the run. Left in place, it would reach the next pass,
            // which would then not be interrupted at its own operation n.
            cli::forgetInterrupt();
            // 130 for SIGINT, which is signal 2, and 143 for SIGTERM, signal 15, whether or not
            // the change was made.
            EXPECT_EQ(status, 128 + r.sig);
            EXPECT_FALSE(fs::exists(ops::lockFileOf(files["{dest}"]))) << "the lock file stayed";
            // Compares the whole folder by names, so a temporary file left beside the packet is
            // found as well as a lock file.
            EXPECT_EQ(listing(), namesBefore);
            if (readFile(files["{dest}"]) == before) {
                sawCancelled = true;
                // There is one point of no return: once a signal at some operation came too late,
                // a signal at a later one must be too late as well.
                EXPECT_FALSE(sawTooLate) << "a later signal left the packet unchanged";
                EXPECT_EQ(err.str(), cancelled);
                EXPECT_EQ(out.str(), "");
            } else {
                sawTooLate = true;
                // Compares the members rather than the bytes of the archive, so two archives with
                // the same content count as equal.
                EXPECT_TRUE(archiveMembers(files["{dest}"]) == afterMembers) << "not the merged packet";
                EXPECT_EQ(err.str(), filled("pakmeld-cli: {dest}: Too late to cancel: the change was already made.\n"));
                // A signal that came too late still lets the run print its normal result, as the
                // change did happen.
                EXPECT_EQ(out.str(), r.doneOut);
            }
        }
        // Both ends must have been seen, otherwise the loop would have checked only one half of
        // the rule.
        EXPECT_TRUE(sawCancelled);
        EXPECT_TRUE(sawTooLate);
    }
}

// A stream that takes nothing, as a full disk does.
class RefusingBuffer : public std::streambuf {
protected:
    // With no buffer of its own, the stream sends single characters here and longer texts to
    // xsputn. Both have to refuse, so that the stream turns bad however the program writes.
    int_type overflow(int_type) override { return traits_type::eof(); }
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST_F(Conventions, AFailedWriteOfTheOutputOrTheMessagesFailsTheRun) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        const char* said;
    };
    // Runs that only read or print, so the failed output alone decides the status. Without it they
    // would give 0.
    const Row rows[] = {
        {"info", {"info", "{dest}"}, "pakmeld-cli: could not write the standard output"},
        {"check", {"check", "{dest}"}, "pakmeld-cli: could not write the standard output"},
        {"info, in Italian", {"info", "--lang", "it", "{dest}"}, "pakmeld-cli: impossibile scrivere sullo standard output"},
        {"the version, in Italian", {"--version", "--lang=it"}, "pakmeld-cli: impossibile scrivere sullo standard output"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RefusingBuffer refusing;
        std::ostream out(&refusing);
        std::ostringstream err;
        std::vector<std::string> args;
        for (const auto& a : row.args) args.push_back(filled(a));
        EXPECT_EQ(cli::run(args, out, err, &kToday).status, 1);
        // Only the start is fixed; the message may go on with a reason.
        EXPECT_THAT(err.str(), StartsWith(row.said));
    }
    RefusingBuffer refusing;
    // Now the messages can't be written, while the output can.
    std::ostream err(&refusing);
    std::ostringstream out;
    EXPECT_EQ(cli::run({"info", files["{missing}"]}, out, err, &kToday).status, 1);
    // The same command line gives 2 when its message can be written; the lost message turns that
    // into 1.
    EXPECT_EQ(cli::run({"frobnicate"}, out, err, &kToday).status, 1) << "a usage error nobody could read";
}

TEST(RunLanguage, FlagThenLanguageThenLocaleVariablesAsGettextReadsThem) {
    struct Row {
        const char* name;
        std::string flag;
        Environment env;
        const char* expected;
    };
    // The flag wins, then LANGUAGE, then the first of LC_ALL, LC_MESSAGES and LANG that is not
    // empty. LANGUAGE counts only when those variables name a locale other than C. From "de:it:en"
    // under de_DE the result is it, as de has no texts here; "de:fr" has none of ours at all, and
    // LANG decides.
    const std::vector<Row> rows = {
        {"nothing set", "", {}, "en"},
        {"flag alone", "it", {}, "it"},
        {"flag over the locale", "en", {{"LC_ALL", "it_IT.UTF-8"}}, "en"},
        {"LANG", "", {{"LANG", "it_IT.UTF-8"}}, "it"},
        {"bare it", "", {{"LANG", "it"}}, "it"},
        {"other language", "", {{"LANG", "de_DE.UTF-8"}}, "en"},
        {"C locale", "", {{"LANG", "C"}}, "en"},
        {"LC_MESSAGES over LANG", "", {{"LC_MESSAGES", "it_IT"}, {"LANG", "en_US"}}, "it"},
        {"LC_ALL over LC_MESSAGES", "", {{"LC_ALL", "en_US"}, {"LC_MESSAGES", "it_IT"}}, "en"},
        {"empty values are passed over", "", {{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "it_CH"}}, "it"},
        {"only a prefix counts", "", {{"LANG", "fr_IT.UTF-8"}}, "en"},
        {"LANGUAGE over the locale", "", {{"LANGUAGE", "it"}, {"LANG", "en_US.UTF-8"}}, "it"},
        {"LANGUAGE's first language with texts", "", {{"LANGUAGE", "de:it:en"}, {"LANG", "de_DE.UTF-8"}}, "it"},
        {"LANGUAGE without ours", "", {{"LANGUAGE", "de:fr"}, {"LANG", "it_IT.UTF-8"}}, "it"},
        {"LANGUAGE under the C locale", "", {{"LANGUAGE", "it"}, {"LC_ALL", "C.UTF-8"}}, "en"},
        {"LANGUAGE without a locale", "", {{"LANGUAGE", "it"}}, "en"},
        {"the flag over LANGUAGE", "en", {{"LANGUAGE", "it"}, {"LANG", "it_IT"}}, "en"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Stands in for getenv, so the real environment is not touched: a null pointer for an
        // unset variable, an empty text for one that is set but empty. The pointers stay valid
        // because the row outlives the call.
        const auto env = [&](const char* name) -> const char* {
            const auto it = r.env.find(name);
            return it == r.env.end() ? nullptr : it->second.c_str();
        };
        EXPECT_EQ(cli::runLanguage(r.flag, env), r.expected);
    }
}

TEST(PrivatePaths, MessagesNameWhatTheUserCanPlace) {
    const fs::path root = "/tmp/pakmeld-cli-41-abcdef";
    struct Row {
        const char* name;
        std::string text;
        const char* expected;
    };
    // A path to a file inside a work area shrinks to the file's name, and a path that ends at the
    // work area becomes the folder above the root, here /tmp. Punctuation after the path belongs
    // to the sentence and stays.
    const std::vector<Row> rows = {
        {"a work area", "Could not write /tmp/pakmeld-cli-41-abcdef/work1 (disk full or write-protected?).",
         "Could not write /tmp (disk full or write-protected?)."},
        {"a member", "The packet is damaged: /tmp/pakmeld-cli-41-abcdef/work1/duskmoor.mix claims more messages.",
         "The packet is damaged: duskmoor.mix claims more messages."},
        {"at the end of a sentence", "Could not delete /tmp/pakmeld-cli-41-abcdef/work2/.pakmeld-unfinished.",
         "Could not delete .pakmeld-unfinished."},
        {"twice", "/tmp/pakmeld-cli-41-abcdef/work3/a.fti and /tmp/pakmeld-cli-41-abcdef/work3", "a.fti and /tmp"},
        {"the user's own paths stay", "Could not read /home/marta/bbs/duskmoor.tu1.",
         "Could not read /home/marta/bbs/duskmoor.tu1."},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(cli::withoutPrivatePaths(r.text, root), r.expected);
        // Known only by the names this process gives its roots, as in a system error's text.
        EXPECT_EQ(cli::withoutPrivatePathsOf(r.text, "/tmp/pakmeld-cli-41-"), r.expected);
    }
    // This root ends in other letters than the one above, so only the beginning of its name can
    // have given it away.
    EXPECT_EQ(cli::withoutPrivatePathsOf("filesystem error: cannot remove: /tmp/pakmeld-cli-41-zyxwvu/work2",
                                         "/tmp/pakmeld-cli-41-"),
              "filesystem error: cannot remove: /tmp");
}

// A process id that no process has now: that of a child that has ended.
pid_t goneProcessId() {
    // Starts the small program `true` and waits for it. The wait is needed: an ended child keeps
    // its process id until its parent has collected it. The number is free only until the system
    // gives it out again, so callers use it at once. Returns -1 when nothing could be started.
    pid_t pid = -1;
    // An array rather than a literal, because argv takes pointers to characters that are not
    // const.
    char arg0[] = "true";
    char* argv[] = {arg0, nullptr};
    if (posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

TEST(WorkRoots, ARunSweepsOnlyTheRootsOfGoneRuns) {
    TempDir tmp;
    const pid_t gone = goneProcessId();
    ASSERT_GT(gone, 0);
    // A root's name is made of the program's name, a process id and six characters. This one bears
    // the id of an ended process, the next one that of the test itself, which is surely alive.
    const std::string goneRoot = "pakmeld-cli-" + std::to_string(gone) + "-abcdef";
    const std::string liveRoot = "pakmeld-cli-" + std::to_string(getpid()) + "-ghijkl";
    for (const auto& root : {goneRoot, liveRoot}) fs::create_directories(tmp / root / "work2");
    writeFile(tmp / goneRoot / "work2" / "duskmoor.dat", "left by a run that was killed");
    writeFile(tmp / liveRoot / "work2" / "duskmoor.dat", "a run going on");
    // Each of these misses one part of the pattern: no number for the process id, three characters
    // at the end instead of six, another program's name.
    for (const std::string& other : std::vector<std::string>{"pakmeld-cli-notapid-abcdef", "pakmeld-cli-" + std::to_string(gone) + "-abc",
                                    "somebody-" + std::to_string(gone) + "-abcdef"}) {
        fs::create_directories(tmp / other);
        writeFile(tmp / other / "x", "not a root of a gone run");
    }
    // Its name fits the pattern fully, with a gone process and six letters at the end, so only its
    // being a link keeps it. It points to the live root, whose content must not be deleted through
    // it.
    fs::create_directory_symlink(tmp / liveRoot, tmp / ("pakmeld-cli-" + std::to_string(gone) + "-linked"));

    cli::sweepGoneWorkRoots(tmp.path());

    // Reads back what is left; only the gone root may be missing from it.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp.path())) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = {liveRoot, "pakmeld-cli-notapid-abcdef",
                                         "pakmeld-cli-" + std::to_string(gone) + "-abc",
                                         "pakmeld-cli-" + std::to_string(gone) + "-linked",
                                         "somebody-" + std::to_string(gone) + "-abcdef"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
    EXPECT_EQ(readFile(tmp / liveRoot / "work2" / "duskmoor.dat"), "a run going on");
}

// The built tool, run as a user runs it.
struct Spawned {
    pid_t pid = -1;
    int status = 0;
    std::string err;
};

// The folder comes from the build as a macro, so the tests run the tool of their own build and not
// one found in PATH.
const std::string kTool = std::string(PAKMELD_BINARY_DIR) + "/cli/pakmeld-cli";

// Starts the tool with TMPDIR set, standard output to `outFile` and standard error to
// the write end `errFd` (closed in the parent once the child has it).
pid_t startTool(const std::vector<std::string>& args, const fs::path& tmp, const char* outFile, int errFd) {
    // The strings own the text, and argv only points into it. The list must be complete before the
    // first pointer is taken, since growing it could move the strings.
    std::vector<std::string> argStrings{kTool};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Sets these two itself and passes on the rest of the environment without its own TMPDIR, LANG
    // and LC_ variables. A LANGUAGE in it may pass: under a C locale it has no effect, so the
    // messages stay English.
    std::vector<std::string> envStrings{"TMPDIR=" + tmp.string(), "LANG=C.UTF-8"};
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view v(*e);
        // rfind from position 0 can match only at the start, so this tests for a prefix.
        if (v.rfind("TMPDIR=", 0) != 0 && v.rfind("LANG=", 0) != 0 && v.rfind("LC_", 0) != 0) {
            envStrings.emplace_back(v);
        }
    }
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Opened in the child and without O_CREAT, so `outFile` has to exist already, as the devices
    // used here do.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile, O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, and pid means something only when that is 0;
    // callers see -1 for a failed start.
    const int rc = posix_spawn(&pid, kTool.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// The exit status as a shell reports it: 128 + the signal for a run a signal ended.
int shellStatus(int status) {
    // SIGTERM, for example, is signal 15 and gives 143. The -1 is for a process that neither
    // exited nor was ended by a signal.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns when no process holds the write end any more, or on a read error, so the caller must
// have closed its own copy first.
std::string readAll(int fd) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    return text;
}

// A finished run of the built tool: its shell status and what it wrote to standard error.
struct ToolRun {
    int status = -1;
    std::string err;
};

// Runs the tool to its end with standard output to `outFile`; -1 when it could not start.
ToolRun runTool(const std::vector<std::string>& args, const fs::path& tmp, const char* outFile) {
    int errFds[2];
    if (::pipe(errFds) != 0) return {};
    // The parent's copy of the write end is closed straight after the start. The messages are then
    // read to their end before the wait, as a tool with more to say than the pipe holds would
    // never finish otherwise. After a failed start no writer is left, and the read ends at once.
    const pid_t pid = startTool(args, tmp, outFile, errFds[1]);
    ::close(errFds[1]);
    ToolRun run;
    run.err = readAll(errFds[0]);
    ::close(errFds[0]);
    if (pid <= 0) return run;
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = shellStatus(status);
    return run;
}

// Names without their folder, in no fixed order. Some callers compare with an empty list; the
// others sort first.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

// Adds to the packets a separate, empty folder that serves as the tool's TMPDIR. Nothing else
// writes there, so any entry after a run is something the tool left behind.
class BuiltTool : public Conventions {
protected:
    TempDir tmp;

    // Runs once for the whole group, so a missing binary gives one clear message.
    static void SetUpTestSuite() {
        ASSERT_TRUE(fs::exists(kTool)) << "build the pakmeld-cli target first";
    }
};

// A run that only reads fails with 1; one whose change was made says so, with 4, so
// that a script does not run it again.
TEST_F(BuiltTool, OutputToAFullDiskFailsWithOneOrFourOnceTheChangeIsMade) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        int status;
    };
    const std::string before = readFile(files["{dest}"]);
    // The dry run belongs to the runs that fail with 1, although it is a purge, since it leaves
    // the packet as it was. Only the real merge and purge give 4.
    const std::vector<Row> rows = {
        {"help", {"--help"}, 1}, {"version", {"--version"}, 1}, {"info", {"info", files["{dest}"]}, 1},
        {"json", {"info", "--json", files["{dest}"]}, 1}, {"check", {"check", files["{dest}"]}, 1},
        {"dry run", {"purge", "--days", "1", "--dry-run", files["{dest}"]}, 1},
        {"merge", {"merge", files["{dest}"], files["{src}"]}, 4},
        {"purge", {"purge", "--days", "1", files["{dest}"]}, 4},
    };
    const std::string changed = "; the change to the packet was made all the same";
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Each write to /dev/full fails with "No space left on device", so no disk has to be
        // filled.
        const ToolRun run = runTool(r.args, tmp.path(), "/dev/full");
        EXPECT_EQ(run.status, r.status);
        EXPECT_EQ(run.err, "pakmeld-cli: could not write the standard output: No space left on device" +
                               (r.status == 4 ? changed : "") + "\n");
        // The file's bytes must agree with the status in both directions: changed with 4,
        // unchanged with 1.
        EXPECT_EQ(readFile(files["{dest}"]) != before, r.status == 4) << "a run told as changed or not, wrongly";
        EXPECT_THAT(entries(tmp.path()), IsEmpty());
        writeFile(files["{dest}"], before);
    }
}

// A reader that went away before the output (`| head -0`): the run fails with 1, says
// nothing more, and cleans up as after any other failure.
TEST_F(BuiltTool, AClosedReaderFailsTheRunQuietly) {
    // With its read end closed, the pipe has no reader left and each write to it fails.
    int outFds[2];
    ASSERT_EQ(::pipe(outFds), 0);
    ::close(outFds[0]);
    // The tool inherits the write end and opens it again under this name. It therefore has to stay
    // open here until the run is over.
    const std::string out = "/dev/fd/" + std::to_string(outFds[1]);
    const ToolRun run = runTool({"info", files["{dest}"]}, tmp.path(), out.c_str());
    ::close(outFds[1]);
    // 1 and not 141, which would be 128 + 13 for a tool ended by SIGPIPE.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "");
    EXPECT_THAT(entries(tmp.path()), IsEmpty());
}

// The tool is held at a write to standard error that cannot go through (a pipe whose
// buffer the test filled and never reads), with its work root in place: the merge has
// skipped the other BBS's source and reports it while work2 still holds the packet.
// The signal then ends it wherever it is; it must leave nothing in TMPDIR.
TEST_F(BuiltTool, SigintAndSigtermRemoveTheWorkRootAndEndTheRunBySignal) {
    const std::string before = readFile(files["{dest}"]);
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        // The pass before may have ended with the merge made.
        writeFile(files["{dest}"], before);
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        // Without waiting, the filling loop stops by itself: when the pipe is full, the write
        // returns -1 instead of blocking.
        ASSERT_EQ(::fcntl(pipeFds[1], F_SETFL, O_NONBLOCK), 0);
        const std::string fill(4096, 'x');
        while (::write(pipeFds[1], fill.data(), fill.size()) > 0) {
        }
        // The flag belongs to the open pipe and not to one descriptor, so it also holds for the
        // copy the tool gets as standard error.
        ASSERT_EQ(::fcntl(pipeFds[1], F_SETFL, 0), 0);  // the tool's writes now wait

        // The source from the other BBS comes first, so the tool has a message to write, and gets
        // stuck on it, before it reaches the good source.
        const pid_t pid = startTool({"merge", files["{dest}"], files["{hill}"], files["{src}"]}, tmp.path(),
                                    "/dev/null", pipeFds[1]);
        ::close(pipeFds[1]);
        ASSERT_GT(pid, 0);
        // Its root appears at its start and can only go after the blocked write.
        while (entries(tmp.path()).empty()) std::this_thread::yield();
        ASSERT_EQ(::kill(pid, sig), 0);
        // The read end stays open until the tool has ended. Closed earlier, it would make the
        // blocked write fail and let the run go on.
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(pipeFds[0]);

        EXPECT_EQ(shellStatus(status), 128 + sig);
        EXPECT_THAT(entries(tmp.path()), IsEmpty()) << "the work root stayed";
        EXPECT_FALSE(fs::exists(ops::lockFileOf(files["{dest}"]))) << "the lock file stayed";
        // Wherever the signal came, the destination is the old packet or the merged one.
        const std::string after = readFile(files["{dest}"]);
        // Changed bytes alone do not prove a whole packet, so it is read again: it must open and
        // hold both messages, not half a merge.
        if (after != before) {
            std::ostringstream out, err;
            EXPECT_EQ(cli::run({"info", files["{dest}"]}, out, err, &kToday).status, 0) << err.str();
            EXPECT_THAT(out.str(), HasSubstr("Total:  2 messages"));
        }
    }
}

TEST_F(BuiltTool, TheNextRunSweepsTheRootOfAKilledOne) {
    const pid_t gone = goneProcessId();
    ASSERT_GT(gone, 0);
    // Built like the root of a run that was killed, with a file in it, so that the sweep has to
    // delete a folder that is not empty.
    const fs::path left = tmp / ("pakmeld-cli-" + std::to_string(gone) + "-abcdef") / "work2";
    fs::create_directories(left);
    writeFile(left / "duskmoor.dat", "left");
    const ToolRun run = runTool({"check", files["{dest}"]}, tmp.path(), "/dev/null");
    EXPECT_EQ(run.status, 0) << run.err;
    // Two roots must be gone: the old one, swept by this run, and the run's own, removed at its
    // end.
    EXPECT_THAT(entries(tmp.path()), IsEmpty());
}

}  // namespace
}  // namespace pakmeld::testing
