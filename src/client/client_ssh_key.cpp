/*
 * Takes SSH public key lines apart, judges whether a key is usable, and builds the texts that show
 * one. Both parsers cut words off the front of a string_view and decode the base64 into the key's
 * blob. check_public_key is strict: it also walks the blob field by field against the table of
 * accepted types and returns a sentence saying what is wrong, or an empty string. split_key_line
 * is lenient: it allows leading options and types outside the table, and returns only true or
 * false. Pieces of the input pass through escaped_for_terminal before they enter a message.
 */
#include "client/client_ssh_key.h"

#include <nettle/base64.h>
#include <nettle/sha2.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "shared_constants.h"  // the service's forced command

namespace {

// What the wire format of each accepted type holds after its name, and the
// curve an ECDSA key must name. The installed dropbear (2022.83) also takes
// ssh-dss, which is left out: DSA keys are 1024 bits, obsolete and refused
// by current OpenSSH.
enum class layout { ed25519, ecdsa, rsa, sk_ed25519, sk_ecdsa };

struct key_type {
  const char* name;
  layout shape;
  const char* curve;      // ECDSA only
  // One byte 0x04, then two coordinates of the curve's size: 1 + 2 * 32 = 65 for nistp256, 1 + 2 *
  // 48 = 97 for nistp384, and 1 + 2 * 66 = 133 for nistp521, whose 521 bits round up to 66 bytes.
  size_t point_length;    // ECDSA: an uncompressed point
};

constexpr key_type accepted_types[] = {
    {"ssh-ed25519", layout::ed25519, nullptr, 0},
    {"ecdsa-sha2-nistp256", layout::ecdsa, "nistp256", 65},
    {"ecdsa-sha2-nistp384", layout::ecdsa, "nistp384", 97},
    {"ecdsa-sha2-nistp521", layout::ecdsa, "nistp521", 133},
    {"ssh-rsa", layout::rsa, nullptr, 0},
    {"sk-ssh-ed25519@openssh.com", layout::sk_ed25519, nullptr, 0},
    {"sk-ecdsa-sha2-nistp256@openssh.com", layout::sk_ecdsa, "nistp256", 65},
};

// dropbear refuses shorter RSA moduli.
constexpr size_t min_rsa_bits = 1024;

// The whole name must match. The pointer leads into the constant table, so it stays valid; null
// means that the type is not accepted.
const key_type* find_type(std::string_view name) {
  for (const key_type& type : accepted_types) {
    if (name == type.name) return &type;
  }
  return nullptr;
}

std::string accepted_list() {
  std::string list;
  for (const key_type& type : accepted_types) {
    if (!list.empty()) list += ", ";
    list += type.name;
  }
  return list;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::optional<std::string> decode_base64(std::string_view text) {
  // An upper bound, cut to the real size below: 8 characters ending in "==" reserve (8 + 1) * 6 /
  // 8 = 6 bytes but decode to 4.
  std::string out(BASE64_DECODE_LENGTH(text.size()), '\0');
  struct base64_decode_ctx context;
  base64_decode_init(&context);
  size_t length = out.size();
  if (!base64_decode_update(&context, &length, reinterpret_cast<uint8_t*>(out.data()),
                            text.size(), text.data()) ||
      !base64_decode_final(&context)) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The raw encoder writes padding but no terminating zero, so the string is sized to exactly what
// it writes: 32 bytes give 44 characters.
std::string encode_base64(std::string_view data) {
  std::string out(BASE64_ENCODE_RAW_LENGTH(data.size()), '\0');
  base64_encode_raw(out.data(), data.size(), reinterpret_cast<const uint8_t*>(data.data()));
  return out;
}

// The SSH wire format: strings and multi-precision integers, each a 32-bit
// big-endian length and that many bytes.
struct wire_reader {
  std::string_view rest;

  // Cuts the next field off `rest`, so calls must follow the order of the format. The bytes 00 00
  // 00 0b give length 11, and the next 11 bytes are returned. Nothing comes back when the length
  // or the field is cut short. The result is a view into the blob, which must outlive it.
  std::optional<std::string_view> next() {
    if (rest.size() < 4) return std::nullopt;
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<uint8_t>(rest[i]);
    rest.remove_prefix(4);
    if (length > rest.size()) return std::nullopt;
    std::string_view field = rest.substr(0, length);
    rest.remove_prefix(length);
    return field;
  }
};

// Significant bits of a big-endian number, without leading zero bytes such as the one that keeps
// an mpint positive. For 01 00 01 the two lower bytes count 16 and the top byte 1, so 17; a zero
// or empty value gives 0.
size_t mpint_bits(std::string_view value) {
  size_t at = 0;
  while (at < value.size() && value[at] == '\0') ++at;
  if (at == value.size()) return 0;
  size_t bits = (value.size() - at - 1) * 8;
  for (auto top = static_cast<uint8_t>(value[at]); top != 0; top >>= 1) ++bits;
  return bits;
}

// Empty when the data is a whole key of `type`, else what is wrong with it.
std::string check_blob(const key_type& type, std::string_view blob) {
  wire_reader reader{blob};
  std::optional<std::string_view> name = reader.next();
  if (!name) return "its data does not begin with a key type";
  // The type stands twice in a key line, as text and inside the data; a key whose two names differ
  // is refused.
  if (*name != type.name) {
    return "its data is of type \"" + escaped_for_terminal(*name) + "\", not " + type.name;
  }
  const std::string damaged = std::string("its data is not a whole ") + type.name +
                              " key (cut short or damaged?)";
  switch (type.shape) {
    case layout::ed25519:
    case layout::sk_ed25519: {
      std::optional<std::string_view> point = reader.next();
      if (!point || point->size() != 32) return damaged;
      break;
    }
    case layout::ecdsa:
    case layout::sk_ecdsa: {
      std::optional<std::string_view> curve = reader.next();
      std::optional<std::string_view> point = reader.next();
      // The size is compared before the first byte is read, so an empty point never gets indexed.
      if (!curve || *curve != type.curve || !point || point->size() != type.point_length ||
          (*point)[0] != '\x04') {
        return damaged;
      }
      break;
    }
    case layout::rsa: {
      std::optional<std::string_view> exponent = reader.next();
      std::optional<std::string_view> modulus = reader.next();
      if (!exponent || !modulus || mpint_bits(*exponent) == 0) return damaged;
      size_t bits = mpint_bits(*modulus);
      if (bits < min_rsa_bits) {
        return "it is an RSA key of " + std::to_string(bits) +
               " bits, and dropbear needs at least " + std::to_string(min_rsa_bits);
      }
      break;
    }
  }
  // The hardware-backed types carry one more string after the point. It must be present, but its
  // content is not compared; it has to be read here so that the check for leftover bytes holds for
  // these types too.
  if (type.shape == layout::sk_ed25519 || type.shape == layout::sk_ecdsa) {
    std::optional<std::string_view> application = reader.next();
    if (!application) return damaged;
  }
  // Bytes behind the last field mean that the data is not exactly one key.
  if (!reader.rest.empty()) return damaged;
  return "";
}

// Splits off the options of an authorized_keys line: everything up to the
// first blank outside double quotes. False when a quote is not closed.
bool take_options(std::string_view& line, std::string& options) {
  bool quoted = false;
  size_t at = 0;
  for (; at < line.size(); ++at) {
    // Inside quotes a backslash takes the next character with it, so \" does not end the quoted
    // part.
    if (line[at] == '\\' && quoted && at + 1 < line.size()) {
      ++at;
    } else if (line[at] == '"') {
      quoted = !quoted;
    } else if (!quoted && is_blank(line[at])) {
      break;
    }
  }
  if (quoted) return false;
  // For `command="a b",no-pty ssh-rsa AAAA` the options are `command="a b",no-pty`, and the line
  // goes on with the blank before ssh-rsa. When a quote stays open, neither argument is changed.
  options = std::string(line.substr(0, at));
  line.remove_prefix(at);
  return true;
}

void skip_blanks(std::string_view& text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
}

// Also drops the blanks behind the word, so that calls can follow one another. The text must not
// start with a blank, or the word comes out empty; it is empty at the end of the text too.
std::string_view take_word(std::string_view& text) {
  size_t end = 0;
  while (end < text.size() && !is_blank(text[end])) ++end;
  std::string_view word = text.substr(0, end);
  text.remove_prefix(end);
  skip_blanks(text);
  return word;
}

// What lies after the type: BASE64 [COMMENT], trailing blanks dropped.
bool take_base64_and_comment(std::string_view rest, ssh_public_key& key) {
  skip_blanks(rest);
  key.base64 = std::string(take_word(rest));
  while (!rest.empty() && is_blank(rest.back())) rest.remove_suffix(1);
  // What is left after the base64 word is the comment as a whole, with its inner blanks kept.
  key.comment = std::string(rest);
  return !key.base64.empty();
}

// The first character that may not be shown raw, with its place; -1 when
// there is none.
long first_control(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x80 up pass, so a comment may hold UTF-8. A tab counts as a control character
    // here, although is_blank accepts it as a separator.
    if (c < 0x20 || c == 0x7f) return static_cast<long>(i);
  }
  return -1;
}

}  // namespace

bool split_key_line(std::string_view line, ssh_public_key& key) {
  key = {};
  skip_blanks(line);
  // The first word is read from a copy, because `line` must still be whole if that word turns out
  // to begin the options.
  std::string_view probe = line;
  std::string_view first = take_word(probe);
  // A word that looks like a key type means there are no options, even when the type is not in the
  // table: ssh-dss passes here. The fields inside the blob are not checked. When the result is
  // false, `key` may be partly filled.
  if (find_type(first) == nullptr && !first.starts_with("ssh-") && !first.starts_with("ecdsa-") &&
      !first.starts_with("sk-")) {
    if (!take_options(line, key.options)) return false;
    skip_blanks(line);
  }
  key.type = std::string(take_word(line));
  if (key.type.empty() || !take_base64_and_comment(line, key)) return false;
  std::optional<std::string> blob = decode_base64(key.base64);
  if (!blob || blob->empty()) return false;
  key.blob = std::move(*blob);
  return true;
}

// An empty result means that the key is accepted and `key` is filled; after a refusal it may hold
// only some of its fields. The text must come without its line end, since any newline is refused.
std::string check_public_key(std::string_view text, ssh_public_key& key) {
  key = {};
  long control = first_control(text);
  if (control >= 0) {
    const auto at = static_cast<size_t>(control);
    if (text[at] == '\n') return "an SSH key is one line; the input holds several";
    return "it holds the control character " + escaped_for_terminal(text.substr(at, 1)) +
           " at byte " + std::to_string(at + 1) + "; an SSH key is printable text only";
  }
  std::string_view rest = text;
  skip_blanks(rest);
  const std::string forced = std::string(forced_command_prefix) + " ";
  if (rest.starts_with(forced)) rest.remove_prefix(forced.size());  // the service adds it again
  std::string_view first = take_word(rest);
  const key_type* type = find_type(first);
  if (type == nullptr) {
    if (first.find_first_of("=\",") != std::string_view::npos) {
      return "it begins with options (" + escaped_for_terminal(first.substr(0, 40)) +
             "): they would stand behind the forced command and the key would never log in; "
             "give only TYPE BASE64 [COMMENT]";
    }
    if (first == "ssh-dss") return "DSA keys (ssh-dss) are obsolete and not accepted";
    return "\"" + escaped_for_terminal(first.substr(0, 40)) +
           "\" is not a key type that the initrd's SSH server accepts (" + accepted_list() + ")";
  }
  key.type = type->name;
  if (!take_base64_and_comment(rest, key)) return "the key's base64 data is missing after its type";
  std::optional<std::string> blob = decode_base64(key.base64);
  // Encoding the decoded bytes again must give the same text to the last character, so only the
  // one standard spelling of a key is accepted.
  if (!blob || encode_base64(*blob) != key.base64) {
    return "its key data is not base64 as ssh-keygen writes it (cut short or damaged?)";
  }
  key.blob = std::move(*blob);
  return check_blob(*type, key.blob);
}

// Leaves the options out and joins the parts with single spaces, whatever blanks the input had
// between them.
std::string key_line_of(const ssh_public_key& key) {
  std::string line = key.type + " " + key.base64;
  if (!key.comment.empty()) line += " " + key.comment;
  return line;
}

// Hashes the decoded key data, not its base64 text. The 32-byte digest encodes to 44 characters,
// and without the closing "=" 43 remain, the form that ssh-keygen -l shows.
std::string sha256_fingerprint(std::string_view blob) {
  struct sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, blob.size(), reinterpret_cast<const uint8_t*>(blob.data()));
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&context, sizeof digest, digest);
  std::string text = encode_base64({reinterpret_cast<const char*>(digest), sizeof digest});
  while (!text.empty() && text.back() == '=') text.pop_back();
  return "SHA256:" + text;
}

