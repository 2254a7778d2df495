#include "sign/check.hpp"

#include <chrono>
#include <cstdio>
#include <vector>

namespace keelpost::sign {

namespace {

// The global signature signs the file's signature followed by the trusted comment.
bool comment_verifies(const PublicKey& key, const Signature& signature) {
  std::vector<unsigned char> message(signature.signature.begin(), signature.signature.end());
  message.insert(message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  return verifies(key, signature.global_signature, message);
}

// A name for a diagnostic line: control characters and backslashes as \xNN, so that no name can
// break the line or pass for another.
std::string quoted(std::string_view name) {
  std::string text = "'";
  for (char c : name) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '\\') {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02X", byte);
      text += escape;
    } else {
      text += c;
    }
  }
  return text + "'";
}

}  // namespace

std::variant<Accepted, Refusal> check(const CheckRequest& request) {
  std::optional<Signature> signature = parse_signature(request.signature);
  if (!signature) return refusal::NotMinisign{};
  if (signature->kind == SignatureKind::Legacy) return refusal::Legacy{signature->key_id};

  // Two keys may share an id only by chance; the one whose signature verifies is the signer.
  const PublicKey* signer = nullptr;
  bool known = false;
  for (const PublicKey& key : request.trusted) {
    if (key.id != signature->key_id) continue;
    known = true;
    if (verifies(key, signature->signature, request.body)) {
      signer = &key;
      break;
    }
  }
  if (!known) return refusal::UntrustedKey{signature->key_id};
  if (signer == nullptr) return refusal::FileMismatch{signature->key_id};
  if (!comment_verifies(*signer, *signature)) return refusal::CommentMismatch{signature->key_id};

  std::optional<std::string_view> name = comment_field(signature->trusted_comment, "file");
  if (name != request.served_name) {
    return refusal::OtherFile{name ? std::optional<std::string>(*name) : std::nullopt,
                              std::string(request.served_name)};
  }
  std::optional<std::uint64_t> timestamp = comment_timestamp(signature->trusted_comment);
  if (request.floor && (!timestamp || *timestamp < *request.floor)) {
    return refusal::Older{timestamp, *request.floor};
  }
  return Accepted{signature->key_id, timestamp};
}

std::optional<std::uint64_t> installed_time(std::span<const PublicKey> trusted,
                                            std::string_view text) {
  std::optional<Signature> signature = parse_signature(text);
  if (!signature) return std::nullopt;
  for (const PublicKey& key : trusted) {
    if (key.id == signature->key_id && comment_verifies(key, *signature)) {
      return comment_timestamp(signature->trusted_comment);
    }
  }
  return std::nullopt;
}

bool signs(std::span<const PublicKey> trusted, std::string_view text, const Digest& body) {
  std::optional<Signature> signature = parse_signature(text);
  if (!signature || signature->kind != SignatureKind::Prehashed) return false;
  for (const PublicKey& key : trusted) {
    if (key.id == signature->key_id && verifies(key, signature->signature, body) &&
        comment_verifies(key, *signature)) {
      return true;
    }
  }
  return false;
}

std::string describe(const Refusal& refusal) {
  struct Describe {
    std::string operator()(const refusal::NotMinisign&) const {
      return "is not signed by a trusted key: what was served as its signature is not a minisign "
             "signature";
    }
    std::string operator()(const refusal::Legacy& r) const {
      return "is not signed by a trusted key: its signature (key " + key_id_text(r.key_id) +
             ") is of minisign's legacy kind, which is not accepted; the publisher must sign it "
             "again with a current minisign";
    }
    std::string operator()(const refusal::UntrustedKey& r) const {
      return "is not signed by a trusted key: the signature was made by key " +
             key_id_text(r.key_id) + ", which this build does not trust";
    }
    std::string operator()(const refusal::FileMismatch& r) const {
      return "does not match its signature: it is not the file that key " + key_id_text(r.key_id) +
             " signed";
    }
    std::string operator()(const refusal::CommentMismatch& r) const {
      return "is not signed by a trusted key: the trusted comment of its signature was not "
             "signed by key " +
             key_id_text(r.key_id) + " (it was changed after signing)";
    }
    std::string operator()(const refusal::OtherFile& r) const {
      if (!r.signed_name) {
        return "is signed for another file: its signature names no file, and it is served as " +
               quoted(r.served_name);
      }
      return "is signed for another file: its signature is for " + quoted(*r.signed_name) +
             ", and it is served as " + quoted(r.served_name);
    }
    std::string operator()(const refusal::Older& r) const {
      std::string installed = "the installed package was signed at " + time_text(r.installed_at);
      if (!r.signed_at) {
        return "is older than the installed package: its signature carries no time, and " +
               installed;
      }
      return "is older than the installed package: it was signed at " + time_text(*r.signed_at) +
             ", " + installed;
    }
  };
  return std::visit(Describe{}, refusal);
}

std::string time_text(std::uint64_t seconds) {
  constexpr std::uint64_t kYear10000 = 253402300800;  // 10000-01-01 00:00:00 UTC
  std::string number = std::to_string(seconds);
  if (seconds >= kYear10000) return "timestamp " + number;
  using namespace std::chrono;
  sys_seconds time{std::chrono::seconds(static_cast<std::int64_t>(seconds))};
  sys_days day = floor<days>(time);
  year_month_day date{day};
  hh_mm_ss clock{time - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02ld:%02ld:%02ld UTC", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), long(clock.hours().count()),
                long(clock.minutes().count()), long(clock.seconds().count()));
  return std::string(text) + " (" + number + ")";
}

}  // namespace keelpost::sign
