// The file of a bound Unix socket in a folder others can write to: its mode is set, and a member
// is reached, through a descriptor of the file itself, so a link or file planted in its place
// between two calls is never followed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace kestrune {

/// Gives the socket file this process has bound at `path` the permission bits `mode`. Raises
/// std::system_error when the path does not hold a socket file of this process's user (a link
/// planted there is refused, never followed).
void SetSocketFileMode(const std::filesystem::path& path, mode_t mode);

/// A descriptor (O_PATH) of the socket file at `path` when it is one whose only name is that path
/// (no link, no second name for a socket elsewhere) and, when `owner` is given, that user's; -1
/// otherwise. Connect or send to it through DescriptorPath.
int OpenSocketFile(const std::filesystem::path& path, std::optional<uid_t> owner = std::nullopt);

/// "/proc/self/fd/<fd>": the file of the descriptor itself, whatever its path now names.
std::string DescriptorPath(int fd);

}  // namespace kestrune
