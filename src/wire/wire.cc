/*
 * Joins an account, a key identifier and a secret into one key text, and splits such a text again.
 * ComposeKey drops the "acc_" and "key_" prefixes and ParseKey puts them back.
 */
#include "wire.h"

namespace vesk::wire {

namespace {

std::string_view WithoutPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

}  // namespace

std::string ComposeKey(std::string_view account, std::string_view key, std::string_view secret) {
  std::string out(kKeyPrefix);
  out += WithoutPrefix(account, "acc_");
  out += '_';
  out += WithoutPrefix(key, "key_");
  out += '_';
  out += secret;
  return out;
}

std::optional<KeyParts> ParseKey(std::string_view key) {
  if (!key.starts_with(kKeyPrefix)) return std::nullopt;
  key.remove_prefix(kKeyPrefix.size());
  const size_t a = key.find('_');
  if (a == std::string_view::npos || a == 0) return std::nullopt;
  const size_t k = key.find('_', a + 1);
  if (k == std::string_view::npos || k == a + 1) return std::nullopt;
  // The secret is everything after the second underscore, so it may hold underscores itself; only
  // its length is checked.
  const std::string_view secret = key.substr(k + 1);
  if (secret.size() != kSecretLength) return std::nullopt;
  return KeyParts{"acc_" + std::string(key.substr(0, a)),
                  "key_" + std::string(key.substr(a + 1, k - a - 1)), std::string(secret)};
}

}  // namespace vesk::wire
