// The stand-in engine's store on Windows file calls: the same file as on Linux, and a store
// replaced by another engine object is read again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "core/path_text.hpp"
#include "platform/wfp_engine_sim.hpp"
#include "../support/temp_dir.hpp"

namespace hm {
namespace {

constexpr Guid kProvider = make_guid("6a0cc1a2-5d3e-4b7c-9f10-2a3b4c5d6e7f");
constexpr Guid kSublayer = make_guid("7b1dd2b3-6e4f-4c8d-8021-3b4c5d6e7f80");

WfpSessionHandle open_session(WfpEngineSim& engine) {
  WfpSessionHandle session;
  EXPECT_EQ(engine.engine_open(WFP_AUTHN_WINNT, WfpSession{"Harrowmark", "test", false, 0}, session), 0u);
  return session;
}

std::u16string utf16_of(const std::vector<std::uint8_t>& app_id) {
  std::u16string units;
  for (std::size_t i = 0; i + 1 < app_id.size(); i += 2)
    units.push_back(static_cast<char16_t>(app_id[i] | (app_id[i + 1] << 8)));
  return units;
}

TEST(WindowsWfpStore, PersistentObjectsReachTheNextEngineThroughTheFile) {
  test::TempDir dir;
  const std::filesystem::path exe = dir.path() / path_from_utf8("Prögram.EXE");
  std::ofstream(exe) << "x";
  const std::filesystem::path store = dir.path() / "state" / "wfp-store";
  WfpEngineSim writer(store);
  std::vector<std::uint8_t> app_id, same_app_id;
  ASSERT_EQ(writer.app_id_from_file_name(path_utf8(exe), app_id), 0u);
  // Letter case aside, the same path: the same id, the path in lower case with a final NUL.
  ASSERT_EQ(writer.app_id_from_file_name(path_utf8(dir.path() / path_from_utf8("prögram.exe")), same_app_id), 0u);
  EXPECT_EQ(app_id, same_app_id);
  const std::u16string units = utf16_of(app_id);
  EXPECT_TRUE(units.ends_with(u"\\prögram.exe" + std::u16string(1, u'\0')));

  const WfpSessionHandle session = open_session(writer);
  ASSERT_EQ(writer.transaction_begin(session), 0u);
  ASSERT_EQ(writer.provider_add(session, WfpProvider{kProvider, "Harrowmark", "provider", true}), 0u);
  ASSERT_EQ(writer.sublayer_add(session, WfpSublayer{kSublayer, "Harrowmark", "sublayer", true, kProvider, 0x100}), 0u);
  WfpFilter filter{LAYER_ALE_AUTH_CONNECT_V4, kSublayer, kProvider, "Block\tapp", "line\nbreak", 0x1000, true,
                   WFP_ACTION_BLOCK, {WfpAppIdEquals{app_id}, WfpRemoteRangeV4{0x0A000000, 0x0AFFFFFF}}};
  std::uint64_t first_id = 0, second_id = 0;
  ASSERT_EQ(writer.filter_add(session, filter, first_id), 0u);
  ASSERT_EQ(writer.filter_add(session, filter, second_id), 0u);
  ASSERT_EQ(writer.transaction_commit(session), 0u);

  // Lines end in a line feed alone, whatever the system's text convention.
  const std::string text = read_file(store).value();
  EXPECT_TRUE(text.starts_with("harrowmark-wfp-store 1\n")) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;

  WfpEngineSim reader(store);
  ASSERT_EQ(reader.stored_filters().size(), 2u);
  EXPECT_EQ(reader.stored_filters()[0].filter, filter);
  EXPECT_EQ(reader.stored_sublayers().size(), 1u);
  EXPECT_EQ(reader.stored_providers().size(), 1u);

  // A change the writer saves replaces the file; the reader reads it again at its next session.
  ASSERT_EQ(writer.filter_delete_by_id(session, first_id), 0u);
  open_session(reader);
  ASSERT_EQ(reader.stored_filters().size(), 1u);
  EXPECT_EQ(reader.stored_filters()[0].id, second_id);
  EXPECT_FALSE(reader.store_damaged());
}

}  // namespace
}  // namespace hm
