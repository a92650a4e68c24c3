#include "file_stream.h"

namespace mapkit {

namespace {

FileHandle HandleAt(void* place) {
  return *static_cast<FileHandle*>(place);
}

long FileRead(void* place, void* buffer, std::size_t count) {
  return ReadBytes(HandleAt(place), buffer, count);
}

long FileWrite(void* place, const void* buffer, std::size_t count) {
  return WriteBytes(HandleAt(place), buffer, count);
}

long long FilePosition(void* place) {
  return CurrentPosition(HandleAt(place));
}

int FileSeek(void* place, long long position) {
  return SeekTo(HandleAt(place), position);
}

constexpr StreamCalls kFileCalls{FileRead, FileWrite, FilePosition, FileSeek};

}  // namespace

Stream FileStream(FileHandle& handle) {
  return Stream(kFileCalls, &handle);
}

}  // namespace mapkit
