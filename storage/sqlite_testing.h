// Seams for tests: make a save fail (or the process die) at a chosen step,
// to show that the previous file survives; split blobs finely, so small
// databases take the multi-part path.
#pragma once

#include <cstddef>
#include <string>

namespace tessarin::storage {

// Called with the name of each step of a save ("open", "segments", "items",
// "functions", "xrefs", "commit", "rename"); returning false fails the save
// there. Null (the default) means no faults.
using sqlite_fault_hook = bool (*)(const char *step);

void set_sqlite_fault_hook(sqlite_fault_hook hook);

// Largest blob a save writes; 0 restores the default.
void set_sqlite_part_size(size_t bytes);

// Makes a file's checksums match its contents again, so a test that changes
// a value reaches the check it aims at instead of the checksum's.
void restamp_sqlite_checksums(const std::string &path);

}  // namespace tessarin::storage
