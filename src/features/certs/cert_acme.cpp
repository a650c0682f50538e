/*
 * Obtains one certificate for one domain from an ACME authority and hands back its chain and
 * private key as PEM text. issueACMECert drives the run: it checks the input, loads or makes the
 * account key, registers the account and opens an order. proveOrder then satisfies each
 * authorisation not yet valid through files placed by ChallengeFiles, after which the order is
 * finalised with a fresh key. Steps report through Status and Result, and the first failure ends
 * the run with its message. The account key stays on disk for later runs, while the challenge
 * files last only as long as the ChallengeFiles object.
 */
#include "features/certs/cert_acme.h"

#include <fmt/format.h>

#include <optional>
#include <system_error>
#include <vector>

#include "acme/base64.h"
#include "acme/client.h"
#include "features/certs/cert_names.h"
#include "features/certs/cert_parse.h"
#include "fileops/files_paths.h"
#include "platform/file.h"
#include "platform/file_place.h"
#include "platform/folder.h"
#include "platform/path_text.h"
#include "platform/settings.h"
#include "util/text.h"

namespace vq::features::certs {

namespace {

constexpr std::string_view kUserAgent = "Varnoke/1.0";
constexpr std::filesystem::perms kChallengeMode = std::filesystem::perms(0644);
constexpr std::filesystem::perms kAccountKeyMode = std::filesystem::perms(0600);
constexpr std::filesystem::perms kAccountDirMode = std::filesystem::perms(0700);

// The challenge files of one run, removed when the run ends whatever its
// outcome; a failed removal is left for the next run's owner to see. Site
// code owns the site's folder and may plant or swap in a link at
// .well-known: the challenge folder is reached one step at a time from the
// site root, relative to the folder held open and never through a link,
// and the files are written and removed inside the folder so held.
class ChallengeFiles {
 public:
  ChallengeFiles() = default;
  ChallengeFiles(const ChallengeFiles&) = delete;
  ChallengeFiles& operator=(const ChallengeFiles&) = delete;
  ~ChallengeFiles() {
    // A name enters written_ only after a successful write, which needs folder_ set, so the
    // dereference below holds. When open never ran or failed, the list is empty and nothing is
    // touched.
    for (const auto& name : written_) {
      static_cast<void>(folder_->removeEntry(name, platform::EntryKind::kFile));
    }
  }

  // Makes and opens <siteRoot>/.well-known/acme-challenge (once per run).
  Status open(const std::filesystem::path& siteRoot) {
    // proveOrder calls this for each authorisation it has to prove. Later calls keep the folder
    // already held, so the names in written_ go on referring to one and the same folder.
    if (folder_) return ok();
    // The site root itself may be reached through a link, which is resolved here. Only the two
    // steps below it refuse links.
    auto real = fileops::resolvePath(siteRoot, fileops::FinalLink::kFollow);
    if (!real) return fail(real.error());
    auto folder = platform::Folder::open(*real);
    if (!folder) return fail(folder.error());
    for (const char* name : {".well-known", "acme-challenge"}) {
      // Tested ahead of makeChild and openChild so that a link is reported with a message of its
      // own.
      if (folder->kindOf(name) == platform::EntryKind::kLink) {
        return failf("{} 是符号链接，校验文件不会写到链接所指之处",
                     platform::pathToUtf8(folder->path() / name));
      }
      if (auto made = folder->makeChild(name); !made) return made;
      auto next = folder->openChild(name);
      if (!next) return fail(next.error());
      // The child takes the parent's place, so the next name is looked up inside it. After both
      // rounds this is acme-challenge.
      folder = std::move(next);
    }
    // Set only once the whole walk has succeeded: a failed open leaves folder_ empty.
    folder_.emplace(std::move(*folder));
    return ok();
  }

  // Writes the file token in the open challenge folder, whole or not at all.
  Status write(const std::string& token, const std::string& content) {
    const std::filesystem::path name(token);
    // The content is written under a temporary name and gets the token's name last, so a request
    // for the token cannot meet a half-written file.
    const std::filesystem::path staged = platform::atomicTempPath(name);
    // Declared outside the block to carry the outcome past the closing of the file, because the
    // cleanup below must run after it.
    Status placed = ok();
    {
      auto file = platform::NewFile::createIn(*folder_, staged);
      if (!file) return fail(file.error());
      placed = file->write(content);
      if (placed) {
        placed = platform::placeNewFileIn(*file, *folder_, staged, *folder_, name, kChallengeMode);
      }
    }  // closed before its name goes: Windows keeps an open file
    if (!placed) {
      // The result is dropped because the failure worth reporting is the one already in placed.
      static_cast<void>(folder_->removeEntry(staged, platform::EntryKind::kFile));
      return placed;
    }
    // Recorded only now that the file bears its final name, so the destructor removes just what
    // this object placed.
    written_.push_back(name);
    return ok();
  }

