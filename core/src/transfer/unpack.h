#pragma once
// Receiving for "push" and "push_tar": one file through a part file, or a tar.gz stream
// unpacked into a folder under the operation's permissions.
#include <cstdint>
#include <filesystem>
#include <string>

#include "access/perms.h"
#include "state/op_error.h"
#include "transfer/chunk_reader.h"
#include "transfer/gzip_stream.h"

namespace hand {

inline constexpr std::size_t RECEIVE_BUFFER_BYTES = 8192;

struct UnpackCounts {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// Unpacks a tar archive from a gzip stream (every member of it) into `target` (absolute,
// link-resolved, existing). Entries with "..", an absolute path, a destination outside the
// target or refused by `scope` are skipped, and so is every entry that is neither a folder
// (typeflag "5") nor a regular file ("0", NUL, "7", or a sparse file). A sparse file gets the
// data the archive carries at its offsets and its holes stay holes, so no entry takes more disk
// than the archive carries for it. The first fault of the stream, of a header or of the disk
// ends the unpacking with its text; what was written before stays.
// Nothing is written through a link: each destination is reached from the target's descriptor
// one name at a time without following links, and a file is created anew after whatever was
// there has been removed. A replaced file keeps its permission bits.
Outcome<UnpackCounts> unpack_tar_gz(ByteSource source, const std::filesystem::path& target, const AccessScope& scope);
Outcome<UnpackCounts> unpack_tar_gz(ChunkReader& reader, const std::filesystem::path& target, const AccessScope& scope);

// Copies the data into the open part file `fd` (which it closes), flushes it to disk, gives it
// the replaced target's permission bits and renames it over the target. A failed read or write
// deletes the part file; a failed rename leaves it.
Outcome<std::uint64_t> receive_file(ByteSource source, int fd, const std::filesystem::path& part,
                                    const std::filesystem::path& target);
Outcome<std::uint64_t> receive_file(ChunkReader& reader, int fd, const std::filesystem::path& part,
                                    const std::filesystem::path& target);

}  // namespace hand
