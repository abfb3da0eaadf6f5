// Power cuts, as ALICE and CrashMonkey simulate them: every file operation of a
// merge with deletion, a purge and an undo is recorded with the tree it left; for
// each cut between two operations, every state the durability rules allow is
// built (a file's data as at its last flush or as written, each directory's
// entries as at its last flush or after a prefix of its later changes) and every
// message must still be somewhere whole: in the destination, in a source where
// it lay, or in the undo set.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "base/io_fault.h"
#include "cli/run.h"
#include "ops/clock.h"
#include "tests/support/packet_builder.h"

namespace pakmeld::testing {
namespace {

using namespace std::chrono;

const ops::FixedClock kToday{year{2026} / December / 20};

int runCli(std::vector<std::string> args) {
    std::ostringstream out, err;
    return cli::run(args, out, err, &kToday).status;
}

using Key = std::pair<dev_t, ino_t>;  // a file or directory, whatever its names
using Entries = std::map<std::string, Key>;

struct Tree {
    std::map<Key, Entries> dirs;  // every directory below the roots, by its entries
    std::map<Key, int> files;     // every plain file, by its content (a blob number)
    bool operator==(const Tree&) const = default;
};

struct Step {
    base::IoChange change = base::IoChange::Write;
    std::string what;  // for a failure message
    std::optional<Key> synced;  // the file or directory a flush made durable
};

// Watches the file operations of a run: after each one, the whole tree below the
// roots (small packets only), with each file and directory known by its inode.
class TreeRecorder : public base::IoRecorder {
public:
    explicit TreeRecorder(std::vector<fs::path> roots) : roots_(std::move(roots)) {
        trees_.push_back(take());
        previous_ = base::setIoRecorder(this);
    }
    ~TreeRecorder() override { base::setIoRecorder(previous_); }
    TreeRecorder(const TreeRecorder&) = delete;
    TreeRecorder& operator=(const TreeRecorder&) = delete;

    void record(const base::IoEvent& event) override {
        const std::lock_guard guard(mutex_);
        Step step{.change = event.change, .what = describe(event), .synced = std::nullopt};
        if (event.change == base::IoChange::SyncFile || event.change == base::IoChange::SyncDirectory) {
            struct stat st {};
            const bool known = event.fd >= 0 ? ::fstat(event.fd, &st) == 0 : ::lstat(event.path.c_str(), &st) == 0;
            if (known) step.synced = Key{st.st_dev, st.st_ino};
        }
        Tree tree = take();
        // Outside the roots (the work areas): nothing of the messages' fate.
        if (!step.synced && tree == trees_.back()) return;
        if (step.synced && !tree.dirs.count(*step.synced) && !tree.files.count(*step.synced)) return;
        trees_.push_back(std::move(tree));
        steps_.push_back(std::move(step));
    }

    const std::vector<Tree>& trees() const { return trees_; }
    const std::vector<Step>& steps() const { return steps_; }  // steps_[i] led to trees_[i + 1]
    const std::string& blob(int id) const { return blobs_[static_cast<std::size_t>(id)]; }
    Key rootKey(std::size_t i) const { return keyOf(roots_[i]); }
    const std::vector<fs::path>& roots() const { return roots_; }

private:
    static Key keyOf(const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return {st.st_dev, st.st_ino};
    }

    static std::string describe(const base::IoEvent& event) {
        static const char* const kWords[] = {"create", "write", "sync file", "sync directory", "rename",
                                             "link", "unlink", "mkdir", "rmdir", "remove tree"};
        std::string text = kWords[static_cast<int>(event.change)];
        if (!event.path.empty()) text += " " + event.path.string();
        if (!event.to.empty()) text += " -> " + event.to.string();
        if (event.fd >= 0) text += " (open file)";
        return text;
    }

    int blobOf(std::string content) {
        const auto [it, added] = blobIds_.emplace(content, static_cast<int>(blobs_.size()));
        if (added) blobs_.push_back(std::move(content));
        return it->second;
    }

