// The archive of a backup: what GNU tar writes in its POSIX (pax) format,
// with tar's own end (its zero blocks) replaced by a trailer: a pax global
// header named "vessmark-archive-trailer" whose one record,
//
//   comment=vessmark-archive sha256:<64 hex digits> bytes:<N>
//
// gives the SHA-256 of the N bytes before it, then the two zero blocks of a
// tar archive's end, padded with zeroes to whole 10240-byte records. Every
// tar that reads pax ignores a comment, so stock tar reads such an archive
// as any other; the service and the client read the trailer to know that
// the archive came through whole. Both judge an archive with this code.
#pragma once

#include <nettle/sha2.h>

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr size_t tar_block_bytes = 512;
// tar's default record: 20 blocks.
inline constexpr size_t tar_record_bytes = 10240;
inline constexpr const char* archive_trailer_name = "vessmark-archive-trailer";
// What tar does not keep (file flags, sockets), as lines in the comment of
// a pax global header of this name just before the trailer, after the
// words "vessmark-archive-attributes" and a newline; covered by the
// checksum like everything before the trailer.
inline constexpr const char* archive_attributes_name = "vessmark-archive-attributes";
// An extended header larger than this is no header of ours (tar's own are
// far smaller, even with large ACLs and extended attributes).
inline constexpr uint64_t most_extended_header_bytes = uint64_t{16} << 20;

enum class archive_phase {
  header,        // a block that starts a member, or the end
  member_data,   // the data of a member, padded to whole blocks
  extended,      // the records of a pax extended header ('x')
  trailer,       // the records of the trailer
  end,           // zero blocks after the trailer
  broken,        // `problem` says why
};

// Reads an archive block by block as its bytes arrive, in pieces of any
// size: each header's checksum, the members' sizes (a pax "size" record
// counts), and the trailer's digest and length against what came before it.
//
// `writing` is the backup's side: tar's output goes in, and what goes out
// (in `output`) is that output up to tar's end; archive_close then appends
// the trailer.
struct archive_scan {
  bool writing = false;
  archive_phase phase = archive_phase::header;
  std::string problem{};
  uint64_t offset = 0;      // bytes taken in
  uint64_t body_bytes = 0;  // bytes before the trailer (the digested ones)
  uint64_t left = 0;        // of the current data, records or trailer, padding included
  uint64_t record_bytes = 0;  // of them without the padding
  uint64_t pending_size = 0;  // a pax "size" for the next member
  bool has_pending_size = false;
  uint64_t zero_blocks = 0;  // after the trailer
  uint64_t members = 0;
  uint64_t entries = 0;     // members that are files, directories, links, nodes
  std::string records{};    // an extended header's or the trailer's records
  bool in_attributes = false;  // the records are those of the attributes
  std::string attributes{};    // reading: the attributes' lines, once read
  std::string output{};     // writing: what is ready to go out
  unsigned char partial[tar_block_bytes] = {};
  size_t partial_bytes = 0;
  struct sha256_ctx digest {};

  archive_scan();
};

// Takes the next `size` bytes. Once broken, takes nothing more.
void archive_feed(archive_scan& scan, const void* data, size_t size);

// Reading: the archive has ended. True when it ended whole (after the
// trailer and its zero blocks); otherwise `problem` says what is wrong.
bool archive_finish(archive_scan& scan);

// Writing: tar has ended; appends the attributes' `lines` (none when
// empty) and the trailer to `output`. False when tar's output did not end
// as a tar archive ends (`problem` says why).
bool archive_close(archive_scan& scan, const std::string& lines = "");

// The SHA-256 of a digest so far, as 64 lower-case hex digits.
std::string archive_digest_hex(const struct sha256_ctx& digest);
