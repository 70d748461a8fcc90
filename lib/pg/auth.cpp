#include "lib/pg/auth.h"

#include <gsasl.h>
#include <nettle/base64.h>
#include <nettle/md5.h>
#include <nettle/pbkdf2.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/base/ascii.h"

namespace pg::auth {
namespace {

std::string hex(const uint8_t* data, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

std::string md5Hex(std::string_view a, std::string_view b) {
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, a.size(), reinterpret_cast<const uint8_t*>(a.data()));
  md5_update(&ctx, b.size(), reinterpret_cast<const uint8_t*>(b.data()));
  uint8_t digest[MD5_DIGEST_SIZE];
  md5_digest(&ctx, sizeof digest, digest);
  return hex(digest, sizeof digest);
}

// The salted password of one (password, salt, iteration count), hex-encoded as GNU SASL takes it.
struct SaltedKey {
  std::string password;
  std::string salt;  // base64, as the server sent it
  std::string iterations;
  std::string salted;
};

// Readers load the pointer without a lock; a replaced entry is kept until exit, because a
// reader on another thread may still hold it. Replacement happens only after a PBKDF2 run.
std::atomic<const SaltedKey*> cachedKey{nullptr};
std::atomic<uint64_t> derivations{0};

void publish(std::unique_ptr<SaltedKey> key) {
  static std::mutex retiredMutex;
  static std::vector<std::unique_ptr<SaltedKey>> retired;
  std::lock_guard lock(retiredMutex);
  retired.push_back(std::move(key));
  cachedKey.store(retired.back().get(), std::memory_order_release);
}

std::string text(const char* s) { return s ? std::string(s) : std::string(); }

// The password as the server hashed it when it was set: SASLprep'd, or its raw bytes when
// SASLprep refuses it (a control character such as TAB, an unassigned code point, bytes that
// are not UTF-8), which RFC 7613 allows for stored passwords and PostgreSQL does.
std::string preparedPassword(const std::string& password) {
  char* out = nullptr;
  if (gsasl_saslprep(password.c_str(), Gsasl_saslprep_flags(0), &out, nullptr) != GSASL_OK) {
    gsasl_free(out);
    return password;
  }
  std::string prepared(out);
  gsasl_free(out);
  return prepared;
}

// SaltedPassword := Hi(password, salt, i), hex-encoded; "" for a salt or count that is unusable.
std::string derive(const std::string& password, std::string_view saltBase64,
                   std::string_view iterations) {
  unsigned long count = 0;
  for (char c : iterations) {
    if (!base::IsDigit(c) || count > 10000000) return {};
    count = count * 10 + unsigned(c - '0');
  }
  if (count == 0) return {};
  std::vector<uint8_t> salt(BASE64_DECODE_LENGTH(saltBase64.size()));
  base64_decode_ctx ctx;
  base64_decode_init(&ctx);
  size_t saltLen = salt.size();
  if (!base64_decode_update(&ctx, &saltLen, salt.data(), saltBase64.size(), saltBase64.data()) ||
      !base64_decode_final(&ctx)) {
    return {};
  }
  const std::string prepared = preparedPassword(password);
  uint8_t key[32];
  pbkdf2_hmac_sha256(prepared.size(), reinterpret_cast<const uint8_t*>(prepared.data()),
                     unsigned(count), saltLen, salt.data(), sizeof key, key);
  return hex(key, sizeof key);
}

}  // namespace

int scramCallback(void*, Gsasl_session* session, int property) {
  auto* self = static_cast<Scram*>(gsasl_session_hook_get(session));
  if (!self) return GSASL_NO_CALLBACK;
  switch (property) {
    case GSASL_AUTHID:
      // The server takes the user from the startup message and ignores this one.
      return gsasl_property_set(session, GSASL_AUTHID, self->user_.c_str());
    case GSASL_SCRAM_SALTED_PASSWORD: {
      const SaltedKey* key = cachedKey.load(std::memory_order_acquire);
      const char* salt = gsasl_property_fast(session, GSASL_SCRAM_SALT);
      const char* iter = gsasl_property_fast(session, GSASL_SCRAM_ITER);
      if (!salt || !iter) return GSASL_NO_CALLBACK;
      if (key && key->salt == salt && key->iterations == iter && key->password == self->password_) {
        return gsasl_property_set(session, GSASL_SCRAM_SALTED_PASSWORD, key->salted.c_str());
      }
      // Derived here rather than by the library, which fails on a password SASLprep refuses.
      const std::string salted = derive(self->password_, salt, iter);
      if (salted.empty()) return GSASL_NO_CALLBACK;
      self->derived_ = true;
      derivations.fetch_add(1, std::memory_order_relaxed);
      return gsasl_property_set(session, GSASL_SCRAM_SALTED_PASSWORD, salted.c_str());
    }
    case GSASL_PASSWORD:
      // Asked only when the salt or count could not be used: the library then fails the same.
      return gsasl_property_set(session, GSASL_PASSWORD, self->password_.c_str());
    default:
      return GSASL_NO_CALLBACK;
  }
}

namespace {

int callbackThunk(Gsasl* ctx, Gsasl_session* session, Gsasl_property property) {
  return scramCallback(ctx, session, property);
}

Gsasl* context() {
  static Gsasl* ctx = [] {
    Gsasl* c = nullptr;
    if (gsasl_init(&c) != GSASL_OK) return static_cast<Gsasl*>(nullptr);
    gsasl_callback_set(c, callbackThunk);
    return c;
  }();
  return ctx;
}

base::Error saslError(std::string_view what, int rc) {
  return base::Error::Failure("SCRAM-SHA-256 " + std::string(what) + ": " + gsasl_strerror(rc));
}

}  // namespace

std::string MD5Response(std::string_view user, std::string_view password, std::string_view salt) {
  return "md5" + md5Hex(md5Hex(password, user), salt);
}

Scram::Scram(std::string user, std::string password)
    : user_(user.empty() ? "*" : std::move(user)), password_(std::move(password)) {}

Scram::~Scram() {
  if (session_) gsasl_finish(session_);
}

base::Result<std::string> Scram::First() {
  Gsasl* ctx = context();
  if (!ctx) return {{}, base::Error::Failure("SCRAM-SHA-256: GNU SASL did not start")};
  if (int rc = gsasl_client_start(ctx, "SCRAM-SHA-256", &session_); rc != GSASL_OK) {
    session_ = nullptr;
    return {{}, saslError("start", rc)};
  }
  gsasl_session_hook_set(session_, this);
  char* out = nullptr;
  size_t outLen = 0;
  const int rc = gsasl_step(session_, nullptr, 0, &out, &outLen);
  std::string msg(out ? out : "", outLen);
  gsasl_free(out);
  if (rc != GSASL_NEEDS_MORE) return {{}, saslError("client-first", rc)};
  return {std::move(msg), {}};
}

base::Result<std::string> Scram::Final(std::string_view serverFirst) {
  if (!session_) return {{}, base::Error::Failure("SCRAM-SHA-256: exchange out of order")};
  char* out = nullptr;
  size_t outLen = 0;
  const int rc = gsasl_step(session_, serverFirst.data(), serverFirst.size(), &out, &outLen);
  std::string msg(out ? out : "", outLen);
  gsasl_free(out);
  if (rc != GSASL_NEEDS_MORE) return {{}, saslError("server-first", rc)};
  return {std::move(msg), {}};
}

base::Error Scram::Verify(std::string_view serverFinal) {
  if (!session_) return base::Error::Failure("SCRAM-SHA-256: exchange out of order");
  char* out = nullptr;
  size_t outLen = 0;
  const int rc = gsasl_step(session_, serverFinal.data(), serverFinal.size(), &out, &outLen);
  gsasl_free(out);
  if (rc != GSASL_OK) {
    return base::Error::Failure("SCRAM-SHA-256: the server's signature does not verify (" +
                                std::string(gsasl_strerror(rc)) + ")");
  }
  if (derived_) {
    auto key = std::make_unique<SaltedKey>();
    key->password = password_;
    key->salt = text(gsasl_property_fast(session_, GSASL_SCRAM_SALT));
    key->iterations = text(gsasl_property_fast(session_, GSASL_SCRAM_ITER));
    key->salted = text(gsasl_property_fast(session_, GSASL_SCRAM_SALTED_PASSWORD));
    if (!key->salt.empty() && !key->iterations.empty() && !key->salted.empty()) {
      publish(std::move(key));
    }
  }
  return {};
}

uint64_t Derivations() { return derivations.load(std::memory_order_relaxed); }

}  // namespace pg::auth
