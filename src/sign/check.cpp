#include "sign/check.hpp"

#include <vector>

namespace keelpost::sign {

namespace {

// The global signature signs the file's signature followed by the trusted comment.
bool comment_verifies(const PublicKey& key, const Signature& signature) {
  std::vector<unsigned char> message(signature.signature.begin(), signature.signature.end());
  message.insert(message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  return verifies(key, signature.global_signature, message);
}

}  // namespace

Expected<Accepted, Refusal> check(const CheckRequest& request) {
  std::optional<Signature> signature = parse_signature(request.signature);
  if (!signature) return Unexpected<Refusal>(refusal::NotMinisign{});
  if (signature->kind == SignatureKind::Legacy) {
    return Unexpected<Refusal>(refusal::Legacy{signature->key_id});
  }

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
  if (!known) return Unexpected<Refusal>(refusal::UntrustedKey{signature->key_id});
  if (signer == nullptr) return Unexpected<Refusal>(refusal::FileMismatch{signature->key_id});
  if (!comment_verifies(*signer, *signature)) {
    return Unexpected<Refusal>(refusal::CommentMismatch{signature->key_id});
  }

  std::optional<std::string_view> name = comment_field(signature->trusted_comment, "file");
  if (name != request.served_name) {
    return Unexpected<Refusal>(refusal::OtherFile{
        name ? std::optional<std::string>(*name) : std::nullopt, std::string(request.served_name)});
  }
  std::optional<std::uint64_t> timestamp = comment_timestamp(signature->trusted_comment);
  if (request.floor && (!timestamp || *timestamp < *request.floor)) {
    return Unexpected<Refusal>(refusal::Older{timestamp, *request.floor});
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

}  // namespace keelpost::sign
