// The stand-in engine's store file when it is not a plain file of a sensible size: a damaged
// store (sessions cannot open), found at once and without reading it whole.
#include <gtest/gtest.h>

#include <chrono>

#include "../support/fifo_unblocker.hpp"
#include "wfp_fixture.hpp"

namespace hm {
namespace {

using testing::WfpFixture;

class WfpStoreSpecialFiles : public WfpFixture {
 protected:
  std::uint32_t open_status() {
    WfpSessionHandle s;
    return make_sim()->engine_open(WFP_AUTHN_WINNT, WfpSession{"x", "", false, 0}, s);
  }
};

TEST_F(WfpStoreSpecialFiles, AFifoIsADamagedStoreAndNeverWaitedOn) {
  std::filesystem::create_directories(store().parent_path());
  ASSERT_TRUE(test::make_fifo(store()));
  test::FifoUnblocker unblock(store());
  std::uint32_t status = open_status();
  unblock.finish();
  EXPECT_FALSE(unblock.released()) << "the engine waited for a writer";
  EXPECT_EQ(status, wfp_code::file_corrupt);
}

TEST_F(WfpStoreSpecialFiles, ALinkToAnEndlessDeviceIsADamagedStore) {
  std::filesystem::create_directories(store().parent_path());
  std::filesystem::create_symlink("/dev/zero", store());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(open_status(), wfp_code::file_corrupt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace hm
