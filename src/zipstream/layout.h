// The exact byte layout of the streamed archive, shared by the writer and the extractor.
// Every byte is fixed by the file list except the CRC-32 that follows each file's data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "wire/files.h"

namespace qf::zipstream {

// The exact archive length of a list.
int64_t Size(const std::vector<wire::FileEntry>& list);
// Whether the archive of a list uses zip64 records (for every record, not per file).
bool Zip64(const std::vector<wire::FileEntry>& list);
// The archive length for a given zip64 choice.
int64_t layoutSize(const std::vector<wire::FileEntry>& list, bool z64);

// Positions in the archive; each names what the next step produces.
enum Stage : int {
  stLocal = 0,       // local header of file i (or, after the last file, on to the directory)
  stBlockHeader = 1, // 5-byte stored-block header
  stData = 2,        // the block's file bytes
  stDescriptor = 3,  // data descriptor of file i
  stDirectory = 4,   // the whole central directory
  stEnd = 5,         // the end records
  stFinished = 6,
};

// One step of the layout.
struct Step {
  enum Kind { fixed, data, finished };
  Kind kind = finished;
  ByteView bytes;     // fixed: valid until the layout's next step
  int64_t count = 0;  // data: file bytes the caller supplies
};

struct Layout {
  std::vector<wire::FileEntry> list;
  bool z64 = false;
  Stage st = stLocal;
  size_t i = 0;
  int64_t remaining = 0;
  int64_t blockLeft = 0;
  int64_t pos = 0;
  uint32_t crc = 0;
  std::vector<uint32_t> crcs;
  std::vector<int64_t> offsets;
  int64_t cdStart = 0;
  int64_t cdSize = 0;

  // Performs one step and advances pos by what it produced.
  Step next();
  // Feeds file bytes of the current file to its running CRC-32.
  void updateCrc(ByteView data);

 private:
  // Each writes one fixed record into buf_ and moves st on.
  void writeLocal();
  void writeBlockHeader();
  void writeDescriptor();
  void writeDirectory();
  void writeEnd();
  Step emit();
  Bytes buf_;  // the one fixed record being handed out
};

// A layout at the start of the archive, with z64 set by Zip64. The list's sizes must lie in
// 0..2^53-1 and its names fit a 16-bit length, as a validated list does.
Layout newLayout(std::vector<wire::FileEntry> list);

}  // namespace qf::zipstream
