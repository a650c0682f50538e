#pragma once
// ACME runs turned into stored and deployed certificates: issuance for one
// domain (which switches the site's TLS on), the renewal pass over every
// stored certificate close to its end, and the loop that runs the pass.
// The configuration lock is never held during a run: the domain is looked
// up before it, and the site found again by its id after it.

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "features/certs/cert_ops.h"

namespace vq::features::certs {

struct IssueRequest {
  std::string domain;
  std::string provider;
  std::string email;
  std::string eabKid;
  std::string eabHmac;
};
void fields(json::Fields& f, IssueRequest& b);

// {message, info}; failures carry the status to answer.
CertResult<json::Value> issueCert(const CertEnv& env, const IssueRequest& body,
                                  const std::function<bool()>& cancelled = {});

struct RenewOutcome {
  int64_t checked = 0;
  int64_t renewed = 0;
  std::vector<std::string> messages;
};
// One pass at a time (the renewal lock is only tried); an unforced pass
// does nothing while automatic renewal is off.
RenewOutcome renewExpiring(const CertEnv& env, bool forced,
                           const std::function<bool()>& cancelled = {});
// "已检查 %d 个证书，续期 %d 个" and the messages.
std::string renewSummary(const RenewOutcome& r);

// The background loop: a pass 90 seconds after start, then every 6 hours,
// until the stop.
void runAutoRenew(const CertEnv& env, std::stop_token stop);

}  // namespace vq::features::certs