    void walk(const fs::path& dir, const Key& key, Tree& tree) {
        Entries& entries = tree.dirs[key];
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) != 0) continue;  // gone meanwhile
            const Key child{st.st_dev, st.st_ino};
            if (S_ISDIR(st.st_mode)) {
                entries[it->path().filename().string()] = child;
                walk(it->path(), child, tree);
            } else if (S_ISREG(st.st_mode)) {
                entries[it->path().filename().string()] = child;
                tree.files[child] = blobOf(readFile(it->path()));
            }
        }
    }

    Tree take() {
        Tree tree;
        for (const fs::path& root : roots_) walk(root, keyOf(root), tree);
        return tree;
    }

    std::vector<fs::path> roots_;
    std::vector<Tree> trees_;
    std::vector<Step> steps_;
    std::vector<std::string> blobs_;
    std::map<std::string, int> blobIds_;
    std::mutex mutex_;
    base::IoRecorder* previous_ = nullptr;
};

// A state after a power cut: each path below root i with its content.
using State = std::map<std::pair<std::size_t, std::string>, int>;

enum class DataKept { AtLastSync, AsWritten };

// Which files keep their data as written: all or none, but for one that goes the other way.
struct DataChoice {
    DataKept rest = DataKept::AtLastSync;
    std::optional<Key> other{};
    DataKept of(const Key& file) const {
        if (file != other) return rest;
        return rest == DataKept::AsWritten ? DataKept::AtLastSync : DataKept::AsWritten;
    }
    std::string words() const {
        std::string text = rest == DataKept::AsWritten ? "data as written" : "data as at its last flush";
        return other ? text + ", but for one file" : text;
    }
};

// The states a power cut right after trees[cut] may leave.
class CutStates {
public:
    CutStates(const TreeRecorder& recorder, std::size_t cut) : rec_(recorder), cut_(cut) {
        const auto& trees = rec_.trees();
        std::set<Key> dirs;
        for (std::size_t j = 0; j <= cut; ++j) {
            for (const auto& [key, entries] : trees[j].dirs) dirs.insert(key);
        }
        for (const Key& dir : dirs) {
            std::size_t durable = 0;  // the tree before the run counts as on the disk
            for (std::size_t j = 1; j <= cut; ++j) {
                if (rec_.steps()[j - 1].synced == dir) durable = j;
            }
            std::vector<std::size_t> versions{durable};
            for (std::size_t j = durable + 1; j <= cut; ++j) {
                if (entriesAt(dir, j) != entriesAt(dir, j - 1)) versions.push_back(j);
            }
            versions_[dir] = versions;
            if (versions.size() > 1) pending_.push_back(dir);
        }
        // A step that changed two directories at once (a rename from one to the
        // other) reaches the disk in one piece, as on a journaling file system.
        for (std::size_t j = 1; j <= cut; ++j) {
            std::vector<Key> changed;
            for (const Key& dir : dirs) {
                if (entriesAt(dir, j) != entriesAt(dir, j - 1)) changed.push_back(dir);
            }
            if (changed.size() > 1) atomic_.push_back({j, changed});
        }
        std::set<Key> files;
        for (std::size_t j = 0; j <= cut; ++j) {
            for (const auto& [key, blob] : trees[j].files) files.insert(key);
        }
        for (const Key& file : files) {
            if (contentOf(file, DataKept::AtLastSync) != contentOf(file, DataKept::AsWritten)) unsynced_.push_back(file);
        }
    }

    // All files as at their last flush or as written, and each one the other way.
    std::vector<DataChoice> dataChoices() const {
        std::vector<DataChoice> out;
        for (const DataKept rest : {DataKept::AtLastSync, DataKept::AsWritten}) {
            out.push_back(DataChoice{.rest = rest, .other = std::nullopt});
            for (const Key& file : unsynced_) out.push_back(DataChoice{.rest = rest, .other = file});
        }
        return out;
    }

