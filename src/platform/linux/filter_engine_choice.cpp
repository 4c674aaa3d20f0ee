/*
 * Picks the filtering engine for the process. It returns WfpEngineSim when HARROWMARK_ENGINE asks
 * for it, otherwise a WfpEngineClient that talks to the engine service over a socket.
 * choose_filter_engine opens and closes a probe session to learn whether filtering works and
 * reports what it found through the request's diag callback. It keeps the client even when the
 * probe fails and records why in not_filtering; only access denied switches to a fresh
 * WfpEngineSim. real_filter_engine returns the same kind of engine without probing.
 */
#include "platform/filter_engine_choice.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "platform/linux/wfp_engine_client.hpp"
#include "platform/wfp_engine_sim.hpp"
#include "platform/engine_protocol.hpp"

namespace hm {
namespace {

// Where the engine service (harrowmark-engine) listens; HARROWMARK_ENGINE_SOCKET names another
// socket (tests run a service of their own).
std::filesystem::path engine_socket() {
  const char* socket = std::getenv("HARROWMARK_ENGINE_SOCKET");
  // Only an absolute path is taken from the variable; an empty or relative value falls back to the
  // default socket.
  if (socket && *socket == '/') return socket;
  return std::filesystem::path(engine_protocol::DEFAULT_SOCKET);
}

bool stand_in_asked() {
  const char* forced = std::getenv("HARROWMARK_ENGINE");
  return forced && std::string_view(forced) == "stand-in";
}

// The stand-in asked for is the process's one engine, as the system's is: the window's removals
// see the worker's objects.
const std::shared_ptr<WfpEngineApi>& asked_for_stand_in() {
  // A function-local static: built on the first call and shared by every later caller for the life
  // of the process.
  static const std::shared_ptr<WfpEngineApi> engine = std::make_shared<WfpEngineSim>();
  return engine;
}

}  // namespace

FilterEngineChoice choose_filter_engine(const FilterEngineRequest& request) {
  auto stand_in = [&](std::string why) {
    if (request.diag) request.diag("[wfp] engine: stand-in, not filtering: " + why);
    return FilterEngineChoice{std::make_shared<WfpEngineSim>(), std::move(why), "stand-in"};
  };
  if (stand_in_asked()) {
    if (request.diag) request.diag("[wfp] engine: stand-in, not filtering: the stand-in engine was asked for");
    return FilterEngineChoice{asked_for_stand_in(), "the stand-in engine was asked for", "stand-in"};
  }
  const std::filesystem::path socket = engine_socket();
  auto client = std::make_shared<WfpEngineClient>(socket);
  WfpSessionHandle probe;
  const std::uint32_t status =
      client->engine_open(WFP_AUTHN_WINNT, WfpSession{"Harrowmark", "Harrowmark engine check", true, 0}, probe);
  if (status == wfp_code::access_denied) return stand_in("no rights to filter (stand-in engine)");
  std::string why;
  if (status == wfp_code::ok) {
    client->engine_close(probe);
  } else {
    why = client->failure_text(status);
    // When the client gives no text, the status is printed as eight hex digits, e.g. 5 as
    // 0x00000005.
    if (why.empty()) why = fmt::format("the filtering engine did not open: FwpmEngineOpen0 failed: 0x{:08X}", status);
  }
  if (request.diag)
    request.diag(fmt::format("[wfp] engine: nftables, through the engine service at {}{}", socket.string(),
                             why.empty() ? std::string() : ", not filtering yet: " + why));
  return FilterEngineChoice{std::move(client), std::move(why), "nftables"};
}

std::shared_ptr<WfpEngineApi> real_filter_engine(const FilterEngineRequest&) {
  if (stand_in_asked()) return asked_for_stand_in();
  return std::make_shared<WfpEngineClient>(engine_socket());
}

}  // namespace hm
