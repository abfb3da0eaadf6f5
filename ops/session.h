// The values shared by every operation of one run of the program.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "ops/stream_key.h"

namespace pakmeld::ops {

// The two values of the language setting; any other counts as English.
inline constexpr char kItalian[] = "Italiano";
inline constexpr char kEnglish[] = "Inglese";

// A current value and the fixed-width form that is saved at exit.
struct SavedValue {
    std::string value;
    std::string saved;  // as read at start-up until somebody sets the value

    // Sets the value and its saved form: blank-padded to `width`, or whole when longer.
    void set(std::string newValue, std::size_t width);
};

struct Session {
    static constexpr std::size_t kLanguageWidth = 10;
    static constexpr std::size_t kWorkPathWidth = 80;
    static constexpr std::size_t kDestNameWidth = 80;

    SavedValue languageSetting{kEnglish, kEnglish};
    SavedValue workPath;
    SavedValue destName{"*", "*"};
    std::filesystem::path workRoot;  // the directory that holds work1 to work3
    // A merge or purge keeps the state it replaces, so that it can be undone
    // (undo_set.h); off by the window's setting or pakmeld-cli's --no-undo.
    bool keepUndo = true;
    // Authenticates the extra fields that rebuilt archives carry (stream_key.h);
    // without one none is written or trusted.
    std::optional<StreamKey> streamKey;
    // Set where the work areas go with the run (pakmeld-cli): a merge's rebuild may
    // then drop the files of work2 that the new archive takes from elsewhere, and
    // work2 is not kept as the packet of the new archive. The window keeps it.
    bool workCopyDisposable = false;

    // True when the language is kItalian in any case.
    bool isItalian() const;

    std::filesystem::path work1() const { return workRoot / "work1"; }
    std::filesystem::path work2() const { return workRoot / "work2"; }
    std::filesystem::path work3() const { return workRoot / "work3"; }
    std::filesystem::path destArchive() const {
        return std::filesystem::path(workPath.value) / destName.value;
    }
    // The base name of the destination's members (baseNameOfArchive).
    std::string baseName() const;
};

// The text before the first dot of a file name; the whole name when it has none.
std::string baseNameOf(const std::string& fileName);

// The base name of the members of the packet at `archive`: of its own name, or of
// its target's when it is a symbolic link (mail.999 -> DUSKMOOR.999 holds DUSKMOOR.*).
std::string baseNameOfArchive(const std::filesystem::path& archive);

}  // namespace pakmeld::ops
