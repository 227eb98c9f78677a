#include "common/ssh_public_key.h"

#include <gmp.h>
#include <nettle/base64.h>
#include <nettle/ecc-curve.h>
#include <nettle/ecc.h>
#include <nettle/sha2.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "common/shared_constants.h"  // the service's forced command

namespace {

// What the wire format of each accepted type holds after its name, and the
// curve an ECDSA key must name. The installed dropbear (2022.83) also takes
// ssh-dss, which is left out: DSA keys are 1024 bits, obsolete and refused
// by current OpenSSH.
enum class layout { ed25519, ecdsa, rsa, sk_ed25519, sk_ecdsa };

struct key_type {
  const char* name;
  layout shape;
  const char* curve;                   // ECDSA only
  size_t coordinate_length;            // ECDSA: bytes of each coordinate
  const ecc_curve* (*curve_of)(void);  // ECDSA: nettle's curve
};

constexpr key_type accepted_types[] = {
    {"ssh-ed25519", layout::ed25519, nullptr, 0, nullptr},
    {"ecdsa-sha2-nistp256", layout::ecdsa, "nistp256", 32, nettle_get_secp_256r1},
    {"ecdsa-sha2-nistp384", layout::ecdsa, "nistp384", 48, nettle_get_secp_384r1},
    {"ecdsa-sha2-nistp521", layout::ecdsa, "nistp521", 66, nettle_get_secp_521r1},
    {"ssh-rsa", layout::rsa, nullptr, 0, nullptr},
    {"sk-ssh-ed25519@openssh.com", layout::sk_ed25519, nullptr, 0, nullptr},
    {"sk-ecdsa-sha2-nistp256@openssh.com", layout::sk_ecdsa, "nistp256", 32,
     nettle_get_secp_256r1},
};

constexpr size_t ed25519_point_length = 32;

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

// At most `limit` bytes of `word`, not cut inside a UTF-8 sequence, so that
// a reason quoting it stays text that JSON can carry.
std::string_view quoted_part(std::string_view word, size_t limit = 40) {
  if (word.size() <= limit) return word;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(word[end]) & 0xc0) == 0x80) --end;
  return word.substr(0, end);
}

