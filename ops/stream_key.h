// The user's own key, which authenticates what the rebuild engine keeps about a
// stream it wrote in that stream's archive (its private extra field), so that the
// next merge can go on from the stream without unpacking it, and no packet made
// elsewhere can pass for one of ours.
#pragma once

#include <filesystem>
#include <optional>

#include "base/stream_key.h"
#include "ops/report_values.h"

namespace pakmeld::ops {

using base::kStreamKeySize;
using base::StreamKey;

// Its file's name, in the directory beside the settings file.
inline constexpr const char* kStreamKeyFile = "stream-key";

// The key kept in `dir` (created, private, when missing), made of random bytes
// the first time. nullopt when it can't be read or made, or the file is not the
// user's own with mode 0600: then nothing is trusted and no field is written, and
// every merge takes the longer way of unpacking the destination whole.
std::optional<StreamKey> loadStreamKey(const std::filesystem::path& dir);

struct LoadedKey {
    std::optional<StreamKey> key;
    KeyProblem problem = KeyProblem::None;
    std::filesystem::path file;  // where it is kept; empty when nowhere is known
    int error = 0;               // the system's reason for KeyProblem::Unusable (an errno), 0 when none
};

// loadStreamKey, saying why there is no key to use (a file that is there but not
// trusted, one that can't be made, no folder for it), so that the user hears of
// it instead of every merge taking the longer way, and the undo going, without a word.
// Nothing is ever read from a FIFO or a device: the call never waits.
LoadedKey loadStreamKeyChecked(const std::filesystem::path& dir);

// Where the command-line tool keeps it: $XDG_DATA_HOME/pakmeld, else
// ~/.local/share/pakmeld, as the window when it is installed. Empty when neither
// is known.
std::filesystem::path userDataDirectory();

}  // namespace pakmeld::ops
