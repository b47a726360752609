// Request bodies the Redfish service reads, through the API's JSON body readers it shares: the
// session login (object or two-string array), ComputerSystem.Reset, the system PATCH (Boot) and
// VirtualMedia.InsertMedia. The first input byte picks the content type; the rest is the body.
// A refusal must be a client error, and an accepted body must hold what the handler reads next.
#include "web/handlers/json_body.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace tessery::web;
using handlers::BodyRejected;
using handlers::Json;

namespace {

template <class T>
void check(const std::expected<T, BodyRejected>& got) {
  if (!got && (got.error().status < 400 || got.error().status > 499 || got.error().text.empty()))
    std::abort();
}

void session_login(const Request& r) {
  auto body = handlers::json_value_body(r);
  check(body);
  if (!body || body->is_array()) {
    if (body && body->size() == 2 && (*body)[0].is_string() && (*body)[1].is_string())
      (void)(*body)[0].get<std::string>().size();
    return;
  }
  if (!body->is_object()) return;
  auto user = handlers::required_string(*body, "UserName");
  check(user);
  if (user) check(handlers::required_string(*body, "Password"));
}

void reset(const Request& r) {
  auto body = handlers::json_object_body(r);
  check(body);
  if (body && !body->is_object()) std::abort();
  if (body && body->contains("ResetType")) check(handlers::required_string(*body, "ResetType"));
}

void patch_system(const Request& r) {
  auto body = handlers::json_object_body(r);
  check(body);
  if (!body) return;
  auto it = body->find("Boot");
  if (it == body->end() || !it->is_object()) return;
  for (const char* name : {"BootSourceOverrideEnabled", "BootSourceOverrideTarget",
                           "BootSourceOverrideMode", "UefiTargetBootSourceOverride"})
    check(handlers::optional_string(*it, name));
}

void insert_media(const Request& r) {
  auto body = handlers::json_object_body(r);
  check(body);
  if (!body) return;
  check(handlers::required_string(*body, "Image"));
  for (const char* name : {"Inserted", "WriteProtected"}) (void)body->find(name);
  if (auto types = body->find("MediaTypes"); types != body->end() && types->is_array())
    (void)std::ranges::all_of(*types, [](const Json& e) { return e.is_string(); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const char* const kTypes[] = {"application/json", "application/json; charset=utf-8",
                                       "text/plain", "APPLICATION/JSON"};
  Request r;
  r.method = Method::post;
  r.headers.emplace_back("content-type", kTypes[data[0] % 4]);
  r.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  session_login(r);
  reset(r);
  patch_system(r);
  insert_media(r);
  return 0;
}
