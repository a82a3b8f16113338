// The operator's commands: the plant's command variables, read and written through the
// runtime's process-variable access, by name from a fixed list. Writes pass the interface's
// token check as every change does; any other name is refused, so that the route cannot reach
// the rest of the controller's memory.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "http_routes.h"
#include "sim/Controller.h"
#include "sim/Variables.h"

namespace httpapi {

using json = nlohmann::json;

namespace {

constexpr uint32_t kBool = 1;
constexpr uint32_t kReal = 8;

const Command& command(const RouteContext& ctx, const std::string& name) {
  for (const Command& c : ctx.settings.commands)
    if (c.name == name) return c;
  std::string names;
  for (const Command& c : ctx.settings.commands) names += (names.empty() ? "" : ", ") + c.name;
  throw RouteError{404, "'" + name + "' is not a command variable (commands: " + names + ")"};
}

// The variable's storage, when the runtime declares it with the command's type.
void* storage(const RouteContext& ctx, const Command& c) {
  void* address = nullptr;
  uint32_t length = 0, count = 0, type = 0;
  const int32_t status = ctx.ctl.variables().access(c.name.c_str(), &address, &length, &count, nullptr, &type, nullptr);
  const uint32_t wanted = c.type == "REAL" ? kReal : kBool;
  if (status != 0 || !address || count != 1 || type != wanted)
    throw RouteError{500, "the controller declares no " + c.type + " variable '" + c.name + "'"};
  return address;
}

json read(const RouteContext& ctx, const Command& c) {
  void* at = storage(ctx, c);
  if (c.type == "REAL") {
    const float v = std::atomic_ref<float>(*static_cast<float*>(at)).load(std::memory_order_relaxed);
    return std::isfinite(v) ? json(std::strtod(std::to_string(v).c_str(), nullptr)) : json(nullptr);
  }
  return std::atomic_ref<uint8_t>(*static_cast<uint8_t*>(at)).load(std::memory_order_relaxed) != 0;
}

json describe(const RouteContext& ctx, const Command& c) {
  json out = {{"name", c.name}, {"type", c.type}, {"unit", c.unit}, {"description", c.description}};
  if (c.type == "REAL") out["min"] = c.min, out["max"] = c.max;
  out["value"] = read(ctx, c);
  return out;
}

void write(const RouteContext& ctx, const Command& c, const json& value) {
  void* at = storage(ctx, c);
  if (c.type == "BOOL") {
    if (!value.is_boolean()) throw RouteError{400, "'" + c.name + "' takes true or false, not " + value.dump()};
    std::atomic_ref<uint8_t>(*static_cast<uint8_t*>(at)).store(value.get<bool>() ? 1 : 0, std::memory_order_relaxed);
    return;
  }
  const auto range = [&] {
    return json(c.min).dump() + " to " + json(c.max).dump() + (c.unit.empty() ? "" : " " + c.unit);
  };
  if (!value.is_number())
    throw RouteError{400, "'" + c.name + "' takes a number from " + range() + ", not " + value.dump()};
  const double v = value.get<double>();
  if (!std::isfinite(v) || v < c.min || v > c.max)
    throw RouteError{400, "'" + c.name + "' takes " + range() + ", not " + value.dump()};
  std::atomic_ref<float>(*static_cast<float*>(at)).store(static_cast<float>(v), std::memory_order_relaxed);
}

}  // namespace

void mountOperatorRoutes(httplib::Server& server, RouteContext& ctx) {
  const auto type = "application/json; charset=utf-8";
  server.Get("/api/operator", routeHandler(ctx, false, [&ctx, type](const httplib::Request&, httplib::Response& res) {
               json list = json::array();
               for (const Command& c : ctx.settings.commands) list.push_back(describe(ctx, c));
               res.set_content(json{{"commands", list}}.dump(), type);
             }));
  server.Put(R"(/api/operator/([^/]+))",
             routeHandler(ctx, false, [&ctx, type](const httplib::Request& req, httplib::Response& res) {
               const Command& c = command(ctx, req.matches[1]);
               // {"value": x}: nothing nested deeper is a command.
               if (std::count_if(req.body.begin(), req.body.end(), [](char ch) { return ch == '{' || ch == '['; }) > 1)
                 throw RouteError{400, "the body is not {\"value\": ...}"};
               const json body = json::parse(req.body, nullptr, false);
               if (body.is_discarded() || !body.is_object() || !body.contains("value"))
                 throw RouteError{400, "the body is not {\"value\": ...}"};
               write(ctx, c, body["value"]);
               res.set_content(json{{"name", c.name}, {"value", read(ctx, c)}}.dump(), type);
             }));
}

}  // namespace httpapi
