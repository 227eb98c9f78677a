/*
 * Parses a tar stream piece by piece, either to check an archive being read or, with `writing`
 * set, to complete one that tar produces. archive_feed gathers blocks for take_block, which acts
 * by the scan's phase, and digests member data directly. Headers and data before the trailer enter
 * a running SHA-256 and byte count, which archive_close writes into a last pax global header and
 * check_trailer compares. Feed the whole stream first, then call archive_close when writing or
 * archive_finish when reading.
 */
#include "common/backup_archive.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

namespace {

constexpr size_t name_offset = 0, name_size = 100;
constexpr size_t size_offset = 124, size_size = 12;
constexpr size_t checksum_offset = 148, checksum_size = 8;
constexpr size_t type_offset = 156;
constexpr size_t magic_offset = 257;
// The trailer's comment is this prefix, the digest in hex, " bytes:" and the body length in
// decimal; archive_close and check_trailer must agree on it to the byte.
constexpr std::string_view comment_prefix = "vessmark-archive sha256:";
constexpr std::string_view attributes_prefix = "vessmark-archive-attributes\n";

uint64_t padded(uint64_t bytes) { return (bytes + tar_block_bytes - 1) / tar_block_bytes * tar_block_bytes; }

bool all_zero(const unsigned char* block) {
  return std::all_of(block, block + tar_block_bytes, [](unsigned char c) { return c == 0; });
}

// An octal field as tar writes it: leading spaces, digits, then NUL or
// space to its end.
bool octal_field(const unsigned char* field, size_t size, uint64_t& value) {
  size_t i = 0;
  while (i < size && field[i] == ' ') ++i;
  value = 0;
  size_t digits = 0;
  for (; i < size && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
    // The shift needs three free bits at the top; a larger value would lose digits unnoticed.
    if (value > (UINT64_MAX >> 3)) return false;
    value = value << 3 | static_cast<uint64_t>(field[i] - '0');
  }
  for (; i < size; ++i) {
    if (field[i] != 0 && field[i] != ' ') return false;
  }
  return digits > 0;
}

// GNU's base-256 form for sizes past the octal field (first bit set).
bool size_field(const unsigned char* block, uint64_t& value) {
  const unsigned char* field = block + size_offset;
  if ((field[0] & 0x80) == 0) return octal_field(field, size_size, value);
  // Only the last eight of the twelve bytes fit a uint64_t, so the ones before must be zero; a
  // negative number (first byte 0xff) fails here too. 8 GiB, the first size too large for eleven
  // octal digits, has 2 in field[7] and zeros after it.
  if ((field[0] & 0x7f) != 0 || field[1] != 0 || field[2] != 0 || field[3] != 0) return false;
  value = 0;
  for (size_t i = 4; i < size_size; ++i) value = value << 8 | field[i];
  return true;
}

// The checksum field counts as spaces, so the sum is the same before and after it is filled in.
// header_for relies on this when writing, header_block when checking.
unsigned int header_sum(const unsigned char* block) {
  unsigned int sum = 0;
  for (size_t i = 0; i < tar_block_bytes; ++i) {
    bool in_field = i >= checksum_offset && i < checksum_offset + checksum_size;
    sum += in_field ? ' ' : block[i];
  }
  return sum;
}

std::string_view name_of(const unsigned char* block) {
  const char* name = reinterpret_cast<const char*>(block + name_offset);
  return {name, strnlen(name, name_size)};
}

// The value of `key` in pax records ("LEN key=value\n" each); false when
// the records are malformed or hold no such key.
bool pax_value(std::string_view records, std::string_view key, std::string_view& value) {
  bool found = false;
  while (!records.empty()) {
    uint64_t length = 0;
    auto [end, error] = std::from_chars(records.data(), records.data() + records.size(), length);
    size_t digits = static_cast<size_t>(end - records.data());
    // LEN counts the whole record, its own digits, the space and the newline included: "17
    // size=12345678\n" is 17 bytes. The order of the tests keeps both index reads inside `records`
    // and the subtraction below from wrapping.
    if (error != std::errc() || digits == 0 || length > records.size() || length <= digits + 1 ||
        records[digits] != ' ' || records[length - 1] != '\n') {
      return false;
    }
    std::string_view record = records.substr(digits + 1, length - digits - 2);
    records.remove_prefix(length);
    size_t equals = record.find('=');
    if (equals == std::string_view::npos) return false;
    if (record.substr(0, equals) == key) {
      // The loop goes on after a match, so the last record with the key counts, and a malformed
      // one further on still makes the result false.
      value = record.substr(equals + 1);
      found = true;
    }
  }
  return found;
}

std::string pax_record(std::string_view key, std::string_view value) {
  std::string text = std::string(key) + "=" + std::string(value) + "\n";
  // The length includes its own digits, so candidates are tried from the smallest up. For 97 bytes
  // of text, 99 would need 100 and 100 would need 101; 101 fits.
  size_t length = text.size() + 2;
  while (std::to_string(length).size() + 1 + text.size() != length) ++length;
  return std::to_string(length) + " " + text;
}

void break_scan(archive_scan& scan, std::string why) {
  // Broken is final: archive_feed takes nothing more, and archive_finish and archive_close return
  // false without touching `problem`.
  scan.phase = archive_phase::broken;
  scan.problem = std::move(why);
}

std::string at_byte(const archive_scan& scan) {
  // archive_feed has already counted the whole block when its header is parsed, so the header
  // began one block earlier.
  return " at byte " + std::to_string(scan.offset - tar_block_bytes);
}

// Bytes that belong to the archive's body: digested, and passed on when
// writing.
void take_body(archive_scan& scan, const unsigned char* data, size_t size) {
  sha256_update(&scan.digest, size, data);
  scan.body_bytes += size;
  if (scan.writing) scan.output.append(reinterpret_cast<const char*>(data), size);
}

void check_trailer(archive_scan& scan) {
  std::string_view comment;
  std::string_view records(scan.records.data(), static_cast<size_t>(scan.record_bytes));
  if (!pax_value(records, "comment", comment) || !comment.starts_with(comment_prefix)) {
    return break_scan(scan, "its trailer is damaged: it holds no checksum");
  }
  comment.remove_prefix(comment_prefix.size());
  // Trailer blocks stay out of the digest, so it still stands where archive_close read it: after
  // the last byte before the trailer.
  const std::string expected = archive_digest_hex(scan.digest);
  if (comment.size() < expected.size() || comment.substr(0, expected.size()) != expected) {
    return break_scan(scan, "its checksum does not match its content: the archive is damaged");
  }
  comment.remove_prefix(expected.size());
  const std::string length = " bytes:" + std::to_string(scan.body_bytes);
  if (comment != length) {
    return break_scan(scan, "its trailer is damaged: the length it gives differs");
  }
  scan.phase = archive_phase::end;
}

void end_records(archive_scan& scan);

void header_block(archive_scan& scan, const unsigned char* block) {
  if (all_zero(block)) {
    if (scan.writing) {
      scan.phase = archive_phase::end;  // tar's end, which the trailer replaces
      return;
    }
    return break_scan(scan, scan.members == 0
                                ? "it holds no tar archive"
                                : "it ends without the trailer that a backup ends with: it was "
                                  "cut short, or was not made by vessmark backup");
  }
  uint64_t stored = 0, size = 0;
  if (!octal_field(block + checksum_offset, checksum_size, stored) || stored != header_sum(block)) {
    return break_scan(scan, scan.members == 0 ? "it is not a tar archive"
                                              : "a header is damaged" + at_byte(scan));
  }
  if (memcmp(block + magic_offset, "ustar", 5) != 0) {
    return break_scan(scan, "a header" + at_byte(scan) + " is not in the POSIX tar format");
  }
  if (!size_field(block, size)) return break_scan(scan, "a header" + at_byte(scan) + " gives no size");
  const char type = static_cast<char>(block[type_offset]);
  // Recognised ahead of take_body, which keeps the trailer's own header out of the digest that it
  // carries.
  if (!scan.writing && type == 'g' && name_of(block) == archive_trailer_name) {
    if (size > most_extended_header_bytes) return break_scan(scan, "its trailer is damaged");
    scan.phase = archive_phase::trailer;
    scan.record_bytes = size;
    scan.left = padded(size);
    scan.records.clear();
    if (scan.left == 0) check_trailer(scan);
    return;
  }
  take_body(scan, block, tar_block_bytes);
  ++scan.members;
  scan.in_attributes = !scan.writing && type == 'g' && name_of(block) == archive_attributes_name;
  if (type == 'x' || scan.in_attributes) {
    // The size comes from the input itself; the limit bounds what `records` can gather in memory.
    if (size > most_extended_header_bytes) {
      return break_scan(scan, "an extended header" + at_byte(scan) + " is too large");
    }
    scan.phase = archive_phase::extended;
    scan.record_bytes = size;
    scan.left = padded(size);
    scan.records.clear();
    // An empty header has no block of records: the next block is a header.
    if (scan.left == 0) end_records(scan);
    return;
  }
  if (type != 'g') ++scan.entries;
  // A pax size replaces the header's own for the next member, as for a file too large for the
  // field. A global header in between keeps its own size and leaves the pending one waiting.
  if (scan.has_pending_size && type != 'g') size = scan.pending_size;
  if (type != 'g') scan.has_pending_size = false;
  scan.left = padded(size);
  if (scan.left > 0) scan.phase = archive_phase::member_data;
}

// An extended header's records are all in: what they say counts.
void end_records(archive_scan& scan) {
  std::string_view value;
  if (scan.in_attributes) {
    scan.in_attributes = false;
    if (!pax_value(scan.records, "comment", value) || !value.starts_with(attributes_prefix)) {
      return break_scan(scan, "its list of file flags and sockets is damaged");
    }
    scan.attributes = std::string(value.substr(attributes_prefix.size()));
    scan.phase = archive_phase::header;
    return;
  }
  uint64_t size = 0;
  if (pax_value(scan.records, "size", value)) {
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), size);
    if (error != std::errc() || end != value.data() + value.size()) {
      return break_scan(scan, "an extended header gives a size that is no number");
    }
    scan.pending_size = size;
    scan.has_pending_size = true;
  }
  scan.phase = archive_phase::header;
}