std::optional<std::string> decode_base64(std::string_view text) {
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

std::string encode_base64(std::string_view data) {
  std::string out(BASE64_ENCODE_RAW_LENGTH(data.size()), '\0');
  base64_encode_raw(out.data(), data.size(), reinterpret_cast<const uint8_t*>(data.data()));
  return out;
}

// The SSH wire format: strings and multi-precision integers, each a 32-bit
// big-endian length and that many bytes.
struct wire_reader {
  std::string_view rest;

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

// An mpint that is greater than zero and written as the SSH wire format
// demands: two's complement, no sign bit set, no zero byte in front that
// the sign bit does not need. Anything else is a second spelling of some
// number, which no key generator writes.
bool positive_shortest_mpint(std::string_view value) {
  if (value.empty() || (static_cast<uint8_t>(value[0]) & 0x80) != 0) return false;
  if (value[0] != '\0') return true;
  return value.size() > 1 && (static_cast<uint8_t>(value[1]) & 0x80) != 0;
}

size_t mpint_bits(std::string_view value) {
  size_t at = 0;
  while (at < value.size() && value[at] == '\0') ++at;
  if (at == value.size()) return 0;
  size_t bits = (value.size() - at - 1) * 8;
  for (auto top = static_cast<uint8_t>(value[at]); top != 0; top >>= 1) ++bits;
  return bits;
}

bool mpint_odd(std::string_view value) {
  return !value.empty() && (static_cast<uint8_t>(value.back()) & 1) != 0;
}

// Both in their shortest form: the longer is the larger, else the bytes say.
bool mpint_less(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

struct mpz_value {
  mpz_t value;
  mpz_value() { mpz_init(value); }
  explicit mpz_value(unsigned long from) { mpz_init_set_ui(value, from); }
  ~mpz_value() { mpz_clear(value); }
  mpz_value(const mpz_value&) = delete;
  mpz_value& operator=(const mpz_value&) = delete;
};

void import_big_endian(mpz_t target, std::string_view bytes) {
  mpz_import(target, bytes.size(), 1, 1, 1, 0, bytes.data());
}

// An uncompressed point (0x04, X, Y) on the key's curve, as nettle sees it.
bool ecdsa_point_on_curve(const key_type& type, std::string_view point) {
  const size_t coordinate = type.coordinate_length;
  mpz_value x, y;
  import_big_endian(x.value, point.substr(1, coordinate));
  import_big_endian(y.value, point.substr(1 + coordinate, coordinate));
  struct ecc_point on_curve;
  ecc_point_init(&on_curve, type.curve_of());
  const bool valid = ecc_point_set(&on_curve, x.value, y.value) == 1;
  ecc_point_clear(&on_curve);
  return valid;
}

// Ed25519 arithmetic modulo p = 2^255 - 19 on -x^2 + y^2 = 1 + d x^2 y^2.
struct ed25519_field {
  mpz_value p, d, t, u, v;
  ed25519_field() {
    mpz_ui_pow_ui(p.value, 2, 255);
    mpz_sub_ui(p.value, p.value, 19);
    // d = -121665 / 121666
    mpz_set_ui(t.value, 121666);
    mpz_invert(t.value, t.value, p.value);
    mpz_mul_si(d.value, t.value, -121665);
    mpz_mod(d.value, d.value, p.value);
  }
  // (x, y) + (x, y) in place, with the complete Edwards formulas: their
  // denominators never vanish because d is not a square modulo p.
  void double_point(mpz_t x, mpz_t y) {
    mpz_value xy, dxy, x3, y3;
    mpz_mul(xy.value, x, y);
    mpz_mul(dxy.value, xy.value, xy.value);
    mpz_mul(dxy.value, dxy.value, d.value);
    mpz_mod(dxy.value, dxy.value, p.value);
    // x3 = 2xy / (1 + d x^2 y^2)
    mpz_add_ui(t.value, dxy.value, 1);
    mpz_invert(t.value, t.value, p.value);
    mpz_mul_2exp(x3.value, xy.value, 1);
    mpz_mul(x3.value, x3.value, t.value);
    // y3 = (y^2 + x^2) / (1 - d x^2 y^2)
    mpz_ui_sub(t.value, 1, dxy.value);
    mpz_mod(t.value, t.value, p.value);
    mpz_invert(t.value, t.value, p.value);
    mpz_mul(u.value, y, y);
    mpz_addmul(u.value, x, x);
    mpz_mul(y3.value, u.value, t.value);
    mpz_mod(x, x3.value, p.value);
    mpz_mod(y, y3.value, p.value);
  }
};

enum class ed25519_point_kind { valid, not_on_curve, small_order };

// Decodes the point as RFC 8032 does (y little-endian below the sign bit of
// x) and refuses a non-canonical y, a y for which no x exists, the sign of a
// zero x, and the eight points of small order (all-zero bytes are one), which
// no private key has.
ed25519_point_kind classify_ed25519_point(std::string_view encoded) {
  std::string little(encoded);
  const bool negative = (static_cast<uint8_t>(little[31]) & 0x80) != 0;
  little[31] = static_cast<char>(static_cast<uint8_t>(little[31]) & 0x7f);
  ed25519_field field;
  mpz_value x, y, x2, exponent;
  mpz_import(y.value, little.size(), -1, 1, -1, 0, little.data());
  if (mpz_cmp(y.value, field.p.value) >= 0) return ed25519_point_kind::not_on_curve;
  // x^2 = (y^2 - 1) / (d y^2 + 1)
  mpz_mul(field.u.value, y.value, y.value);
  mpz_mul(field.v.value, field.u.value, field.d.value);
  mpz_sub_ui(field.u.value, field.u.value, 1);
  mpz_add_ui(field.v.value, field.v.value, 1);
  mpz_mod(field.v.value, field.v.value, field.p.value);
  mpz_invert(field.v.value, field.v.value, field.p.value);
  mpz_mul(x2.value, field.u.value, field.v.value);
  mpz_mod(x2.value, x2.value, field.p.value);
  if (mpz_sgn(x2.value) == 0) {
    if (negative) return ed25519_point_kind::not_on_curve;
  } else if (mpz_jacobi(x2.value, field.p.value) != 1) {
    return ed25519_point_kind::not_on_curve;
  }
  // A square root, as p = 5 mod 8 allows: x2^((p+3)/8), times sqrt(-1) when
  // that squares to -x2. Its sign does not matter for the order.
  mpz_add_ui(exponent.value, field.p.value, 3);
  mpz_fdiv_q_2exp(exponent.value, exponent.value, 3);
  mpz_powm(x.value, x2.value, exponent.value, field.p.value);
  mpz_mul(field.t.value, x.value, x.value);
  mpz_mod(field.t.value, field.t.value, field.p.value);
  if (mpz_cmp(field.t.value, x2.value) != 0) {
    mpz_sub_ui(exponent.value, field.p.value, 1);
    mpz_fdiv_q_2exp(exponent.value, exponent.value, 2);
    mpz_value two(2), root;
    mpz_powm(root.value, two.value, exponent.value, field.p.value);
    mpz_mul(x.value, x.value, root.value);
    mpz_mod(x.value, x.value, field.p.value);
  }
  // Of small order when 8 times the point is the neutral element (0, 1).
  for (int i = 0; i < 3; ++i) field.double_point(x.value, y.value);
  if (mpz_sgn(x.value) == 0 && mpz_cmp_ui(y.value, 1) == 0) return ed25519_point_kind::small_order;
  return ed25519_point_kind::valid;
}

std::string check_ed25519_point(std::string_view point) {
  switch (classify_ed25519_point(point)) {
    case ed25519_point_kind::valid:
      return "";
    case ed25519_point_kind::not_on_curve:
      return "its ed25519 public key is not a point of the curve";
    case ed25519_point_kind::small_order:
      break;
  }
  return "its ed25519 public key is a point of small order (all zeros is one), which no private "
         "key has";
}

std::string check_ecdsa_point(const key_type& type, std::string_view point) {
  if (point.size() != 1 + 2 * type.coordinate_length || point[0] != '\x04') {
    return std::string("its public key is not an uncompressed ") + type.curve +
           " point (the byte 0x04 and two coordinates of " +
           std::to_string(type.coordinate_length) + " bytes)";
  }
  if (!ecdsa_point_on_curve(type, point)) {
    return std::string("its public key is not a point of the curve ") + type.curve;
  }
  return "";
}

std::string check_rsa_numbers(std::string_view exponent, std::string_view modulus) {
  if (!positive_shortest_mpint(exponent) || !positive_shortest_mpint(modulus)) {
    return "its RSA exponent and modulus are not both positive integers in their shortest form";
  }
  const size_t bits = mpint_bits(modulus);
  if (bits < min_rsa_bits) {
    return "it is an RSA key of " + std::to_string(bits) + " bits, and dropbear needs at least " +
           std::to_string(min_rsa_bits);
  }
  if (bits > max_rsa_bits) {
    return "it is an RSA key of " + std::to_string(bits) + " bits; the initrd takes RSA keys of " +
           std::to_string(min_rsa_bits) + " to " + std::to_string(max_rsa_bits) + " bits";
  }
  if (!mpint_odd(modulus)) return "its RSA modulus is even, which no RSA key has";
  if (!mpint_odd(exponent) || mpint_bits(exponent) < 2) {
    return "its RSA exponent is even or 1; an RSA public exponent is odd and at least 3";
  }
  if (!mpint_less(exponent, modulus)) return "its RSA exponent is not less than its modulus";
  return "";
}

// Empty when the data is a whole key of `type`, else what is wrong with it.
std::string check_blob(const key_type& type, std::string_view blob) {
  wire_reader reader{blob};
  std::optional<std::string_view> name = reader.next();
  if (!name) return "its data does not begin with a key type";
  if (*name != type.name) {
    return "its data is of type \"" + std::string(quoted_part(*name)) + "\", not " + type.name;
  }
  const std::string damaged = std::string("its data is not a whole ") + type.name +
                              " key (cut short or damaged?)";
  std::string wrong;
  switch (type.shape) {
    case layout::ed25519:
    case layout::sk_ed25519: {
      std::optional<std::string_view> point = reader.next();
      if (!point || point->size() != ed25519_point_length) return damaged;
      wrong = check_ed25519_point(*point);
      break;
    }
    case layout::ecdsa:
    case layout::sk_ecdsa: {
      std::optional<std::string_view> curve = reader.next();
      std::optional<std::string_view> point = reader.next();
      if (!curve || *curve != type.curve || !point) return damaged;
      wrong = check_ecdsa_point(type, *point);
      break;
    }
    case layout::rsa: {
      std::optional<std::string_view> exponent = reader.next();
      std::optional<std::string_view> modulus = reader.next();
      if (!exponent || !modulus) return damaged;
      wrong = check_rsa_numbers(*exponent, *modulus);
      break;
    }
  }
  if (!wrong.empty()) return wrong;
  if (type.shape == layout::sk_ed25519 || type.shape == layout::sk_ecdsa) {
    // The security key signs for this application; dropbear compares it.
    std::optional<std::string_view> application = reader.next();
    if (!application) return damaged;
    if (application->empty()) return "its security-key application is empty";
  }
  if (!reader.rest.empty()) return damaged;
  return "";
}

// Splits off the options of an authorized_keys line: everything up to the
// first blank outside double quotes. False when a quote is not closed.
bool take_options(std::string_view& line, std::string& options) {
  bool quoted = false;
  size_t at = 0;
  for (; at < line.size(); ++at) {
    if (line[at] == '\\' && quoted && at + 1 < line.size()) {
      ++at;
    } else if (line[at] == '"') {
      quoted = !quoted;
    } else if (!quoted && is_blank(line[at])) {
      break;
    }
  }
  if (quoted) return false;
  options = std::string(line.substr(0, at));
  line.remove_prefix(at);
  return true;
}

void skip_blanks(std::string_view& text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
}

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
  key.comment = std::string(rest);
  return !key.base64.empty();
}

// The first character that may not be shown raw, with its place; -1 when
// there is none.
long first_control(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return static_cast<long>(i);
  }
  return -1;
}

}  // namespace

