#pragma once
// What the clone helper tells its parent on its standard output, one line per message:
//   "P <received objects> <total objects> <received bytes>"   progress
//   "E <text>"                                                the clone failed
//   "D"                                                       the clone is done
// The helper is started as: nvgitclone <parent pid> <max bytes> <url> <dir>

namespace nv::common::git::protocol {

inline constexpr char kProgress = 'P';
inline constexpr char kError = 'E';
inline constexpr char kDone = 'D';

}  // namespace nv::common::git::protocol