    // Every combination of prefixes when they are few; otherwise each directory's
    // prefixes with the others all flushed, and all at their last flush.
    std::vector<std::map<Key, std::size_t>> choices() const {
        std::vector<std::map<Key, std::size_t>> out;
        std::size_t product = 1;
        for (const Key& dir : pending_) product = std::min<std::size_t>(product * versions_.at(dir).size(), 100000);
        auto base = [&](bool latest) {
            std::map<Key, std::size_t> choice;
            for (const auto& [dir, versions] : versions_) choice[dir] = latest ? versions.back() : versions.front();
            return choice;
        };
        if (product <= 4096) {
            std::map<Key, std::size_t> choice = base(false);
            std::vector<std::size_t> index(pending_.size(), 0);
            for (;;) {
                for (std::size_t i = 0; i < pending_.size(); ++i) choice[pending_[i]] = versions_.at(pending_[i])[index[i]];
                out.push_back(choice);
                std::size_t i = 0;
                while (i < pending_.size() && ++index[i] == versions_.at(pending_[i]).size()) index[i++] = 0;
                if (i == pending_.size()) break;
            }
        } else {
            for (const bool latest : {false, true}) {
                out.push_back(base(latest));
                for (const Key& dir : pending_) {
                    for (const std::size_t j : versions_.at(dir)) {
                        auto choice = base(latest);
                        choice[dir] = j;
                        out.push_back(choice);
                    }
                }
            }
        }
        std::erase_if(out, [&](const auto& choice) { return !allowed(choice); });
        return out;
    }

    State build(const std::map<Key, std::size_t>& choice, const DataChoice& data) const {
        State state;
        for (std::size_t i = 0; i < rec_.roots().size(); ++i) fill(state, i, "", rec_.rootKey(i), choice, data, 0);
        return state;
    }

private:
    const Entries& entriesAt(const Key& dir, std::size_t j) const {
        static const Entries kNone;
        const auto& dirs = rec_.trees()[j].dirs;
        const auto it = dirs.find(dir);
        return it == dirs.end() ? kNone : it->second;
    }

    bool allowed(const std::map<Key, std::size_t>& choice) const {
        for (const auto& [j, dirs] : atomic_) {
            std::optional<bool> reached;
            for (const Key& dir : dirs) {
                const bool in = choice.at(dir) >= j;
                if (reached && *reached != in) return false;
                reached = in;
            }
        }
        return true;
    }

    // Its content as the data rule allows: as last written, or as at its last
    // flush (before the run, or empty for a file the run made and never flushed).
    int contentOf(const Key& file, DataKept data) const {
        const auto& trees = rec_.trees();
        std::optional<int> written, synced;
        if (trees[0].files.count(file)) synced = trees[0].files.at(file);
        for (std::size_t j = 1; j <= cut_; ++j) {
            const auto it = trees[j].files.find(file);
            if (it == trees[j].files.end()) continue;
            written = it->second;
            if (rec_.steps()[j - 1].synced == file) synced = it->second;
        }
        if (!written) written = synced;
        if (data == DataKept::AsWritten && written) return *written;
        return synced ? *synced : -1;  // -1: empty
    }

    void fill(State& state, std::size_t root, const std::string& prefix, const Key& dir,
              const std::map<Key, std::size_t>& choice, const DataChoice& data, int depth) const {
        const auto version = choice.find(dir);
        if (version == choice.end() || depth > 8) return;
        for (const auto& [name, key] : entriesAt(dir, version->second)) {
            const std::string path = prefix + name;
            if (choice.count(key)) {
                fill(state, root, path + "/", key, choice, data, depth + 1);
            } else {
                state[{root, path}] = contentOf(key, data.of(key));
            }
        }
    }

    const TreeRecorder& rec_;
    std::size_t cut_;
    std::map<Key, std::vector<std::size_t>> versions_;
    std::vector<Key> pending_;
    std::vector<std::pair<std::size_t, std::vector<Key>>> atomic_;
    std::vector<Key> unsynced_;  // files whose data may or may not be on the disk
};