void records_block(archive_scan& scan, const unsigned char* block) {
  // Padding is kept out of `records`, where pax_value would take its zeros for a malformed record.
  // With 512-byte blocks, 700 bytes of records take 512 from the first block and 188 from the
  // second.
  uint64_t wanted = scan.record_bytes - scan.records.size();
  scan.records.append(reinterpret_cast<const char*>(block),
                      static_cast<size_t>(std::min<uint64_t>(wanted, tar_block_bytes)));
  scan.left -= tar_block_bytes;
  if (scan.left > 0) return;
  if (scan.phase == archive_phase::trailer) return check_trailer(scan);
  end_records(scan);
}

void end_block(archive_scan& scan, const unsigned char* block) {
  if (!all_zero(block)) {
    return break_scan(scan, scan.writing ? "tar wrote data after the end of its archive"
                                         : "it goes on after its trailer");
  }
  ++scan.zero_blocks;
}

void take_block(archive_scan& scan, const unsigned char* block) {
  switch (scan.phase) {
    case archive_phase::header:
      return header_block(scan, block);
    case archive_phase::extended:
      take_body(scan, block, tar_block_bytes);
      return records_block(scan, block);
    case archive_phase::trailer:
      return records_block(scan, block);
    case archive_phase::end:
      return end_block(scan, block);
    // Neither phase gets here: archive_feed consumes member data itself and stops at a broken
    // scan.
    case archive_phase::member_data:
    case archive_phase::broken:
      break;
  }
}

}  // namespace

