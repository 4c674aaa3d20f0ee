#include "platform/windows/filter_engine_choice.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/wfp_engine_sim.hpp"
#include "platform/windows/process_elevation.hpp"

namespace hm {

namespace {

constexpr std::string_view STAND_IN_ASKED_FOR = "the stand-in engine was asked for";

EngineVariableEffect this_process_engine_variable() {
  return engine_variable_effect(std::getenv(ENGINE_VARIABLE), process_is_elevated());
}

// The stand-in asked for is the process's one engine, as the system's is: every session (the
// worker's and the removals') sees the same objects.
std::shared_ptr<WfpEngineApi> asked_for_stand_in() {
  // A function-local static: it is made on the first call, and every later call returns the same
  // engine.
  static const std::shared_ptr<WfpEngineApi> engine = std::make_shared<WfpEngineSim>();
  return engine;
}

}  // namespace

EngineVariableEffect engine_variable_effect(const char* value, bool elevated) {
  if (value == nullptr || std::string_view(value) != "stand-in") return EngineVariableEffect::None;
  return elevated ? EngineVariableEffect::IgnoredElevated : EngineVariableEffect::StandIn;
}

std::string engine_open_failure_text(std::uint32_t status) {
  if (status == ERROR_ACCESS_DENIED) return "no rights to filter (stand-in engine)";
  char digits[16];
  // Eight zero-padded hex digits fit the 16-byte buffer for any 32-bit status; 1753, for one,
  // gives 0x000006D9.
  std::snprintf(digits, sizeof digits, "%08X", static_cast<unsigned>(status));
  return std::string("the filtering engine did not open: FwpmEngineOpen0 failed: 0x") + digits;
}

FilterEngineChoice choose_wfp_engine(const FwpuclntFunctions& fwpuclnt,
                                     const std::function<std::shared_ptr<WfpEngineApi>()>& stand_in,
                                     const std::function<void(std::string_view)>& diag) {
  auto engine = std::make_shared<WfpEngineFwpm>(fwpuclnt);
  WfpSessionHandle probe;
  // The probe session is there only to learn whether the engine opens; on success it is closed at
  // once, and the choice carries no reason.
  const std::uint32_t status =
      engine->engine_open(WFP_AUTHN_WINNT, WfpSession{"Harrowmark", "Harrowmark engine check", true, 0}, probe);
  if (status == wfp_code::ok) {
    engine->engine_close(probe);
    if (diag) diag("[wfp] engine: Windows Filtering Platform");
    return FilterEngineChoice{std::move(engine), {}, "WFP"};
  }
  std::string why = engine_open_failure_text(status);
  if (status == ERROR_ACCESS_DENIED) {
    if (diag) diag("[wfp] engine: stand-in, not filtering: " + why);
    // stand_in is called only here, so only the access-denied case builds another engine.
    return FilterEngineChoice{stand_in(), std::move(why), "stand-in"};
  }
  // The filtering service not running yet (a start at logon) or failing for a while: the real
  // engine stays, and the worker opens its session again until it opens and filters.
  if (diag) diag("[wfp] engine: Windows Filtering Platform, not filtering yet: " + why);
  return FilterEngineChoice{std::move(engine), std::move(why), "WFP"};
}

FilterEngineChoice choose_filter_engine(const FilterEngineRequest& request) {
  const EngineVariableEffect variable = this_process_engine_variable();
  if (variable == EngineVariableEffect::StandIn) {
    std::string why(STAND_IN_ASKED_FOR);
    if (request.diag) request.diag("[wfp] engine: stand-in, not filtering: " + why);
    return FilterEngineChoice{asked_for_stand_in(), std::move(why), "stand-in"};
  }
  if (variable == EngineVariableEffect::IgnoredElevated && request.diag) request.diag(ENGINE_VARIABLE_IGNORED);
  // This fallback makes a new simulated engine on each call, unlike the shared one the variable
  // asks for.
  return choose_wfp_engine(system_fwpuclnt(), [] { return std::make_shared<WfpEngineSim>(); }, request.diag);
}

std::shared_ptr<WfpEngineApi> real_filter_engine(const FilterEngineRequest& request) {
  const EngineVariableEffect variable = this_process_engine_variable();
  if (variable == EngineVariableEffect::StandIn) return asked_for_stand_in();
  if (variable == EngineVariableEffect::IgnoredElevated && request.diag) request.diag(ENGINE_VARIABLE_IGNORED);
  return std::make_shared<WfpEngineFwpm>(system_fwpuclnt());
}

}  // namespace hm