// The messages, by their texts, found whole in the archive of each blob.
class MessageFinder {
public:
    MessageFinder(const TreeRecorder& recorder, std::vector<std::string> texts)
        : rec_(recorder), texts_(std::move(texts)) {}

    // How often each message is in the archive; nullopt when it is no whole archive.
    const std::optional<std::vector<int>>& in(int blob) {
        const auto it = found_.find(blob);
        if (it != found_.end()) return it->second;
        std::optional<std::vector<int>> counts;
        if (blob >= 0) {
            const fs::path file = scratch_ / "archive";
            writeFile(file, rec_.blob(blob));
            if (const auto members = archiveMembers(file)) {
                counts.emplace(texts_.size(), 0);
                for (const auto& [name, content] : *members) {
                    for (std::size_t m = 0; m < texts_.size(); ++m) {
                        for (auto at = content.find(texts_[m]); at != std::string::npos;
                             at = content.find(texts_[m], at + 1)) {
                            ++(*counts)[m];
                        }
                    }
                }
            }
        }
        return found_[blob] = counts;
    }

    const std::vector<std::string>& texts() const { return texts_; }

private:
    const TreeRecorder& rec_;
    std::vector<std::string> texts_;
    TempDir scratch_;
    std::map<int, std::optional<std::vector<int>>> found_;
};

struct Tally {
    int operations = 0, cuts = 0, states = 0;
    int lost = 0;    // a message in none of its places, counted in each state
    int broken = 0;  // states whose destination is no archive of the run, or holds a message twice
};

// Where a message may wait: the destination, a source where it lay, the undo set.
struct Places {
    std::pair<std::size_t, std::string> destination;
    std::vector<std::pair<std::size_t, std::string>> sources;
    std::string setPrefixes[2];  // the set and the one being prepared, below the destination's root
};

// Checks every state of every cut of a recorded run; the destination must be the
// archive before or after the run, whole, and hold no message twice.
Tally checkCuts(const TreeRecorder& recorder, const Places& places, std::vector<std::string> texts,
                const std::string& run) {
    Tally tally;
    tally.operations = static_cast<int>(recorder.steps().size());
    MessageFinder finder(recorder, std::move(texts));
    const auto& trees = recorder.trees();
    const auto destinationOf = [&](const Tree& tree) {
        const Entries& top = tree.dirs.at(recorder.rootKey(places.destination.first));
        return tree.files.at(top.at(places.destination.second));
    };
    const std::set<int> wholeDestinations{destinationOf(trees.front()), destinationOf(trees.back())};
    std::set<State> seen;
    int failures = 0;
    for (std::size_t cut = 0; cut < trees.size(); ++cut) {
        ++tally.cuts;
        const CutStates states(recorder, cut);
        for (const auto& choice : states.choices()) {
            for (const DataChoice& data : states.dataChoices()) {
                State state = states.build(choice, data);
                if (!seen.insert(state).second) continue;
                ++tally.states;
                std::vector<int> where(finder.texts().size(), 0);
                auto add = [&](int blob) {
                    if (const auto& counts = finder.in(blob)) {
                        for (std::size_t m = 0; m < where.size(); ++m) where[m] += (*counts)[m] > 0 ? 1 : 0;
                    }
                };
                const auto destination = state.find(places.destination);
                std::string trouble;
                bool broken = false;
                if (destination == state.end() || !wholeDestinations.count(destination->second)) {
                    trouble += "the destination is neither the old nor the new archive\n";
                    broken = true;
                } else {
                    add(destination->second);
                    const auto& counts = finder.in(destination->second);
                    for (std::size_t m = 0; counts && m < counts->size(); ++m) {
                        if ((*counts)[m] > 1) {
                            trouble += "twice in the destination: " + finder.texts()[m] + "\n";
                            broken = true;
                        }
                    }
                }
                for (const auto& source : places.sources) {
                    if (const auto it = state.find(source); it != state.end()) add(it->second);
                }
                for (const auto& [path, blob] : state) {
                    const bool inSet = path.first == places.destination.first &&
                                       (path.second.rfind(places.setPrefixes[0], 0) == 0 ||
                                        path.second.rfind(places.setPrefixes[1], 0) == 0);
                    if (inSet) add(blob);
                }
                for (std::size_t m = 0; m < where.size(); ++m) {
                    if (where[m] == 0) {
                        ++tally.lost;
                        trouble += "lost: " + finder.texts()[m] + "\n";
                    }
                }
                if (broken) ++tally.broken;
                if (!trouble.empty() && ++failures <= 3) {
                    std::string listing;
                    for (const auto& [path, blob] : state) {
                        listing += "  " + std::to_string(path.first) + ":" + path.second + " = blob " +
                                   std::to_string(blob) + "\n";
                    }
                    ADD_FAILURE() << run << ", cut after operation " << cut << " ("
                                  << (cut == 0 ? std::string("none") : recorder.steps()[cut - 1].what) << "), " << data.words() << ":\n"
                                  << trouble << listing;
                }
            }
        }
    }
    return tally;
}