bool split_key_line(std::string_view line, ssh_public_key& key) {
  key = {};
  skip_blanks(line);
  std::string_view probe = line;
  std::string_view first = take_word(probe);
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

std::string check_public_key(std::string_view text, ssh_public_key& key) {
  key = {};
  long control = first_control(text);
  if (control >= 0) {
    const auto at = static_cast<size_t>(control);
    if (text[at] == '\n') return "an SSH key is one line; the input holds several";
    return "it holds the control character " + std::string(text.substr(at, 1)) +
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
      return "it begins with options (" + std::string(quoted_part(first)) +
             "): they would stand behind the forced command and the key would never log in; "
             "give only TYPE BASE64 [COMMENT]";
    }
    if (first == "ssh-dss") return "DSA keys (ssh-dss) are obsolete and not accepted";
    return "\"" + std::string(quoted_part(first)) +
           "\" is not a key type that the initrd's SSH server accepts (" + accepted_list() + ")";
  }
  key.type = type->name;
  if (!take_base64_and_comment(rest, key)) return "the key's base64 data is missing after its type";
  std::optional<std::string> blob = decode_base64(key.base64);
  if (!blob || encode_base64(*blob) != key.base64) {
    return "its key data is not base64 as ssh-keygen writes it (cut short or damaged?)";
  }
  key.blob = std::move(*blob);
  return check_blob(*type, key.blob);
}

std::string key_line_of(const ssh_public_key& key) {
  std::string line = key.type + " " + key.base64;
  if (!key.comment.empty()) line += " " + key.comment;
  return line;
}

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
      if (c >= 0xf5) length = 0;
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
