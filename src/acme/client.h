#pragma once
// An ACME client (RFC 8555) over the panel's HTTPS requests: the directory,
// nonces (a fresh one on every badNonce answer, a few times), requests
// signed with the account key, account registration with an optional
// external account binding, orders, authorisations, HTTP-01 challenges,
// polling, finalisation and the download of the certificate chain.
//
// Every request and every wait ends at the client's deadline or when its
// cancellation hook says so; a failure is an Error whose text is the
// authority's problem ("type: detail") or the transport's.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "acme/keys.h"
#include "fetch/http_fetch.h"
#include "json/json.h"
#include "util/error.h"

namespace vq::acme {

namespace fs = std::filesystem;

struct ClientOptions {
  std::string directoryURL;
  std::string userAgent;
  fs::path extraCAFile;  // trusted besides the system's roots
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::string deadlineText;  // "240 秒", for the time-out message
  std::function<bool()> cancelled;
};

struct ExternalBinding {
  std::string kid;
  std::string macKey;  // the key's bytes
};

struct Challenge {
  std::string type;
  std::string url;
  std::string token;
  std::string status;
};

struct Authorization {
  std::string url;
  std::string status;
  std::string domain;
  std::vector<Challenge> challenges;
};

struct Order {
  std::string url;
  std::string status;
  std::vector<std::string> authorizations;
  std::string finalize;
  std::string certificate;
};

class Client {
 public:
  // Reads the directory.
  static Result<Client> open(EVP_PKEY* accountKey, ClientOptions options);

  // newAccount with the terms of service agreed; an account that already
  // exists for the key counts as registered.
  Status registerAccount(const std::vector<std::string>& contact,
                         const std::optional<ExternalBinding>& binding);
  Result<Order> newOrder(const std::vector<std::string>& domains);
  Result<Authorization> authorization(const std::string& url);
  // The HTTP-01 key authorisation of a token: token "." thumbprint.
  Result<std::string> keyAuthorization(const std::string& token);
  Status accept(const Challenge& challenge);
  // Polls until the authorisation is valid; invalid fails with the
  // challenge's error.
  Status waitValid(const std::string& authzURL);
  // Sends the request, polls the order until it is valid and downloads the
  // chain: the DER of each certificate, the domain's first.
  Result<std::vector<std::string>> finalize(const Order& order, const std::string& csrDER);

 private:
  struct Answer {
    long status = 0;
    std::string location;
    std::string retryAfter;
    std::string body;
    json::Value doc;  // the body when it is JSON
  };

  Client(Key key, ClientOptions options);
  Result<Answer> send(const std::string& method, const std::string& url, std::string body,
                      const std::string& contentType);
  Status refreshNonce();
  // A signed POST (payload empty: POST-as-GET) with fresh nonces on
  // badNonce; any status of 400 or more is a failure.
  Result<Answer> post(const std::string& url, const std::optional<json::Value>& payload,
                      bool withJWK = false);
  Result<Order> pollOrder(const std::string& url);
  // Waits before the next poll; false when the deadline or a stop came.
  Status pause(int attempt, const std::string& retryAfter);
  Error timeoutOr(const Error& e) const;

  Key key_;
  ClientOptions options_;
  fetch::FetchSettings fetch_;
  json::Value directory_;
  std::string nonce_;
  std::string accountURL_;
};

}  // namespace vq::acme
