#pragma once
// A stand-in engine on a state file in a fresh temporary folder, and small builders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/wfp_engine_sim.hpp"
#include "wfp/wfp_session.hpp"
#include "../support/temp_dir.hpp"

namespace hm::testing {

using TempDir = hm::test::TempDir;

class WfpFixture : public ::testing::Test {
 protected:
  std::filesystem::path store() const { return dir.path() / "state" / "wfp-store"; }
  std::shared_ptr<WfpEngineSim> make_sim() const { return std::make_shared<WfpEngineSim>(store()); }

  // A file that exists, for application ids.
  std::string make_exe(const std::string& name) const {
    auto path = dir.path() / name;
    std::ofstream(path) << "x";
    return path.string();
  }

  TempDir dir;
  std::shared_ptr<WfpEngineSim> sim = make_sim();
};

inline WfpSessionHandle open_session(WfpEngineApi& api, bool dynamic, std::string description = "test") {
  WfpSessionHandle session;
  EXPECT_EQ(api.engine_open(WFP_AUTHN_WINNT, WfpSession{"Harrowmark", std::move(description), dynamic, 0}, session),
            0u);
  return session;
}

// Adds the program's provider and sublayer in `session`.
inline void add_program_objects(WfpEngineApi& api, WfpSessionHandle session, bool persistent) {
  EXPECT_EQ(api.provider_add(session, program_provider(persistent)), 0u);
  EXPECT_EQ(api.sublayer_add(session, program_sublayer(persistent)), 0u);
}

inline WfpFilter program_filter(const Guid& layer, std::string name, bool persistent = false,
                                std::uint64_t weight = 0x1000, std::uint32_t action = WFP_ACTION_BLOCK) {
  WfpFilter f;
  f.layer = layer;
  f.sublayer = SUBLAYER_KEY;
  f.provider_key = PROVIDER_KEY;
  f.display_name = name;
  f.description = std::move(name);
  f.weight = weight;
  f.persistent = persistent;
  f.action = action;
  return f;
}

inline std::uint64_t add_filter(WfpEngineApi& api, WfpSessionHandle session, const WfpFilter& filter) {
  std::uint64_t id = 0;
  EXPECT_EQ(api.filter_add(session, filter, id), 0u) << filter.display_name;
  return id;
}

// Adds `n` program filters on `layer` in their own transaction.
inline void add_program_filters(WfpEngineApi& api, WfpSessionHandle session, const Guid& layer, int n,
                                bool persistent = false) {
  ASSERT_EQ(api.transaction_begin(session), 0u);
  for (int i = 0; i < n; ++i) add_filter(api, session, program_filter(layer, "f" + std::to_string(i), persistent));
  ASSERT_EQ(api.transaction_commit(session), 0u);
}

// Leaves `n` persistent filters of the program in the engine's store, as an earlier run in
// persistent mode does.
inline void leave_persistent_filters(WfpEngineApi& api, int n) {
  const WfpSessionHandle session = open_session(api, false, "earlier run");
  add_program_objects(api, session, true);
  add_program_filters(api, session, LAYER_ALE_AUTH_CONNECT_V4, n, true);
  api.engine_close(session);
}

}  // namespace hm::testing
