#pragma once
// Which of a download's files the program may delete when the download is removed, cleared or
// cancelled. Two facts limit it: a destination that another registered download has too holds
// that download's files as well, and an imported download (DownloadTask::imported) may sit on a
// file the user already had. An imported download is a record found in Downloads, which anyone
// who can write there may have put: it never counts as sharing the destination of a download of
// the program's own, so it never makes one keep (or lose) a file. For an imported download every
// other registered download counts.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "downloader/download_manager.h"

namespace quilvo {

struct DeletableFiles {
  bool task_state = false;   // "<id>.json" in the data folder: an imported download has none of its own
  bool sidecar = false;      // the record beside the destination
  bool part_files = false;   // "<name>.part<i>" beside the destination
  bool destination = false;  // the file itself, and its folder once that is empty
};

// With `shared` (another registered download has the same destination) only the task state file.
// Otherwise everything, except for an imported download: never its destination, and its part files
// only once a run of this process has started for it (they are then that run's). Takes the task's
// lock for a moment; blocks on nothing else.
DeletableFiles deletable_files(const DownloadTask& task, bool shared);

// Deletes the download's own folder (the one its reservation made inside the folder chosen for it)
// when `may` lets its destination go and nothing is left in the folder: a removal's and a cancel's
// last step, after its files and records. Never a folder that holds anything (the system refuses),
// nor one not named as a download's folder is for its file (a record may name a file straight in the
// chosen folder), nor the Downloads or home folder. Blocks on the file system alone.
void remove_emptied_folder(const DownloadManager& manager, const DownloadTask& task, const DeletableFiles& may);

// Destinations, as the reservation keys them (used_path_of), that more than one of a list of
// downloads has.
struct SharedDestinations {
  std::set<std::string> by_own;  // more than one download of the program's own (not imported)
  std::set<std::string> by_any;  // more than one download of any kind
};
SharedDestinations shared_destinations(const std::vector<std::shared_ptr<DownloadTask>>& tasks);
// Whether another download of the list the sets were made from shares the download's destination
// (by the rule above).
bool has_shared_destination(const SharedDestinations& shared, const DownloadTask& task);
// True when a download registered now, other than `task`, shares its destination (by the rule
// above). Takes the task table's lock for a copy of it.
bool destination_shared(const DownloadManager& manager, const DownloadTask& task);

}  // namespace quilvo
