#include "auth/user_store.hpp"
#include "redfish/error.hpp"
#include "redfish/routes/route_table.hpp"

#include <fmt/format.h>

namespace tessery::redfish::routes {
namespace {

constexpr std::string_view kAccountsPath = "/redfish/v1/AccountService/Accounts";

asio::awaitable<web::Response> redfish_get_account_service() {
  co_return json_answer(
      R"({"@odata.type":"#AccountService.v1_13_0.AccountService",)"
      R"("@odata.id":"/redfish/v1/AccountService",)"
      R"("@odata.context":"/redfish/v1/$metadata#AccountService.AccountService",)"
      R"("Id":"AccountService","Name":"Account Service","Description":"Account Service",)"
      R"("ServiceEnabled":true,"Accounts":{"@odata.id":"/redfish/v1/AccountService/Accounts"},)"
      R"("Roles":{"@odata.id":"/redfish/v1/AccountService/Roles"}})");
}

asio::awaitable<web::Response> redfish_list_accounts(StatePtr state) {
  auto user = co_await auth::fetch_single_user(state->pool);
  if (!user) co_return simple_error(500, "Base.1.18.GeneralError", user.error().message());
  RedfishCollection c{"#ManagerAccountCollection.ManagerAccountCollection",
                      std::string{kAccountsPath},
                      "/redfish/v1/$metadata#ManagerAccountCollection.ManagerAccountCollection",
                      "Accounts Collection",
                      "Collection of Accounts",
                      {}};
  if (*user) c.members.push_back(fmt::format("{}/{}", kAccountsPath, (*user)->id));
  co_return write_redfish_collection(c);
}

asio::awaitable<web::Response> redfish_get_account(StatePtr state, web::Request request) {
  auto user = co_await auth::fetch_single_user(state->pool);
  if (!user) co_return simple_error(500, "Base.1.18.GeneralError", user.error().message());
  if (!*user || (*user)->id != param(request, "account_id")) co_return resource_not_found();
  const auto& u = **user;
  std::string out;
  utils::JsonWriter w{out};
  begin_resource(w, "#ManagerAccount.v1_12_0.ManagerAccount",
                 fmt::format("{}/{}", kAccountsPath, u.id),
                 "/redfish/v1/$metadata#ManagerAccount.ManagerAccount");
  w.key("@odata.etag").value(kEtagPlaceholder);
  w.key("Id").value(u.id);
  w.key("Name").value("Account " + u.username);
  w.key("Description").value("User Account");
  w.key("Enabled").value(true);
  w.key("UserName").value(u.username);
  w.key("RoleId").value("Administrator");
  w.key("Locked").value(false);
  // The one account signs in to this service and to the web UI.
  w.key("AccountTypes").value(std::vector<std::string>{"Redfish", "WebUI"});
  w.key("Links").begin_object();
  write_link(w, "Role", "/redfish/v1/AccountService/Roles/Administrator");
  w.end_object().end_object();
  co_return etag_answer(std::move(out));
}

// Keys in byte order, as the generic value it stands for writes them.
asio::awaitable<web::Response> redfish_list_roles() {
  co_return json_answer(
      R"({"@odata.context":"/redfish/v1/$metadata#RoleCollection.RoleCollection",)"
      R"("@odata.id":"/redfish/v1/AccountService/Roles","@odata.type":"#RoleCollection.RoleCollection",)"
      R"("Description":"Collection of Roles",)"
      R"("Members":[{"@odata.id":"/redfish/v1/AccountService/Roles/Administrator"}],)"
      R"("Members@odata.count":1,"Name":"Roles Collection"})");
}

asio::awaitable<web::Response> redfish_get_role(web::Request request) {
  if (param(request, "role_id") != "Administrator") co_return resource_not_found();
  co_return json_answer(
      R"({"@odata.context":"/redfish/v1/$metadata#Role.Role",)"
      R"("@odata.id":"/redfish/v1/AccountService/Roles/Administrator",)"
      R"("@odata.type":"#Role.v1_3_1.Role","AssignedPrivileges":["Login","ConfigureManager",)"
      R"("ConfigureUsers","ConfigureSelf","ConfigureComponents"],)"
      R"("Description":"Administrator role with full access","Id":"Administrator",)"
      R"("IsPredefined":true,"Name":"Administrator Role","OemPrivileges":[],)"
      R"("RoleId":"Administrator"})");
}

}  // namespace

void add_account_routes(RouteTable& table, StatePtr state) {
  table.get("/v1/AccountService", [](web::Request) { return redfish_get_account_service(); });
  table.get("/v1/AccountService/Accounts",
            [state](web::Request) { return redfish_list_accounts(state); });
  table.get("/v1/AccountService/Accounts/{account_id}",
            [state](web::Request r) { return redfish_get_account(state, std::move(r)); });
  table.get("/v1/AccountService/Roles", [](web::Request) { return redfish_list_roles(); });
  table.get("/v1/AccountService/Roles/{role_id}",
            [](web::Request r) { return redfish_get_role(std::move(r)); });
}

}  // namespace tessery::redfish::routes
