#pragma once
// Which filtering engine this process runs on Windows: the Windows Filtering Platform, unless
// the process has no rights to it; then the stand-in, which filters nothing and says why.
// choose_filter_engine, declared with the request and choice records, is built on this.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/filter_engine_choice.hpp"
#include "platform/windows/wfp_engine_fwpm.hpp"

namespace hm {

inline constexpr const char* ENGINE_VARIABLE = "HARROWMARK_ENGINE";
inline constexpr std::string_view ENGINE_VARIABLE_IGNORED =
    "[wfp] HARROWMARK_ENGINE=stand-in ignored: the program runs elevated";

// What HARROWMARK_ENGINE=stand-in does. Test runs that must not filter the machine set it; an
// elevated process never takes it: its environment comes from the user's own (HKCU\Environment
// reaches the logon task too), which any program of that user may change, and the stand-in
// filters nothing.
enum class EngineVariableEffect { None, StandIn, IgnoredElevated };
// `value`: the variable's value, null when unset.
EngineVariableEffect engine_variable_effect(const char* value, bool elevated);

// Opens and closes one session over `fwpuclnt`. Access denied gives the engine `stand_in` makes;
// every other outcome the engine over `fwpuclnt`: when the session did not open (the filtering
// service not yet running, as at logon; or no engine at all, as under Wine) with the reason it
// does not filter yet, in plain words, since its next session may open. `diag` (may be empty)
// gets one line.
FilterEngineChoice choose_wfp_engine(const FwpuclntFunctions& fwpuclnt,
                                     const std::function<std::shared_ptr<WfpEngineApi>()>& stand_in,
                                     const std::function<void(std::string_view)>& diag);

// Why a failed FwpmEngineOpen0 leaves the program without filtering.
std::string engine_open_failure_text(std::uint32_t status);

}  // namespace hm
