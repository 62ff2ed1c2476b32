// The built console (web/dist and the folders above it), carried inside the
// executable by a source generated at build time.
#pragma once

#include "lib/http/file_server.h"

namespace brevant {

const lib::http::FileSet& consoleFiles();

}  // namespace brevant
