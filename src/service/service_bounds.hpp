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
  };
  // ---- The whole service ----
  struct Service {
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
    // The engine's record on the disk: a larger one is not read.
    std::size_t record_bytes = std::size_t{512} << 20;
  };

  Connection connection;
  User user;
  Service service;
};

}  // namespace hm
