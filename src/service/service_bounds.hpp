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
    // Application marks a user's rules look for (each program file's one mark, shared by the
    // users whose rules name it, counts for each of them); past it a commit that needs another
    // is refused (no system resources). Root has no share.
    std::uint32_t app_marks = 8192;
    // Program paths a user's rules name, each followed for the user apart; past it a commit is
    // refused (not enough quota). Root's: `root_program_paths`.
    std::size_t program_paths = 16384;
    // The paths of the app ids made for a user that the engine remembers, in bytes: past it the
    // oldest no rule names are forgotten, and with none left a new app id is refused (not enough
    // quota). Root's: `root_app_id_path_bytes`.
    std::size_t app_id_path_bytes = std::size_t{8} << 20;
    // Paths the engine follows by its own look for a user (their folders watched); past it only
    // the user's descriptors move its rules to a program's new file.
    std::size_t own_look_paths = 4096;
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
    // Application marks the engine may give, one per program file rules name (at most 0xFFFF),
    // and the last of them, which no user but root may take.
    std::uint32_t app_marks = 0xFFFF;
    std::uint32_t app_marks_kept_for_root = 8192;
    // Root's bounds of program paths and of the remembered app ids' paths (see `User`).
    std::size_t root_program_paths = 65536;
    std::size_t root_app_id_path_bytes = std::size_t{64} << 20;
    // The files descriptors last showed for each path, remembered as made.
    std::size_t made_keys_per_path = 8;
    // Folders the engine watches for the paths it follows by its own look.
    std::size_t watched_folders = 8192;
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
