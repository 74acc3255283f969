#pragma once
// The freedesktop trash, made by hand: what lies on the disk of the home trash
// ($XDG_DATA_HOME/Trash) goes there; anything else goes to the trash of its own disk,
// $topdir/.Trash/$uid when $topdir/.Trash is a sticky folder and no link, else $topdir/.Trash-$uid
// (disks that GIO counts as the system's own have none). The info file is reserved, written and
// flushed before the item moves, so an item is in the trash only with the entry that restores it.
#include <filesystem>
#include <optional>
#include <string>

namespace hand {

// Moves one resolved (link-free) path, a file or a folder with all it holds, to the trash.
// Every trash folder itself is refused, not only the one it would go to: a trash, its files/ and
// info/ (as lies_in_a_trash knows them) and a disk's shared .Trash. None on success; otherwise
// why not, and the item stays where it was. Blocking.
std::optional<std::string> move_to_trash(const std::filesystem::path& resolved);

// Whether an absolute, link-free path lies inside the files/ or info/ folder of a trash: the
// home trash (known by its folder itself, as its configured path may lead through links), or
// $topdir/.Trash-$uid or $topdir/.Trash/$uid at the top of a mount (of any user).
bool lies_in_a_trash(const std::filesystem::path& path);

}  // namespace hand