// A directory of its own on another file system than the test's temporary one, if any.
class OtherFileSystemDir {
public:
    OtherFileSystemDir() {
        struct stat shm {}, tmp {};
        const TempDir probe;
        if (::stat("/dev/shm", &shm) != 0 || ::stat(probe.path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev) {
            return;
        }
        std::string name = "/dev/shm/pakmeld-power-cut-XXXXXX";
        if (::mkdtemp(name.data()) != nullptr) path_ = name;
    }
    ~OtherFileSystemDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    OtherFileSystemDir(const OtherFileSystemDir&) = delete;
    OtherFileSystemDir& operator=(const OtherFileSystemDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string messageText(const std::string& packet, int n) {
    return "power cut message " + std::to_string(n) + " of " + packet + ", kept whole or not at all";
}

enum class Run { MergeDeleting, Purge, UndoOfMergeDeleting };

struct Case {
    const char* name;
    Run run;
    bool sourcesElsewhere;  // the sources on another file system than the destination
    bool undo;              // false: the run keeps no undo set (--no-undo)
};

TEST(PowerCutTest, EveryMessageOutlivesAPowerCutAtEveryOperation) {
    const Case cases[] = {
        {.name = "merge with deletion", .run = Run::MergeDeleting, .sourcesElsewhere = false, .undo = true},
        {.name = "merge with deletion, sources on another file system", .run = Run::MergeDeleting,
         .sourcesElsewhere = true, .undo = true},
        {.name = "merge with deletion and no undo set", .run = Run::MergeDeleting, .sourcesElsewhere = false,
         .undo = false},
        {.name = "merge with deletion and no undo set, sources on another file system", .run = Run::MergeDeleting,
         .sourcesElsewhere = true, .undo = false},
        {.name = "purge", .run = Run::Purge, .sourcesElsewhere = false, .undo = true},
        {.name = "undo of a merge with deletion", .run = Run::UndoOfMergeDeleting, .sourcesElsewhere = false,
         .undo = true},
        {.name = "undo of a merge with deletion, sources on another file system", .run = Run::UndoOfMergeDeleting,
         .sourcesElsewhere = true, .undo = true},
    };
    Tally total;
    std::string figures;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        const OtherFileSystemDir other;
        if (c.sourcesElsewhere && other.path().empty()) {
            std::cout << "[reliability] power cut, " << c.name << ": skipped, no second file system at /dev/shm\n";
            continue;
        }
        const fs::path sourceDir = c.sourcesElsewhere ? other.path() : dir.path();
        const fs::path dest = dir / "duskmoor.999";
        const std::vector<fs::path> sources{sourceDir / "duskmoor.mo1", sourceDir / "duskmoor.tu1"};

        std::vector<std::string> texts;
        auto messages = [&](const std::string& packet, const std::vector<std::string>& dates) {
            std::vector<MessageDesc> out;
            for (std::size_t i = 0; i < dates.size(); ++i) {
                texts.push_back(messageText(packet, static_cast<int>(i + 1)));
                out.push_back(datedMessage(dates[i], texts.back()));
            }
            return out;
        };
        PacketDesc d, s1, s2;
        d.areas = {{"1", "GENERAL", "General",
                    messages("duskmoor.999", {"19 Dec 26  10:00:00", "01 Oct 26  10:00:00", "02 Oct 26  11:00:00"})}};
        writePacketArchive(d, dest);
        std::vector<std::string> mergeArgs{"merge", "--delete-sources"};
        if (!c.undo) mergeArgs.push_back("--no-undo");
        mergeArgs.push_back(dest.string());
        if (c.run != Run::Purge) {
            s1.areas = {{"2", "TECH", "Technics", messages("duskmoor.mo1", {"20 Dec 26  09:00:00", "20 Dec 26  09:30:00"})}};
            s2.areas = {{"3", "FILES", "Files", messages("duskmoor.tu1", {"20 Dec 26  09:00:00"})}};
            writePacketArchive(s1, sources[0]);
            writePacketArchive(s2, sources[1]);
            for (const fs::path& source : sources) mergeArgs.push_back(source.string());
        }
        if (c.run == Run::UndoOfMergeDeleting) {
            ASSERT_EQ(runCli(mergeArgs), 0);
        }

        std::vector<fs::path> roots{dir.path()};
        if (c.sourcesElsewhere) roots.push_back(other.path());
        Places places{.destination = {0, dest.filename().string()}, .sources = {}, .setPrefixes = {}};
        for (const fs::path& source : sources) places.sources.push_back({c.sourcesElsewhere ? 1 : 0, source.filename().string()});
        places.setPrefixes[0] = "." + dest.filename().string() + ".pakmeld-undo/";
        places.setPrefixes[1] = "." + dest.filename().string() + ".pakmeld-undo-new/";

        Tally tally;
        {
            TreeRecorder recorder(roots);
            switch (c.run) {
                case Run::MergeDeleting: ASSERT_EQ(runCli(mergeArgs), 0); break;
                case Run::Purge: ASSERT_EQ(runCli({"purge", "--days", "30", dest.string()}), 0); break;
                case Run::UndoOfMergeDeleting: ASSERT_EQ(runCli({"undo", "--yes", dest.string()}), 0); break;
            }
            base::setIoRecorder(nullptr);
            ASSERT_GT(recorder.steps().size(), 3u) << "the run recorded almost nothing";
            tally = checkCuts(recorder, places, texts, c.name);
        }
        EXPECT_EQ(tally.lost, 0);
        EXPECT_EQ(tally.broken, 0);
        // Without a cut: the destination the run left holds what it should, once.
        const auto after = archiveMembers(dest);
        ASSERT_TRUE(after.has_value());
        std::string held;
        for (const auto& [name, content] : *after) held += content;
        for (std::size_t m = 0; m < texts.size(); ++m) {
            const bool purged = c.run == Run::Purge && m > 0;  // older than 30 days
            const bool undone = c.run == Run::UndoOfMergeDeleting && m >= 3;  // back in their sources
            const auto at = held.find(texts[m]);
            EXPECT_EQ(at != std::string::npos, !purged && !undone) << texts[m];
            if (at != std::string::npos) {
                EXPECT_EQ(held.find(texts[m], at + 1), std::string::npos) << texts[m];
            }
        }
        total.operations += tally.operations;
        total.cuts += tally.cuts;
        total.states += tally.states;
        total.lost += tally.lost;
        total.broken += tally.broken;
        figures += std::string(figures.empty() ? "" : ", ") + c.name + " " + std::to_string(tally.operations) + "/" +
                   std::to_string(tally.cuts) + "/" + std::to_string(tally.states);
    }
    std::cout << "[reliability] power cut: " << total.operations << " operations recorded, " << total.cuts
              << " cut points, " << total.states << " states checked, " << total.lost << " messages lost, " << total.broken
              << " destinations broken or doubled (operations/cuts/states: "
              << figures << ")\n";
}

}  // namespace
}  // namespace pakmeld::testing
