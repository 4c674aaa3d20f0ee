#pragma once

namespace hm {

// What the event steps of one frame leave for its timed work; both start false in every frame.
struct FrameFlags {
  bool rules_changed = false;         // application lists to derive again, then apply
  bool alert_blocks_changed = false;  // alert blocks to send to the worker
};

}  // namespace hm
