// SHA-256 on top of the OpenSSL digest interface.
#include "txu_elf/sha256.hpp"

#include <cassert>
#include <cerrno>
#include <utility>

#include <openssl/evp.h>

namespace txu_elf {

// Holds the OpenSSL context behind the pointer, which the header declares only as an incomplete
// type; the destructor frees the context, also when create() fails after allocating it.
struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
  bool finished = false;
  ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::expected<Sha256, ElfError> Sha256::create() {
  auto state = std::make_unique<State>();
  state->context = EVP_MD_CTX_new();
  // A failed allocation and a failed SHA-256 setup both come back as ENOMEM.
  if (state->context == nullptr || EVP_DigestInit_ex(state->context, EVP_sha256(), nullptr) != 1) {
    return std::unexpected(ElfError::Io{std::error_code(ENOMEM, std::generic_category())});
  }
  return Sha256(std::move(state));
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  // `finished` only feeds these assertions: feeding or finishing after finish() is a precondition
  // violation checked in debug builds.
  assert(!state_->finished);
  if (!bytes.empty()) EVP_DigestUpdate(state_->context, bytes.data(), bytes.size());
}

void Sha256::update(std::string_view text) {
  update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::array<std::uint8_t, 32> Sha256::finish() {
  assert(!state_->finished);
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->context, digest.data(), &length);
  assert(length == digest.size());
  state_->finished = true;
  return digest;
}

std::string Sha256::finish_hex() {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  // High nibble first, so byte 0xA7 gives "a7"; the 32 bytes give 64 digits.
  for (std::uint8_t byte : finish()) {
    text += digits[byte >> 4];
    text += digits[byte & 0xF];
  }
  return text;
}

}  // namespace txu_elf
