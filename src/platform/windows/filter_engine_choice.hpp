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
