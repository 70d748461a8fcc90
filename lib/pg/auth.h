// Password answers for the server's authentication requests: md5, and SCRAM-SHA-256 through GNU
// SASL with the salted password of the last (password, salt, iteration count) kept in memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"

typedef struct Gsasl_session Gsasl_session;

namespace pg::auth {

// "md5" + hex(md5(hex(md5(password + user)) + salt)).
std::string MD5Response(std::string_view user, std::string_view password, std::string_view salt);

// One SCRAM-SHA-256 exchange without channel binding. Steps in order: First, Final, Verify.
class Scram {
 public:
  Scram(std::string user, std::string password);
  ~Scram();
  Scram(const Scram&) = delete;
  Scram& operator=(const Scram&) = delete;

  // The client-first message.
  base::Result<std::string> First();
  // The client-final message for the server-first message.
  base::Result<std::string> Final(std::string_view serverFirst);
  // Checks the server-final message; fails when the server's signature does not verify.
  // Only then is the salted password kept for later exchanges.
  base::Error Verify(std::string_view serverFinal);

 private:
  friend int scramCallback(void*, Gsasl_session*, int);
  std::string user_;
  std::string password_;
  Gsasl_session* session_ = nullptr;
  bool derived_ = false;
};

// How many salted passwords this process derived (each one PBKDF2 run).
uint64_t Derivations();

}  // namespace pg::auth
