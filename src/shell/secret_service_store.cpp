/*
 * Stores, looks up and clears secrets through libsecret's blocking calls, matching items by their
 * service and user attributes under one schema. Each operation holds the mutex for the whole call
 * and first copies its string views, because libsecret takes null-terminated strings. Errors the
 * library reports come back to the caller as failure texts built by take_error.
 */
#include "shell/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <fmt/format.h>

namespace tovrand {

namespace {

// Items carry the service and the user name as attributes; the schema name keeps our
// items apart from other programs' items with the same attribute names.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.brontavale.tovrand.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Takes ownership of err and frees it, so the caller must not use it afterwards; the message is
// copied into msg first. A null err is accepted and gives "unknown error".
std::string take_error(GError* err, std::string_view what) {
  std::string msg = fmt::format("Secret Service {}: {}", what, err && err->message ? err->message : "unknown error");
  if (err) g_error_free(err);
  return msg;
}

}  // namespace

Result<std::optional<std::string>> SecretServiceStore::read(std::string_view service, std::string_view user) {
  std::lock_guard lk(mu_);
  std::string s(service), u(user);
  GError* err = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &err, "service", s.c_str(), "user", u.c_str(), nullptr);
  if (err) {
    if (secret) secret_password_free(secret);
    return fail(take_error(err, "read"));
  }
  // Null without an error means there is no such item: a successful, empty result.
  if (!secret) return std::optional<std::string>{};
  // The buffer belongs to libsecret's allocator, so it is copied and then released with
  // secret_password_free.
  std::string out(secret);
  secret_password_free(secret);
  return std::optional<std::string>{std::move(out)};
}

Status SecretServiceStore::write(std::string_view service, std::string_view user, std::string_view secret) {
  std::lock_guard lk(mu_);
  std::string s(service), u(user), v(secret);
  std::string label = fmt::format("{} ({})", s, u);
  GError* err = nullptr;
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(), nullptr, &err,
                                           "service", s.c_str(), "user", u.c_str(), nullptr);
  // FALSE without an error is still a failure here, reported as "unknown error".
  if (err || !ok) return fail(take_error(err, "write"));
  return {};
}

Status SecretServiceStore::remove(std::string_view service, std::string_view user) {
  std::lock_guard lk(mu_);
  std::string s(service), u(user);
  GError* err = nullptr;
  // FALSE without an error means there was no such item, which counts as removed.
  secret_password_clear_sync(schema(), nullptr, &err, "service", s.c_str(), "user", u.c_str(), nullptr);
  if (err) return fail(take_error(err, "delete"));
  return {};
}

}  // namespace tovrand