std::string escaped_for_terminal(std::string_view text) {
  std::string out;
  char escape[12];
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    // Doubling a real backslash keeps it apart from the escapes written below.
    if (c == '\\') {
      out += "\\\\";
      ++i;
    } else if (c == '\r' || c == '\n' || c == '\t') {
      out += c == '\r' ? "\\r" : c == '\n' ? "\\n" : "\\t";
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      // One UTF-8 sequence: its length from the lead byte, then continuation
      // bytes; anything else is shown byte by byte.
      size_t length = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
      // Lead bytes from 0xf5 up would otherwise fall into the three-byte case above.
      if (c >= 0xf5) length = 0;
      // Keeps the lead byte's payload: 5, 4 or 3 bits for sequences of 2, 3 or 4 bytes. Overlong
      // two-byte forms need no later test, as the leads 0xc0 and 0xc1 already got length 0.
      uint32_t point = length == 2 ? c & 0x1f : length == 3 ? c & 0x0f : c & 0x07;
      bool whole = length != 0 && i + length <= text.size();
      for (size_t k = 1; whole && k < length; ++k) {
        auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xc0) != 0x80) whole = false;
        point = point << 6 | (next & 0x3f);
      }
      // Overlong forms, surrogates and points past U+10FFFF are not UTF-8.
      if (whole && ((length == 3 && point < 0x800) || (length == 4 && point < 0x10000) ||
                    (point >= 0xd800 && point <= 0xdfff) || point > 0x10ffff)) {
        whole = false;
      }
      if (!whole) {
        snprintf(escape, sizeof escape, "\\x%02x", c);
        out += escape;
        // Only the lead byte is used up; the bytes after it are examined afresh, so a valid
        // character behind a broken one is still shown.
        ++i;
        continue;
      }
      // C1 controls, and the marks that reorder what follows them.
      if (point <= 0x9f || (point >= 0x202a && point <= 0x202e) ||
          (point >= 0x2066 && point <= 0x2069)) {
        snprintf(escape, sizeof escape, "\\u%04x", point);
        out += escape;
      } else {
        out.append(text.substr(i, length));
      }
      i += length;
    }
  }
  return out;
}
