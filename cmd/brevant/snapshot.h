// The snapshot file: every route of every owner in one JSON file in the state
// directory, read once at start-up and replaced whole after every change.
// The server's own operations on it (snapshotPath, load, writeSnapshotLocked,
// writeSnapshot) are declared with the server record.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "cmd/brevant/route.h"
#include "lib/error.h"

namespace brevant {

inline constexpr std::string_view snapshotFileName = "route-snapshot.json";
// Prefix of the temporary file each write goes through.
inline constexpr std::string_view snapshotTempPrefix = ".route-snapshot-";
inline constexpr std::int64_t snapshotVersion = 2;

// Checks a route read from the file, values exactly as stored, against the
// server's base label. The error is plain, its text one short sentence.
lib::Error validateStoredRoute(std::string_view baseLabel, const route& r);

// The file's content for the routes map, in the indented JSON form, written
// over `out`. The buffer's memory is kept, so a caller that passes the same
// buffer to every write does not grow one anew each time.
void encodeSnapshot(const std::map<std::string, route>& routes, std::string_view baseLabel,
                    const timestamp& generatedAt, std::string& out);

// Flushes a directory's entries (a rename into it, a new name in it) to
// storage, so that they survive a power cut as the files' contents do.
lib::Error syncDirectory(const std::string& dir);

}  // namespace brevant
