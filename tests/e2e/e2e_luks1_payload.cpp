// Writes an image into the payload of a LUKS1 container image, encrypted as
// dm-crypt writes it with aes-xts-plain64 and a 256-bit volume key, so that
// an end-to-end test gets an encrypted root without device-mapper on the
// host (which has none):
//
//   e2e-luks1-payload VOLUME-KEY-FILE PLAIN-IMAGE CONTAINER-IMAGE PAYLOAD-SECTOR
//
// The container is made by `cryptsetup luksFormat --type luks1 --cipher
// aes-xts-plain64 --key-size 256 --volume-key-file VOLUME-KEY-FILE`, and
// PAYLOAD-SECTOR is its "Payload offset". Sector n of the payload is
// encrypted with the tweak n (plain64: little-endian, 512-byte sectors).
#include <nettle/xts.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr size_t sector = 512;
constexpr size_t key_bytes = 32;

int fail(const std::string& text) {
  std::fprintf(stderr, "e2e-luks1-payload: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    return fail("usage: e2e-luks1-payload VOLUME-KEY-FILE PLAIN-IMAGE CONTAINER-IMAGE PAYLOAD-SECTOR");
  }
  std::ifstream key_file(argv[1], std::ios::binary);
  std::vector<uint8_t> key((std::istreambuf_iterator<char>(key_file)), {});
  if (key.size() != key_bytes) return fail(std::string("the volume key must be 32 bytes: ") + argv[1]);
  std::ifstream plain(argv[2], std::ios::binary);
  if (!plain) return fail(std::string("cannot read ") + argv[2]);
  std::fstream container(argv[3], std::ios::binary | std::ios::in | std::ios::out);
  if (!container) return fail(std::string("cannot open ") + argv[3]);
  const uint64_t payload = std::stoull(argv[4]) * sector;

  struct xts_aes128_key xts;
  xts_aes128_set_encrypt_key(&xts, key.data());
  container.seekp(static_cast<std::streamoff>(payload));
  std::vector<uint8_t> in(sector), out(sector);
  for (uint64_t number = 0;; ++number) {
    plain.read(reinterpret_cast<char*>(in.data()), sector);
    if (plain.gcount() == 0) break;
    if (static_cast<size_t>(plain.gcount()) != sector) return fail("the image is not whole sectors");
    uint8_t tweak[16] = {};
    for (int i = 0; i < 8; ++i) tweak[i] = static_cast<uint8_t>(number >> (8 * i));
    xts_aes128_encrypt_message(&xts, tweak, sector, out.data(), in.data());
    container.write(reinterpret_cast<const char*>(out.data()), sector);
    if (!container) return fail(std::string("cannot write ") + argv[3]);
  }
  container.flush();
  return container ? 0 : fail(std::string("cannot write ") + argv[3]);
}
