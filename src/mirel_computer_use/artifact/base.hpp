// Naming rules shared by the built-in artifact stores. Both lay artifacts
// out under a per-session directory or key prefix, so both refuse the same
// session ids and extensions, clean sandbox paths the same way and name
// history documents the same way.
#pragma once

#include <string>

#include "binding/imports.hpp"

namespace mrcu::artifact {

// The interface class, for stores defined in other modules.
inline constinit ImportedName base_artifact{"mirel_computer_use.artifact.base", "BaseArtifact"};

// Raises ValueError unless `session_id` is a str that is one path component
// (not empty, ".", "..", and without "/" or NUL), so no write can leave the
// store's root or key prefix.
void check_session_id(py::handle session_id);

// Raises ValueError unless `ext` is a non-empty run of ASCII letters and
// digits.
void check_extension(py::handle ext);

// The sandbox path as a list of literal components: leading "/" removed,
// empty, "." and ".." components dropped (".." is dropped, not applied);
// ["file"] when nothing remains. A component with a lone surrogate that
// the file system cannot encode (one read with "surrogateescape" it can),
// or one holding a NUL, raises ArtifactStoreError.
py::list clean_sandbox_path(py::handle path);

// A fresh history document name, "history-<32 hex digits>.json": every saved
// history gets its own document, so a resume token never sees a later
// snapshot's conversation.
std::string new_history_name();

// True when `name` has the shape of a history document name.
bool is_history_name(const std::string &name);

// "%04d" for any int (wider numbers are written in full).
std::string sequence_number(py::handle seq);

}  // namespace mrcu::artifact
