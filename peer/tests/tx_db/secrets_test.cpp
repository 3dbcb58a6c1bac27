// At-rest encryption of LLM server secrets and their records.
#include "tx_db/secrets.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "peer/tests/support/scoped_env.hpp"
#include "peer/tests/support/tx_db_fixture.hpp"
#include "platform/crypto/sha256.hpp"
#include "tx_db/server_secrets.hpp"
#include "tx_db/table_ops.hpp"

namespace zurera {
namespace {

using test::ScopedEnv;

// Each byte holds its own index, so the value differs from an all-zero KeyFileSecret everywhere
// but in the first byte; the key derivation test relies on that difference.
const tx_db::KeyFileSecret kFileSecret = [] {
  tx_db::KeyFileSecret secret{};
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i);
  return secret;
}();

// The form without a file secret is compared with a digest built by hand, which fixes the order of
// the parts: label, computer name, peer id, service id. The form with a file secret is only
// compared with itself under other inputs.
TEST(SecretCipher, KeyDerivation) {
  ScopedEnv computer("COMPUTERNAME", "box");
  // The digest part is SHA-256 over the parts joined without separators.
  EXPECT_EQ(derive_secret_storage_key(std::string("peer"), std::string("svc")),
            platform::crypto::sha256(std::string(kSecretStorageLabel) + "box" + "peersvc"));
  // The label goes into each derived key, so a change to its text would leave secrets that are
  // already stored unreadable.
  EXPECT_EQ(kSecretStorageLabel.size(), 27u);
  // An absent identity part adds nothing to the digest, so it gives the same key as an empty
  // string.
  EXPECT_EQ(derive_secret_storage_key(kFileSecret, std::nullopt, std::nullopt),
            derive_secret_storage_key(kFileSecret, std::string(), std::string()));
  // With no separators, "ab" + "c" and "a" + "bc" both join to "abc" and give one key.
  EXPECT_EQ(derive_secret_storage_key(kFileSecret, std::string("ab"), std::string("c")),
            derive_secret_storage_key(kFileSecret, std::string("a"), std::string("bc")));
  EXPECT_NE(derive_secret_storage_key(kFileSecret, std::nullopt, std::nullopt),
            derive_secret_storage_key(tx_db::KeyFileSecret{}, std::nullopt, std::nullopt));
  {
    // With neither COMPUTERNAME nor HOSTNAME set, the fixed word "zurera" stands in for the
    // computer name.
    ScopedEnv none("COMPUTERNAME", std::nullopt);
    ScopedEnv host("HOSTNAME", std::nullopt);
    EXPECT_EQ(derive_secret_storage_key(std::nullopt, std::nullopt),
              platform::crypto::sha256(std::string(kSecretStorageLabel) + "zurera"));
    // A HOSTNAME that is set but empty still counts as set: the fallback word is not used, and the
    // digest covers the label alone.
    ScopedEnv set_host("HOSTNAME", "");
    EXPECT_EQ(derive_secret_storage_key(std::nullopt, std::nullopt),
              platform::crypto::sha256(std::string(kSecretStorageLabel)));
  }
}

TEST(SecretCipher, SealAndOpen) {
  ScopedEnv computer("COMPUTERNAME", "box");
  // The same text sealed twice under the same key must differ in nonce and ciphertext, since each
  // call takes a fresh nonce.
  auto one = encrypt_stored_secret("sk-123", kFileSecret, std::string("peer"), std::nullopt);
  auto two = encrypt_stored_secret("sk-123", kFileSecret, std::string("peer"), std::nullopt);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->nonce.size(), 12u);
  // The six bytes of "sk-123" plus the 16 bytes that sealing adds make 22.
  EXPECT_EQ(one->ciphertext.size(), 6u + 16u);
  EXPECT_NE(one->nonce, two->nonce);
  EXPECT_NE(one->ciphertext, two->ciphertext);
  EXPECT_EQ(
      decrypt_stored_secret(one->nonce, one->ciphertext, kFileSecret, std::string("peer"), std::nullopt),
      std::string("sk-123"));

