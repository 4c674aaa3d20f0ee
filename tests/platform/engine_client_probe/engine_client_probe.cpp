// A client of the engine service for the end-to-end tests: asks the app id of FILE through the
// service at SOCKET, then adds a dynamic block filter for it in one transaction each with the id
// as made, with another inode and with a zero key, and prints one line of the statuses of each
// add and its commit ("-": not committed):
//   made 0x00000000/0x00000000 other-inode 0x00000005/- zero-key 0x00000005/-
// Exits 2 when the session or the app id cannot be had (with the status on standard error).
#include <cstdio>
#include <string>
#include <vector>

#include "platform/linux/wfp_engine_client.hpp"
#include "service/nft/wfp_engine_nft.hpp"

namespace {

constexpr hm::Guid PROVIDER = hm::make_guid("0d4d3d6c-49a1-4e56-9a4e-3c1a7f1f6a01");
constexpr hm::Guid SUBLAYER = hm::make_guid("0d4d3d6c-49a1-4e56-9a4e-3c1a7f1f6a02");

// "ADD/COMMIT": the add's status and the commit's ("-": aborted after a refused add).
std::string add_in_transaction(hm::WfpEngineClient& engine, hm::WfpSessionHandle s,
                               const std::vector<std::uint8_t>& app_id) {
  char text[32];
  if (std::uint32_t status = engine.transaction_begin(s)) {
    std::snprintf(text, sizeof text, "begin-0x%08X", status);
    return text;
  }
  hm::WfpFilter filter{hm::LAYER_ALE_AUTH_CONNECT_V4, SUBLAYER, PROVIDER, "probe", "probe", 0x10, false,
                       hm::WFP_ACTION_BLOCK, {hm::WfpAppIdEquals{app_id}}};
  std::uint64_t id = 0;
  const std::uint32_t added = engine.filter_add(s, filter, id);
  if (added != 0) {
    engine.transaction_abort(s);
    std::snprintf(text, sizeof text, "0x%08X/-", added);
  } else {
    std::snprintf(text, sizeof text, "0x%08X/0x%08X", added, engine.transaction_commit(s));
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: engine_client_probe SOCKET FILE\n");
    return 2;
  }
  hm::WfpEngineClient engine(argv[1]);
  hm::WfpSessionHandle s;
  if (std::uint32_t status = engine.engine_open(hm::WFP_AUTHN_WINNT, hm::WfpSession{"probe", "probe", true, 0}, s)) {
    std::fprintf(stderr, "engine_open: 0x%08X\n", status);
    return 2;
  }
  engine.provider_add(s, hm::WfpProvider{PROVIDER, "probe", "probe", false});
  engine.sublayer_add(s, hm::WfpSublayer{SUBLAYER, "probe", "probe", false, PROVIDER, 0x10});
  std::vector<std::uint8_t> made;
  if (std::uint32_t status = engine.app_id_from_file_name(argv[2], made)) {
    std::fprintf(stderr, "app id: 0x%08X\n", status);
    return 2;
  }
  const auto app = hm::parse_linux_app_id(made);
  if (!app) {
    std::fprintf(stderr, "the service's app id is not one\n");
    return 2;
  }
  const auto other = hm::make_linux_app_id(app->path, hm::ExecutableKey{app->key.device, app->key.inode + 1}, app->user);
  const auto zero = hm::make_linux_app_id(app->path, hm::ExecutableKey{}, app->user);
  const auto another_user = hm::make_linux_app_id(app->path, app->key, app->user + 1);
  const std::string as_made = add_in_transaction(engine, s, made);
  const std::string other_inode = add_in_transaction(engine, s, other);
  const std::string zero_key = add_in_transaction(engine, s, zero);
  const std::string other_user = add_in_transaction(engine, s, another_user);
  std::printf("made %s other-inode %s zero-key %s other-user %s\n", as_made.c_str(), other_inode.c_str(),
              zero_key.c_str(), other_user.c_str());
  engine.engine_close(s);
  return 0;
}