archive_scan::archive_scan() { sha256_init(&digest); }

void archive_feed(archive_scan& scan, const void* data, size_t size) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  while (size > 0 && scan.phase != archive_phase::broken) {
    // `left` includes the padding, so member data ends on a block boundary and `partial` is empty
    // whenever this branch runs. Data may come in pieces of any size.
    if (scan.phase == archive_phase::member_data) {
      size_t count = static_cast<size_t>(std::min<uint64_t>(scan.left, size));
      take_body(scan, bytes, count);
      scan.offset += count;
      scan.left -= count;
      if (scan.left == 0) scan.phase = archive_phase::header;
      bytes += count;
      size -= count;
      continue;
    }
    size_t count = std::min(size, tar_block_bytes - scan.partial_bytes);
    memcpy(scan.partial + scan.partial_bytes, bytes, count);
    scan.partial_bytes += count;
    scan.offset += count;
    bytes += count;
    size -= count;
    if (scan.partial_bytes < tar_block_bytes) continue;
    scan.partial_bytes = 0;
    take_block(scan, scan.partial);
  }
}

bool archive_finish(archive_scan& scan) {
  if (scan.phase == archive_phase::broken) return false;
  // Two zero blocks are the least that may follow the trailer; archive_close can write more to
  // fill a record.
  if (scan.phase == archive_phase::end && scan.zero_blocks >= 2 && scan.partial_bytes == 0) {
    return true;
  }
  // An unfinished block has not been through end_block, so its bytes are looked at here: after the
  // trailer, a nonzero one is extra data, while zeros alone mean that the padding was cut.
  const bool trailing_data =
      std::any_of(scan.partial, scan.partial + scan.partial_bytes, [](unsigned char c) { return c != 0; });
  if (scan.offset == 0) {
    break_scan(scan, "it is empty");
  } else if (scan.phase == archive_phase::end && trailing_data) {
    break_scan(scan, "it goes on after its trailer");
  } else if (scan.phase == archive_phase::end || scan.phase == archive_phase::trailer) {
    break_scan(scan, "it is cut short at its end, after " + std::to_string(scan.offset) + " bytes");
  } else {
    break_scan(scan, "it is cut short after " + std::to_string(scan.offset) +
                         " bytes, before the trailer that a backup ends with");
  }
  return false;
}