  // An empty secret seals to the 16 added bytes alone and opens as an empty string, not as an
  // error.
  auto empty = encrypt_stored_secret("", kFileSecret, std::nullopt, std::nullopt);
  EXPECT_EQ(empty->ciphertext.size(), 16u);
  EXPECT_EQ(decrypt_stored_secret(empty->nonce, empty->ciphertext, kFileSecret, std::nullopt, std::nullopt),
            std::string());

  // Counts as refused only when an error comes back with the expected prefix, so callers can tell
  // a failed decryption by its text.
  auto refused = [&](ByteView nonce, ByteView ciphertext, const std::optional<std::string>& peer) {
    auto plain = decrypt_stored_secret(nonce, ciphertext, kFileSecret, peer, std::nullopt);
    return !plain && plain.error().starts_with("decrypt failed: ");
  };
  // Anything shorter than the 16 added bytes cannot be a sealed text and must give an error too.
  for (std::size_t size = 0; size < 16; ++size) {
    EXPECT_TRUE(refused(one->nonce, Bytes(size, 0), std::string("peer"))) << size;
  }
  // A step of 7 over the 176 bits touches each of the 22 bytes at least once and moves through the
  // bit positions: bit 7 is the top bit of byte 0, bit 14 is bit 6 of byte 1, and the last one,
  // 175, is the top bit of byte 21.
  for (std::size_t bit = 0; bit < one->ciphertext.size() * 8; bit += 7) {
    Bytes flipped = one->ciphertext;
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_TRUE(refused(one->nonce, flipped, std::string("peer"))) << bit;
  }
  Bytes nonce = one->nonce;
  nonce[3] ^= 1;
  EXPECT_TRUE(refused(nonce, one->ciphertext, std::string("peer")));
  // A nonce of the wrong length, 11 bytes instead of 12, comes back as the same kind of error.
  EXPECT_TRUE(refused(Bytes(11, 0), one->ciphertext, std::string("peer")));
  EXPECT_TRUE(refused(one->nonce, one->ciphertext, std::string("other")));
  {
    // The computer name is read when the key is derived, so a renamed computer no longer opens
    // what it sealed before.
    ScopedEnv renamed("COMPUTERNAME", "other-box");
    EXPECT_TRUE(refused(one->nonce, one->ciphertext, std::string("peer")));
  }
}

// Pins the computer name for the length of each test, because it is part of the storage key under
// which the secrets are sealed and opened.
class ServerSecrets : public test::TxDbTest {
 protected:
  ScopedEnv computer_{"COMPUTERNAME", "box"};
};

TEST_F(ServerSecrets, SetGetHasDelete) {
  // A secret that was never set is a successful read without a value; the error side is left for
  // real failures.
  EXPECT_EQ(*wait(tx_db_get_api_key(db(), "srv", "peer", "svc")), std::nullopt);
  EXPECT_FALSE(*wait(tx_db_has_api_key(db(), "srv")));
  ASSERT_TRUE(wait(tx_db_set_api_key(db(), "srv", "first", "peer", "svc")));
  ASSERT_TRUE(wait(tx_db_set_api_key(db(), "srv", "second", "peer", "svc")));
  EXPECT_EQ(*wait(tx_db_get_api_key(db(), "srv", "peer", "svc")), std::optional<std::string>("second"));
  ASSERT_TRUE(wait(tx_db_set_admin_token(db(), "srv", "admin", "peer", "svc")));
  ASSERT_TRUE(wait(tx_db_delete_api_key(db(), "srv")));
  // Deleting a secret that is already gone succeeds, so callers need not check first.
  ASSERT_TRUE(wait(tx_db_delete_api_key(db(), "srv")));
  EXPECT_FALSE(*wait(tx_db_has_api_key(db(), "srv")));
  // The API key and the admin token of one server are separate records: deleting the first leaves
  // the second.
  EXPECT_TRUE(*wait(tx_db_has_admin_token(db(), "srv")));
  EXPECT_EQ(*wait(tx_db_get_admin_token(db(), "srv", "peer", "svc")), std::optional<std::string>("admin"));
  // An empty secret is a stored value, distinct from no secret at all.
  ASSERT_TRUE(wait(tx_db_set_api_key(db(), "srv", "", std::nullopt, std::nullopt)));
  EXPECT_EQ(*wait(tx_db_get_api_key(db(), "srv", std::nullopt, std::nullopt)),
            std::optional<std::string>(""));
}

