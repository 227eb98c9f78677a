// SSH public keys as the operator gives them and as the store holds them:
// what dropbear would accept, their fingerprints, and texts that are safe to
// show on a terminal. vessmark-api and vessmark-client both judge a key with
// check_public_key, so that the client refuses exactly what the service
// would refuse, before anything is sent.
#pragma once

#include <string>
#include <string_view>

// One authorized_keys line taken apart: [OPTIONS] TYPE BASE64 [COMMENT].
struct ssh_public_key {
  std::string options;  // empty when the line has none
  std::string type;
  std::string base64;
  std::string comment;
  std::string blob;  // the decoded base64
};

// dropbear's bounds for RSA moduli, which the help text names too.
inline constexpr size_t min_rsa_bits = 1024;
inline constexpr size_t max_rsa_bits = 4096;

// Checks a key that the operator wants stored: one line of TYPE BASE64
// [COMMENT], of a type the initrd's dropbear accepts, whose data is a whole
// key of that type: integers positive and in their shortest form, an RSA
// modulus of 1024 to 4096 bits with an odd exponent of at least 3, points on
// their curves, a security key's application named. The forced command that
// the service puts in front of every key may be there; other options may not.
// Returns the reason for a refusal, or an empty text with `key` filled. The
// reason may quote the input as it is: show it through escaped_for_terminal.
std::string check_public_key(std::string_view text, ssh_public_key& key);

// Takes a stored line apart without judging the key; false when the line is
// not TYPE BASE64 [COMMENT] after its options, or BASE64 does not decode.
bool split_key_line(std::string_view line, ssh_public_key& key);

// "TYPE BASE64" or "TYPE BASE64 COMMENT": what is sent to the service, and
// what it stores behind the forced command.
std::string key_line_of(const ssh_public_key& key);

// As `ssh-keygen -l` shows it: "SHA256:" and the unpadded base64 of the
// SHA-256 of the key's data.
std::string sha256_fingerprint(std::string_view blob);

// The text with every control character, invalid UTF-8 byte and character
// that reorders the display written as an escape (\r, \x1b, \u202e), and
// backslashes doubled, so that what the terminal shows is what is stored.
std::string escaped_for_terminal(std::string_view text);
