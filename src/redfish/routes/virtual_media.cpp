#include "msd/controller.hpp"
#include "msd/ventoy_drive.hpp"
#include "redfish/error.hpp"
#include "redfish/routes/route_table.hpp"
#include "utils/log.hpp"
#include "web/handlers/json_body.hpp"

#include <fmt/format.h>

namespace tessery::redfish::routes {
namespace {

using web::handlers::BodyRejected;
using web::handlers::Json;

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::redfish::routes::virtual_media");
  return *logger;
}

using SlotGuard = utils::AsyncRwLock<std::shared_ptr<msd::MsdController>>::ReadGuard;

asio::awaitable<SlotGuard> read_slot(const StatePtr& state) {
  if (!state->msd) co_return SlotGuard{};
  co_return co_await state->msd->lock.read();
}

std::string media_path(std::string_view manager_id, std::string_view media_id) {
  return fmt::format("/redfish/v1/Managers/{}/VirtualMedia/{}", manager_id, media_id);
}

// The client's text as one printable line: control bytes and the backslash escaped, so that a
// crafted image name cannot forge or break log lines.
std::string escaped_for_log(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c < 0x20 || c == 0x7F)
      out += fmt::format("\\x{:02x}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

asio::awaitable<web::Response> redfish_list_virtual_media(web::Request request) {
  auto manager = param(request, "manager_id");
  if (manager != "1") co_return resource_not_found();
  auto collection = fmt::format("/redfish/v1/Managers/{}/VirtualMedia", manager);
  co_return write_redfish_collection(
      {"#VirtualMediaCollection.VirtualMediaCollection",
       collection,
       "/redfish/v1/$metadata#VirtualMediaCollection.VirtualMediaCollection",
       "Virtual Media Collection",
       "Collection of Virtual Media",
       {collection + "/1"}});
}

asio::awaitable<web::Response> redfish_get_virtual_media(StatePtr state, web::Request request) {
  auto manager = param(request, "manager_id");
  auto media = param(request, "media_id");
  if (manager != "1" || media != "1") co_return resource_not_found();
  msd::MsdState msd;
  {
    auto slot = co_await read_slot(state);
    if (slot) msd = msd::get_msd_state(slot->get());
  }
  bool inserted = msd.connected;
  std::optional<std::string> image_name;
  if (msd.current_image)
    image_name = msd.current_image->name;
  else if (msd.drive_info)
    image_name = "Virtual Drive";
  std::string self = media_path(manager, media);
  std::string out;
  out.reserve(768);
  utils::JsonWriter w{out};
  begin_resource(w, "#VirtualMedia.v1_6_2.VirtualMedia", self,
                 "/redfish/v1/$metadata#VirtualMedia.VirtualMedia");
  w.key("Id").value(media);
  w.key("Name").value("Virtual Media 1");
  w.key("Description").value("Virtual Media Device");
  w.key("MediaTypes").value(std::vector<std::string>{"CD", "USBStick"});
  w.key("ConnectedVia").value(inserted ? std::optional<std::string>{"Applet"} : std::nullopt);
  w.key("Inserted").value(inserted);
  w.key("Image").null();
  w.key("ImageName").value(image_name);
  w.key("WriteProtected").value(msd.read_only);
  w.key("TransferMethod").null();
  w.key("TransferProtocolType").null();
  write_status(w, inserted ? "Enabled" : "Disabled");
  w.key("Actions").begin_object();
  write_action(w, "#VirtualMedia.InsertMedia", self + "/Actions/VirtualMedia.InsertMedia");
  write_action(w, "#VirtualMedia.EjectMedia", self + "/Actions/VirtualMedia.EjectMedia");
  w.end_object().end_object();
  co_return json_answer(std::move(out));
}

// The members InsertMedia accepts but does not use: a wrong type still refuses the body.
std::optional<BodyRejected> check_unused_members(const Json& body) {
  auto typed = [&](const char* name, auto is_type) -> std::optional<BodyRejected> {
    auto it = body.find(name);
    if (it == body.end() || it->is_null() || is_type(*it)) return std::nullopt;
    return BodyRejected{422, fmt::format("Failed to deserialize the JSON body into the target "
                                         "type: {}: invalid type",
                                         name)};
  };
  auto is_bool = [](const Json& v) { return v.is_boolean(); };
  auto is_string = [](const Json& v) { return v.is_string(); };
  auto is_strings = [](const Json& v) {
    return v.is_array() && std::ranges::all_of(v, [](const Json& e) { return e.is_string(); });
  };
  for (auto refused :
       {typed("Inserted", is_bool), typed("WriteProtected", is_bool), typed("UserName", is_string),
        typed("Password", is_string), typed("TransferMethod", is_string),
        typed("TransferProtocolType", is_string), typed("MediaTypes", is_strings)})
    if (refused) return refused;
  return std::nullopt;
}

asio::awaitable<web::Response> redfish_insert_media(StatePtr state, web::Request request) {
  auto body = web::handlers::json_object_body(request);
  if (!body) co_return body.error().response();
  auto image = web::handlers::required_string(*body, "Image");
  if (!image) co_return image.error().response();
  if (auto refused = check_unused_members(*body)) co_return refused->response();
  if (param(request, "manager_id") != "1" || param(request, "media_id") != "1")
    co_return resource_not_found();

  // The drive lock before the slot, as on the drive API: an upload into the drive ends before
  // the target gets it.
  auto drive = msd::drive_image_path(state->config->get_app_config()->msd.msd_dir);
  auto drive_lock = msd::drive_lock(drive);
  auto drive_guard = co_await drive_lock->write();
  if (!drive_guard)
    co_return simple_error(503, "Base.1.18.ServiceUnavailable", "MSD not available");
  // Held across the state read and the attach, so the controller stays while it works.
  auto slot = co_await read_slot(state);
  if (!slot || !*slot)
    co_return simple_error(503, "Base.1.18.ServiceUnavailable", "MSD not available");
  const auto& controller = *slot;
  if (controller->state().connected)
    co_return simple_error(409, "Base.1.18.GeneralError", "Virtual media already inserted");
  // The image is only named in the log: the target gets the appliance's own drive.
  log().info("Redfish: VirtualMedia.InsertMedia image='{}'", escaped_for_log(*image));
  auto attached = co_await controller->connect_drive();
  if (!attached) {
    auto text = attached.error().message();
    log().warn("Redfish: VirtualMedia.InsertMedia failed: {}", text);
    co_return simple_error(500, "Base.1.18.GeneralError", std::move(text));
  }
  ++*drive_guard;
  msd::revoke_drive_uploads(drive, msd::drive_in_use_error());
  log().info("Redfish: VirtualMedia.InsertMedia executed");
  co_return no_content();
}

asio::awaitable<web::Response> redfish_eject_media(StatePtr state, web::Request request) {
  if (param(request, "manager_id") != "1" || param(request, "media_id") != "1")
    co_return resource_not_found();
  auto slot = co_await read_slot(state);
  if (!slot || !*slot)
    co_return simple_error(503, "Base.1.18.ServiceUnavailable", "MSD not available");
  const auto& controller = *slot;
  if (!controller->state().connected)
    co_return simple_error(409, "Base.1.18.GeneralError", "No virtual media inserted");
  auto detached = co_await controller->disconnect();
  if (!detached) {
    auto text = detached.error().message();
    log().warn("Redfish: VirtualMedia.EjectMedia failed: {}", text);
    co_return simple_error(500, "Base.1.18.GeneralError", std::move(text));
  }
  log().info("Redfish: VirtualMedia.EjectMedia executed");
  co_return no_content();
}

}  // namespace

void add_virtual_media_routes(RouteTable& table, StatePtr state) {
  table.get("/v1/Managers/{manager_id}/VirtualMedia",
            [](web::Request r) { return redfish_list_virtual_media(std::move(r)); });
  table.get("/v1/Managers/{manager_id}/VirtualMedia/{media_id}",
            [state](web::Request r) { return redfish_get_virtual_media(state, std::move(r)); });
  table.post("/v1/Managers/{manager_id}/VirtualMedia/{media_id}/Actions/VirtualMedia.InsertMedia",
             [state](web::Request r) { return redfish_insert_media(state, std::move(r)); });
  table.post("/v1/Managers/{manager_id}/VirtualMedia/{media_id}/Actions/VirtualMedia.EjectMedia",
             [state](web::Request r) { return redfish_eject_media(state, std::move(r)); });
}

}  // namespace tessery::redfish::routes