namespace {

// A ustar header of `type` for `size` bytes of records, as tar makes one.
std::string header_for(const char* name, char type, size_t size) {
  // `name` must fit its 100-byte field and `size` eleven octal digits. The other fields are
  // constants, so equal arguments give equal headers.
  unsigned char header[tar_block_bytes] = {};
  memcpy(header + name_offset, name, strlen(name));
  memcpy(header + 100, "0000644", 8);
  memcpy(header + 108, "0000000", 8);
  memcpy(header + 116, "0000000", 8);
  char field[size_size];
  snprintf(field, sizeof field, "%011llo", static_cast<unsigned long long>(size));
  memcpy(header + size_offset, field, size_size);
  memcpy(header + 136, "00000000000", 12);
  header[type_offset] = static_cast<unsigned char>(type);
  // The literal is in two parts because "\000" would be read as one octal escape; this way the
  // version digits "00" follow the NUL.
  memcpy(header + magic_offset, "ustar\0" "00", 8);
  char checksum[checksum_size];
  // Computed once the other fields are in place. Six digits suffice: 512 bytes of 255 sum to
  // 130560, or 377000 in octal.
  snprintf(checksum, sizeof checksum, "%06o", header_sum(header));
  memcpy(header + checksum_offset, checksum, 7);
  header[checksum_offset + 7] = ' ';
  return std::string(reinterpret_cast<const char*>(header), tar_block_bytes);
}

// A pax global header of `name` with the one record, padded to whole blocks.
std::string global_header(const char* name, const std::string& records) {
  std::string member = header_for(name, 'g', records.size()) + records;
  member.append(static_cast<size_t>(padded(records.size()) - records.size()), '\0');
  return member;
}

}  // namespace

bool archive_close(archive_scan& scan, const std::string& lines) {
  if (scan.phase == archive_phase::broken) return false;
  if (scan.phase != archive_phase::end || scan.partial_bytes != 0) {
    break_scan(scan, "tar's output ended before the end of its archive");
    return false;
  }
  if (!lines.empty()) {
    const std::string member = global_header(
        archive_attributes_name, pax_record("comment", std::string(attributes_prefix) + lines));
    // This must come before the digest is read below, so that the trailer covers the attributes
    // and its byte count matches what a reader counts.
    take_body(scan, reinterpret_cast<const unsigned char*>(member.data()), member.size());
  }
  const std::string trailer = global_header(
      archive_trailer_name,
      pax_record("comment", std::string(comment_prefix) + archive_digest_hex(scan.digest) +
                                " bytes:" + std::to_string(scan.body_bytes)));
  scan.output += trailer;
  // Makes room for two zero blocks, then rounds up to a whole record. With 512-byte blocks and
  // 10240-byte records, a body of 20480 and a trailer of 1024 make 22528, rounded up to 30720, so
  // 9216 zeros are appended.
  uint64_t total = scan.body_bytes + trailer.size() + 2 * tar_block_bytes;
  total = (total + tar_record_bytes - 1) / tar_record_bytes * tar_record_bytes;
  scan.output.append(static_cast<size_t>(total - scan.body_bytes - trailer.size()), '\0');
  return true;
}

std::string archive_digest_hex(const struct sha256_ctx& digest) {
  // sha256_digest resets the context that it finishes, so it works on a copy and the scan's
  // running digest stays usable.
  struct sha256_ctx copy = digest;
  uint8_t bytes[SHA256_DIGEST_SIZE];
  sha256_digest(&copy, sizeof bytes, bytes);
  static const char hex[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += hex[b >> 4];
    text += hex[b & 15];
  }
  return text;
}
