#pragma once
// What the engine service lets one connection, one user and the whole service hold or cost, in
// one place: the server, the sessions and the engine all take their bounds from the one set the
// service is given at start (tests give smaller ones), and the README's table of the service's
// bounds gives these values. A new bound goes into the section it limits, with a line that says
// what it counts and what happens past it, and into that table.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace hm {

struct ServiceBounds {
  // ---- One connection (it holds at most one engine session) ----
  struct Connection {
    // A connection's greeting; the rest of a frame once begun: past either it is closed.
    std::chrono::milliseconds greeting{5'000};
    std::chrono::milliseconds frame_stall{10'000};
    // A transaction holds up every other client's changes: it is aborted this long after its
    // begin, whatever its client sends meanwhile.
    std::chrono::milliseconds transaction{30'000};
    // Open enumerations (one more ends the connection), and filters read ahead for each.
    std::size_t enumerations = 16;
    std::uint32_t enumeration_read_ahead = 1024;
    // Drop-event subscriptions (one more ends the connection).
    std::size_t subscriptions = 8;
    // Drop events waiting for the client to read them (more are counted and told as lost), and
    // the bytes of replies waiting (the session waits for room before it answers again).
    std::size_t queued_events = 4096;
    std::size_t queued_event_bytes = std::size_t{1} << 20;
    std::size_t queued_reply_bytes = std::size_t{4} << 20;
    // Filters a session added and has not deleted: an add past it fails (not enough quota).
    std::size_t filters = std::size_t{1} << 20;
  };
  // ---- One user ----
  struct User {
    // Connections open at once; root's are not counted, so root always gets in.
    std::size_t connections = 16;
  };
  // ---- The whole service ----
  struct Service {
    // Lines of one kind for one user: one an interval, the others counted into the next.
    std::chrono::milliseconds log_interval{60'000};
    // Application marks the engine may give, one per executable path rules name (at most 0xFFFF).
    std::uint32_t app_marks = 0xFFFF;
    // App ids made from descriptors that the engine remembers: the files last shown for each
    // path, and the paths (those no filter names are forgotten first).
    std::size_t made_keys_per_path = 8;
    std::size_t made_paths = 0x20000;
    // The engine's record on the disk: a larger one is not read.
    std::size_t record_bytes = std::size_t{512} << 20;
  };

  Connection connection;
  User user;
  Service service;
};

}  // namespace hm
