// Streams over open files, for the callers that open them: the programs, the tests and the
// benchmarks. The codec and the library never include this header.
#pragma once

#include "common/stream.h"
#include "platform/file.h"

namespace mapkit {

// A stream over an open file; handle must stay open (and in place) while the stream is used.
Stream FileStream(FileHandle& handle);

}  // namespace mapkit
