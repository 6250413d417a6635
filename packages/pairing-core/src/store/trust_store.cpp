/*
 * Keeps invitations, paired devices and their source grants in an SQLite database, and decides
 * which bearer tokens are accepted. An invitation is created with a list of sources, redeemed for
 * a device credential that inherits them, and that credential is later checked by authenticate.
 * Secrets are handed out in clear once and stored only as hashes. Methods share one connection
 * behind a lock, prepare what they can before taking it, and run multi-step writes in an immediate
 * transaction that an early return rolls back.
 */
#include "sorvane/pairing/trust_store.h"

#include <openssl/crypto.h>
#include <sqlite3.h>

#include <limits>
#include <ostream>
#include <utility>

#include "sorvane/base/saturating.h"
#include "sorvane/base/text.h"
#include "sorvane/pairing/trust_store_format.h"

namespace sorvane::pairing {
namespace fmt = trust_format;

// The number is 0x53565052, the ASCII codes of S, V, P and R. Databases already written carry it,
// so with another value open would refuse them.
static_assert(fmt::kApplicationId == 1398165586, "application_id must be the bytes SVPR");

namespace {

std::unexpected<PairingError> db_error(const sqlite::Error& error) {
  return std::unexpected(PairingError::database(error));
}

// Decodes one UTF-8 scalar at `at` of text already known to be valid UTF-8.
char32_t decode_at(std::string_view text, std::size_t& at) {
  const auto b0 = static_cast<unsigned char>(text[at]);
  if (b0 < 0x80) {
    at += 1;
    return b0;
  }
  // The lead byte gives the number of continuation bytes, and the shifted mask keeps its payload
  // bits. For C3 A9, extra is 1 and the mask 0x1F, so cp starts at 3 and becomes (3 << 6) | 0x29 =
  // 0xE9.
  int extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : 1;
  char32_t cp = b0 & (0x3F >> extra);
  at += 1;
  for (int i = 0; i < extra; ++i, ++at) cp = (cp << 6) | (static_cast<unsigned char>(text[at]) & 0x3F);
  return cp;
}

// The Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The device name as stored: trimmed of white space at both ends, 1 to 64
// characters, none below U+0020 nor in U+007F..U+009F. Nothing when refused.
std::optional<std::string> clean_device_name(std::string_view raw) {
  // This check must come first, because decode_at reads continuation bytes without testing for the
  // end of the text.
  if (!is_valid_utf8(raw)) return std::nullopt;
  // Byte offsets are kept beside each code point because the length limit counts characters while
  // the final cut is made in bytes.
  struct Char {
    std::size_t begin;
    std::size_t end;
    char32_t cp;
  };
  std::vector<Char> chars;
  for (std::size_t at = 0; at < raw.size();) {
    const std::size_t begin = at;
    const char32_t cp = decode_at(raw, at);
    chars.push_back({begin, at, cp});
  }
  std::size_t first = 0;
  std::size_t last = chars.size();
  while (first < last && is_unicode_space(chars[first].cp)) ++first;
  while (last > first && is_unicode_space(chars[last - 1].cp)) --last;
  // For two spaces, "Tab" and two more spaces, first is 2 and last is 5, so count is 3. A name of
  // white space alone ends with count 0 and is refused.
  const std::size_t count = last - first;
  if (count < 1 || count > fmt::kMaxDeviceNameChars) return std::nullopt;
  for (std::size_t i = first; i < last; ++i) {
    const char32_t c = chars[i].cp;
    // Trimming has already removed tabs and line breaks at the ends, so this refuses those left
    // inside the name.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return std::nullopt;
  }
  return std::string(raw.substr(chars[first].begin, chars[last - 1].end - chars[first].begin));
}

bool is_invitation_token(std::string_view token) {
  return token.size() >= fmt::kMinTokenBytes && token.size() <= fmt::kMaxTokenBytes &&
         secret::is_token_alphabet(token);
}

// Constant-time equality of a presented hash and a stored one. A stored value
// of another length is simply different (its length is not secret).
bool same_hash(const SecretHash& presented, std::string_view stored) {
  // The length test also keeps CRYPTO_memcmp from reading past a shorter stored value.
  if (stored.size() != presented.size()) return false;
  return CRYPTO_memcmp(presented.data(), stored.data(), presented.size()) == 0;
}

}  // namespace

std::string_view auth_failure_name(AuthFailure failure) {
  switch (failure) {
    case AuthFailure::Unauthenticated:
      return "unauthenticated";
    case AuthFailure::Revoked:
      return "revoked";
    case AuthFailure::Unavailable:
      return "unavailable";
  }
  // Reached only by a value outside the enumeration, which is then reported as a service failure
  // and not as a verdict on the credential.
  return "unavailable";
}

bool is_valid_source_id(std::string_view source_id) {
  // Every accepted character is one ASCII byte, so this byte limit is a character limit too.
  if (source_id.empty() || source_id.size() > fmt::kMaxSourceIdBytes) return false;
  for (char c : source_id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// GoogleTest picks up PrintTo when it prints a value, so the token is masked here to keep it out
// of test output.
void PrintTo(const NewInvitation& invitation, std::ostream* out) {
  *out << "NewInvitation{token=<secret>, expires_at=" << invitation.expires_at << "}";
}

void PrintTo(const IssuedCredential& issued, std::ostream* out) {
  *out << "IssuedCredential{device_id=" << issued.device_id << ", credential=<secret>, sources=[";
  for (std::size_t i = 0; i < issued.sources.size(); ++i) *out << (i ? ", " : "") << issued.sources[i];
  *out << "], expires_at=" << issued.expires_at << "}";
}

TrustStore::TrustStore(sqlite::Connection conn, std::shared_ptr<const Clock> clock,
                       std::shared_ptr<const RandomSource> random)
    : clock_(std::move(clock)), random_(std::move(random)), conn_(std::move(conn)) {}

std::expected<std::shared_ptr<TrustStore>, PairingError> TrustStore::open(const std::string& path,
                                                                          std::shared_ptr<const Clock> clock,
                                                                          std::shared_ptr<const RandomSource> random) {
  // Null is allowed for both helpers and selects the system random source and the system clock.
  if (random == nullptr) random = system_random_shared();
  if (clock == nullptr) clock = std::make_shared<SystemClock>();

  // SQLITE_OPEN_URI lets the path also be a "file:" URI with its own parameters.
  auto conn = sqlite::Connection::open(path, sqlite::Connection::default_flags() | SQLITE_OPEN_URI);
  if (!conn) return db_error(conn.error());
  // Set before the transaction begins, so that a write lock held by another process is waited for
  // instead of failing at once.
  if (auto set = conn->busy_timeout(fmt::kBusyTimeoutMs); !set) return db_error(set.error());

  {
    // Everything up to the commit runs in one immediate transaction; an early
    // return rolls it back, so a refused database is left as it was.
    auto txn = sqlite::Transaction::begin(*conn, sqlite::Transaction::Kind::Immediate);
    if (!txn) return db_error(txn.error());
    // Both markers are read with the write lock held. If two processes open a new file together,
    // the second one waits, then finds the finished schema and takes the first branch below.
    auto user_version = conn->query_int(fmt::kReadUserVersion);
    if (!user_version) return db_error(user_version.error());
    auto application_id = conn->query_int(fmt::kReadApplicationId);
    if (!application_id) return db_error(application_id.error());
    const auto version = static_cast<std::int32_t>(*user_version);
    const auto app_id = static_cast<std::int32_t>(*application_id);

    // Three cases are told apart: a database of this store and version, an untouched one with both
    // markers 0, and anything else, which is refused.
    if (version == fmt::kUserVersion) {
      if (app_id != fmt::kApplicationId) return std::unexpected(PairingError::unsupported_schema());
    } else if (version == 0 && app_id == 0) {
      auto tables = conn->query_int(fmt::kCountUserTables);
      if (!tables) return db_error(tables.error());
      // Both markers are 0 by default in SQLite, so existing tables mean the file belongs to some
      // other program that never set them.
      if (*tables != 0) return std::unexpected(PairingError::unsupported_schema());
      if (auto made = conn->exec(fmt::kCreateSchema); !made) return db_error(made.error());
      if (auto set = conn->exec(fmt::kSetApplicationId); !set) return db_error(set.error());
      if (auto set = conn->exec(fmt::kSetUserVersion); !set) return db_error(set.error());
    } else {
      return std::unexpected(PairingError::unsupported_schema());
    }
    // Tables and markers become visible together, so a database with the current version also has
    // its whole schema.
    if (auto done = txn->commit(); !done) return db_error(done.error());
  }
  if (auto set = conn->exec(fmt::kConnectionPragmas); !set) return db_error(set.error());

  return std::shared_ptr<TrustStore>(new TrustStore(std::move(*conn), std::move(clock), std::move(random)));
}

// The guard gives its holder sole use of the connection and must live as long as the statements
// made from it. A poisoned lock is reported as an error value.
std::expected<TrustStore::Guard, PairingError> TrustStore::lock() const {
  auto guard = conn_.lock();
  if (!guard) return std::unexpected(PairingError::invalid_input(input_detail::kStorePoisoned));
  return std::move(*guard);
}

std::expected<NewInvitation, PairingError> TrustStore::create_invitation(std::uint64_t lifetime_secs,
                                                                         std::span<const std::string> sources) const {
  if (lifetime_secs < fmt::kMinInvitationLifetime || lifetime_secs > fmt::kMaxInvitationLifetime) {
    return std::unexpected(PairingError::invalid_input(input_detail::kInvitationLifetime));
  }
  if (sources.empty() || sources.size() > fmt::kMaxSourcesPerInvitation) {
    return std::unexpected(PairingError::invalid_input(input_detail::kSourceIds));
  }
  for (const auto& source : sources) {
    if (!is_valid_source_id(source)) return std::unexpected(PairingError::invalid_input(input_detail::kSourceIds));
  }

  auto token = Secret::random(*random_);
  if (!token) return std::unexpected(token.error());
  // Only this hash is stored. redeem_invitation has to use the same label, or its lookup would not
  // find the row.
  const auto token_hash = secret::hash_secret(secret::kInvitationTokenLabel, token->view());
  if (!token_hash) return std::unexpected(token_hash.error());

  const std::int64_t now = clock_->now_unix();
  // At time 1000 with a lifetime of 600 this gives 1600. A sum past the 64-bit range stops at the
  // limit instead of wrapping into the past.
  const std::int64_t expires_at = saturating_add(now, static_cast<std::int64_t>(lifetime_secs));

  auto guard = lock();
  if (!guard) return std::unexpected(guard.error());
  sqlite::Connection& conn = **guard;
  // Taking the write lock up front keeps another process from adding an invitation between the
  // count and the insert, which would break the limit.
  auto txn = sqlite::Transaction::begin(conn, sqlite::Transaction::Kind::Immediate);
  if (!txn) return db_error(txn.error());

  {
    auto purge = conn.prepare(fmt::kPurgeInvitations);
    if (!purge) return db_error(purge.error());
    // The cutoff lies kPurgeAfterSecs before now. The purge belongs to the same transaction, so it
    // is undone too if a later step fails.
    if (auto b = purge->bind(1, saturating_add(now, -fmt::kPurgeAfterSecs)); !b) return db_error(b.error());
    if (auto r = purge->run(); !r) return db_error(r.error());
  }
  {
    auto count = conn.prepare(fmt::kCountActiveInvitations);
    if (!count) return db_error(count.error());
    if (auto b = count->bind(1, now); !b) return db_error(b.error());
    auto row = count->step();
    if (!row) return db_error(row.error());
    // The new invitation is not yet in the count, so reaching the limit is already enough to
    // refuse.
    if (*row && count->column_int64(0) >= fmt::kMaxActiveInvitations) {
      return std::unexpected(PairingError::invalid_input(input_detail::kTooManyActiveInvitations));
    }
  }
  std::int64_t invitation_id = 0;
  {
    auto insert = conn.prepare(fmt::kInsertInvitation);
    if (!insert) return db_error(insert.error());
    if (auto b = insert->bind_blob(1, *token_hash); !b) return db_error(b.error());
    if (auto b = insert->bind(2, now); !b) return db_error(b.error());
    if (auto b = insert->bind(3, expires_at); !b) return db_error(b.error());
    if (auto r = insert->run(); !r) return db_error(r.error());
    // Must be read before the source rows are inserted, since each insert can change the
    // connection's last row id.
    invitation_id = conn.last_insert_rowid();
  }
  {
    auto insert = conn.prepare(fmt::kInsertInvitationSource);
    if (!insert) return db_error(insert.error());
    for (const auto& source : sources) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset. On the
      // first pass the reset changes nothing.
      if (auto r = insert->reset(); !r) return db_error(r.error());
      if (auto b = insert->bind_all(invitation_id, source); !b) return db_error(b.error());
      if (auto r = insert->run(); !r) return db_error(r.error());
    }
  }
  if (auto done = txn->commit(); !done) return db_error(done.error());
  // The token leaves only after the commit, so a caller never holds one whose row was rolled back.
  return NewInvitation{std::move(*token), expires_at};
}

std::expected<std::optional<IssuedCredential>, PairingError> TrustStore::redeem_invitation(
    std::string_view token, std::string_view device_name, std::int64_t credential_lifetime_secs) const {
  // A malformed token gets the same empty result as one with no active invitation. Errors are kept
  // for a bad device name and for failures of the store.
  if (!is_invitation_token(token)) return std::optional<IssuedCredential>();
  auto name = clean_device_name(device_name);
  if (!name) return std::unexpected(PairingError::invalid_input(input_detail::kDeviceName));
  const auto token_hash = secret::hash_secret(secret::kInvitationTokenLabel, token);
  if (!token_hash) return std::unexpected(token_hash.error());
  const std::int64_t now = clock_->now_unix();

  // The id, the credential and the hash are made before the lock is taken, so other callers do not
  // wait for this work.
  auto device_id = secret::random_id(*random_);
  if (!device_id) return std::unexpected(device_id.error());
  auto credential = Secret::random(*random_);
  if (!credential) return std::unexpected(credential.error());

  WipedString bearer_text;
  // Room for the id, the dot and the credential is reserved at once, so appending does not move
  // the secret and leave a copy in an older buffer.
  bearer_text.reserve(device_id->size() + 1 + credential->size());
  bearer_text.append(*device_id).append(".").append(credential->view());
  Secret bearer = Secret::copy_of(bearer_text);
  // The wipe covers the whole capacity, not just the current length.
  secret_memory::wipe(bearer_text.data(), bearer_text.capacity());
  // The hash covers the full "id.credential" text and not the credential alone. authenticate
  // hashes the presented token in the same form, so the two must change together.
  const auto credential_hash = secret::hash_secret(secret::kDeviceCredentialLabel, bearer.view());
  if (!credential_hash) return std::unexpected(credential_hash.error());
  const std::int64_t expires_at = saturating_add(now, credential_lifetime_secs);

  auto guard = lock();
  if (!guard) return std::unexpected(guard.error());
  sqlite::Connection& conn = **guard;
  auto txn = sqlite::Transaction::begin(conn, sqlite::Transaction::Kind::Immediate);
  if (!txn) return db_error(txn.error());

  std::int64_t invitation_id = 0;
  {
    auto find = conn.prepare(fmt::kFindActiveInvitation);
    if (!find) return db_error(find.error());
    if (auto b = find->bind_blob(1, *token_hash); !b) return db_error(b.error());
    if (auto b = find->bind(2, now); !b) return db_error(b.error());
    auto row = find->step();
    if (!row) return db_error(row.error());
    if (!*row) return std::optional<IssuedCredential>();
    invitation_id = find->column_int64(0);
  }
  {
    auto count = conn.query_int(fmt::kCountUnrevokedDevices);
    if (!count) return db_error(count.error());
    // This comes before the invitation is consumed, so a full device table does not use it up and
    // it can still be redeemed later if a place becomes free before it expires.
    if (*count >= fmt::kMaxUnrevokedDevices) return std::optional<IssuedCredential>();
  }
  {
    auto consume = conn.prepare(fmt::kConsumeInvitation);
    if (!consume) return db_error(consume.error());
    if (auto b = consume->bind_all(now, *device_id, invitation_id); !b) return db_error(b.error());
    if (auto r = consume->run(); !r) return db_error(r.error());
    // One changed row is the proof that this call consumed the invitation. Any other count leaves
    // by rollback and no device is created.
    if (conn.changes() != 1) return std::optional<IssuedCredential>();
  }
  {
    auto insert = conn.prepare(fmt::kInsertDevice);
    if (!insert) return db_error(insert.error());
    if (auto b = insert->bind_all(*device_id, *name); !b) return db_error(b.error());
    // bind_all has filled parameters 1 and 2, so the remaining ones continue at 3.
    if (auto b = insert->bind_blob(3, *credential_hash); !b) return db_error(b.error());
    if (auto b = insert->bind(4, now); !b) return db_error(b.error());
    if (auto b = insert->bind(5, expires_at); !b) return db_error(b.error());
    if (auto r = insert->run(); !r) return db_error(r.error());
  }
  {
    // The device gets its own copy of the invitation's grants, including those
    // grant_source_to_live added after the invitation was created.
    auto copy = conn.prepare(fmt::kCopyInvitationGrants);
    if (!copy) return db_error(copy.error());
    if (auto b = copy->bind_all(*device_id, invitation_id); !b) return db_error(b.error());
    if (auto r = copy->run(); !r) return db_error(r.error());
  }
  std::vector<std::string> sources;
  {
    // The list is read back from the device's rows inside the transaction, so the caller is told
    // what was really stored.
    auto read = conn.prepare(fmt::kDeviceSourcesSorted);
    if (!read) return db_error(read.error());
    if (auto b = read->bind(1, *device_id); !b) return db_error(b.error());
    for (;;) {
      auto row = read->step();
      if (!row) return db_error(row.error());
      if (!*row) break;
      sources.push_back(read->column_text(0));
    }
  }
  // The credential is returned only once its device is committed. Since just the hash is kept, a
  // credential lost by the caller cannot be read back.
  if (auto done = txn->commit(); !done) return db_error(done.error());
  return std::optional<IssuedCredential>(
      IssuedCredential{std::move(*device_id), std::move(bearer), std::move(sources), expires_at});
}

std::expected<std::vector<DeviceInfo>, PairingError> TrustStore::list_devices() const {
  auto guard = lock();
  if (!guard) return std::unexpected(guard.error());
  sqlite::Connection& conn = **guard;
  std::vector<DeviceInfo> devices;
  {
    auto list = conn.prepare(fmt::kListDevices);
    if (!list) return db_error(list.error());
    for (;;) {
      auto row = list->step();
      if (!row) return db_error(row.error());
      if (!*row) break;
      DeviceInfo device;
      device.device_id = list->column_text(0);
      device.name = list->column_text(1);
      device.created_at = list->column_int64(2);
      device.expires_at = list->column_int64(3);
      // A NULL column stays an empty optional, which marks a device that has not been revoked.
      device.revoked_at = list->column_optional_int64(4);
      devices.push_back(std::move(device));
    }
  }
  // The grants are read in a second pass with one statement reused for every device, so it is
  // prepared once and not per device.
  auto read = conn.prepare(fmt::kDeviceSourcesSorted);
  if (!read) return db_error(read.error());
  for (auto& device : devices) {
    if (auto r = read->reset(); !r) return db_error(r.error());
    if (auto b = read->bind(1, device.device_id); !b) return db_error(b.error());
    for (;;) {
      auto row = read->step();
      if (!row) return db_error(row.error());
      if (!*row) break;
      device.sources.push_back(read->column_text(0));
    }
  }
  return devices;
}

std::expected<bool, PairingError> TrustStore::revoke_device(std::string_view device_id) const {
  const std::int64_t now = clock_->now_unix();
  auto guard = lock();
  if (!guard) return std::unexpected(guard.error());
  sqlite::Connection& conn = **guard;
  auto txn = sqlite::Transaction::begin(conn, sqlite::Transaction::Kind::Immediate);
  if (!txn) return db_error(txn.error());
  auto revoke = conn.prepare(fmt::kRevokeDevice);
  if (!revoke) return db_error(revoke.error());
  if (auto b = revoke->bind_all(now, device_id); !b) return db_error(b.error());
  if (auto r = revoke->run(); !r) return db_error(r.error());
  // An update that changes no row is not an error. It still commits, and the caller gets false.
  const bool revoked = conn.changes() == 1;
  if (auto done = txn->commit(); !done) return db_error(done.error());
  return revoked;
}

std::expected<void, PairingError> TrustStore::grant_source_to_live(std::string_view source_id) const {
  if (!is_valid_source_id(source_id)) return std::unexpected(PairingError::invalid_input(input_detail::kSourceIds));
  const std::int64_t now = clock_->now_unix();
  auto guard = lock();
  if (!guard) return std::unexpected(guard.error());
  sqlite::Connection& conn = **guard;
  auto txn = sqlite::Transaction::begin(conn, sqlite::Transaction::Kind::Immediate);
  if (!txn) return db_error(txn.error());
  // Both statements take the source and the time in the same order, so one loop serves them.
  // Pending invitations are covered as well as devices, so a device that pairs later also gets the
  // source, and the single transaction keeps the two from drifting apart.
  for (sqlite::SqlText sql : {fmt::kGrantToLiveDevices, fmt::kGrantToActiveInvitations}) {
    auto grant = conn.prepare(sql);
    if (!grant) return db_error(grant.error());
    if (auto b = grant->bind_all(source_id, now); !b) return db_error(b.error());
    if (auto r = grant->run(); !r) return db_error(r.error());
  }
  if (auto done = txn->commit(); !done) return db_error(done.error());
  return {};
}

std::expected<bool, PairingError> TrustStore::grant_source_to_device(std::string_view device_id,
                                                                     std::string_view source_id) const {
  if (!is_valid_source_id(source_id)) return std::unexpected(PairingError::invalid_input(input_detail::kSourceIds));
  const std::int64_t now = clock_->now_unix();
  auto guard = lock();
  if (!guard) return std::unexpected(guard.error());
  sqlite::Connection& conn = **guard;
  {
    auto grant = conn.prepare(fmt::kGrantToDevice);
    if (!grant) return db_error(grant.error());
    if (auto b = grant->bind_all(device_id, source_id, now); !b) return db_error(b.error());
    if (auto r = grant->run(); !r) return db_error(r.error());
  }
  // The answer comes from counting the grant as it now stands and not from the number of changed
  // rows, so it does not depend on whether this call was the one that added it.
  auto count = conn.prepare(fmt::kCountLiveGrant);
  if (!count) return db_error(count.error());
  if (auto b = count->bind_all(device_id, source_id, now); !b) return db_error(b.error());
  auto row = count->step();
  if (!row) return db_error(row.error());
  return *row && count->column_int64(0) == 1;
}

std::expected<Principal, AuthFailure> TrustStore::authenticate(std::string_view token) const {
  // The first dot separates the two parts, so "abc.xyz" gives the id "abc" and the credential
  // "xyz".
  const std::size_t dot = token.find('.');
  if (dot == std::string_view::npos) return std::unexpected(AuthFailure::Unauthenticated);
  const std::string_view device_id = token.substr(0, dot);
  const std::string_view credential = token.substr(dot + 1);
  // Shape and length are settled before any hashing or database work, so a malformed token costs
  // little and never reaches the lock.
  if (device_id.empty() || device_id.size() > fmt::kMaxDeviceIdBytes || !secret::is_token_alphabet(device_id) ||
      credential.size() < fmt::kMinCredentialBytes || credential.size() > fmt::kMaxCredentialBytes ||
      !secret::is_token_alphabet(credential)) {
    return std::unexpected(AuthFailure::Unauthenticated);
  }
  const auto presented = secret::hash_secret(secret::kDeviceCredentialLabel, token);
  // From here on a failure of the store is Unavailable, so that a caller does not mistake it for a
  // rejected credential.
  if (!presented) return std::unexpected(AuthFailure::Unavailable);
  const std::int64_t now = clock_->now_unix();

  auto guard = lock();
  if (!guard) return std::unexpected(AuthFailure::Unavailable);
  sqlite::Connection& conn = **guard;

  bool found = false;
  std::string stored(presented->size(), '\0');  // compared also when the device is absent
  std::int64_t expires_at = 0;
  bool revoked = false;
  // The device statement stays un-reset until the grants are read, so both
  // reads share one read transaction: one set of file locks instead of two,
  // and one consistent view of the device and its grants.
  auto read = conn.prepare_cached(fmt::kDeviceCredential);
  {
    if (!read) return std::unexpected(AuthFailure::Unavailable);
    if (!read->bind(1, device_id)) return std::unexpected(AuthFailure::Unavailable);
    auto row = read->step();
    if (!row) return std::unexpected(AuthFailure::Unavailable);
    if (*row) {
      // A hash column of another type means a damaged row, which counts as a store failure and not
      // as a wrong credential.
      if (read->column_type(0) != SQLITE_BLOB) return std::unexpected(AuthFailure::Unavailable);
      found = true;
      stored = read->column_text(0);
      expires_at = read->column_int64(1);
      revoked = !read->column_is_null(2);
    }
  }
  const bool matches = same_hash(*presented, stored);
  // An unknown device and a wrong credential give the same answer, so the reply does not tell
  // which ids exist.
  if (!found || !matches) return std::unexpected(AuthFailure::Unauthenticated);
  // Tested after the hash, so only a caller with the right credential learns of the revocation. A
  // device both revoked and expired is reported as revoked.
  if (revoked) return std::unexpected(AuthFailure::Revoked);
  // The expiry second itself is already too late: with expires_at 1600, time 1599 passes and 1600
  // does not.
  if (now >= expires_at) return std::unexpected(AuthFailure::Unauthenticated);

  Principal principal;
  principal.device_id = std::string(device_id);
  auto sources = conn.prepare_cached(fmt::kDeviceSources);
  if (!sources) return std::unexpected(AuthFailure::Unavailable);
  if (!sources->bind(1, device_id)) return std::unexpected(AuthFailure::Unavailable);
  for (;;) {
    auto row = sources->step();
    // A failure partway through drops the whole principal, so a caller never works with an
    // incomplete set of grants.
    if (!row) return std::unexpected(AuthFailure::Unavailable);
    if (!*row) break;
    principal.sources.insert(sources->column_text(0));
  }
  return principal;
}

}  // namespace sorvane::pairing