 private:
  // Empty until open succeeds. Members are destroyed after the destructor's body, so the folder is
  // still open while the files are removed.
  std::optional<platform::Folder> folder_;
  std::vector<std::filesystem::path> written_;
};

std::string cause(std::string_view prefix, const Error& e) {
  return std::string(prefix) + e.message;
}

// Steps 8: every authorisation of the order proved, one after the other.
Status proveOrder(acme::Client& client, const acme::Order& order, const std::string& domain,
                  const std::filesystem::path& siteRoot, ChallengeFiles& files) {
  for (const auto& url : order.authorizations) {
    auto authz = client.authorization(url);
    if (!authz) return fail(cause("获取域名授权失败: ", authz.error()));
    // An authority may hand back an authorisation proved earlier for the same account; it needs no
    // file.
    if (authz->status == "valid") continue;
    // Points into authz->challenges, so it is good for this round of the loop only.
    const acme::Challenge* http01 = nullptr;
    for (const auto& c : authz->challenges) {
      if (c.type == "http-01") {
        http01 = &c;
        break;
      }
    }
    if (!http01) {
      return failf("域名 {} 未提供 HTTP-01 校验方式（通配符域名需 DNS-01，暂不支持）", domain);
    }
    // The content joins the token to the account key's thumbprint, so it must come from the client
    // that placed the order.
    auto keyAuth = client.keyAuthorization(http01->token);
    if (!keyAuth) return fail(cause("生成校验内容失败: ", keyAuth.error()));
    if (auto st = files.open(siteRoot); !st) return fail(cause("创建校验目录失败: ", st.error()));
    // The token names a file in the site's root: only a base64url word may.
    if (!safeChallengeToken(http01->token)) {
      return fail("写入校验文件失败: 校验令牌含有非法字符");
    }
    if (auto st = files.write(http01->token, *keyAuth); !st) {
      return fail(cause("写入校验文件失败: ", st.error()));
    }
    // The file has to be in place by now: the authority may fetch it as soon as the challenge is
    // accepted.
    if (auto st = client.accept(*http01); !st) return fail(cause("提交校验失败: ", st.error()));
    // The wait is on the authorisation, not the challenge, since its state decides whether the
    // order can be finalised. One authorisation is settled before the next begins.
    if (auto st = client.waitValid(authz->url); !st) {
      return failf("域名校验未通过: {}（请确认域名已解析到本机且 80 端口可访问）",
                   st.error().message);
    }
  }
  return ok();
}

}  // namespace

// With dots and slashes excluded the token cannot leave the folder: "a-b_9" passes, "../x" fails
// at its first character. An empty token is refused because it names no file.
bool safeChallengeToken(std::string_view token) {
  if (token.empty()) return false;
  for (char c : token) {
    const bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    if (!word) return false;
  }
  return true;
}

// The key goes into the file name as given. Callers pass the key acmeCAOf returned, so each
// authority has an account file of its own.
std::filesystem::path accountKeyPath(const std::filesystem::path& root, std::string_view key) {
  return root / "panel" / "acme" / ("account-" + std::string(key) + ".key");
}

// Reusing the stored key keeps the same account with the authority from run to run. A file that
// cannot be read or parsed leads to a new key, but a key that parses and is not EC is refused
// rather than overwritten.
Result<acme::Key> loadOrCreateAccountKey(const std::filesystem::path& path) {
  if (auto text = platform::readFile(path)) {
    if (auto key = parsePrivateKeyPEM(*text)) {
      if (!acme::isECKey(key->get())) return fail("ACME 账户密钥类型不是 EC，请删除后重试");
      return std::move(*key);
    }
  }
  auto key = acme::generateP256();
  if (!key) return fail(key.error());
  if (auto st = platform::makeDirs(path.parent_path()); !st) return fail(st.error());
  std::error_code ec;
  // The folder's mode is set before the key is written, so it already applies when the file
  // appears.
  std::filesystem::permissions(path.parent_path(), kAccountDirMode,
                               std::filesystem::perm_options::replace, ec);
  if (ec) return fail(ec.message());
  auto pem = acme::privateKeyPEM(key->get());
  if (!pem) return fail(pem.error());
  if (auto st = platform::writeFileAtomic(path, *pem, kAccountKeyMode); !st)
    return fail(st.error());
  return key;
}

// Whitespace is dropped inside the text as well as around it, so a key pasted over several lines
// still decodes. The forms are tried in turn and the first to give any bytes wins: "ab+/" has
// characters outside the URL alphabet, so it falls to the standard forms and gives three bytes.
// Empty text ends in the error.
Result<std::string> decodeEABKey(std::string_view text) {
  std::string compact;
  for (char c : trimSpace(text)) {
    if (!isSpace(c)) compact.push_back(c);
  }
  using vq::acme::Base64Form;
  for (auto form : {Base64Form::kUrlUnpadded, Base64Form::kUrlPadded, Base64Form::kStdUnpadded,
                    Base64Form::kStdPadded}) {
    if (auto bytes = acme::decodeBase64(compact, form); bytes && !bytes->empty()) return *bytes;
  }
  return fail("EAB HMAC Key 不是合法的 Base64 字符串");
}

// The call blocks for the whole exchange, up to run.deadline, so callers must not hold the config
// lock across it.
Result<IssuedCert> issueACMECert(const AcmeRun& run) {
  auto ca = acmeCAOf(run.provider);
  if (!ca) return fail(ca.error());
  const std::string domain(trimSpace(run.domain));
  if (domain.empty()) return fail("域名不能为空");
  if (trimSpace(platform::pathToUtf8(run.siteRoot)).empty())
    return fail("站点根目录为空，无法完成 HTTP-01 校验");

  const std::string kid(trimSpace(run.eabKid));
  const std::string hmac(trimSpace(run.eabHmac));
  std::optional<acme::ExternalBinding> binding;
  // Missing credentials are refused before the account key is touched, so such a run leaves no key
  // file behind. For an authority that needs none, binding stays empty even if credentials were
  // given.
  if (ca->ca.requiresEab) {
    if (kid.empty() || hmac.empty()) {
      return failf("{} 需要 EAB 凭据（KID 与 HMAC Key），请在证书设置中填写", ca->ca.name);
    }
  }
  auto key = loadOrCreateAccountKey(run.accountKey);
  if (!key) return fail(cause("准备 ACME 账户密钥失败: ", key.error()));
  if (ca->ca.requiresEab) {
    auto mac = decodeEABKey(hmac);
    if (!mac) return fail(mac.error());
    binding = acme::ExternalBinding{kid, std::move(*mac)};
  }

  const std::string extraCA = platform::settingText(platform::Setting::kAcmeCAFile);
  auto client = acme::Client::open(
      key->get(), acme::ClientOptions{.directoryURL = platform::settingText(ca->ca.directory),
                                      .userAgent = std::string(kUserAgent),
                                      .extraCAFile = std::filesystem::path(extraCA),
                                      .deadline = run.deadline,
                                      .deadlineText = fmt::format("{} 秒", kAcmeRunLimit.count()),
                                      .cancelled = run.cancelled});
  if (!client) return failf("{} 账户注册失败: {}", ca->ca.name, client.error().message);

  const std::string email(trimSpace(run.email));
  std::vector<std::string> contact;
  // ACME contacts are URIs, hence the mailto prefix. Without an email the account is registered
  // with no contact.
  if (!email.empty()) contact.push_back("mailto:" + email);
  // Done on every run, also with a key loaded from disk: ACME answers a known key with its
  // existing account.
  if (auto st = client->registerAccount(contact, binding); !st) {
    return failf("{} 账户注册失败: {}", ca->ca.name, st.error().message);
  }

  auto order = client->newOrder({domain});
  if (!order) return fail(cause("创建证书订单失败: ", order.error()));
  // Lives until this function returns, so the files remain through finalisation and go on every
  // return below.
  ChallengeFiles files;
  if (auto st = proveOrder(*client, *order, domain, run.siteRoot, files); !st)
    return fail(st.error());

  // The certificate gets a new key on each run, since ACME does not let the account key serve as a
  // certificate's key.
  auto certKey = acme::generateP256();
  if (!certKey) return fail(cause("生成证书私钥失败: ", certKey.error()));
  auto csr = acme::makeCSR(certKey->get(), domain);
  if (!csr) return fail(cause("生成证书请求失败: ", csr.error()));
  auto chain = client->finalize(*order, *csr);
  if (!chain) return fail(cause("证书签发失败: ", chain.error()));
  // Caught here so that the caller is never given an empty chain to write over a working
  // certificate file.
  if (chain->empty()) return fail("证书签发失败: 未返回证书内容");
  auto chainPEM = acme::chainToPEM(*chain);
  if (!chainPEM) return fail(cause("编码证书失败: ", chainPEM.error()));
  auto keyPEM = acme::privateKeyPEM(certKey->get());
  if (!keyPEM) return fail(cause("编码证书私钥失败: ", keyPEM.error()));
  return IssuedCert{std::move(*chainPEM), std::move(*keyPEM)};
}

}  // namespace vq::features::certs
