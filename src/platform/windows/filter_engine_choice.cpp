#include "platform/windows/filter_engine_choice.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/wfp_engine_sim.hpp"

namespace hm {

std::string engine_open_failure_text(std::uint32_t status) {
  if (status == ERROR_ACCESS_DENIED) return "no rights to filter (stand-in engine)";
  char digits[16];
  std::snprintf(digits, sizeof digits, "%08X", static_cast<unsigned>(status));
  return std::string("the filtering engine did not open: FwpmEngineOpen0 failed: 0x") + digits;
}

FilterEngineChoice choose_wfp_engine(const FwpuclntFunctions& fwpuclnt,
                                     const std::function<std::shared_ptr<WfpEngineApi>()>& stand_in,
                                     const std::function<void(std::string_view)>& diag) {
  auto engine = std::make_shared<WfpEngineFwpm>(fwpuclnt);
  WfpSessionHandle probe;
  const std::uint32_t status =
      engine->engine_open(WFP_AUTHN_WINNT, WfpSession{"Harrowmark", "Harrowmark engine check", true, 0}, probe);
  if (status != wfp_code::ok) {
    std::string why = engine_open_failure_text(status);
    if (diag) diag("[wfp] engine: stand-in, not filtering: " + why);
    return FilterEngineChoice{stand_in(), std::move(why), "stand-in"};
  }
  engine->engine_close(probe);
  if (diag) diag("[wfp] engine: Windows Filtering Platform");
  return FilterEngineChoice{std::move(engine), {}, "WFP"};
}

// The request's cgroup has no meaning here: WFP tells applications apart by itself.
FilterEngineChoice choose_filter_engine(const FilterEngineRequest& request) {
  auto stand_in = [] { return std::make_shared<WfpEngineSim>(); };
  const char* forced = std::getenv("HARROWMARK_ENGINE");
  if (forced && std::string_view(forced) == "stand-in") {
    std::string why = "the stand-in engine was asked for";
    if (request.diag) request.diag("[wfp] engine: stand-in, not filtering: " + why);
    return FilterEngineChoice{stand_in(), std::move(why), "stand-in"};
  }
  return choose_wfp_engine(system_fwpuclnt(), stand_in, request.diag);
}

}  // namespace hm
