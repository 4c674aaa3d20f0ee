#pragma once
// What the engine service lets one connection, one user and the whole service hold or cost, in
// one place: the server, the sessions and the engine all take their bounds from the one set the
// service is given at start (tests give smaller ones), and the README's table of the service's
// bounds gives these values. A new bound goes into the section it limits, with a line that says
// what it counts and what happens past it, and into that table.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/wfp_engine_sim.hpp"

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
    // Open enumerations (one more ends the connection).
    std::size_t enumerations = 16;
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
  // ---- One user (root has no share of its own: it may use all the service's room) ----
  struct User {
    // Connections open at once; root's are not counted, so root always gets in.
    std::size_t connections = 16;
    // Filters the user's sessions added that the engine holds (persistent ones too, after the
    // session), and the bytes of what those filters do not share with others of their rule
    // (names, descriptions, conditions: each distinct one counted once). An add past either
    // fails (not enough quota).
    std::size_t filters = std::size_t{1} << 20;
    std::size_t filter_bytes = std::size_t{32} << 20;
    // Filters the user's open enumerations show, 8 bytes each: one more fails (not enough quota).
    std::size_t enumerated = std::size_t{2} << 20;
  };
  // ---- The whole service ----
  struct Service {
    // Connections of every user but root open at once (root's are not counted): each holds up
    // to some 6 MiB of requests, replies and events, and two threads of the unit's tasks.
    std::size_t connections = 64;
    // Lines of one kind for one user: one an interval, the others counted into the next.
    std::chrono::milliseconds log_interval{60'000};
    // Application marks the engine may give, one per executable path rules name (at most 0xFFFF).
    std::uint32_t app_marks = 0xFFFF;
    // App ids made from descriptors that the engine remembers: the files last shown for each
    // path, and the paths (those no filter names are forgotten first).
    std::size_t made_keys_per_path = 8;
    std::size_t made_paths = 0x20000;
    // Filters the engine holds in all, dynamic and persistent, of every session, and what of
    // them only root may use; the same for the bytes of what they do not share, and for the
    // filters open enumerations show. With the users' shares these keep the service's peak
    // memory (the engine's record, its model of the kernel's tables, a commit's batch, the kernel's
    // sets, and the restart that reads the largest record) well below its unit's MemoryMax.
    std::size_t filters = std::size_t{2} << 20;
    std::size_t filters_kept_for_root = std::size_t{768} << 10;
    std::size_t filter_bytes = std::size_t{64} << 20;
    std::size_t filter_bytes_kept_for_root = std::size_t{16} << 20;
    std::size_t enumerated = std::size_t{6} << 20;
    std::size_t enumerated_kept_for_root = std::size_t{2} << 20;
    // The engine's record on the disk: it never writes one larger (a commit that would make it
    // so is refused before anything is written), and reads none larger.
    std::size_t record_bytes = std::size_t{256} << 20;
  };

  // The service holds at most `filters` in all (fewer than by default); a user's share, a
  // session's, what is kept for root and what enumerations may show keep their shares of it.
  void hold_filters(std::size_t filters) {
    service.filters = filters;
    service.filters_kept_for_root = filters / 8 * 3;
    user.filters = connection.filters = filters / 2;
    user.enumerated = service.enumerated_kept_for_root = filters;
    service.enumerated = 3 * filters;
  }

  // What the engine's record holds for its sessions, as its bounds.
  WfpEngineSim::Quotas record_quotas() const {
    return {{service.filters, user.filters, service.filters_kept_for_root},
            {service.filter_bytes, user.filter_bytes, service.filter_bytes_kept_for_root},
            {service.enumerated, user.enumerated, service.enumerated_kept_for_root}};
  }

  Connection connection;
  User user;
  Service service;
};

}  // namespace hm