TEST_F(ServerSecrets, NoPlainSecretInTheFileAndAKeyFileBesideIt) {
  const std::string secret = "sk-very-secret-api-key-123";
  ASSERT_TRUE(wait(tx_db_set_api_key(db(), "srv", secret, "peer", std::nullopt)));
  db_.reset();  // close the file
  // The write-ahead log is searched along with the main file, since recent writes may still sit
  // there.
  const std::string bytes = test::read_file(db_path()) + test::read_file(db_path().string() + "-wal");
  EXPECT_EQ(bytes.find(secret), std::string::npos);
  const auto key_file = db_path().string() + kTxDbKeyFileSuffix;
  struct stat info {};
  ASSERT_EQ(::stat(key_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 32);

  // Held in an optional so that the database can be closed below, before its key file is removed.
  std::optional<TxDb> reopened;
  {
    auto opened = open_tx_db_at(db_path().string());
    ASSERT_TRUE(opened) << opened.error();
    reopened.emplace(std::move(*opened));
  }
  // The key file outlives the closed database, so the same identity reads the secret after a
  // reopen.
  EXPECT_EQ(*wait(tx_db_get_api_key(*reopened, "srv", "peer", std::nullopt)), std::optional(secret));

  // Another identity, or a lost key file: the secret no longer reads, with a notice.
  testing::internal::CaptureStderr();
  auto other = wait(tx_db_get_api_key(*reopened, "srv", "new-peer", std::nullopt));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().starts_with("decrypt failed: "));
  EXPECT_NE(err.find("LLM server srv"), std::string::npos);
  EXPECT_EQ(err.find(secret), std::string::npos);
  // The presence check does not decrypt, so it still answers true for a secret that cannot be
  // opened.
  EXPECT_TRUE(*wait(tx_db_has_api_key(*reopened, "srv")));
  reopened.reset();
  std::filesystem::remove(key_file);
  auto without_key = open_tx_db_at(db_path().string());
  ASSERT_TRUE(without_key);
  testing::internal::CaptureStderr();
  // The identity is the right one here, so the failure comes from the lost key file alone; opening
  // the database still worked.
  EXPECT_FALSE(wait(tx_db_get_api_key(*without_key, "srv", "peer", std::nullopt)));
  (void)testing::internal::GetCapturedStderr();
}

TEST_F(ServerSecrets, ReencryptedUnderANewIdentity) {
  ASSERT_TRUE(wait(tx_db_set_api_key(db(), "a", "key-a", std::nullopt, std::nullopt)));
  ASSERT_TRUE(wait(tx_db_set_admin_token(db(), "a", "token-a", std::nullopt, std::nullopt)));
  // Sealed under another identity than the one given as old below, so it cannot be opened there.
  // It is skipped without failing the call, and the count is 2: the key and the token of "a".
  ASSERT_TRUE(wait(tx_db_set_api_key(db(), "b", "key-b", "elsewhere", std::nullopt)));
  auto count = wait(tx_db_reencrypt_server_secrets(db(), std::nullopt, std::nullopt, "peer", "svc"));
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 2u);
  EXPECT_EQ(*wait(tx_db_get_api_key(db(), "a", "peer", "svc")), std::optional<std::string>("key-a"));
  EXPECT_EQ(*wait(tx_db_get_admin_token(db(), "a", "peer", "svc")), std::optional<std::string>("token-a"));
  // The skipped record was left as it was and still opens under its own identity.
  EXPECT_EQ(*wait(tx_db_get_api_key(db(), "b", "elsewhere", std::nullopt)),
            std::optional<std::string>("key-b"));
}

TEST_F(ServerSecrets, ADamagedKeyFileFailsTheSecretsOnly) {
  // Five bytes where the key file must hold 32.
  test::write_file(db_path().string() + kTxDbKeyFileSuffix, "short");
  auto set = wait(tx_db_set_api_key(db(), "srv", "x", std::nullopt, std::nullopt));
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().find("expected a file of 32 bytes"), std::string::npos) << set.error();
  // The failed set stored nothing, and the presence check works without a usable key file.
  EXPECT_FALSE(*wait(tx_db_has_api_key(db(), "srv")));
}

}  // namespace
}  // namespace zurera
