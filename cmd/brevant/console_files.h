// The built console (web/dist and the folders above it), carried inside the
// executable by a source generated at build time.
#pragma once

#include "lib/http/files/file_server.h"

namespace brevant {

const lib::http::FileSet& consoleFiles();

// The script and the style sheet compressed with gzip, under the same names
// as in consoleFiles().
const lib::http::FileSet& consoleGzipFiles();

}  // namespace brevant
